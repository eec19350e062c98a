/*
 * Checks Base64 encoding and decoding in the standard alphabet with padding and the URL-safe one
 * without it. Known pairs pin the exact text in both directions, and a round trip over byte values
 * covers the rest. Further tests fix the edge rules: empty or negative lengths, missing padding,
 * and input from the wrong alphabet, which gives an empty result rather than an error or a partial
 * one.
 */
#include "Utilities/Base64.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Keeps zero bytes and turns values above 0x7f into unsigned ones, so the result can be compared
// directly with decoded data.
std::vector<unsigned char> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Base64, Rfc4648VectorsInBothAlphabets) {
    struct Case {
        std::string bytes, standard, urlSafe;
    } cases[] = {
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff", "+/8=", "-_8"},
        {"\xfb\xef\xbe", "++++", "----"},
        {std::string("\0\x01", 2), "AAE=", "AAE"},
    };
    // Each pair runs through the vector, string and pointer-with-count overloads. For the bytes fb
    // ff the six-bit groups are 111110, 111111 and 1111 filled up with 00, that is 62, 63 and 60,
    // giving "+/8=" or "-_8": the two alphabets differ only at 62 and 63.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        const auto bytes = bytesOf(c.bytes);
        EXPECT_EQ(Base64::encode(bytes), c.standard);
        EXPECT_EQ(Base64::encode(std::string_view(c.bytes)), c.standard);
        EXPECT_EQ(Base64::encode(bytes.data(), static_cast<int>(bytes.size())), c.standard);
        EXPECT_EQ(Base64::URLEncode(c.bytes), c.urlSafe);
        EXPECT_EQ(Base64::URLEncode(bytes), c.urlSafe);
        EXPECT_EQ(Base64::URLEncode(bytes.data(), static_cast<int>(bytes.size())), c.urlSafe);

        EXPECT_EQ(Base64::decode(c.standard), bytes);
        EXPECT_EQ(Base64::URLDecode(c.urlSafe), c.bytes);
    }
}

TEST(Base64, EmptyInputsGiveEmptyResults) {
    EXPECT_EQ(Base64::encode(std::vector<unsigned char>()), "");
    EXPECT_EQ(Base64::encode(std::string_view()), "");
    EXPECT_EQ(Base64::encode(nullptr, 0), "");
    EXPECT_EQ(Base64::URLEncode(std::string()), "");
    EXPECT_EQ(Base64::URLEncode(nullptr, 0), "");
    EXPECT_TRUE(Base64::decode("").empty());
    EXPECT_TRUE(Base64::URLDecode("").empty());
}

TEST(Base64, NegativeCountIsTreatedAsEmpty) {
    // A real byte behind the pointer, so an empty result can come only from the negative count.
    const unsigned char byte = 'x';
    EXPECT_EQ(Base64::encode(&byte, -1), "");
    EXPECT_EQ(Base64::URLEncode(&byte, -5), "");
}

TEST(Base64, DecodersAcceptMissingPaddingAndStopAtTheFirstEquals) {
    EXPECT_EQ(Base64::decode("+/8"), bytesOf("\xfb\xff"));
    EXPECT_EQ(Base64::decode("Zg"), bytesOf("f"));
    // What follows the first equals sign is ignored, even though it would decode to "foobar" by
    // itself.
    EXPECT_EQ(Base64::decode("Zg==Zm9vYmFy"), bytesOf("f"));
    EXPECT_EQ(Base64::URLDecode("Zm9vYg=="), "foob");
    EXPECT_EQ(Base64::URLDecode("Zg=garbage"), "f");
}

TEST(Base64, WrongAlphabetOrForeignCharactersGiveEmptyResults) {
    // These would decode in the other alphabet. One foreign character empties the whole result.
    const char* standardOnly[] = {"+/8=", "ab+c", "ab/c"};
    for (const char* text : standardOnly) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(Base64::URLDecode(text).empty());
    }
    const char* urlSafeOnly[] = {"-_8", "ab-c", "ab_c"};
    for (const char* text : urlSafeOnly) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(Base64::decode(text).empty());
    }
    // White space is not skipped, and the valid group before the line break is not returned as
    // "foo".
    EXPECT_TRUE(Base64::decode("Zm9v\nYmFy").empty());
    EXPECT_TRUE(Base64::decode("Zm 9v").empty());
}

TEST(Base64, SingleCharacterDecodesToNothing) {
    // One character carries six bits, too few for a byte.
    EXPECT_TRUE(Base64::decode("Z").empty());
    // The first four characters give "foo" and the leftover fifth is dropped.
    EXPECT_TRUE(Base64::URLDecode("Zm9vZ").size() == 3);
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::vector<unsigned char> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<unsigned char>(i));
    // Covers the three remainders of a division by 3, and so each padding form, at both ends of
    // the range. Only length 256 includes the byte 255.
    for (size_t length : {size_t(1), size_t(2), size_t(3), size_t(254), size_t(255), size_t(256)}) {
        SCOPED_TRACE(length);
        const std::vector<unsigned char> bytes(all.begin(), all.begin() + length);
        const std::string standard = Base64::encode(bytes);
        EXPECT_EQ(standard.size() % 4, 0u);
        EXPECT_EQ(Base64::decode(standard), bytes);
        const std::string urlSafe = Base64::URLEncode(bytes);
        EXPECT_EQ(urlSafe.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(Base64::URLDecode(urlSafe), std::string(bytes.begin(), bytes.end()));
    }
}

}  // namespace
