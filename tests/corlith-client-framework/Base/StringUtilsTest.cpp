/*
 * Pins down the exact behaviour of the StringUtils helpers, mostly through tables of inputs and
 * expected results. The parsers need the closest reading: they differ in whether a failed call
 * changes the output, whether empty text is accepted and how signs, blanks and trailing characters
 * are treated. The tests share no state, and preset output values or filled buffers reveal what a
 * call has written.
 */
#include "Base/StringUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// Pieces between dots are compared from the left, and the first unequal pair decides. If they are
// equal so far, the candidate is greater only when the reference runs out first. A piece that
// fails to parse gives false, so false does not imply that the reference is greater or equal:
// "1.a" and "1.b" give false in either order.
TEST(StringUtilsTest, GreaterVersion) {
    struct Case {
        const char* candidate;
        const char* reference;
        bool greater;
    };
    const Case cases[] = {
        {"1.10", "1.9", true},  // pieces compare as numbers
        {"1.9", "1.10", false},
        {"1.2", "1.2", false},
        {"1.2", "1.2.0", false},  // running out first is never greater
        {"1.2.0", "1.2", true},   // more pieces, all earlier equal
        {"1.02", "1.2", false},   // equal as numbers
        {"2.0", "10.0", false},
        {"", "1", false},          // an empty candidate has no pieces
        {"1", "", true},           // an empty reference has no pieces either
        {"abc", "", true},         // decided before anything is parsed
        {"1..2", "1.0.0", false},  // the empty middle piece does not parse
        {"1..2", "1", true},       // the reference runs out first
        {"2.a", "1.b", true},      // position 0 decides before the letters
        {"1.a", "1.b", false},
        {"1.2x", "1.1", false},       // trailing characters fail the parse
        {"1. 3", "1.2", true},        // a blank after a dot is skipped
        {"99999999999", "1", false},  // outside the int range
        {"10.0.0.1", "10.0.0.0", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::greaterVersion(c.candidate, c.reference), c.greater)
            << c.candidate << " vs " << c.reference;
    }
}

// These three parsers write their output even when they fail: "12ab" leaves 12, "abc" leaves 0,
// and "0x10" leaves 0 because reading stops at the x. A caller can't rely on a default set
// beforehand and has to look at the return value.
TEST(StringUtilsTest, SignedIntegerParsers) {
    struct Case {
        const char* text;
        bool ok;
        long long value;  // the out value afterwards, success or not
    };
    const Case cases[] = {
        {"42", true, 42},   {" 42", true, 42},  // leading white space accepted
        {"42 ", false, 42},                     // trailing blank: prefix written, still a failure
        {"-17", true, -17}, {"+5", true, 5},   {"12ab", false, 12},
        {"", false, 0},     {"abc", false, 0}, {"0x10", false, 0},
    };
    for (const auto& c : cases) {
        // Preset to a value the table does not contain, so that an expected 0 proves a write.
        int i = 99;
        long l = 99;
        long long ll = 99;
        EXPECT_EQ(StringUtils::toInteger(c.text, i), c.ok) << c.text;
        EXPECT_EQ(i, c.value) << c.text;
        EXPECT_EQ(StringUtils::toLongInteger(c.text, l), c.ok) << c.text;
        EXPECT_EQ(l, c.value) << c.text;
        EXPECT_EQ(StringUtils::toLongLongInteger(c.text, ll), c.ok) << c.text;
        EXPECT_EQ(ll, c.value) << c.text;
    }

    // An eleven-digit number overflows int but not long.
    int i = 99;
    // On overflow the output becomes 0, not the nearest limit: 12345678901 is above 2147483647.
    EXPECT_FALSE(StringUtils::toInteger("12345678901", i));
    EXPECT_EQ(i, 0);
    // Expects a long of 64 bits, as on macOS and 64-bit Linux.
    long l = 0;
    EXPECT_TRUE(StringUtils::toLongInteger("12345678901", l));
    EXPECT_EQ(l, 12345678901L);
    long long ll = 99;
    EXPECT_FALSE(StringUtils::toLongLongInteger("99999999999999999999", ll));
    EXPECT_EQ(ll, 0);
}

// Unlike the signed parsers above, these two take empty text as a valid 0. Text without a number,
// or a number out of range, leaves the output as it was.
TEST(StringUtilsTest, MsTimeAndUnsignedParsers) {
    long ms = 99;
    EXPECT_TRUE(StringUtils::toMsTime("", ms));
    EXPECT_EQ(ms, 0);
    EXPECT_TRUE(StringUtils::toMsTime("1500", ms));
    EXPECT_EQ(ms, 1500);
    EXPECT_FALSE(StringUtils::toMsTime("1.5", ms));
    // Set again because the failed "1.5" may have changed it; the test leaves that value open.
    ms = 99;
    EXPECT_FALSE(StringUtils::toMsTime("x", ms));
    EXPECT_EQ(ms, 99);  // left alone until a value is parsed

    unsigned long long u = 99;
    EXPECT_TRUE(StringUtils::toUnsignedLongLong("", u));
    EXPECT_EQ(u, 0u);
    EXPECT_TRUE(StringUtils::toUnsignedLongLong("18446744073709551615", u));
    EXPECT_EQ(u, 18446744073709551615ULL);
    EXPECT_TRUE(StringUtils::toUnsignedLongLong("-1", u));  // C library rule: modulo 2^64
    EXPECT_EQ(u, 18446744073709551615ULL);
    // The text is 2^64, one more than the largest value, so the parse fails and 7 has to remain.
    u = 7;
    EXPECT_FALSE(StringUtils::toUnsignedLongLong("18446744073709551616", u));
    EXPECT_EQ(u, 7u);
}

// Takes hexadecimal, infinity and NaN, which the signed integer parsers have no counterpart for.
// Failure still writes: empty text gives 0 and "1.5kg" gives 1.5. For the overflowing "1e999" only
// the failure is fixed, not the output.
TEST(StringUtilsTest, DoubleParser) {
    double d = 1;
    EXPECT_TRUE(StringUtils::toDouble("2.5e3", d));
    EXPECT_DOUBLE_EQ(d, 2500);
    EXPECT_TRUE(StringUtils::toDouble("0x10", d));
    EXPECT_DOUBLE_EQ(d, 16);
    EXPECT_TRUE(StringUtils::toDouble("-inf", d));
    EXPECT_TRUE(std::isinf(d) && d < 0);
    EXPECT_TRUE(StringUtils::toDouble("nan", d));
    EXPECT_TRUE(std::isnan(d));
    // Replaces the NaN left by the previous parse, so the 0 checked next is known to be written by
    // the failed call.
    d = 1;
    EXPECT_FALSE(StringUtils::toDouble("", d));
    EXPECT_EQ(d, 0);
    EXPECT_FALSE(StringUtils::toDouble("1.5kg", d));
    EXPECT_DOUBLE_EQ(d, 1.5);
    EXPECT_FALSE(StringUtils::toDouble("1e999", d));
}

// The limits are 65535 and 255. A negative number is refused here, whereas toUnsignedLongLong()
// wraps "-1" round to its maximum.
TEST(StringUtilsTest, NarrowIntegerParsersWriteOnlyOnSuccess) {
    unsigned short s = 7;
    EXPECT_TRUE(StringUtils::toInteger16("65535", s));
    EXPECT_EQ(s, 65535);
    // One preset serves the three failing calls below, so a write by one of them shows in the
    // final check.
    s = 7;
    EXPECT_FALSE(StringUtils::toInteger16("65536", s));
    EXPECT_FALSE(StringUtils::toInteger16("-1", s));
    EXPECT_FALSE(StringUtils::toInteger16("12x", s));
    EXPECT_EQ(s, 7);

    unsigned char b = 7;
    EXPECT_TRUE(StringUtils::toInteger8("255", b));
    EXPECT_EQ(b, 255);
    b = 7;
    EXPECT_FALSE(StringUtils::toInteger8("256", b));
    EXPECT_FALSE(StringUtils::toInteger8("-1", b));
    EXPECT_EQ(b, 7);
}

// Stricter at the front than toInteger(), as leading blanks and a plus sign are refused, but
// looser at the end, where "12-3" succeeds with 12. In hexadecimal "-1a" is -(16 + 10) = -26, and
// "0x1f" is refused as a whole instead of being read as 0 up to the x.
TEST(StringUtilsTest, StringViewIntegerParsers) {
    struct Case {
        const char* text;
        bool hex;
        bool ok;
        int value;  // only checked when ok; otherwise the out value must stay untouched
    };
    const Case cases[] = {
        {"007", false, true, 7},   {" 7", false, false, 0},         {"7 ", false, false, 0},
        {"12-3", false, true, 12},  // stops at the first non-digit
        {"-42", false, true, -42}, {"-", false, false, 0},          {"", false, false, 0},
        {"+4", false, false, 0},   {"2147483648", false, false, 0}, {"ff", true, true, 255},
        {"FF", true, true, 255},   {"-1a", true, true, -26},        {"0x1f", true, false, 0},
        {"g", true, false, 0},
    };
    for (const auto& c : cases) {
        // No row yields 12345, so finding it afterwards shows that a failed call wrote nothing.
        int value = 12345;
        const bool ok = c.hex ? StringUtils::hexStringViewToInteger(c.text, value)
                              : StringUtils::stringViewToInteger(c.text, value);
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 12345) << c.text;
    }

    // Accepts digits alone: no sign, no blank, and at least one character.
    EXPECT_TRUE(StringUtils::isNumber("0123"));
    EXPECT_FALSE(StringUtils::isNumber(""));
    EXPECT_FALSE(StringUtils::isNumber("-1"));
    EXPECT_FALSE(StringUtils::isNumber("1 "));
    EXPECT_FALSE(StringUtils::isNumber("\xd9\xa3"));  // a non-ASCII digit is not a digit
}

// Wide strings hold one UTF-16 unit per element, even where wchar_t has 32 bits. U+1F600 minus
// 0x10000 is 0xF600; its upper ten bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
TEST(StringUtilsTest, Utf16AndWideConversionsRoundTrip) {
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string utf16;
    };
    // The two-byte literal is broken before the "d" because a hex escape would otherwise take that
    // letter as a further digit.
    const Case cases[] = {
        {"empty", "", u""},
        {"ascii", "Halvo 1.2", u"Halvo 1.2"},
        {"two-byte",
         "\xc5\x81\xc3\xb3"
         "d\xc5\xba",
         u"\u0141\u00f3d\u017a"},
        {"three-byte", "\xe2\x82\xac", u"\u20ac"},
        {"astral is a surrogate pair", "\xf0\x9f\x98\x80", u"\xd83d\xde00"},
        {"last code point", "\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
    };
    for (const auto& c : cases) {
        // Widens unit by unit without decoding, which keeps surrogate pairs as two elements.
        const std::wstring wide(c.utf16.begin(), c.utf16.end());
        EXPECT_EQ(StringUtils::toWString(c.utf8), wide) << c.name;
        EXPECT_EQ(StringUtils::toString(wide), c.utf8) << c.name;
        // Passed as a bare pointer, so the text ends at its first zero unit.
        EXPECT_EQ(StringUtils::fromUtf16String(c.utf16.c_str()), c.utf8) << c.name;
    }
    EXPECT_EQ(StringUtils::toWString("\xf0\x9f\x98\x80").size(), 2u);
}

// Malformed input must throw instead of being replaced or cut short. The messages are checked too,
// and they differ by direction: to_bytes when producing UTF-8, from_bytes when reading it.
TEST(StringUtilsTest, BadSequencesThrowRangeErrorWithFixedTexts) {
    const std::u16string badUtf16[] = {
        u"a\xd83d",  // lead surrogate at the very end
        u"\xd83d"
        u"a",             // lead surrogate followed by a non-trail
        u"a\xde00z",      // lone trail surrogate
        u"\xd83d\xd83d",  // two leads
    };
    for (const auto& text : badUtf16) {
        const std::wstring wide(text.begin(), text.end());
        try {
            StringUtils::toString(wide);
            // Reached only if the conversion returned, so a missing exception fails the test
            // instead of passing unnoticed.
            ADD_FAILURE() << "wide text of size " << wide.size() << " did not throw";
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "wstring_convert: to_bytes error");
        }
        try {
            StringUtils::fromUtf16String(text.c_str());
            ADD_FAILURE() << "UTF-16 text of size " << text.size() << " did not throw";
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "wstring_convert: to_bytes error");
        }
    }
    // Not a UTF-16 code unit at all.
    EXPECT_THROW(StringUtils::toString(std::wstring(1, static_cast<wchar_t>(0x110000))), std::range_error);

    const std::string badUtf8[] = {
        "\xff",              // invalid lead byte
        "a\xc3",             // truncated sequence at the end
        "\xc3(",             // bad continuation
        "\xc0\xaf",          // overlong
        "\xed\xa0\x80",      // an encoded surrogate
        "\xf4\x90\x80\x80",  // above U+10FFFF
    };
    for (const auto& text : badUtf8) {
        try {
            StringUtils::toWString(text);
            ADD_FAILURE() << "UTF-8 text of size " << text.size() << " did not throw";
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "wstring_convert: from_bytes error");
        }
    }
}

// Good and failing conversions alternate in eight threads, so state shared between calls, or left
// behind by an error, would show up as a wrong round trip.
TEST(StringUtilsTest, ConversionsFromManyThreadsAtOnce) {
    const std::string utf8 = "za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 \xf0\x9f\x98\x80";
    std::vector<std::thread> threads;
    // Each thread counts in its own element, which needs no lock; the counts are read after the
    // joins.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        // The index is copied because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (StringUtils::toString(StringUtils::toWString(utf8)) != utf8) {
                    ++failures[t];
                }
                try {
                    StringUtils::toWString("\xff");
                    ++failures[t];
                } catch (const std::range_error&) {
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int f : failures) {
        EXPECT_EQ(f, 0);
    }
}

// Floats get six significant digits, so 3.14159265 is shortened and 1000000 switches to exponent
// form. Hex text shows the 32-bit two's complement, hence eight f digits for -1. Note that
// fromBool() writes "true" while trueValue() is "True".
TEST(StringUtilsTest, ScalarTexts) {
    EXPECT_EQ(StringUtils::toCorlithString(-42), "-42");
    EXPECT_EQ(StringUtils::uint64ToCorlithString(18446744073709551615ULL), "18446744073709551615");
    EXPECT_EQ(StringUtils::floatToCorlithString(0.5f), "0.5");
    EXPECT_EQ(StringUtils::floatToCorlithString(1000000.0f), "1e+06");
    EXPECT_EQ(StringUtils::floatToCorlithString(3.14159265f), "3.14159");
    EXPECT_EQ(StringUtils::toHexString(0), "0x0");
    EXPECT_EQ(StringUtils::toHexString(-1), "0xffffffff");
    EXPECT_EQ(StringUtils::toHexString(255), "0xff");
    EXPECT_EQ(StringUtils::fromBool(true), "true");
    EXPECT_EQ(StringUtils::fromBool(false), "false");
    EXPECT_EQ(StringUtils::trueValue(), "True");
    EXPECT_EQ(StringUtils::falseValue(), "False");
    // The view carries its length, so the zero byte in the middle must not end the text.
    EXPECT_EQ(StringUtils::fromCorlithString(std::string_view("a\0b", 3)), std::string("a\0b", 3));
}

// Only "1" and "true" in any letter case count as true, and blanks are not trimmed first.
TEST(StringUtilsTest, ToBool) {
    struct Case {
        const char* text;
        bool value;
    };
    const Case cases[] = {
        {"1", true},      {"true", true}, {"TRUE", true}, {"tRuE", true}, {"true ", false},
        {" true", false}, {"2", false},   {"yes", false}, {"", false},    {"truex", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::toBool(c.text), c.value) << '"' << c.text << '"';
    }
    // The second argument replaces the result for empty text alone: "no" with a default of true is
    // still false.
    EXPECT_TRUE(StringUtils::toBool("", true));
    EXPECT_FALSE(StringUtils::toBool("", false));
    EXPECT_FALSE(StringUtils::toBool("no", true));
}

// Bytes of multi-byte UTF-8 characters and non-ASCII wide characters pass through unchanged, so
// upper-casing alters no encoded character outside ASCII.
TEST(StringUtilsTest, CaseTouchesAsciiOnly) {
    EXPECT_EQ(StringUtils::toLower("AbC-\xc3\x89"), "abc-\xc3\x89");
    EXPECT_EQ(StringUtils::toUpper("abc-\xc3\xa9"), "ABC-\xc3\xa9");
    EXPECT_EQ(StringUtils::toLower(std::wstring(L"A\u0141Z")), std::wstring(L"a\u0141z"));
    EXPECT_EQ(StringUtils::toUpper(std::wstring(L"a\u00e9z")), std::wstring(L"A\u00e9Z"));
    // The number is the position of the single character to change; one past the end leaves the
    // text alone.
    EXPECT_EQ(StringUtils::toUpper("abc", 1), "aBc");
    EXPECT_EQ(StringUtils::toUpper("abc", 3), "abc");
}

// The narrow and wide versions disagree on 0xA0. As a char it may be part of a UTF-8 sequence,
// such as the second byte of U+00E0, while as a wide character it is the no-break space.
TEST(StringUtilsTest, WhiteSpaceClasses) {
    for (char c : std::string("\t\n\v\f\r ")) {
        EXPECT_TRUE(StringUtils::isSpace(c)) << int(c);
    }
    EXPECT_FALSE(StringUtils::isSpace('\0'));
    EXPECT_FALSE(StringUtils::isSpace(static_cast<char>(0xA0)));
    EXPECT_TRUE(StringUtils::isSpace(static_cast<wchar_t>(0xA0)));
    EXPECT_TRUE(StringUtils::isSpace(L'\v'));
    EXPECT_FALSE(StringUtils::isSpace(static_cast<wchar_t>(0x2003)));
    // Empty text counts as all white space, since no character speaks against it.
    EXPECT_TRUE(StringUtils::allCharsSpaces(""));
    EXPECT_TRUE(StringUtils::allCharsSpaces(" \t\v"));
    EXPECT_FALSE(StringUtils::allCharsSpaces(" x "));
    EXPECT_TRUE(StringUtils::containsWhiteSpace("a\vb"));
    EXPECT_FALSE(StringUtils::containsWhiteSpace("ab"));
}

// trim() and its one-sided forms differ from trimEx() in the vertical tab, which trimEx() keeps as
// text. In the rows below, the three parts of trimEx() put together give the input again, so no
// character is lost.
TEST(StringUtilsTest, Trimming) {
    EXPECT_EQ(StringUtils::trim(" \t\vx y\r\n"), "x y");  // vertical tab is trimmed here
    EXPECT_EQ(StringUtils::trimLeft("  x "), "x ");
    EXPECT_EQ(StringUtils::trimRight("  x "), "  x");
    EXPECT_EQ(StringUtils::trim("   "), "");
    EXPECT_EQ(StringUtils::trim(std::string(" moved ")), "moved");
    EXPECT_EQ(StringUtils::trimLeft(std::string(" a")), "a");
    EXPECT_EQ(StringUtils::trimRight(std::string("a ")), "a");

    struct Case {
        std::string text, leading, middle, trailing;
    };
    const Case cases[] = {
        {"  x y \n", "  ", "x y", " \n"},
        {" \t", " \t", "", ""},  // all white: everything goes first
        {"", "", "", ""},
        {"\vx\v", "", "\vx\v", ""},  // vertical tab is not white space for trimEx
        {"x", "", "x", ""},
    };
    for (const auto& c : cases) {
        const auto r = StringUtils::trimEx(c.text);
        EXPECT_EQ(r.leading, c.leading) << c.text;
        EXPECT_EQ(r.text, c.middle) << c.text;
        EXPECT_EQ(r.trailing, c.trailing) << c.text;
    }
}

// A text with n separators gives n + 1 pieces, except that empty text gives none. Skipping drops
// pieces of length zero but keeps " ". Matches do not overlap: "a---b" cut at "--" leaves "-b". An
// empty separator string returns the text whole.
TEST(StringUtilsTest, SplitAtSeparators) {
    struct Case {
        const char* name;
        std::string text;
        std::string separator;  // one character uses the character overload
        bool skipEmpty;
        Strings pieces;
    };
    const Case cases[] = {
        {"empty pieces kept", "a,,b", ",", false, {"a", "", "b"}},
        {"empty pieces dropped", "a,,b", ",", true, {"a", "b"}},
        {"empty input", "", ",", false, {}},
        {"lone separator", ".", ".", false, {"", ""}},
        {"trailing separator", "a.", ".", false, {"a", ""}},
        {"blank pieces stay", "a, ,b", ",", true, {"a", " ", "b"}},
        {"empty string separator", "abc", "", false, {"abc"}},
        {"string separator", "a--b--", "--", false, {"a", "b", ""}},
        {"no overlap", "a---b", "--", false, {"a", "-b"}},
        {"no separator", "abc", "--", true, {"abc"}},
        {"all separators dropped", "----", "--", true, {}},
    };
    for (const auto& c : cases) {
        // Both overloads run from one table, chosen by the length of the separator, and the view
        // versions below must agree with the copying ones.
        const Strings pieces = c.separator.size() == 1 ? StringUtils::split(c.text, c.separator[0], c.skipEmpty)
                                                       : StringUtils::split(c.text, c.separator, c.skipEmpty);
        EXPECT_EQ(pieces, c.pieces) << c.name;
        const auto views = c.separator.size() == 1
                               ? StringUtils::splitToViews(std::string_view(c.text), c.separator[0], c.skipEmpty)
                               : StringUtils::splitToViews(std::string_view(c.text), c.separator, c.skipEmpty);
        EXPECT_EQ(Strings(views.begin(), views.end()), c.pieces) << c.name;
    }

    // Views point into the argument rather than copies.
    const std::string text = "key=value";
    // The text is a named variable because the views need it to stay alive. The second view starts
    // at offset 4, right after "key=".
    const auto views = StringUtils::splitToViews(text, '=');
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[1].data(), text.data() + 4);

    EXPECT_EQ(StringUtils::split(std::wstring(L"a\u0141b\u0141"), L'\u0141'),
              (std::vector<std::wstring>{L"a", L"b", L""}));
    EXPECT_EQ(StringUtils::split(std::wstring(L"a::b"), std::wstring(L"::")), (std::vector<std::wstring>{L"a", L"b"}));
}

// Cuts by length, and the last chunk may be shorter. Skipping here drops chunks that are entirely
// blank, unlike the separator version, which keeps " ".
TEST(StringUtilsTest, SplitIntoChunks) {
    EXPECT_EQ(StringUtils::split("abcdefg", 3, false), (Strings{"abc", "def", "g"}));
    EXPECT_EQ(StringUtils::split("ab", 3, false), (Strings{"ab"}));
    EXPECT_EQ(StringUtils::split("", 3, false), Strings{});
    // Blank chunks dropped, kept chunks not trimmed.
    EXPECT_EQ(StringUtils::split("ab   cd", 2, true), (Strings{"ab", " c", "d"}));
    EXPECT_EQ(StringUtils::split("ab   cd", 2, false), (Strings{"ab", "  ", " c", "d"}));
}

// Empty elements keep their separators, so three elements give two of them even when the middle
// one is empty.
TEST(StringUtilsTest, Join) {
    EXPECT_EQ(StringUtils::join(Strings{}, ","), "");
    EXPECT_EQ(StringUtils::join(Strings{"a"}, ","), "a");
    EXPECT_EQ(StringUtils::join(Strings{"a", "", "b"}, ", "), "a, , b");
    EXPECT_EQ(StringUtils::join(std::vector<std::wstring>{L"x", L"y"}, L"/"), L"x/y");
}

// An empty search text is found at position 0. When nothing is found the location keeps its
// previous value, so it means something only after a true result.
TEST(StringUtilsTest, PrefixSuffixAndSearch) {
    EXPECT_TRUE(StringUtils::startsWith("abc", ""));
    EXPECT_TRUE(StringUtils::startsWith("abc", "ab"));
    EXPECT_FALSE(StringUtils::startsWith("ab", "abc"));
    EXPECT_TRUE(StringUtils::endsWith("abc", "bc"));
    EXPECT_TRUE(StringUtils::endsWith("abc", ""));
    EXPECT_FALSE(StringUtils::endsWith("bc", "abc"));

    unsigned long location = 99;
    EXPECT_TRUE(StringUtils::findSubStringLocation("abcabc", "ca", location));
    EXPECT_EQ(location, 2u);
    EXPECT_TRUE(StringUtils::findSubStringLocation("abc", "", location));
    EXPECT_EQ(location, 0u);
    location = 99;
    EXPECT_FALSE(StringUtils::findSubStringLocation("abc", "x", location));
    EXPECT_EQ(location, 99u);

    EXPECT_TRUE(StringUtils::findSubStringCaseSensitive("Halvo", ""));
    EXPECT_FALSE(StringUtils::findSubStringCaseSensitive("Halvo", "hal"));
    EXPECT_TRUE(StringUtils::findSubStringCaseInsensitive("Halvo", "hAL"));
}

// The result is a byte difference after lower-casing, or 1 and -1 when one text is a prefix of the
// other. "abz" against "abA" gives 'z' - 'a' = 25, and 0xE9 against "e" gives -23 - 101 = -124, so
// callers should test the sign and not compare with 1.
TEST(StringUtilsTest, CompareIgnoreCase) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    };
    const Case cases[] = {
        {"Abc", "aBC", 0},
        {"abc", "abcd", -1},
        {"abcd", "abc", 1},
        {"abc", "abd", -1},
        {"abz", "abA", 'z' - 'a'},
        {"", "", 0},
        {"\xe9", "e", static_cast<signed char>(0xe9) - 'e'},  // bytes compare as signed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::compareIgnoreCase(std::string(c.a), std::string(c.b)), c.result) << c.a << " " << c.b;
        EXPECT_EQ(StringUtils::compareIgnoreCase(std::string(c.a), c.b), c.result) << c.a << " " << c.b;
    }
}

// Returns what lies between the first begin mark and the first end mark after it. In "a;b=c" the
// semicolon comes before "b=", so it doesn't count and the result runs to the end. A missing begin
// gives empty text, but a missing end does not.
TEST(StringUtilsTest, Substr) {
    struct Case {
        const char* text;
        const char* begin;
        const char* end;
        const char* result;
    };
    const Case cases[] = {
        {"key=value;next", "key=", ";", "value"},
        {"abc", "a", "z", "bc"},        // missing end: to the end of the text
        {"abc", "z", "c", ""},          // missing begin
        {"abc", "a", "", ""},           // empty end is found at once
        {"abc", "", "c", "ab"},         // empty begin is found at 0
        {";x=1;x=2;", "x=", ";", "1"},  // first occurrence of each
        {"a;b=c", "b=", ";", "c"},      // the end is searched only after the begin
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::substr(c.text, c.begin, c.end), c.result) << c.text;
    }
}

TEST(StringUtilsTest, Replacing) {
    // Inserted text is not searched again; otherwise replacing "a" with "aa" would never end.
    EXPECT_EQ(StringUtils::replaceAllOccurrences("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(StringUtils::replaceAllOccurrences("aaa", "", "x"), "aaa");
    EXPECT_EQ(StringUtils::replaceAllOccurrences("$m.$m", "$m", "007"), "007.007");
    EXPECT_EQ(StringUtils::replaceAll("a.b.c", std::string("."), std::string("::")), "a::b::c");
    EXPECT_EQ(StringUtils::replaceAll("a.b.c", '.', '/'), "a/b/c");
    EXPECT_EQ(StringUtils::replaceLastOccurrence("a.b.c", '.', '_'), "a.b_c");
    EXPECT_EQ(StringUtils::replaceLastOccurrence("abc", '.', '_'), "abc");

    struct Case {
        std::string text, part, result;
    };
    // For "aabb" the first erasure removes the middle "ab" and leaves "ab", which the next pass
    // removes as well.
    const Case cases[] = {
        {"aabb", "ab", ""},  // an erasure can make a new occurrence, which goes too
        {"xabyab", "ab", "xy"},
        {"abc", "x", "abc"},
        {"abc", "", "abc"},
    };
    // Copied by value, since eraseSubString() changes its argument in place and the table is
    // const.
    for (auto c : cases) {
        StringUtils::eraseSubString(c.text, c.part);
        EXPECT_EQ(c.text, c.result) << c.part;
    }

    // The escape character is itself in the set, so an existing backslash is doubled while the
    // quote gets one in front.
    EXPECT_EQ(StringUtils::escapeCharacters("a\"b\\c", "\"\\", '\\'), "a\\\"b\\\\c");
    EXPECT_EQ(StringUtils::escapeCharacters("abc", "", '\\'), "abc");
}

// The extension begins at the last dot, so ".profile" is nothing but extension and becomes empty.
// Replacing has no effect where there is no dot. Paths are cut after the last slash or backslash,
// whichever comes later, and a trailing separator leaves an empty name.
TEST(StringUtilsTest, FileNames) {
    EXPECT_EQ(StringUtils::replaceFileExtension("archive.tar.gz", "zip"), "archive.tar.zip");
    EXPECT_EQ(StringUtils::replaceFileExtension("archive", "zip"), "archive");
    EXPECT_EQ(StringUtils::removeFileExtension("archive.tar.gz"), "archive.tar");
    EXPECT_EQ(StringUtils::removeFileExtension(".profile"), "");
    EXPECT_EQ(StringUtils::removeFileExtension("README"), "README");
    EXPECT_EQ(StringUtils::filenameFromPath("/tmp/dir/file.txt"), "file.txt");
    EXPECT_EQ(StringUtils::filenameFromPath("C:\\dir/sub\\file.txt"), "file.txt");
    EXPECT_EQ(StringUtils::filenameFromPath("dir\\sub/file"), "file");
    EXPECT_EQ(StringUtils::filenameFromPath("/tmp/dir/"), "");
    EXPECT_EQ(StringUtils::filenameFromPath("plain"), "plain");
}

// copy() is all or nothing: the text and its terminator must fit, so seven characters fit into
// eight bytes and eight do not. copyn() cuts the text to size - 1 characters and returns how many
// it took.
TEST(StringUtilsTest, CopyIntoBuffers) {
    char buffer[8];
    // The fill shows which bytes a call has touched.
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_TRUE(StringUtils::copy(buffer, sizeof buffer, "1234567"));
    EXPECT_STREQ(buffer, "1234567");

    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_TRUE(StringUtils::copy(buffer, sizeof buffer, "ab"));
    // Compares the whole buffer, because a C string comparison would stop at the first zero and
    // miss the padding.
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("ab\0\0\0\0\0\0", 8));

    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_FALSE(StringUtils::copy(buffer, sizeof buffer, "12345678"));
    EXPECT_EQ(std::string(buffer, sizeof buffer), "XXXXXXXX");

    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(StringUtils::copyn(buffer, sizeof buffer, "123456789"), 7u);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "1234567X");  // last byte never written

    std::memset(buffer, 'X', sizeof buffer);
    // Zero padding also ends before the last byte: two characters and five zeros make seven, and
    // the X stays. A caller that needs a terminator after a full copy has to set that byte itself.
    EXPECT_EQ(StringUtils::copyn(buffer, sizeof buffer, "ab"), 2u);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("ab\0\0\0\0\0X", 8));

    // With one byte there is no room for a character, so nothing is copied.
    EXPECT_EQ(StringUtils::copyn(buffer, 1, "ab"), 0u);
}

}  // namespace
