/*
 * Tests a property list value as a tree: built in memory, written with toBinary and read back with
 * parse, which also takes XML. Bytes that are no list, a missing file and a value with nothing in
 * it give an empty optional. The last test hands lists made byte by byte to parseUntrusted, which
 * must refuse shared or overlapping objects and impossible counts, yet accept what toBinary
 * writes. It also measures peak memory, because a few hundred bytes can describe a tree of
 * hundreds of millions of texts.
 */
#include "platform/system/PropertyListValue.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "tests/platform/system/support/ExpandingPropertyList.h"

using platform::PropertyListValue;
using Kind = PropertyListValue::Kind;

TEST(PropertyListValueTest, BinaryFormRoundTripsEveryKind) {
    // The values are picked for what a careless writer would lose: a sign, an integer wider than
    // 32 bits, a zero byte inside data (hence the explicit length 3) and an empty array inside
    // another.
    const PropertyListValue original = PropertyListValue::dictionary({
        {"text", PropertyListValue::string("https://h.example/j?rc=3")},
        {"negative", PropertyListValue::integer(-7)},
        {"large", PropertyListValue::integer(int64_t{1} << 40)},
        {"real", PropertyListValue::real(2.5)},
        {"flag", PropertyListValue::boolean(true)},
        {"bytes", PropertyListValue::data(std::string("a\0b", 3))},
        {"list", PropertyListValue::array({PropertyListValue::string("one"), PropertyListValue::array({})})},
    });
    const std::optional<std::string> bytes = original.toBinary();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->compare(0, 8, "bplist00"), 0);

    const std::optional<PropertyListValue> parsed = PropertyListValue::parse(*bytes);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->kind(), Kind::Dictionary);
    EXPECT_EQ(parsed->find("text")->text(), "https://h.example/j?rc=3");
    EXPECT_EQ(parsed->find("negative")->integerValue(), -7);
    EXPECT_EQ(parsed->find("large")->integerValue(), int64_t{1} << 40);
    EXPECT_DOUBLE_EQ(parsed->find("real")->realValue(), 2.5);
    EXPECT_TRUE(parsed->find("flag")->booleanValue());
    EXPECT_EQ(parsed->find("bytes")->kind(), Kind::Data);
    EXPECT_EQ(parsed->find("bytes")->text(), std::string("a\0b", 3));
    const PropertyListValue* list = parsed->find("list");
    ASSERT_TRUE(list && list->isArray());
    ASSERT_EQ(list->items().size(), 2u);
    EXPECT_EQ(list->items()[0].text(), "one");
    EXPECT_TRUE(list->items()[1].isArray());
    EXPECT_EQ(parsed->find("missing"), nullptr);
    // The array does hold the text "one", but find looks for dictionary keys, so on an array it
    // gives null.
    EXPECT_EQ(list->find("one"), nullptr);
}

TEST(PropertyListValueTest, ReadsXmlAndTopLevelScalars) {
    const auto xml = PropertyListValue::parse(
        R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><array>)"
        R"(<string>first</string><integer>5</integer><dict><key>k</key><string>v</string></dict></array></plist>)");
    ASSERT_TRUE(xml && xml->isArray());
    ASSERT_EQ(xml->items().size(), 3u);
    EXPECT_EQ(xml->items()[0].text(), "first");
    EXPECT_EQ(xml->items()[1].kind(), Kind::Integer);
    EXPECT_EQ(xml->items()[2].find("k")->text(), "v");

    // A lone string is a complete list too: the top level need not be an array or a dictionary.
    const auto text = PropertyListValue::parse(*PropertyListValue::string("alone").toBinary());
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->isString());
    EXPECT_EQ(text->text(), "alone");
}

TEST(PropertyListValueTest, RefusesWhatIsNoPropertyList) {
    // The third input has the right magic but is 10 bytes long, too short for the 32-byte trailer
    // that ends a binary list. The last one is XML cut off inside a string.
    for (const std::string& bytes : {std::string(), std::string("not a list"), std::string("bplist00\x01\x02", 10),
                                     std::string("<plist><array><string>open")}) {
        EXPECT_FALSE(PropertyListValue::parse(bytes)) << bytes;
    }
    EXPECT_FALSE(PropertyListValue::fromFile("/nonexistent/Info.plist"));
    EXPECT_FALSE(PropertyListValue().toBinary());
}

// What a stranger may have written is read only when its objects form a plain tree; what the
// library itself writes for a tree always does, in every kind.
TEST(PropertyListValueTest, AnUntrustedListWithSharedObjectsIsRefused) {
    using testing_support::bigEndian;
    using testing_support::expandingPropertyList;
    // Six levels, each referencing the next 30 times, stay small as bytes but would unfold into
    // 30^6 = 729,000,000 texts if every reference became a node of its own.
    const std::string small = expandingPropertyList(6, 30);  // 30^6 texts as a tree
    const std::string large = expandingPropertyList(6, 41);  // 41^6
    ASSERT_EQ(small.size(), 247u);
    // Each further reference costs one byte per level: 11 more on 6 levels add 66 bytes to the
    // 247.
    ASSERT_EQ(large.size(), 313u);

    // Three texts, the list referencing object 1 twice: a sharing writer's form of a list
    // with one text twice.
    const std::string twice = std::string("bplist00") + "\xA3\x01\x01\x02" +
                              "\x51"
                              "a"
                              "\x51"
                              "b" +
                              "\x08\x0C\x0E" + std::string(6, '\0') + "\x01\x01" + bigEndian(3, 8) + bigEndian(0, 8) +
                              bigEndian(16, 8);
    // Distinct objects, two of them at one place.
    const std::string overlapping = std::string("bplist00") + "\xA3\x01\x02\x03" +
                                    "\x51"
                                    "a"
                                    "\x51"
                                    "c" +
                                    "\x08\x0C\x0C\x0E" + std::string(6, '\0') + "\x01\x01" + bigEndian(4, 8) +
                                    bigEndian(0, 8) + bigEndian(16, 8);
    // A list claiming more objects than its bytes can hold.
    std::string crowded = small;
    // The trailer's last 24 bytes are three 8-byte big-endian numbers: object count, top object
    // and offset table position. Writing at size - 24 therefore changes only the count, here to
    // 2^40 in a list of 247 bytes.
    crowded.replace(crowded.size() - 24, 8, bigEndian(uint64_t{1} << 40, 8));

    // Sharing shows in different places: twice repeats a reference (1, 1, 2), while overlapping
    // has distinct references (1, 2, 3) whose offsets put objects 1 and 2 both at byte 12.
    // Comparing reference numbers alone would miss the second.
    struct Case {
        const char* name;
        std::string bytes;
        bool read;
    } cases[] = {
        {"247 bytes referencing each level 30 times", small, false},
        {"313 bytes referencing each level 41 times", large, false},
        {"a text referenced twice", twice, false},
        {"more objects than bytes", crowded, false},
        {"two objects at one place", overlapping, false},
        {"a list of distinct texts",
         *PropertyListValue::array(
              {PropertyListValue::string("https://h.example/j?rc=3"), PropertyListValue::string("https://h.example/")})
              .toBinary(),
         true},
        {"every kind the library writes",
         *PropertyListValue::dictionary({{"n", PropertyListValue::integer(-7)},
                                         {"r", PropertyListValue::real(2.5)},
                                         {"f", PropertyListValue::boolean(true)},
                                         {"d", PropertyListValue::data(std::string(300, 'd'))},
                                         {"t", PropertyListValue::string(std::string(300, 't'))},
                                         {"u", PropertyListValue::string("\xC3\xBC")},
                                         {"l", PropertyListValue::array({PropertyListValue::array({})})}})
              .toBinary(),
         true},
        {"a text form", R"(<?xml version="1.0"?><plist version="1.0"><array><string>a</string></array></plist>)", true},
    };
    // Taken after the cases are built, so the memory they use themselves is not counted.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    // In the accepted lists, the 300-byte data and text need their length stored after the marker
    // byte, which can hold lengths up to 14 only.
    for (const Case& c : cases) {
        EXPECT_EQ(PropertyListValue::parseUntrusted(c.bytes).has_value(), c.read) << c.name;
    }
    // Refused before reading: nothing was expanded on the way (the peak stays where it was).
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // Linux gives ru_maxrss in KiB, so the bound is a growth of 64 MiB.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB";
    // parseUntrusted refused these same bytes above, so they are well formed and only the sharing
    // rule turned them away.
    EXPECT_TRUE(PropertyListValue::parse(twice)) << "a trusted list may share its objects";
}
