#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 text in narrow strings: validity, code points, and character-class tests for text
// that users see or type.
//
// Valid means RFC 3629 UTF-8: overlong forms, encoded surrogates, code points above
// U+10FFFF, stray continuation bytes and cut sequences are invalid. Invalid text never
// throws: tests answer false and conversions an empty or absent result. Text of ASCII bytes
// only is handled byte-wise without decoding. Every function is stateless and may be called
// from any thread at once.
class Utf8Utils {
public:
    // The UTF-8 form of one code point: `bytes[0]` is the lead byte, then
    // `continuationBytes` (0 to 3) continuation bytes; unused bytes are 0.
    struct EncodedCodePoint {
        std::array<unsigned char, 4> bytes{};
        int continuationBytes = 0;
    };

    // True when every byte is below 128 (also for the empty text).
    static bool hasNoMultiByteChars(const std::string& text);
    static bool isValidUtf8(const std::string& text);
    static bool isValidUtf8(const std::string_view& text);
    // The longest valid prefix: the text up to its first invalid sequence. The view points
    // into `text`.
    static std::string_view truncateToValidUtf8(const std::string_view& text);

    // The code points of the text; empty when it is not valid UTF-8.
    static std::vector<char32_t> utf8ToUtf32(const std::string& text);
    // The text of the code points. A surrogate or a value above U+10FFFF logs an Error line
    // and gives the empty text.
    static std::string utf32ToUtf8(const std::vector<char32_t>& codePoints);
    // None (with an Error line) for an invalid code point.
    static std::optional<EncodedCodePoint> toUtf8(unsigned int codePoint);

    // The first `count` characters (all of a shorter text; none for a negative count); no
    // value when the text is not valid UTF-8.
    static std::optional<std::string> utf8Substr(const std::string& text, int count);
    // The text without line breaks (U+000A to U+000D, U+0085, U+2028, U+2029); tabs stay.
    // No value when the text is not valid UTF-8.
    static std::optional<std::string> stripNewLines(const std::string& text);
    // Reverses the characters of the text in place. Text that is not valid UTF-8 is left
    // as it is.
    static void reverse(std::string& text);

    // Any code point in the CJK ideograph, Hangul or kana blocks.
    static bool containsCJK(const std::vector<char32_t>& codePoints);
    // U+2024 one dot leader, U+A4F8 Lisu letter tone mya ti or U+FF0E fullwidth full stop:
    // characters that pass for "." in a web address.
    static bool containsFullStopLookalikeCharacter(const std::string_view& text);
    // Every code point is printable ASCII (not the space) or general punctuation
    // (U+2010 to U+2023, U+2026, U+2030 to U+205E). True for the empty text, false for
    // text that is not valid UTF-8.
    static bool containsOnlyAsciiAndGeneralPunctuation(const std::string& text);

    Utf8Utils() = delete;
};
