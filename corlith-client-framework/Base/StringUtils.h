#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Separator lengths for the split family: how far to step over one separator.
class SplitUtils {
public:
    static std::size_t getLength(const char&) { return 1; }
    static std::size_t getLength(const wchar_t&) { return 1; }
    static std::size_t getLength(const std::string& separator) { return separator.size(); }
    static std::size_t getLength(const std::wstring& separator) { return separator.size(); }
};

// Text helpers used everywhere. Text is UTF-8 in std::string; wide text (std::wstring)
// and char16_t text hold UTF-16 code units, a character above U+FFFF being a surrogate
// pair. The process stays in the C locale, so case handling touches ASCII letters only.
//
// Every function may be called from any thread at once and none of them logs. Only the
// UTF-16 and wide conversions share state (one converter each, serialised by its own
// mutex); they throw std::range_error on an unpaired surrogate or invalid UTF-8. The
// number parsers never throw: they return false and say what they wrote to the out value.
class StringUtils {
public:
    // The three parts of a text that trimEx separates.
    struct TrimExResult {
        std::string leading;
        std::string text;
        std::string trailing;
    };

    // ---------------------------------------------------------------------------------
    // Conversions, parsing, case, white space, splitting, searching, versions
    // (StringUtils.cpp)
    // ---------------------------------------------------------------------------------

    // Conversions. The framework's string type is std::string holding UTF-8.
    // `text` must not be null.
    static std::string fromUtf16String(const char16_t* text);
    static std::string fromCorlithString(const std::string_view& text);
    static std::string fromU8string(const std::string& text);
    static std::string fromU8string(std::string&& text);
#if defined(__cpp_char8_t)
    static std::string fromU8string(const std::u8string& text);
#endif
    static std::string toString(const std::string& text);
    // Throws std::range_error("wstring_convert: to_bytes error") on an unpaired surrogate.
    static std::string toString(const std::wstring& text);
    // Throws std::range_error("wstring_convert: from_bytes error") on invalid UTF-8.
    static std::wstring toWString(const std::string& text);
    static std::string toCorlithString(const std::string& text);
    static std::string toCorlithString(int value);
    static std::string uint64ToCorlithString(unsigned long long value);
    static std::string floatToCorlithString(float value);
    static std::string toHexString(int value);
    static std::string fromBool(bool value);
    // True for exactly "1" or "true" in any ASCII case; false for everything else.
    static bool toBool(const std::string& text);
    static bool toBool(const std::string& text, bool defaultValue);
    static std::string trueValue();
    static std::string falseValue();

    // Number parsing: true on success. See each for what the out value holds on failure.
    // toInteger, toLongInteger, toLongLongInteger, toDouble: out first set to 0; a parsed
    // prefix followed by other characters is still written (and false returned).
    static bool toInteger(const std::string& text, int& value);
    static bool toLongInteger(const std::string& text, long& value);
    static bool toLongLongInteger(const std::string& text, long long& value);
    // Empty text is 0 and true; out left alone until a value is parsed.
    static bool toUnsignedLongLong(const std::string& text, unsigned long long& value);
    static bool toMsTime(const std::string& text, long& value);
    static bool toDouble(const std::string& text, double& value);
    // Out written only on success.
    static bool toInteger16(const std::string& text, unsigned short& value);
    static bool toInteger8(const std::string& text, unsigned char& value);
    static bool stringViewToInteger(const std::string_view& text, int& value);
    static bool hexStringViewToInteger(const std::string_view& text, int& value);
    static bool isNumber(const std::string_view& text);

    // Case (ASCII letters only).
    static std::string toLower(const std::string& text);
    static std::wstring toLower(const std::wstring& text);
    static std::string toUpper(const std::string& text);
    static std::wstring toUpper(const std::wstring& text);
    // Raises only the character at `index`; an index past the end changes nothing.
    static std::string toUpper(const std::string& text, unsigned long index);

    // White space.
    static bool isSpace(char c);
    static bool isSpace(wchar_t c);  // also U+00A0
    static bool allCharsSpaces(const std::string_view& text);
    static bool containsWhiteSpace(const std::string& text);
    static std::string trimLeft(const std::string& text);
    static std::string trimLeft(std::string&& text);
    static std::string trimRight(const std::string& text);
    static std::string trimRight(std::string&& text);
    static std::string trim(const std::string& text);
    static std::string trim(std::string&& text);
    // Splits at space, tab, form feed, line feed and carriage return (not vertical tab).
    static TrimExResult trimEx(const std::string& text);

    // Splitting and joining. `skipEmpty` drops the empty pieces. An empty string
    // separator gives the whole input as one piece; an empty input gives no piece.
    static std::vector<std::string> split(const std::string& text, char separator, bool skipEmpty = false);
    static std::vector<std::string> split(const std::string& text, const std::string& separator,
                                          bool skipEmpty = false);
    static std::vector<std::wstring> split(const std::wstring& text, wchar_t separator, bool skipEmpty = false);
    static std::vector<std::wstring> split(const std::wstring& text, const std::wstring& separator,
                                           bool skipEmpty = false);
    // Chunks of `size` bytes (size >= 1); `skipBlank` drops chunks that are empty or blank.
    static std::vector<std::string> split(const std::string& text, int size, bool skipBlank = false);
    // The views point into `text` and live as long as it does.
    static std::vector<std::string_view> splitToViews(const std::string& text, char separator, bool skipEmpty = false);
    static std::vector<std::string_view> splitToViews(const std::string& text, const std::string& separator,
                                                      bool skipEmpty = false);
    static std::vector<std::wstring_view> splitToViews(const std::wstring& text, wchar_t separator,
                                                       bool skipEmpty = false);
    static std::vector<std::wstring_view> splitToViews(const std::wstring& text, const std::wstring& separator,
                                                       bool skipEmpty = false);
    static std::vector<std::string_view> splitToViews(const std::string_view& text, char separator,
                                                      bool skipEmpty = false);
    static std::vector<std::string_view> splitToViews(const std::string_view& text, const std::string& separator,
                                                      bool skipEmpty = false);
    static std::string join(const std::vector<std::string>& parts, const std::string& separator);
    static std::wstring join(const std::vector<std::wstring>& parts, const std::wstring& separator);

    // Searching and replacing.
    static bool startsWith(const std::string& text, const std::string& prefix);
    static bool endsWith(const std::string& text, const std::string& suffix);
    static bool findSubStringLocation(const std::string& text, const std::string& part, unsigned long& location);
    static bool findSubStringCaseSensitive(const std::string& text, const std::string& part);
    static bool findSubStringCaseInsensitive(const std::string& text, const std::string& part);
    // Difference of the first differing pair (ASCII-lowered, as signed chars); when one
    // text is a prefix of the other, 1 if the first is longer and -1 if it is shorter.
    static int compareIgnoreCase(const std::string& a, const std::string& b);
    static int compareIgnoreCase(const std::string& a, const char* b);
    // The text between the first `begin` and the next `end` after it (to the end of the
    // text when `end` is missing); empty when `begin` is missing.
    static std::string substr(const std::string& text, const std::string& begin, const std::string& end);
    static std::string replaceAll(const std::string& text, char from, char to);
    static std::string replaceLastOccurrence(const std::string& text, const char& from, const char& to);
    static std::string replaceAll(const std::string& text, const std::string& from, const std::string& to);
    // Replaced text is never searched again, so a replacement may contain `from`.
    static std::string replaceAllOccurrences(std::string text, const std::string& from, const std::string& to);
    // Removes `part` (not empty) until none is left, including occurrences that an
    // erasure creates.
    static void eraseSubString(std::string& text, const std::string& part);
    static std::string escapeCharacters(const std::string& text, const std::string& characters, char escape);
    static std::string replaceFileExtension(const std::string& name, const std::string& extension);
    static std::string removeFileExtension(const std::string& name);
    // The text after the last '/' or '\\'.
    static std::string filenameFromPath(const std::string& path);
    // Copies `source` with its NUL when it is shorter than `size`; false (buffer untouched)
    // otherwise.
    static bool copy(char* destination, unsigned long size, const char* source);
    // Copies at most size - 1 bytes (size >= 1), NUL-filling the rest of them, and
    // returns the count of source bytes copied; the last byte is never written.
    static unsigned long copyn(char* destination, unsigned long size, const char* source);

    // True only when `candidate` is a greater dotted version than `reference`; pieces
    // compare as integers and a piece that does not parse makes the answer false.
    static bool greaterVersion(const std::string& candidate, const std::string& reference);

    // ---------------------------------------------------------------------------------
    // Validation and formatting: phone numbers, SIP and e-mail addresses, wrapping,
    // masking and the like (StringUtilsValidation.cpp)
    //
    // Patterns use the ECMAScript grammar; "matches" means the whole text matches. The
    // standard matcher recurses once per character, so each pattern is run only on text
    // no longer than its grammar can hold (an e-mail address, kMaxEmailAddressLength), and
    // checks whose grammar has no such limit are made with a linear scan. Bad input gives
    // false, an empty text or an empty list; nothing here throws or logs.
    // ---------------------------------------------------------------------------------

    // The longest e-mail address a mail path can carry.
    static constexpr std::size_t kMaxEmailAddressLength = 254;

    // Phone numbers and dial strings. A phone digit is 0-9 # * + ,; the extended set adds
    // ASCII letters, the space and ! $ & ( ) - .
    static bool isValidPhoneNumberDigit(const char& c, bool extended);
    // Not empty, and only phone digits, "-" and spaces (or extended characters).
    static bool isPhoneNumber(const std::string& text, bool extended);
    // An optional leading "+", then digits, spaces, "-", "(" and ")".
    static bool isValidRawPhoneNumber(const std::string& text);
    // A raw phone number of at least `leastDigits` (0 counts as 1; at most 21) digits and
    // at most 21 digits with a leading "+", 30 without. A larger least count gives false.
    static bool isValidPhoneNumber(const std::string& text, unsigned int leastDigits);
    // `longestOfList`: keep the longest ","-separated piece (the first of equal ones), then
    // its digits only. Otherwise keep what isValidPhoneNumberDigit(c, extended) accepts.
    static std::string sanitizePhoneNumber(std::string number, bool longestOfList, bool extended);
    // The text before its first character that is not a digit, space or # ( ) * + , - .
    static std::string sanitizeCallString(std::string text);
    static std::string removeNonDigits(std::string text);
    // Removes the first "(0)".
    static std::string removeExtraZeroPhrase(std::string number);
    // Splits at the first ",": `number` before it, `tones` from it (comma included).
    static void splitNumberDTMF(const std::string& text, std::string& number, std::string& tones);
    // Both are phone numbers (not extended) with the same digits.
    static bool comparePhoneNumbers(const std::string& first, const std::string& second);
    // Empty, or "anonymous" or "unknown" in any ASCII case.
    static bool isNumberAnonymousOrEmpty(const std::string& text);
    static bool containsDigit(const std::string& text);
    static bool startsWithDigit(const std::string& text);
    // The empty text starts with '\0' only.
    static bool startsWithCharacter(const std::string& text, char c);

    // Addresses and codes.
    // One "@"; a user part of letters, digits and !$%&*_+~-=?',./: at most 47 long (51 when
    // it starts with "sip:"); a host part of 2 or more letters, digits, "-" and ".", not
    // starting with "-" or ".", not ending with "-", without "..".
    static bool isValidSipUri(const std::string& text);
    // The text after its last ":" (the whole text without one).
    static std::string removeSipKeywordFromSipAddress(const std::string& address);
    // At most kMaxEmailAddressLength bytes.
    static bool isValidEmail(const std::string& text);
    // The text after the last "@"; empty without one.
    static std::string getEmailDomain(const std::string& email);
    // Three groups of three upper-case letters or digits joined by "-".
    static bool isValidDiscoveryCode(const std::string& text);
    // The host is on one of the calling or room sub-domains of MeetingDomains.h.
    static bool isRouteToTirnokCalling(const std::string& host);
    // Six hexadecimal bytes found in the text (one or two digits each, anything between),
    // written as upper-case pairs joined by `separator`. Empty for anything but exactly six
    // bytes, and for six zero bytes.
    static std::string reformatMACaddress(const std::string& text, const std::string& separator);

    // Text for display. Widths and lengths count bytes unless a comment says characters.
    // Lines of at most `width` bytes, words kept whole unless one alone is too long (then
    // only its first `width` characters are kept). A width of 0 gives no lines.
    static std::vector<std::string> wordWrapString(const std::string& text, unsigned int width);
    // Binds the first `count` and the last `count` words each into one group joined by
    // "&nbsp;" (`html`) or U+00A0; the other words are joined by single spaces. A text of
    // fewer than 2 x `count` words, or a `count` below 2, comes back unchanged.
    static std::string controlWidowOrphanWords(const std::string& text, bool html, unsigned long count);
    // Pieces between spaces, empty ones included; 0 for the empty text.
    static std::size_t wordCount(const std::string& text);
    // `count` characters of UTF-8 text from character `start` (fewer when the text ends
    // first; the largest value means all the rest). Empty when `start` is past the end or a
    // lead byte is invalid.
    static std::string substr(const std::string& text, unsigned int start, unsigned long count);
    // Bytes that are not continuation bytes.
    static std::size_t getUTF8CharacterLength(const std::string& text);
    // Characters below U+0100, and characters from U+0100 to U+10FFFF, up to the first NUL.
    static std::pair<std::size_t, std::size_t> getUTF8toISO8859_1CharacterCounts(const std::string& text);
    // The first character's bytes: its first byte and the continuation bytes after it.
    static std::string firstUtf8CodePoint(const std::string& text);
    // Removes markup openers, line feeds, tabs and carriage returns from a status text.
    static std::string sanatizeStatusString(const std::string& text);
    // An HTML page with "%1" where the message goes.
    static std::string getHtmlErrorTemplate();
    // Byte positions (open, close) of balanced delimiter pairs, in the order the closing
    // ones appear or, with `sort`, by opening position. Empty when unbalanced. With
    // `open` == `close`, delimiters pair up one after the other.
    static std::vector<std::pair<std::size_t, std::size_t>> getPairedDelimitersPositions(const std::string& text,
                                                                                         char open, char close,
                                                                                         bool sort);

    // Hashing and masking. Neither hides a secret: the hash tells equal texts apart in logs,
    // the hidden form shows the first two bytes and the length.
    static int64_t maskString(const std::string& text);
    static std::string hideString(const std::string& text);

    StringUtils() = delete;
};
