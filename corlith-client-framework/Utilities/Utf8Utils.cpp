#include "Utilities/Utf8Utils.h"

#include <algorithm>
#include <iterator>

#include <utf8.h>

#include "Core/LogMacros.h"

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// CJK ideographs, Hangul and kana, bounds included.
constexpr CodePointRange kCjkRanges[] = {
    {0x4E00, 0x9FFF},    // CJK Unified Ideographs
    {0x3400, 0x4DBF},    // CJK Unified Ideographs Extension A
    {0x20000, 0x2A6DF},  // CJK Unified Ideographs Extension B
    {0x2A700, 0x2EBEF},  // CJK Unified Ideographs Extensions C to F
    {0xF900, 0xFAFF},    // CJK Compatibility Ideographs
    {0x3300, 0x33FF},    // CJK Compatibility
    {0xFE30, 0xFE4F},    // CJK Compatibility Forms
    {0x2F800, 0x2FA1F},  // CJK Compatibility Ideographs Supplement
    {0xAC00, 0xD7FF},    // Hangul Syllables and Hangul Jamo Extended-B
    {0x1100, 0x11FF},    // Hangul Jamo
    {0x3130, 0x318F},    // Hangul Compatibility Jamo
    {0xA960, 0xA97F},    // Hangul Jamo Extended-A
    {0x3040, 0x309F},    // Hiragana
    {0x30A0, 0x30FF},    // Katakana
    {0xFF65, 0xFF9F},    // Halfwidth Katakana
    {0x31F0, 0x31FF},    // Katakana Phonetic Extensions
    {0x1B000, 0x1B12F},  // Kana Supplement and the start of Kana Extended-A
};

// One dot leader (U+2024), Lisu letter tone mya ti (U+A4F8), fullwidth full stop (U+FF0E).
constexpr std::string_view kFullStopLookalikes[] = {"\xE2\x80\xA4", "\xEA\x93\xB8", "\xEF\xBC\x8E"};

bool isAsciiLineBreak(char c) { return c >= 10 && c <= 13; }

bool isLineBreak(char32_t c) { return (c >= 10 && c <= 13) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isAsciiOrGeneralPunctuation(char32_t c) {
    return (c >= 33 && c <= 126) || (c >= 0x2010 && c <= 0x2023) || c == 0x2026 || (c >= 0x2030 && c <= 0x205E);
}

}  // namespace

bool Utf8Utils::hasNoMultiByteChars(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool Utf8Utils::isValidUtf8(const std::string& text) { return utf8::is_valid(text.begin(), text.end()); }

bool Utf8Utils::isValidUtf8(const std::string_view& text) { return utf8::is_valid(text.begin(), text.end()); }

std::string_view Utf8Utils::truncateToValidUtf8(const std::string_view& text) {
    const auto invalid = utf8::find_invalid(text.begin(), text.end());
    return text.substr(0, static_cast<std::size_t>(invalid - text.begin()));
}

std::vector<char32_t> Utf8Utils::utf8ToUtf32(const std::string& text) {
    std::vector<char32_t> codePoints;
    if (!isValidUtf8(text)) {
        return codePoints;
    }
    codePoints.reserve(text.size());
    utf8::unchecked::utf8to32(text.begin(), text.end(), std::back_inserter(codePoints));
    return codePoints;
}

std::string Utf8Utils::utf32ToUtf8(const std::vector<char32_t>& codePoints) {
    std::string text;
    text.reserve(codePoints.size());
    try {
        utf8::utf32to8(codePoints.begin(), codePoints.end(), std::back_inserter(text));
    } catch (const utf8::invalid_code_point& e) {
        CORLITH_LOG_ERROR("Error converting utf-32 to utf-8: " << e.what());
        return std::string();
    }
    return text;
}

std::optional<Utf8Utils::EncodedCodePoint> Utf8Utils::toUtf8(unsigned int codePoint) {
    const std::string text = utf32ToUtf8({static_cast<char32_t>(codePoint)});
    EncodedCodePoint encoded;
    // One code point takes at most four bytes; the bound is checked so no copy can overrun.
    if (text.empty() || text.size() > encoded.bytes.size()) {
        return std::nullopt;
    }
    std::copy(text.begin(), text.end(), encoded.bytes.begin());
    encoded.continuationBytes = static_cast<int>(text.size()) - 1;
    return encoded;
}

std::optional<std::string> Utf8Utils::utf8Substr(const std::string& text, int count) {
    const std::size_t wanted = count < 0 ? 0 : static_cast<std::size_t>(count);
    if (hasNoMultiByteChars(text)) {
        return text.substr(0, wanted);
    }
    if (!isValidUtf8(text)) {
        return std::nullopt;
    }
    if (static_cast<std::size_t>(utf8::unchecked::distance(text.begin(), text.end())) <= wanted) {
        return text;
    }
    auto end = text.begin();
    utf8::unchecked::advance(end, wanted);
    return std::string(text.begin(), end);
}

std::optional<std::string> Utf8Utils::stripNewLines(const std::string& text) {
    if (hasNoMultiByteChars(text)) {
        std::string stripped;
        stripped.reserve(text.size());
        std::copy_if(text.begin(), text.end(), std::back_inserter(stripped),
                     [](char c) { return !isAsciiLineBreak(c); });
        return stripped;
    }
    if (!isValidUtf8(text)) {
        return std::nullopt;
    }
    auto codePoints = utf8ToUtf32(text);
    codePoints.erase(std::remove_if(codePoints.begin(), codePoints.end(), isLineBreak), codePoints.end());
    return utf32ToUtf8(codePoints);
}

void Utf8Utils::reverse(std::string& text) {
    if (text.empty()) {
        return;
    }
    if (hasNoMultiByteChars(text)) {
        std::reverse(text.begin(), text.end());
        return;
    }
    // Decoding invalid text would give no code points and wipe the caller's text.
    if (!isValidUtf8(text)) {
        return;
    }
    auto codePoints = utf8ToUtf32(text);
    std::reverse(codePoints.begin(), codePoints.end());
    text = utf32ToUtf8(codePoints);
}

bool Utf8Utils::containsCJK(const std::vector<char32_t>& codePoints) {
    return std::any_of(codePoints.begin(), codePoints.end(), [](char32_t c) {
        return std::any_of(std::begin(kCjkRanges), std::end(kCjkRanges),
                           [c](const CodePointRange& range) { return c >= range.first && c <= range.last; });
    });
}

bool Utf8Utils::containsFullStopLookalikeCharacter(const std::string_view& text) {
    return std::any_of(std::begin(kFullStopLookalikes), std::end(kFullStopLookalikes),
                       [&text](std::string_view lookalike) { return text.find(lookalike) != std::string_view::npos; });
}

bool Utf8Utils::containsOnlyAsciiAndGeneralPunctuation(const std::string& text) {
    // Bytes that are not UTF-8 are neither: a look-alike must not pass for plain text by
    // carrying one.
    if (!isValidUtf8(text)) return false;
    const auto codePoints = utf8ToUtf32(text);
    return std::all_of(codePoints.begin(), codePoints.end(), isAsciiOrGeneralPunctuation);
}
