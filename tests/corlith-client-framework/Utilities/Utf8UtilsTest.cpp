/*
 * Tests the UTF-8 helpers with texts written as raw byte escapes, so that valid, cut and malformed
 * sequences are exact. Lengths and positions are counted in code points, not bytes. What happens
 * to malformed input depends on the helper: nullopt, an empty result, the unchanged text or the
 * valid part at the front, and each test fixes that choice for the functions it covers.
 */
#include "Utilities/Utf8Utils.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"

namespace {

// Two CJK ideographs (U+4E2D U+6587), three bytes each.
const std::string kTwoCjk = "\xE4\xB8\xAD\xE6\x96\x87";
const std::string kEAcute = "\xC3\xA9";  // U+00E9

TEST(Utf8UtilsTest, ValidityFollowsRfc3629) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
        std::size_t validPrefix;
    };
    // validPrefix is the number of bytes before the first malformed sequence, and always ends
    // between characters: "ab" plus two of the three bytes of a CJK character gives 2. Valid text
    // after the bad byte is not recovered. The literal "a\x80" is cut before "b" because b is a
    // hexadecimal digit and would be read as part of the escape.
    const Case cases[] = {
        {"empty", "", true, 0},
        {"ascii", "abc", true, 3},
        {"CJK", kTwoCjk, true, 6},
        {"largest code point", "\xF4\x8F\xBF\xBF", true, 4},
        {"lone continuation byte",
         "a\x80"
         "b",
         false, 1},
        {"overlong slash", "x\xC0\xAF", false, 1},
        {"encoded surrogate U+D800", "ab\xED\xA0\x80", false, 2},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, 0},
        {"cut inside a three-byte sequence", "ab\xE4\xB8", false, 2},
        {"invalid in the middle", kEAcute + "\xFF" + kEAcute, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8Utils::isValidUtf8(c.text), c.valid);
        EXPECT_EQ(Utf8Utils::isValidUtf8(std::string_view(c.text)), c.valid);
        EXPECT_EQ(Utf8Utils::truncateToValidUtf8(c.text), std::string_view(c.text).substr(0, c.validPrefix));
    }
    EXPECT_TRUE(Utf8Utils::hasNoMultiByteChars(""));
    // 0x7F is the highest single-byte value, so it must still pass.
    EXPECT_TRUE(Utf8Utils::hasNoMultiByteChars("plain\x7F"));
    EXPECT_FALSE(Utf8Utils::hasNoMultiByteChars("caf" + kEAcute));
}

TEST(Utf8UtilsTest, CodePointsRoundTrip) {
    const std::string text = "a" + kEAcute + kTwoCjk + "\xF0\x9F\x98\x80";  // U+1F600
    const std::vector<char32_t> codePoints{U'a', 0xE9, 0x4E2D, 0x6587, 0x1F600};
    EXPECT_EQ(Utf8Utils::utf8ToUtf32(text), codePoints);
    EXPECT_EQ(Utf8Utils::utf32ToUtf8(codePoints), text);
    // The two valid letters are lost as well: decoding gives the whole text or an empty vector.
    // Empty input to a caller may therefore look the same as malformed input.
    EXPECT_TRUE(Utf8Utils::utf8ToUtf32("ab\xE4\xB8").empty());

    struct Case {
        const char* name;
        unsigned int codePoint;
        std::optional<std::vector<unsigned char>> bytes;
    };
    // The result holds four bytes in all cases, with zeros after the encoded character. NUL is
    // encoded as a zero byte itself, so the zeros cannot tell the length; continuationBytes plus
    // one does. Surrogates and values above 0x10FFFF have no encoding and give nullopt.
    const Case cases[] = {
        {"NUL", 0, std::vector<unsigned char>{0, 0, 0, 0}},
        {"ASCII", 0x41, std::vector<unsigned char>{0x41, 0, 0, 0}},
        {"two bytes", 0xE9, std::vector<unsigned char>{0xC3, 0xA9, 0, 0}},
        {"euro sign", 0x20AC, std::vector<unsigned char>{0xE2, 0x82, 0xAC, 0}},
        {"four bytes", 0x10FFFF, std::vector<unsigned char>{0xF4, 0x8F, 0xBF, 0xBF}},
        {"surrogate", 0xD800, std::nullopt},
        {"above the range", 0x110000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto encoded = Utf8Utils::toUtf8(c.codePoint);
        ASSERT_EQ(encoded.has_value(), c.bytes.has_value());
        // For the rows without an encoding there is nothing more to compare, and reading the empty
        // optionals below would be undefined.
        if (!encoded) continue;
        EXPECT_EQ(std::vector<unsigned char>(encoded->bytes.begin(), encoded->bytes.end()), *c.bytes);
        // The number of continuation bytes follows from the size of the code point: the euro sign
        // 0x20AC is at least 0x800 and below 0x10000, so it has two, three bytes in all.
        const int nonZeroTail = c.codePoint < 0x80 ? 0 : c.codePoint < 0x800 ? 1 : c.codePoint < 0x10000 ? 2 : 3;
        EXPECT_EQ(encoded->continuationBytes, nonZeroTail);
    }
}

TEST(Utf8UtilsTest, AnInvalidCodePointLogsOneErrorAndGivesNothing) {
    testsupport::LogCapture log;

    // One surrogate discards the whole result, including the valid letters on both sides of it.
    EXPECT_EQ(Utf8Utils::utf32ToUtf8({U'a', 0xD800, U'b'}), "");

    const auto records = log.records();
    std::vector<corlith::LogComponents> conversionErrors;
    for (const auto& record : records) {
        // rfind with position 0 matches only at the start of the message, so this is a prefix
        // test. Other records in the capture do not affect the count.
        if (record.message.rfind("Error converting utf-32 to utf-8: ", 0) == 0) conversionErrors.push_back(record);
    }
    // Has to be an ASSERT, since the lines below read element 0.
    ASSERT_EQ(conversionErrors.size(), 1u);
    EXPECT_EQ(conversionErrors[0].message, "Error converting utf-32 to utf-8: Invalid code point");
    EXPECT_EQ(conversionErrors[0].level, "Error");
}

TEST(Utf8UtilsTest, SubstringCountsCharacters) {
    struct Case {
        const char* name;
        std::string text;
        int count;
        std::optional<std::string> expected;
    };
    // One CJK character counts as 1 but takes 3 bytes. A count beyond the end gives the whole
    // text, and zero or a negative count gives an empty string, which is not the same as nullopt.
    // nullopt means malformed text, even when the bad byte comes after the characters that were
    // asked for.
    const Case cases[] = {
        {"ascii prefix", "abcde", 3, std::string("abc")},
        {"ascii shorter than count", "abcde", 10, std::string("abcde")},
        {"ascii zero", "abcde", 0, std::string()},
        {"negative count", "abcde", -1, std::string()},
        {"one CJK character", kTwoCjk, 1, kTwoCjk.substr(0, 3)},
        {"exactly all", kTwoCjk, 2, kTwoCjk},
        {"mixed", "a" + kEAcute + "b", 2, "a" + kEAcute},
        {"invalid byte", "a\xFF" + kEAcute, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8Utils::utf8Substr(c.text, c.count), c.expected);
    }
}

TEST(Utf8UtilsTest, StripNewLinesRemovesEveryLineBreakButNotTabs) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> expected;
    };
    // Besides CR, LF, vertical tab and form feed, the breaks include U+2028, U+2029 and U+0085,
    // which take two or three bytes and have to be removed whole. The tab stays. A malformed byte
    // gives nullopt instead of a partly cleaned text.
    const Case cases[] = {
        {"CR LF", "one\r\ntwo", std::string("onetwo")},
        {"vertical tab, form feed, tab", "a\vb\fc\td", std::string("abc\td")},
        {"line separator", kEAcute + "\xE2\x80\xA8" + "x", kEAcute + "x"},
        {"paragraph separator and next line", "\xE2\x80\xA9" + kEAcute + "\xC2\x85", kEAcute},
        {"non-ASCII with LF and tab", kEAcute + "\n\t", kEAcute + "\t"},
        {"invalid", kEAcute + "\n\xFF", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8Utils::stripNewLines(c.text), c.expected);
    }
}

TEST(Utf8UtilsTest, ReverseKeepsEachCharacterWhole) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The order of the characters is reversed, but the bytes inside each one are not; reversing
    // single bytes would leave "a" and e acute as malformed text.
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii", "abc", "cba"},
        {"letter then e acute", "a" + kEAcute, kEAcute + "a"},
        {"CJK and emoji", kTwoCjk + "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80" + kTwoCjk.substr(3) + kTwoCjk.substr(0, 3)},
        // Text that cannot be decoded is left alone rather than emptied.
        {"invalid", "a\xFF" + kEAcute, "a\xFF" + kEAcute},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // reverse works in place and the table is const, so it is given a copy.
        std::string text = c.text;
        Utf8Utils::reverse(text);
        EXPECT_EQ(text, c.expected);
    }
}

TEST(Utf8UtilsTest, CharacterClasses) {
    struct CjkCase {
        char32_t codePoint;
        bool cjk;
    };
    // Most values sit on the edge of an accepted range, in pairs where the last accepted one is
    // next to the first rejected one, such as 0x9FFF with 0xA000 or 0x1B12F with 0x1B130. A
    // changed limit shows up here.
    const CjkCase cjkCases[] = {
        {0x4E00, true},  {0x9FFF, true},   {0xA000, false}, {0x3400, true},  {0x33FF, true},   {0x3040, true},
        {0x303F, false}, {0xAC00, true},   {0xD7FF, true},  {0xFF65, true},  {0xFF64, false},  {0x20000, true},
        {0x2A6DF, true}, {0x2A6E0, false}, {0x1B000, true}, {0x1B12F, true}, {0x1B130, false}, {U'a', false},
    };
    for (const auto& c : cjkCases) {
        // The cast makes the trace print a plain decimal number, such as 19968 for 0x4E00.
        SCOPED_TRACE(static_cast<unsigned>(c.codePoint));
        // The leading "x" means that looking at the first character alone is not enough.
        EXPECT_EQ(Utf8Utils::containsCJK({U'x', c.codePoint}), c.cjk);
    }
    EXPECT_FALSE(Utf8Utils::containsCJK({}));

    struct TextCase {
        const char* name;
        std::string text;
        bool onlyAsciiAndPunctuation;
        bool fullStopLookalike;
    };
    // The em dash, ellipsis and per mille sign count as general punctuation, but a space already
    // makes the first answer false. The one dot leader U+2024 lies in the same Unicode block and
    // is still refused there, because it can pass for a full stop. An ordinary full stop is not a
    // look-alike. Empty text passes the first check, since it holds nothing that breaks the rule.
    const TextCase textCases[] = {
        {"letters with em dash",
         "a\xE2\x80\x94"
         "b",
         true, false},
        {"ellipsis and per mille", "x\xE2\x80\xA6\xE2\x80\xB0", true, false},
        {"with a space", "a b", false, false},
        {"Cyrillic letter", "p\xD0\xB0y", false, false},
        {"empty", "", true, false},
        {"invalid", "a\xFF", false, false},
        {"ASCII full stops", "example.com", true, false},
        {"fullwidth full stop",
         "example\xEF\xBC\x8E"
         "com",
         false, true},
        {"one dot leader",
         "example\xE2\x80\xA4"
         "com",
         false, true},
        {"Lisu tone mya ti",
         "example\xEA\x93\xB8"
         "com",
         false, true},
    };
    for (const auto& c : textCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8Utils::containsOnlyAsciiAndGeneralPunctuation(c.text), c.onlyAsciiAndPunctuation);
        EXPECT_EQ(Utf8Utils::containsFullStopLookalikeCharacter(c.text), c.fullStopLookalike);
    }
}

}  // namespace
