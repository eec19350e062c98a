/*
 * Checks the exact text that structured log values, containers, entries and bounded lists render
 * to. Most tests build a value through the factories, or an entry through its constructor, and
 * compare toString() or streamed output with a literal, so a change in member order, escaping or
 * separators shows up here. One test reads the context store instead, which receives the name of
 * an entry as a side effect of making it.
 */
#include "Core/StructuredLog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "Core/ExternalInputContextStore.h"

using namespace StructuredLog;

namespace {

// Lower-case form of the guid that the scalar test parses from upper-case text, so the comparison
// also fixes the letter case of the output.
const char* const kGuidText = "00112233-4455-6677-8899-aabbccddeeff";

TEST(StructuredLogTest, ScalarsRenderByKind) {
    struct Case {
        const char* name;
        ValuePtr made;
        Value::Kind kind;
        std::string text;
    };
    // The C++ type of a literal selects the kind: int gives Integral, long gives TimeT and
    // unsigned long gives SizeT. The largest size expects 2^64 - 1, so that row needs an unsigned
    // long of 64 bits.
    const Case cases[] = {
        {"negative int", value(-7), Value::Kind::Integral, "-7"},
        {"negative time", value(-5L), Value::Kind::TimeT, "-5"},
        {"zero size", value(0UL), Value::Kind::SizeT, "0"},
        {"largest size", value(std::numeric_limits<unsigned long>::max()), Value::Kind::SizeT, "18446744073709551615"},
        {"true", value(true), Value::Kind::Boolean, "true"},
        {"false", value(false), Value::Kind::Boolean, "false"},
        {"guid in lower case", value(corlith::guid("00112233-4455-6677-8899-AABBCCDDEEFF")), Value::Kind::Guid,
         std::string("\"") + kGuidText + "\""},
        {"C string", value("plain"), Value::Kind::String, "\"plain\""},
        {"quote escaped", value(std::string("a\"b")), Value::Kind::String, "\"a\\\"b\""},
        {"backslash and line break raw", value(std::string("a\\b\nc")), Value::Kind::String, "\"a\\b\nc\""},
        {"wide text as UTF-8", value(std::wstring(L"caf\u00e9")), Value::Kind::String, "\"caf\xC3\xA9\""},
        {"empty array", createArray(), Value::Kind::Array, "[]"},
        {"empty object", createObject(), Value::Kind::Object, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.made->kind(), c.kind);
        EXPECT_EQ(c.made->toString(), c.text);
    }
    // The quote escape makes exactly six characters of a"b.
    EXPECT_EQ(value(std::string("a\"b"))->toString().size(), 6u);
}

TEST(StructuredLogTest, ObjectsAndArraysNestAndKeepOrderAndDuplicates) {
    auto object = createObject({{"k\"ey", 1}, {"dup", "first"}});
    // The key dup is added a second time on purpose: both pairs stay, in the order they were
    // added. An empty ValuePtr renders as null.
    object->add(KeyValue("dup", "second"))
        ->add({KeyValue("list", Values{value(1), value("two"), createObject({{"deep", true}})}),
               KeyValue("none", ValuePtr())});
    EXPECT_EQ(object->toString(),
              R"({"k\"ey":1,"dup":"first","dup":"second","list":[1,"two",{"deep":true}],"none":null})");

    auto array = createArray();
    // add() hands back the same shared array and not a copy, as the pointer comparison shows. The
    // Values form appends its elements one by one, which makes 1 + 2 = 3 elements.
    const auto returned = array->add(value(3))->add(Values{value(4L), value(5UL)});
    EXPECT_EQ(returned, array);
    ASSERT_FALSE(array->empty());
    EXPECT_EQ(array->size(), 3u);
    EXPECT_EQ(array->front()->toString(), "3");
    EXPECT_EQ(array->toString(), "[3,4,5]");
}

TEST(StructuredLogTest, AddingToAValueOutsideSharedStorageThrows) {
    // add() returns a shared pointer to its own object, which a container on the stack can't
    // provide. Containers that are added to must come from createArray() or createObject().
    Array array;
    EXPECT_THROW(array.add(value(1)), std::bad_weak_ptr);
    Object object;
    EXPECT_THROW(object.add(KeyValue("a", 1)), std::bad_weak_ptr);
}

TEST(StructuredLogTest, EntriesStartWithTheirNameAndActionsEndWithTypeAndCallId) {
    EXPECT_EQ(LogEntry("N").toString(), R"({"id":"N"})");
    EXPECT_EQ(LogEntry("N", {{"a", 1}, {"b", "x"}}).toString(), R"({"id":"N","a":1,"b":"x"})");

    LogEntry chained("Req");
    chained.add(KeyValue("retry", 2)).add(KeyValue("ok", false));
    std::ostringstream stream;
    stream << chained;
    EXPECT_EQ(stream.str(), R"({"id":"Req","retry":2,"ok":false})");

    EXPECT_EQ(LogEntryAction("Click", "call-1").toString(), R"({"id":"Click","type":"action","callId":"call-1"})");
    std::ostringstream actionStream;
    // The caller's members come before the fixed ones, so x lands between id and type.
    actionStream << LogEntryAction("Click", "c", {{"x", 1}});
    EXPECT_EQ(actionStream.str(), R"({"id":"Click","x":1,"type":"action","callId":"c"})");
}

TEST(StructuredLogTest, EntryNamesGoToTheThreadsLiveContextStore) {
    {
        auto store = corlith::external_input::context_store::getOrCreateStore();
        // Both entries are temporaries: construction alone records the name, without rendering or
        // streaming.
        LogEntry("first");
        LogEntryAction("second", "c");
        const auto entries = store->getEntries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].text, "first");
        EXPECT_FALSE(entries[0].isHeader);
        EXPECT_EQ(entries[1].text, "second");
    }
    // The store is gone; making an entry must not revive or touch it.
    LogEntry("after");
    EXPECT_TRUE(corlith::external_input::context_store::getStore().expired());
}

TEST(StructuredLogTest, BoundedListsShowAtMostTheLimitAndCountTheRest) {
    // Values start at -1, so numbers(3) holds -1, 0 and 1.
    auto numbers = [](std::size_t count) {
        std::vector<int64_t> list;
        for (std::size_t i = 0; i < count; ++i) list.push_back(static_cast<int64_t>(i) - 1);
        return list;
    };
    // Leaves the bracket open, so that a check can append either the closing one or the text for
    // the remaining elements.
    auto rendered = [](std::size_t count) {
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(static_cast<int64_t>(i) - 1);
        return text;
    };

    EXPECT_EQ(KeyValue("t", numbers(0)).toString(), R"("t":[])");
    EXPECT_EQ(KeyValue("t", numbers(100)).toString(), "\"t\":" + rendered(100) + "]");
    // One element over the limit of 100: the first 100 are shown and 101 - 100 = 1 is counted.
    // With 250 elements the count is 150.
    EXPECT_EQ(KeyValue("t", numbers(101)).toString(), "\"t\":" + rendered(100) + ",\"... and 1 more\"]");
    EXPECT_EQ(KeyValue("t", numbers(250)).toString(), "\"t\":" + rendered(100) + ",\"... and 150 more\"]");

    // The transform decides the value kind of each element.
    const KeyValue labelled("t", std::vector<int>{1, 2}, [](const int& n) { return "#" + std::to_string(n); });
    EXPECT_EQ(labelled.toString(), R"("t":["#1","#2"])");
    EXPECT_EQ(boundedArray<2>(std::vector<int>{7, 8, 9}, [](int n) { return n; })->toString(),
              R"([7,8,"... and 1 more"])");
}

}  // namespace
