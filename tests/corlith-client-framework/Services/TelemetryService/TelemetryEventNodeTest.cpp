/*
 * Exercises the telemetry event node, a keyed store of typed values that can also hold other
 * nodes. Values go in through the attach methods and come out either through typed getters, which
 * give nothing on a type mismatch, or through getValues, which exposes the stored entry with its
 * type tag. The tests cover how a second attach to the same key replaces, appends or averages, and
 * how malformed text is cut. The last one has several threads write to a single node.
 */
#include "Services/TelemetryService/TelemetryEventNode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/TimeUtils.h"
#include "tests/support/LogCapture.h"

using model::TelemetryEventNode;

namespace {

using ValueType = TelemetryEventNode::ValueType;

TEST(TelemetryEventNodeTest, TypedAttributesReadBackOnlyAsTheirType) {
    auto child = std::make_shared<TelemetryEventNode>();
    TelemetryEventNode node;
    EXPECT_TRUE(node.empty());
    node.attachInteger("int", -5);
    node.attachString("text", "hello");
    node.attachBoolean("flag", true);
    node.attachDouble("ratio", 0.25);
    node.attachJson("json", "{\"a\":1}");
    node.attachTime("when", 1709633700007);
    node.attachNode("child", child);
    node.attachJsonArray("jsons", {"1", "[]"});
    EXPECT_FALSE(node.empty());

    EXPECT_EQ(node.getInteger("int"), -5);
    EXPECT_EQ(node.getString("text"), "hello");
    EXPECT_EQ(node.getStringView("text"), std::string_view("hello"));
    EXPECT_EQ(node.getBoolean("flag"), true);
    EXPECT_EQ(node.getDouble("ratio"), 0.25);
    EXPECT_EQ(node.getNode("child"), child);
    EXPECT_EQ(node.getJsonArray("jsons"), (std::vector<std::string>{"1", "[]"}));
    // A time is text in Zulu form, and reads back as its milliseconds.
    EXPECT_EQ(node.getString("when"), TimeUtils::fromUnixEpochToZulu(1709633700007));
    EXPECT_EQ(node.getTime("when"), 1709633700007);

    // The entry itself is inspected here to show that JSON is kept as the text given, under its
    // own type tag.
    const auto values = node.getValues();
    EXPECT_EQ(values.at("json").mType, ValueType::Json);
    EXPECT_EQ(values.at("json").mJson, "{\"a\":1}");

    // Another type, or no such key: absent.
    EXPECT_FALSE(node.getString("int"));
    EXPECT_FALSE(node.getInteger("text"));
    EXPECT_FALSE(node.getBoolean("int"));
    // An integer is not widened to a double on reading.
    EXPECT_FALSE(node.getDouble("int"));
    EXPECT_FALSE(node.getNode("int"));
    EXPECT_FALSE(node.getJsonArray("json"));
    EXPECT_FALSE(node.getTime("missing"));
    EXPECT_FALSE(node.getInteger("missing"));
}

TEST(TelemetryEventNodeTest, AttachingReplacesWhileListsAppend) {
    TelemetryEventNode node;
    auto a = std::make_shared<TelemetryEventNode>();
    auto b = std::make_shared<TelemetryEventNode>();
    auto c = std::make_shared<TelemetryEventNode>();

    node.attachNodes("list", {a});
    // The second call adds to the first, in order: {a} then {b, c} gives {a, b, c}.
    node.attachNodes("list", {b, c});
    auto list = node.getValues().at("list");
    EXPECT_EQ(list.mType, ValueType::NodeList);
    EXPECT_EQ(list.mNodeArray, (std::vector<std::shared_ptr<TelemetryEventNode>>{a, b, c}));
    EXPECT_EQ(list.mSerializeAsArray, 0);
    // A list is not a single node.
    EXPECT_FALSE(node.getNode("list"));

    // An integer over a list drops the list.
    node.attachInteger("list", 3);
    list = node.getValues().at("list");
    EXPECT_EQ(list.mType, ValueType::Integer);
    EXPECT_TRUE(list.mNodeArray.empty());

    // A list over an integer keeps the integer but reads as a list.
    node.attachNodes_SerializeAsArray("list", {a});
    // The old 3 stays in the entry, but the type tag now says list, and getInteger goes by the
    // tag, so it finds nothing.
    list = node.getValues().at("list");
    EXPECT_EQ(list.mType, ValueType::NodeList);
    EXPECT_EQ(list.mInteger, 3);
    EXPECT_EQ(list.mSerializeAsArray, 1);
    EXPECT_FALSE(node.getInteger("list"));

    node.attachJsonArray("jsons", {"1"});
    node.attachJsonArray("jsons", {"2"});
    EXPECT_EQ(node.getJsonArray("jsons"), (std::vector<std::string>{"1", "2"}));
}

TEST(TelemetryEventNodeTest, AverageFoldsSamplesIntoTheMean) {
    TelemetryEventNode node;
    // Averaging into a key that has no value does not create one.
    node.attachDoubleAverage("missing", 4.0);
    EXPECT_FALSE(node.getDouble("missing"));
    node.attachDouble("latency", 1.0);
    // The mean weighs all samples equally: (1 + 2 + 3) / 3 = 2, then (2 * 3 + 6) / 4 = 3. Halving
    // the sum of old mean and new sample would give 2.25 at the first check.
    node.attachDoubleAverage("latency", 2.0);
    node.attachDoubleAverage("latency", 3.0);
    EXPECT_DOUBLE_EQ(*node.getDouble("latency"), 2.0);
    node.attachDoubleAverage("latency", 6.0);
    EXPECT_DOUBLE_EQ(*node.getDouble("latency"), 3.0);
    // A fresh double starts a new mean.
    node.attachDouble("latency", 10.0);
    // The sample count restarts too: (10 + 20) / 2 = 15. Keeping the earlier count of four would
    // give (10 * 4 + 20) / 5 = 12.
    node.attachDoubleAverage("latency", 20.0);
    EXPECT_DOUBLE_EQ(*node.getDouble("latency"), 15.0);
}

TEST(TelemetryEventNodeTest, InvalidUtf8IsCutAndTheKeyLogged) {
    testsupport::LogCapture log;
    TelemetryEventNode node;
    // The literal is split because a hex escape takes every hex digit that follows, so "cd" would
    // otherwise become part of it. The byte 0xff never occurs in UTF-8, and the text is cut just
    // before it.
    node.attachString("name", std::string("ab\xff"
                                          "cd"));
    EXPECT_EQ(node.getString("name"), "ab");
    // 0xc3 0xa9 is a valid two-byte sequence, so the value stays whole and adds no log line.
    node.attachString("fine", "caf\xc3\xa9");
    EXPECT_EQ(node.getString("fine"), "caf\xc3\xa9");
    const auto lines = log.messagesWith("Invalid UTF-8 character detected");
    // Stops the test on a wrong count, so the index below cannot run past the end.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Invalid UTF-8 character detected. Truncate value for key=name");
}

TEST(TelemetryEventNodeTest, EnvironmentSessionId) {
    TelemetryEventNode node;
    EXPECT_TRUE(node.getEnvironmentSessionId().isNull());
    const corlith::guid id("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    node.setEnvironmentSessionId(id);
    EXPECT_EQ(node.getEnvironmentSessionId(), id);
}

TEST(TelemetryEventNodeTest, OwnersOnSeveralThreadsShareOneNode) {
    auto node = std::make_shared<TelemetryEventNode>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The shared pointer is captured by value, making each thread an owner, and so is t, which
        // the loop goes on changing.
        threads.emplace_back([node, t] {
            for (int i = 0; i < 500; ++i) {
                // All threads append to one key, so a lost update would leave the list short,
                // while the integer key below belongs to one thread alone.
                node->attachNodes("list", {std::make_shared<TelemetryEventNode>()});
                node->attachInteger("thread" + std::to_string(t), i);
                // Reads the whole map while other threads may be writing to it.
                node->getValues();
            }
        });
    }
    // The checks below need all writes finished: 4 threads * 500 appends = 2000 entries, and 499
    // is the last i written.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(node->getValues().at("list").mNodeArray.size(), 2000u);
    EXPECT_EQ(node->getInteger("thread3"), 499);
}

}  // namespace
