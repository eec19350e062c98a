/*
 * Pins down how JSON values are built, parsed and read back through JsonUtils. The make tests
 * compare serialized text, so they cover number width and key order as well as content. The
 * extract tests fill out-parameters from a raw web::json::value, while the Json tests parse a text
 * into a shared handle and ask it for typed members. A reader answers a missing, null or wrongly
 * typed member with an absent result rather than an exception, and the last test runs such readers
 * from several threads at once.
 */
#include "Utilities/JsonUtils.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Guid.h"

namespace {

using JsonPtr = std::shared_ptr<JsonUtils::Json>;

// Uses EXPECT rather than ASSERT because a fatal gtest assertion needs a function returning void.
// Callers dereference the result unchecked, so pass only text that Json::parse accepts; even a
// bare "null" yields an empty pointer.
JsonPtr parse(const std::string& text) {
    JsonPtr json = JsonUtils::Json::parse(text);
    EXPECT_TRUE(json) << text;
    return json;
}

TEST(JsonUtilsMake, ValuesKeepTheirKind) {
    const corlith::guid id("0123abcd-4567-89ef-0123-456789abcdef");
    EXPECT_EQ(JsonUtils::make_json_value("text").as_string(), "text");
    EXPECT_EQ(JsonUtils::make_json_value(std::string("a\"b")).serialize(), "\"a\\\"b\"");
    EXPECT_EQ(JsonUtils::make_json_value(id).as_string(), "0123abcd-4567-89ef-0123-456789abcdef");
    EXPECT_EQ(JsonUtils::make_json_value(true).serialize(), "true");

    // The integer cases guard against narrowing to int or passing through a double: 1 << 40 needs
    // 41 bits, and the two limits would lose their low digits in a 53-bit mantissa. The last
    // literal assumes a 64-bit unsigned long.
    const auto small = JsonUtils::make_json_value(-7);
    EXPECT_TRUE(small.is_integer());
    EXPECT_EQ(small.serialize(), "-7");
    const auto big = JsonUtils::make_json_value(static_cast<long long>(1) << 40);
    EXPECT_EQ(big.serialize(), "1099511627776");
    const auto fixedWidth = JsonUtils::make_json_value(std::numeric_limits<int64_t>::min());
    EXPECT_EQ(fixedWidth.serialize(), "-9223372036854775808");
    const auto unsignedMax = JsonUtils::make_json_value(std::numeric_limits<unsigned long>::max());
    EXPECT_TRUE(unsignedMax.as_number().is_uint64());
    EXPECT_EQ(unsignedMax.serialize(), "18446744073709551615");

    // A value that is already JSON goes in as it is, so the array stays an array and is not turned
    // into a quoted text.
    web::json::value nested = web::json::value::array({web::json::value(1)});
    EXPECT_EQ(JsonUtils::make_json_value(nested).serialize(), "[1]");
}

TEST(JsonUtilsMake, ObjectsAreSortedAndTheFirstOfARepeatedKeyWins) {
    // Expected texts list keys in sorted order whatever the argument order, which makes comparing
    // serialized strings reliable. For the repeated "k", the later 2 is dropped.
    EXPECT_EQ(JsonUtils::make_json_object("b", 1, "a", "x").serialize(), "{\"a\":\"x\",\"b\":1}");
    EXPECT_EQ(JsonUtils::make_json_object("k", 1, "k", 2).serialize(), "{\"k\":1}");
    EXPECT_EQ(JsonUtils::make_json_object("only", false).serialize(), "{\"only\":false}");

    // The time-metrics shape: seven 64-bit integers and one int.
    const int64_t t = 1709633700123;
    // Keys are passed in descending order so that the ascending output can only come from sorting.
    const auto metrics = JsonUtils::make_json_object("dt6", t, "dt5", t, "dt4", t, "dt3", t, "dt2", t, "dt1", t, "dt0",
                                                     int64_t(-1), "ft", 3);
    EXPECT_EQ(metrics.serialize(),
              "{\"dt0\":-1,\"dt1\":1709633700123,\"dt2\":1709633700123,\"dt3\":1709633700123,"
              "\"dt4\":1709633700123,\"dt5\":1709633700123,\"dt6\":1709633700123,\"ft\":3}");

    // Sorting goes by character code, so "B" (0x42) comes before "a" (0x61), and the nested object
    // is ordered on its own.
    const auto nested = JsonUtils::make_json_object("outer", JsonUtils::make_json_object("z", std::string("1"), "y", 2),
                                                    "B", true, "a", 0);
    EXPECT_EQ(nested.serialize(), "{\"B\":true,\"a\":0,\"outer\":{\"y\":2,\"z\":\"1\"}}");
}

TEST(JsonUtilsExtract, ReadsTypedMembersAndLeavesTheOutValueOnFailure) {
    const auto object = web::json::value::parse(R"({"s":"text","b":true,"n":7,"z":null})");

    // The out value is seeded with "before" and set back after the success, so a failing call that
    // wrote anything, even an empty string, would show.
    std::string text = "before";
    EXPECT_TRUE(JsonUtils::extract(object, "s", text));
    EXPECT_EQ(text, "text");
    text = "before";
    EXPECT_FALSE(JsonUtils::extract(object, "n", text));
    EXPECT_FALSE(JsonUtils::extract(object, "missing", text));
    EXPECT_FALSE(JsonUtils::extract(object, "z", text));
    EXPECT_EQ(text, "before");

    bool flag = false;
    EXPECT_TRUE(JsonUtils::extract(object, "b", flag));
    EXPECT_TRUE(flag);
    flag = false;
    EXPECT_FALSE(JsonUtils::extract(object, "s", flag));
    EXPECT_FALSE(flag);

    // With a JSON value as the target, a null member counts as found, unlike the string case
    // above, where "z" fails. Starting from a string proves that the null was really written.
    web::json::value value = web::json::value::string("before");
    EXPECT_TRUE(JsonUtils::extract(object, "z", value));
    EXPECT_TRUE(value.is_null());
    EXPECT_TRUE(JsonUtils::extract(object, "n", value));
    EXPECT_EQ(value.as_integer(), 7);
    EXPECT_FALSE(JsonUtils::extract(object, "missing", value));
    EXPECT_EQ(value.as_integer(), 7);

    // Not an Object: no members at all.
    EXPECT_FALSE(JsonUtils::extract(web::json::value::array(), "s", value));
    // A default-constructed value is JSON null, the second kind of root without members; it must
    // answer false and not throw.
    EXPECT_FALSE(JsonUtils::extract(web::json::value(), "s", text));
}

TEST(JsonUtilsJson, ParseRefusesNonJsonAndNull) {
    // "null" is valid JSON but is refused as well, so a handle that exists holds a real value. The
    // other texts are empty, blank or malformed.
    for (const char* text : {"null", "", "{", "   ", "{\"a\":}", "[1,]"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(JsonUtils::Json::parse(text));
    }
    // The root need not be an object; arrays and bare numbers parse too.
    EXPECT_TRUE(JsonUtils::Json::parse("[1]"));
    EXPECT_TRUE(JsonUtils::Json::parse("5"));
    // Deep nesting is refused by the parser rather than exhausting the stack.
    EXPECT_FALSE(JsonUtils::Json::parse(std::string(100000, '[') + std::string(100000, ']')));
}

TEST(JsonUtilsJson, EveryReaderAnswersAbsentForMissingNullAndOtherKinds) {
    // Three ways to have no usable "k": no such member, a null member, and a root that is an
    // array. The element inside the array does have "k", which shows that readers do not search
    // into elements.
    const auto empty = parse("{}");
    const auto nulls = parse(R"({"k":null})");
    const auto array = parse(R"([{"k":1}])");
    for (const auto& json : {empty, nulls, array}) {
        EXPECT_FALSE(json->extractString("k"));
        EXPECT_FALSE(json->extractBool("k"));
        EXPECT_FALSE(json->extractInt("k"));
        EXPECT_FALSE(json->extractDouble("k"));
        EXPECT_FALSE(json->extractTime("k"));
        EXPECT_FALSE(json->extractObject("k"));
        EXPECT_FALSE(json->extractObjectArray("k"));
        EXPECT_FALSE(json->extractArrayAsStringArray("k"));
    }

    const auto mixed = parse(R"({"s":"x","b":false,"i":5,"o":{"a":1},"a":[]})");
    EXPECT_EQ(mixed->extractString("s"), "x");
    EXPECT_FALSE(mixed->extractString("i"));
    // Compares with false instead of using EXPECT_FALSE, because an absent result would pass
    // EXPECT_FALSE too; an empty optional does not equal false.
    EXPECT_EQ(mixed->extractBool("b"), false);
    EXPECT_FALSE(mixed->extractBool("s"));
    EXPECT_FALSE(mixed->extractObject("a"));
    EXPECT_FALSE(mixed->extractArrayAsStringArray("o"));
}

TEST(JsonUtilsJson, NumbersAreReadByTheirStoredForm) {
    const auto json =
        parse(R"({"int":5,"double":5.0,"wide":4294967297,"edge":2147483648,"neg":-3,"huge":18446744073709551615})");
    // The written form decides the reader: 5 is stored as an integer and 5.0 as a double, and
    // neither reader converts the other's form.
    EXPECT_EQ(json->extractInt("int"), 5);
    EXPECT_FALSE(json->extractInt("double"));
    EXPECT_EQ(json->extractDouble("double"), 5.0);
    EXPECT_FALSE(json->extractDouble("int"));
    // Integers too wide for int keep their low 32 bits instead of being refused: 4294967297 is
    // 2^32 + 1 and gives 1, 2147483648 is 2^31 and gives the lowest int, and 2^64 - 1 has all bits
    // set and gives -1.
    EXPECT_EQ(json->extractInt("wide"), 1);
    EXPECT_EQ(json->extractInt("edge"), std::numeric_limits<int>::min());
    EXPECT_EQ(json->extractInt("neg"), -3);
    EXPECT_EQ(json->extractInt("huge"), -1);
}

TEST(JsonUtilsJson, TimeFromIntegersDoublesAndIsoTexts) {
    const auto json = parse(R"({"ms":1709633700123,"frac":12.9,"iso":"2024-03-05T10:15:00.123Z",
        "offset":"2024-03-05T11:15:00.123+01:00","bad":"yesterday","neg":-5,"negDouble":-1.5,
        "tooBig":1e30,"flag":true,"big":18446744073709551615})");
    // Times are milliseconds since the epoch. A fraction is cut off, not rounded, so 12.9 gives
    // 12, and 11:15 at +01:00 is the same instant as 10:15Z, so both texts give one number.
    EXPECT_EQ(json->extractTime("ms"), 1709633700123u);
    EXPECT_EQ(json->extractTime("frac"), 12u);
    EXPECT_EQ(json->extractTime("iso"), 1709633700123u);
    EXPECT_EQ(json->extractTime("offset"), 1709633700123u);
    EXPECT_EQ(json->extractTime("big"), std::numeric_limits<uint64_t>::max());
    // Neither a date nor a time after the epoch can be told as an unsigned time.
    EXPECT_FALSE(json->extractTime("bad"));
    // Negative numbers are refused, not wrapped to huge unsigned ones, and 1e30 is refused because
    // it exceeds the 64-bit maximum of about 1.8e19.
    EXPECT_FALSE(json->extractTime("neg"));
    EXPECT_FALSE(json->extractTime("negDouble"));
    EXPECT_FALSE(json->extractTime("tooBig"));
    EXPECT_FALSE(json->extractTime("flag"));
}

TEST(JsonUtilsJson, ObjectsAndObjectArrays) {
    const auto json = parse(R"({"o":{"name":"n","inner":{"x":true}},
        "empty":[],"noObjects":[1,"s",null],"some":[{"a":1},null,3,{}]})");
    // The result is an optional around a handle, hence the double dereference; ASSERT_TRUE stops
    // the test before an empty optional is opened.
    const auto object = json->extractObject("o");
    ASSERT_TRUE(object);
    EXPECT_EQ((*object)->extractString("name"), "n");
    const auto inner = (*object)->extractObject("inner");
    ASSERT_TRUE(inner);
    EXPECT_EQ((*inner)->extractBool("x"), true);

    // An array without a single object reads as absent, whether it is empty or holds only other
    // kinds.
    EXPECT_FALSE(json->extractObjectArray("empty"));
    EXPECT_FALSE(json->extractObjectArray("noObjects"));
    const auto some = json->extractObjectArray("some");
    ASSERT_TRUE(some);
    // Non-objects are skipped and the rest move up: of the four elements, null and 3 go, so index
    // 1 is the empty object, which has no "a".
    ASSERT_EQ(some->size(), 2u);
    EXPECT_EQ((*some)[0]->extractInt("a"), 1);
    EXPECT_FALSE((*some)[1]->extractInt("a"));
}

TEST(JsonUtilsJson, ArraysAsTexts) {
    const auto json = parse(R"({"mixed":["x",1,true,null,{"b":2,"a":[1]}],"empty":[]})");
    const auto mixed = json->extractArrayAsStringArray("mixed");
    ASSERT_TRUE(mixed);
    // Strings come out without quotes, other kinds as their JSON text with object keys sorted, and
    // null is left out, so five elements give four texts.
    EXPECT_EQ(*mixed, (std::vector<std::string>{"x", "1", "true", "{\"a\":[1],\"b\":2}"}));
    // Unlike extractObjectArray, an empty array here is present with no elements, so callers can
    // tell it from a missing member.
    const auto empty = json->extractArrayAsStringArray("empty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(JsonUtilsJson, HandlesShareOneValueAcrossThreads) {
    const auto json = parse(R"({"list":[{"v":1},{"v":2}],"s":"text"})");
    // Both the copy and the original are read in every thread, so any hidden write in a const
    // reader would be shared between them.
    const JsonUtils::Json copy = *json;
    std::vector<std::thread> readers;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                const auto list = copy.extractObjectArray("list");
                if (list && list->size() == 2 && json->extractString("s") == "text") ++good;
            }
        });
    }
    // Join before reading the counter and before leaving the scope, since the lambdas hold
    // references to these locals. Four threads of 200 rounds must give 800 good reads.
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(good.load(), 800);
}

}  // namespace
