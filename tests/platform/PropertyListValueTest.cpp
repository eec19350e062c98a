/*
 * Takes property list values through their binary form and back, reads XML, and checks that
 * malformed input is refused. parse, fromFile and toBinary can each end without a value, so their
 * results are tested before use. Values are then read through accessors that belong to a kind,
 * with find for dictionaries and items for arrays.
 */
#include "platform/PropertyListValue.h"

#include <gtest/gtest.h>

using platform::PropertyListValue;
using Kind = PropertyListValue::Kind;

TEST(PropertyListValueTest, BinaryFormRoundTripsEveryKind) {
    // The values are picked to break easily: 1 << 40 is 1099511627776, beyond 32 bits, and the
    // data has a zero byte in the middle of its three bytes, where a C string would end.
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
    // Strings and data are both read through text(), so only the kind tells them apart.
    EXPECT_EQ(parsed->find("bytes")->kind(), Kind::Data);
    EXPECT_EQ(parsed->find("bytes")->text(), std::string("a\0b", 3));
    const PropertyListValue* list = parsed->find("list");
    // find gives a null pointer for an absent key, so the pointer is checked before it is used.
    ASSERT_TRUE(list && list->isArray());
    ASSERT_EQ(list->items().size(), 2u);
    EXPECT_EQ(list->items()[0].text(), "one");
    EXPECT_TRUE(list->items()[1].isArray());
    EXPECT_EQ(parsed->find("missing"), nullptr);
    // The array does hold the text "one", but find looks up dictionary keys and gives null for an
    // array.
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

    // A string alone, without an array or dictionary around it, is a complete list too.
    const auto text = PropertyListValue::parse(*PropertyListValue::string("alone").toBinary());
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->isString());
    EXPECT_EQ(text->text(), "alone");
}

TEST(PropertyListValueTest, RefusesWhatIsNoPropertyList) {
    // The inputs are nothing at all, plain text, a correct binary header with no usable content
    // after it, and XML that ends inside an element. Recognising the beginning is therefore not
    // enough.
    for (const std::string& bytes : {std::string(), std::string("not a list"), std::string("bplist00\x01\x02", 10),
                                     std::string("<plist><array><string>open")}) {
        EXPECT_FALSE(PropertyListValue::parse(bytes)) << bytes;
    }
    EXPECT_FALSE(PropertyListValue::fromFile("/nonexistent/Info.plist"));
    // A default-constructed value has no binary form, so the result of toBinary must be checked
    // before it is dereferenced.
    EXPECT_FALSE(PropertyListValue().toBinary());
}
