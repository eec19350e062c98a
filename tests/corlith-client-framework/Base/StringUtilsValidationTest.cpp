/*
 * Checks the StringUtils helpers against exact results, from phone numbers, addresses and codes to
 * text laid out for display, paired delimiters and masking. Where a test has many inputs, they sit
 * in a local table; one loop passes each row to the helper and compares the result, and
 * SCOPED_TRACE names the row in a failure message. The loops mostly use EXPECT checks, so a wrong
 * row does not hide the rows after it. The tests share just two constant strings and a digit
 * builder and keep no state between them.
 */
#include "Base/StringUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/SmallStack.h"

namespace {

// The first character is substr(0, 3) and the second is substr(3). Tests use these cuts to show
// that widths and positions count characters, not bytes.
const std::string kTwoCjk = "\xE4\xB8\xAD\xE6\x96\x87";  // two characters of three bytes
const std::string kEAcute = "\xC3\xA9";

// Repeats 0 to 9 up to the exact length asked for, so the rows on each side of a limit differ by a
// single digit.
std::string digits(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += static_cast<char>('0' + i % 10);
    return text;
}

// --- Phone numbers and dial strings -------------------------------------------------

TEST(StringUtilsValidationTest, PhoneNumberDigitCounts) {
    struct Case {
        const char* name;
        std::string text;
        unsigned int least;
        bool valid;
    };
    // The limit depends on the leading plus: 21 digits with it, 30 without. A least of 0 still
    // demands one digit, as the punctuation row shows. The last row has 25 digits, more than its
    // least of 22 and fewer than 30, yet is refused because no least above 21 is accepted.
    const Case cases[] = {
        {"plus and 21 digits", "+" + digits(21), 0, true},
        {"plus and 22 digits", "+" + digits(22), 0, false},
        {"30 digits", digits(30), 0, true},
        {"31 digits", digits(31), 0, false},
        {"formatted", "+1 (425) 555-0100", 0, true},
        {"empty", "", 0, false},
        {"only punctuation", "( )-", 0, false},
        {"letter inside", "425555a0100", 0, false},
        {"plus not leading", "1+2", 0, false},
        {"four digits, five wanted", "1234", 5, false},
        {"five digits, five wanted", "12-345", 5, true},
        {"least above 21 is refused", digits(25), 22, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringUtils::isValidPhoneNumber(c.text, c.least), c.valid);
    }
    EXPECT_TRUE(StringUtils::isValidRawPhoneNumber("+1 (425) 555-0100"));
    EXPECT_FALSE(StringUtils::isValidRawPhoneNumber("425.555.0100"));
    // An optional leading plus, then at least one digit, blank, hyphen or bracket.
    for (const char* raw : {"1", " ", "()", "+-"}) EXPECT_TRUE(StringUtils::isValidRawPhoneNumber(raw)) << raw;
    // A lone plus has nothing after it, a second plus is outside the allowed set, and a tab does
    // not count as a blank.
    for (const char* raw : {"", "+", "++1", "1+", "1\t2"}) EXPECT_FALSE(StringUtils::isValidRawPhoneNumber(raw)) << raw;
}

// Both modes run on each row because the extended set must contain the plain one. Letters, dots
// and exclamation marks need the flag, while an underscore or a non-ASCII byte is refused by both.
TEST(StringUtilsValidationTest, PhoneNumberCharacterSets) {
    struct Case {
        const char* text;
        bool phone;
        bool extendedPhone;
    };
    const Case cases[] = {
        {"123-456 789", true, true},      {"*#+,", true, true},  {"1-800-FLOWERS", false, true},
        {"(425) 555.0100!", false, true}, {"1_2", false, false}, {"", false, false},
        {"12\xC3\xA9", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StringUtils::isPhoneNumber(c.text, false), c.phone);
        EXPECT_EQ(StringUtils::isPhoneNumber(c.text, true), c.extendedPhone);
    }
}

TEST(StringUtilsValidationTest, CleaningNumbersAndDialStrings) {
    struct Case {
        const char* name;
        std::string number;
        bool longestOfList;
        bool extended;
        std::string expected;
    };
    // With the list flag, commas separate candidates and the longest wins: "123,45678,9" gives
    // 45678. This mode also drops the plus that the plain mode keeps. A tie goes to the earlier
    // candidate.
    const Case cases[] = {
        {"keeps plus and digits", "+1 (425) 555-0100", false, false, "+14255550100"},
        {"extended keeps letters", "1-800-FLOWERS_x", false, true, "1-800-FLOWERSx"},
        {"longest of a list", "123,45678,9", true, false, "45678"},
        {"longest loses its plus", "+1 234,567", true, false, "1234"},
        {"first of equal lengths", "12,34", true, false, "12"},
        {"only commas", ",,", true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringUtils::sanitizePhoneNumber(c.number, c.longestOfList, c.extended), c.expected);
    }

    // The text is cut at the first character outside the allowed set, not filtered: the x takes
    // the valid digits 456 with it.
    EXPECT_EQ(StringUtils::sanitizeCallString("123 #*,-.()x456"), "123 #*,-.()");
    EXPECT_EQ(StringUtils::sanitizeCallString("x123"), "");
    EXPECT_EQ(StringUtils::sanitizeCallString("5551234"), "5551234");
    EXPECT_EQ(StringUtils::removeNonDigits("+1 (425) abc"), "1425");
    // The blanks on both sides of the removed "(0)" stay, hence two in a row. The later "(0)",
    // directly followed by a digit, is kept.
    EXPECT_EQ(StringUtils::removeExtraZeroPhrase("+44 (0) 20 (0)1"), "+44  20 (0)1");

    std::string number, tones;
    StringUtils::splitNumberDTMF("5551234,,12#", number, tones);
    EXPECT_EQ(number, "5551234");
    EXPECT_EQ(tones, ",,12#");
    // Here tones still holds ",,12#" from the call above, so the helper must overwrite it even
    // when there is nothing to split off.
    StringUtils::splitNumberDTMF("5551234", number, tones);
    EXPECT_EQ(number, "5551234");
    EXPECT_EQ(tones, "");
}

TEST(StringUtilsValidationTest, NumberComparisonsAndFirstCharacters) {
    EXPECT_TRUE(StringUtils::comparePhoneNumbers("425-555-0100", "425 555 0100"));
    EXPECT_TRUE(StringUtils::comparePhoneNumbers("+14255550100", "1 425 555 0100"));
    EXPECT_FALSE(StringUtils::comparePhoneNumbers("4255550100", "425555010a"));
    EXPECT_FALSE(StringUtils::comparePhoneNumbers("", ""));

    // The whole text must match, regardless of letter case. An added digit or a leading blank
    // below is enough to make it an ordinary text.
    for (const char* word : {"", "ANONYMOUS", "anonymous", "Unknown"}) {
        EXPECT_TRUE(StringUtils::isNumberAnonymousOrEmpty(word)) << word;
    }
    for (const char* word : {"123", "anonymous1", " unknown"}) {
        EXPECT_FALSE(StringUtils::isNumberAnonymousOrEmpty(word)) << word;
    }

    EXPECT_TRUE(StringUtils::containsDigit("ab3"));
    EXPECT_FALSE(StringUtils::containsDigit("abc"));
    EXPECT_TRUE(StringUtils::startsWithDigit("3ab"));
    EXPECT_FALSE(StringUtils::startsWithDigit("a3"));
    EXPECT_FALSE(StringUtils::startsWithDigit(""));
    EXPECT_TRUE(StringUtils::startsWithCharacter("+1", '+'));
    EXPECT_FALSE(StringUtils::startsWithCharacter("1+", '+'));
    EXPECT_TRUE(StringUtils::startsWithCharacter("", '\0'));
    EXPECT_FALSE(StringUtils::startsWithCharacter("", '+'));
}

// --- Addresses and codes ------------------------------------------------------------

TEST(StringUtilsValidationTest, SipAddresses) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // The user part may have 47 characters, and a leading "sip:" is not counted: 4 + 47 = 51
    // passes, 4 + 48 = 52 does not.
    const Case cases[] = {
        {"with scheme", "sip:alice@example.com", true},
        {"without scheme", "alice.o'hara+1@example.com", true},
        {"two at signs", "a@b@example.com", false},
        {"no at sign", "alice", false},
        {"empty", "", false},
        {"host starts with hyphen", "alice@-example.com", false},
        {"host ends with hyphen", "alice@example-", false},
        {"host starts with dot", "alice@.example.com", false},
        {"two dots in a row", "alice@example..com", false},
        {"one-character host", "alice@x", false},
        {"underscore in host", "alice@ex_ample.com", false},
        {"blank in user", "al ice@example.com", false},
        {"non-ASCII user", "j\xC3\xB6rg@example.com", false},
        {"47-character user", std::string(47, 'u') + "@example.com", true},
        {"48-character user", std::string(48, 'u') + "@example.com", false},
        {"51 characters with scheme", "sip:" + std::string(47, 'u') + "@example.com", true},
        {"52 characters with scheme", "sip:" + std::string(48, 'u') + "@example.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringUtils::isValidSipUri(c.text), c.valid);
    }
    EXPECT_EQ(StringUtils::removeSipKeywordFromSipAddress("sip:alice@example.com"), "alice@example.com");
    EXPECT_EQ(StringUtils::removeSipKeywordFromSipAddress("a:b:c"), "c");
    EXPECT_EQ(StringUtils::removeSipKeywordFromSipAddress("plain"), "plain");
    EXPECT_EQ(StringUtils::removeSipKeywordFromSipAddress(""), "");
}

TEST(StringUtilsValidationTest, EmailDiscoveryCodesAndCallingRoutes) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // A domain needs two labels or more, and its last label may have up to 26 characters; the
    // final two rows sit on each side of that limit.
    const Case emails[] = {
        {"usual", "a.b%c+d_e-f@ex-ample.co.uk", true},
        {"single label", "a@b", false},
        {"no local part", "@b.com", false},
        {"label starts with hyphen", "a@-b.com", false},
        {"26-character last label", "a@b." + std::string(26, 'c'), true},
        {"27-character last label", "a@b." + std::string(27, 'c'), false},
    };
    for (const auto& c : emails) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringUtils::isValidEmail(c.text), c.valid);
    }
    EXPECT_EQ(StringUtils::getEmailDomain("a@b@c.com"), "c.com");
    EXPECT_EQ(StringUtils::getEmailDomain("none"), "");

    EXPECT_TRUE(StringUtils::isValidDiscoveryCode("AB1-C2D-3EF"));
    EXPECT_FALSE(StringUtils::isValidDiscoveryCode("ab1-c2d-3ef"));
    EXPECT_FALSE(StringUtils::isValidDiscoveryCode("AB1C2D3EF"));
    EXPECT_FALSE(StringUtils::isValidDiscoveryCode("AB1-C2D-3EF-"));

    // The match is anchored at the end and includes the dot before the sub-domain: "x.calls"
    // passes, while "xcalls", the bare sub-domain and text with more after it do not.
    const Case routes[] = {
        {"meeting calls", "x.calls.tirnok.com", true},
        {"meeting rooms", "x.rooms.tirnok.com", true},
        {"product calls", "x.calls.halvo.com", true},
        {"product room", "x.room.halvo.com", true},
        {"the sub-domain itself", "calls.tirnok.com", false},
        {"a meeting site", "acme.tirnok.com", false},
        {"only a suffix of a label", "xcalls.tirnok.com", false},
        {"followed by more", "x.calls.tirnok.com.example", false},
    };
    for (const auto& c : routes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringUtils::isRouteToTirnokCalling(c.text), c.valid);
    }
}

// On a small stack, a matcher that recursed once per character would run out of room on inputs
// this long. The answers are compared too, so refusing a long but valid text also fails.
TEST(StringUtilsValidationTest, LongTextsAreCheckedOnASmallStack) {
    // Checks whose grammar has no length limit are linear; the others look at no more than
    // their grammar can hold.
    const std::string longDomain = "a@" + [] {
        // Adds two bytes per turn up to 3990, that is 1995 one-letter labels. With "a@" and "cc"
        // the text has 3994 bytes and each label is well formed, so its length alone makes it
        // invalid.
        std::string labels;
        while (labels.size() < 3990) labels += "b.";
        return labels + "cc";
    }();
    struct Case {
        const char* name;
        std::function<bool()> check;
        bool expected;
    };
    // "@b.com" is 6 bytes, so 248 + 6 = 254 is the longest address accepted and 249 + 6 = 255 is
    // one too many. The raw phone check has no limit and must accept all 4000 digits.
    const Case cases[] = {
        {"254-byte address", [] { return StringUtils::isValidEmail(std::string(248, 'a') + "@b.com"); }, true},
        {"255-byte address", [] { return StringUtils::isValidEmail(std::string(249, 'a') + "@b.com"); }, false},
        {"4000-byte domain", [&] { return StringUtils::isValidEmail(longDomain); }, false},
        {"4000-digit raw phone number", [] { return StringUtils::isValidRawPhoneNumber(std::string(4000, '1')); },
         true},
        {"4000 digits after a plus", [] { return StringUtils::isValidRawPhoneNumber("+" + std::string(4000, '1')); },
         true},
        {"4000-digit phone number", [] { return StringUtils::isValidPhoneNumber(std::string(4000, '1'), 0); }, false},
        {"4000-byte discovery code", [] { return StringUtils::isValidDiscoveryCode(std::string(4000, 'A')); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the wrong answer, so a check that stored no result cannot pass by chance. A
        // failed run ends the test, since the value would mean nothing.
        bool result = !c.expected;
        ASSERT_TRUE(testsupport::runOnSmallStack([&] { result = c.check(); }));
        EXPECT_EQ(result, c.expected);
    }
}
TEST(StringUtilsValidationTest, MacAddresses) {
    struct Case {
        const char* name;
        std::string text;
        std::string separator;
        std::string expected;
    };
    // Hex digits are taken in pairs whatever stands between them, and a digit standing alone is
    // padded, so "a" becomes 0A. Exactly six pairs are needed; five, seven or six zero pairs give
    // an empty result.
    const Case cases[] = {
        {"dashes to colons", "aa-bb-cc-dd-0e-ff", ":", "AA:BB:CC:DD:0E:FF"},
        {"single digits padded", "a:b:c:d:e:f", "-", "0A-0B-0C-0D-0E-0F"},
        {"run of digits taken in pairs", "aabbccddeeff", "", "AABBCCDDEEFF"},
        {"anything between", "port 01 x 23 yy 45 67 : 89 / AB", ".", "01.23.45.67.89.AB"},
        {"five pairs", "aa-bb-cc-dd-ee", ":", ""},
        {"seven pairs", "aa-bb-cc-dd-ee-ff-11", ":", ""},
        {"all zero", "00:00:00:00:00:00", ":", ""},
        {"empty", "", ":", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringUtils::reformatMACaddress(c.text, c.separator), c.expected);
    }
}

// --- Text for display ---------------------------------------------------------------

TEST(StringUtilsValidationTest, WordWrap) {
    using Lines = std::vector<std::string>;
    struct Case {
        const char* name;
        std::string text;
        unsigned int width;
        Lines expected;
    };
    // "one two" is exactly 7 characters and fills its line. A word wider than the line is cut and
    // the rest dropped, not carried over: at width 4 "verylongword" leaves "very", and "longword"
    // appears nowhere.
    const Case cases[] = {
        {"two fit, one moves on", "one two three", 7, Lines{"one two", "three"}},
        {"long word after a short one is cut", "a verylongword b", 4, Lines{"a", "very", "b"}},
        {"long first word is cut", "verylongword next", 4, Lines{"very", "next"}},
        {"exact fit", "ab cd", 5, Lines{"ab cd"}},
        {"cut by characters", kTwoCjk + " x", 1, Lines{kTwoCjk.substr(0, 3), "x"}},
        {"zero width", "a b", 0, Lines{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringUtils::wordWrapString(c.text, c.width), c.expected);
    }
}

TEST(StringUtilsValidationTest, WidowsAndOrphansAndWordCounts) {
    struct Case {
        const char* name;
        std::string text;
        bool html;
        unsigned long count;
        std::string expected;
    };
    // The count applies at both ends, so a text needs twice as many words: 2 works from four words
    // on, and 3 uses up all six, leaving one plain space between c and d. Below that the text
    // comes back untouched, double spaces included. The literals are split after \xA0 because the
    // hex escape would otherwise swallow the b or f that follows.
    const Case cases[] = {
        {"six words, two bound", "a b c d e f", true, 2, "a&nbsp;b c d e&nbsp;f"},
        {"runs of spaces become one", "a  b   c d e  f", false, 2,
         "a\xC2\xA0"
         "b c d e\xC2\xA0"
         "f"},
        {"four words", " a b c d ", true, 2, "a&nbsp;b c&nbsp;d"},
        {"three bound of six", "a b c d e f", true, 3, "a&nbsp;b&nbsp;c d&nbsp;e&nbsp;f"},
        {"too few words", "a  b c", true, 2, "a  b c"},
        {"count below two", "a b c d", true, 1, "a b c d"},
        {"empty", "", true, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringUtils::controlWidowOrphanWords(c.text, c.html, c.count), c.expected);
    }

    EXPECT_EQ(StringUtils::wordCount(""), 0u);
    EXPECT_EQ(StringUtils::wordCount("a"), 1u);
    EXPECT_EQ(StringUtils::wordCount("a b"), 2u);
    // Each space adds one, so the gap between two spaces counts as a word. controlWidowOrphanWords
    // differs: it treats a run of spaces as one gap.
    EXPECT_EQ(StringUtils::wordCount("a  b"), 3u);
    EXPECT_EQ(StringUtils::wordCount("a "), 2u);
}

TEST(StringUtilsValidationTest, CharacterSubstringsAndCounts) {
    // With start 1, adding this count would wrap around to 0, so the end of the range cannot be a
    // plain sum of the two.
    constexpr auto kAll = std::numeric_limits<unsigned long>::max();
    struct Case {
        const char* name;
        std::string text;
        unsigned int start;
        unsigned long count;
        std::string expected;
    };
    // Start and count are in characters: the mixed row skips one byte and takes 2 + 3. An invalid
    // byte matters only if the walk reaches it. In "a\xF8b" a count of 3 meets \xF8 and returns
    // nothing, while a count of 1 stops before it and returns "a".
    const Case cases[] = {
        {"ascii middle", "abcdef", 2, 2, "cd"},
        {"count runs past the end", kTwoCjk, 1, 5, kTwoCjk.substr(3)},
        {"mixed widths", "a" + kEAcute + kTwoCjk, 1, 2, kEAcute + kTwoCjk.substr(0, 3)},
        {"all the rest", "abc", 1, kAll, "bc"},
        {"zero count", "abc", 0, 0, ""},
        {"start at the end", "abc", 3, 1, ""},
        {"continuation byte first",
         "\x80"
         "abc",
         0, 2, ""},
        {"invalid lead inside the range",
         "a\xF8"
         "b",
         0, 3, ""},
        {"invalid lead after the range",
         "a\xF8"
         "b",
         0, 1, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringUtils::substr(c.text, c.start, c.count), c.expected);
    }

    using Counts = std::pair<std::size_t, std::size_t>;
    const std::string mixed = "a" + kEAcute + kTwoCjk + "\xF0\x9F\x98\x80";
    EXPECT_EQ(StringUtils::getUTF8CharacterLength(mixed), 5u);
    EXPECT_EQ(StringUtils::getUTF8toISO8859_1CharacterCounts(mixed), Counts(2, 3));
    // The explicit length of 6 keeps the bytes behind the null character in the string. Counting
    // still stops at the null, so the CJK character after it is not counted.
    EXPECT_EQ(StringUtils::getUTF8toISO8859_1CharacterCounts(std::string("ab\0\xE4\xB8\xAD", 6)), Counts(2, 0));
    // These bytes have the shape of one character but would encode 0x1FFFFF, above the Unicode
    // limit of 0x10FFFF, so neither number counts them.
    EXPECT_EQ(StringUtils::getUTF8toISO8859_1CharacterCounts("\xF7\xBF\xBF\xBF"), Counts(0, 0));

    EXPECT_EQ(StringUtils::firstUtf8CodePoint(""), "");
    EXPECT_EQ(StringUtils::firstUtf8CodePoint("abc"), "a");
    EXPECT_EQ(StringUtils::firstUtf8CodePoint(kEAcute + "x"), kEAcute);
    EXPECT_EQ(StringUtils::firstUtf8CodePoint(kTwoCjk), kTwoCjk.substr(0, 3));
}

TEST(StringUtilsValidationTest, StatusStringsAndErrorPage) {
    EXPECT_EQ(StringUtils::sanatizeStatusString("<html>Hi\t<SCRIPT>x\r\n<Script>"), ">Hi>x<Script>");
    EXPECT_EQ(StringUtils::sanatizeStatusString("<img src=a><A HREF=b>"), "=a>=b>");
    // A marker that removing another one puts together is removed as well.
    EXPECT_EQ(StringUtils::sanatizeStatusString("<scr<scriptipt>"), ">");
    EXPECT_EQ(StringUtils::getHtmlErrorTemplate(), "<html><title>ZADovaRerudovuVar</title><p>%1</p></html>");
}

TEST(StringUtilsValidationTest, PairedDelimiters) {
    using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
    struct Case {
        const char* name;
        std::string text;
        char open;
        char close;
        bool sort;
        Pairs expected;
    };
    // A pair holds the opening and the closing position. In "(a(b)c)" the inner pair closes first,
    // at 4, so it comes first unless sorting by opening position is asked for. One unmatched
    // delimiter empties the whole result, even though "((a)" contains a complete pair. Identical
    // characters take turns as opening and closing, so quotes do not nest.
    const Case cases[] = {
        {"nested, by closing", "(a(b)c)", '(', ')', false, Pairs{{2, 4}, {0, 6}}},
        {"nested, sorted", "(a(b)c)", '(', ')', true, Pairs{{0, 6}, {2, 4}}},
        {"lone closing", "a)b", '(', ')', false, Pairs{}},
        {"closing before opening", "a)b(", '(', ')', false, Pairs{}},
        {"left open", "((a)", '(', ')', false, Pairs{}},
        {"quotes pair one after the other", "\"a\" \"b\"", '"', '"', false, Pairs{{0, 2}, {4, 6}}},
        {"odd quote", "\"a\" \"", '"', '"', false, Pairs{}},
        {"empty", "", '(', ')', true, Pairs{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringUtils::getPairedDelimitersPositions(c.text, c.open, c.close, c.sort), c.expected);
    }
}

TEST(StringUtilsValidationTest, MaskAndHide) {
    EXPECT_EQ(StringUtils::maskString(""), 0);
    // Each step multiplies by 31 and adds the next byte: 97 * 31 + 98 = 3105, then 3105 * 31 + 99
    // = 96354.
    EXPECT_EQ(StringUtils::maskString("abc"), 96354);
    // Bytes count as signed: 0xC3 is -61 and 0xA9 is -87.
    EXPECT_EQ(StringUtils::maskString(kEAcute), -61 * 31 - 87);
    // Long texts wrap around instead of overflowing.
    EXPECT_EQ(StringUtils::maskString(std::string(100, 'z')), 59459657016126080LL);

    EXPECT_EQ(StringUtils::hideString(""), "");
    // At most two leading characters stay visible, followed by three asterisks whatever the length
    // and then the real length in brackets.
    EXPECT_EQ(StringUtils::hideString("a"), "a***(1)");
    EXPECT_EQ(StringUtils::hideString("secret"), "se***(6)");
}

}  // namespace
