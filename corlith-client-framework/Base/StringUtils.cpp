/*
 * Converts, parses, trims, splits, searches and compares text with functions that keep no changing
 * state between calls. The public methods are mostly thin: overloads for narrow and wide text lead
 * to shared templates in the unnamed namespace, which do the work once for both. Splitting works
 * on views into the caller's text, and the split overloads taking a separator then copy those
 * views into strings. Conversions report bad input by throwing std::range_error, while the number
 * parsers turn the standard library's exceptions or error codes into false.
 */
#include "Base/StringUtils.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <utf8.h>

namespace {

// The texts callers and logs have always seen for a bad conversion.
constexpr const char* kToBytesError = "wstring_convert: to_bytes error";
constexpr const char* kFromBytesError = "wstring_convert: from_bytes error";

// Lead surrogates run from 0xD800 up to just below kTrailSurrogateMin and trail surrogates from
// there to kSurrogateMax, so these three bounds are enough to classify a unit.
constexpr uint32_t kLeadSurrogateMin = 0xD800;
constexpr uint32_t kTrailSurrogateMin = 0xDC00;
constexpr uint32_t kSurrogateMax = 0xDFFF;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// UTF-16 code units (char16_t, or wchar_t holding one unit each) to UTF-8. An unpaired
// surrogate anywhere, the last unit included, is an error rather than silently dropped.
// A wide character above U+FFFF is not UTF-16 but is taken as the code point it names.
template <typename Unit>
std::string utf16ToUtf8(const Unit* begin, const Unit* end) {
    std::string out;
    // One byte per unit is only a starting size; characters outside ASCII need more and the string
    // grows for them.
    out.reserve(static_cast<std::size_t>(end - begin));
    auto inserter = std::back_inserter(out);
    for (const Unit* it = begin; it != end; ++it) {
        // Going through uint32_t turns a negative value of a signed wchar_t into a huge one, which
        // the kMaxCodePoint check then refuses.
        uint32_t cp = static_cast<uint32_t>(*it);
        if (cp >= kLeadSurrogateMin && cp <= kSurrogateMax) {
            // A trail surrogate cannot come first, and a lead in the last position has no partner.
            // Testing for the end here is what lets the next unit be read below.
            if (cp >= kTrailSurrogateMin || it + 1 == end) {
                throw std::range_error(kToBytesError);
            }
            const uint32_t trail = static_cast<uint32_t>(*(it + 1));
            if (trail < kTrailSurrogateMin || trail > kSurrogateMax) {
                throw std::range_error(kToBytesError);
            }
            // Steps over the trail unit, so that the loop's own increment lands on the next
            // character.
            ++it;
            // Each surrogate carries ten bits, counted from 0x10000. For 0xD83D 0xDE00 this is
            // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - kLeadSurrogateMin) << 10) + (trail - kTrailSurrogateMin);
        } else if (cp > kMaxCodePoint) {
            throw std::range_error(kToBytesError);
        }
        // The unchecked append does no validation of its own; the branches above have already
        // excluded surrogates and values past kMaxCodePoint.
        inserter = utf8::unchecked::append(cp, inserter);
    }
    return out;
}

// Decodes UTF-8 into 16-bit units, one per element of the wide string even where wchar_t is wider,
// so a character above U+FFFF takes two elements. The library's exceptions are replaced by
// std::range_error, the one type callers have to expect.
template <typename WideString>
WideString utf8ToUtf16(const std::string& text) {
    WideString out;
    // UTF-8 never has fewer bytes than the UTF-16 form has units (four bytes become two units,
    // three become one), so this reservation is enough for the whole result.
    out.reserve(text.size());
    try {
        utf8::utf8to16(text.begin(), text.end(), std::back_inserter(out));
    } catch (const utf8::exception&) {
        throw std::range_error(kFromBytesError);
    }
    return out;
}

// These four ignore the locale and return anything but ASCII letters unchanged. The bytes of a
// multi-byte UTF-8 character lie outside both letter ranges, so changing case cannot damage one.
constexpr char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr wchar_t lowerAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }
constexpr wchar_t upperAscii(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// Plain comparisons accept any char value, whereas std::isdigit is undefined for the negative
// values that non-ASCII bytes have where char is signed.
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The text as an int in base 10 or 16; only that base's digits and '-' may stand in it.
bool viewToInteger(const std::string_view& text, int base, int& value) {
    const auto isDigit = base == 16 ? isHexDigit : isAsciiDigit;
    // std::from_chars stops quietly at the first character it cannot use, so "12a" would pass as
    // 12 without this check. It also refuses leading spaces and a "+".
    if (!std::all_of(text.begin(), text.end(), [&](char c) { return isDigit(c) || c == '-'; })) {
        return false;
    }
    int parsed = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed, base);
    // Empty text and a number outside the range of int both end here. The result goes to a local
    // first, so the caller's value stays as it was on failure.
    if (result.ec != std::errc()) {
        return false;
    }
    value = parsed;
    return true;
}

bool isTrimExSpace(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r'; }

// Runs a standard-library parse (stoi and friends) over the whole text. The prefix value
// is written even when characters are left over, which still counts as a failure.
template <typename T, typename Parse>
bool parseWhole(const std::string& text, T& value, Parse parse) {
    try {
        std::size_t consumed = 0;
        // When the parse throws, the assignment never happens and value keeps what the caller put
        // there. For "12ab" it becomes 12, consumed is 2 and the size is 4, so the answer is
        // false.
        value = parse(text, &consumed);
        return consumed == text.size();
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return false;
}

// Cuts the text in two passes, one to count separators and one to collect pieces. Separator may be
// a character or a string, and SplitUtils::getLength tells how far to step over it. "a,b,,c" has
// three separators and gives "a", "b", "" and "c"; with skipEmpty the third piece is dropped. A
// separator at the very end yields a last empty piece.
template <typename CharT, typename Separator>
std::vector<std::basic_string_view<CharT>> splitViews(std::basic_string_view<CharT> text, const Separator& separator,
                                                      bool skipEmpty) {
    std::vector<std::basic_string_view<CharT>> pieces;
    if (text.empty()) {
        return pieces;
    }
    const std::size_t separatorLength = SplitUtils::getLength(separator);
    // An empty separator is found at every position without moving the search forward, so the
    // loops below would never end.
    if (separatorLength == 0) {
        pieces.push_back(text);
        return pieces;
    }
    std::size_t count = 0;
    for (auto pos = text.find(separator); pos != text.npos; pos = text.find(separator, pos + separatorLength)) {
        ++count;
    }
    // There is one more piece than there are separators; with skipEmpty this is an upper bound.
    pieces.reserve(count + 1);
    std::size_t start = 0;
    while (true) {
        const auto pos = text.find(separator, start);
        // After a trailing separator, start equals the text size, which substr accepts and answers
        // with an empty view.
        const auto piece = text.substr(start, pos == text.npos ? text.npos : pos - start);
        if (!skipEmpty || !piece.empty()) {
            pieces.push_back(piece);
        }
        if (pos == text.npos) {
            break;
        }
        start = pos + separatorLength;
    }
    return pieces;
}

// Copies each view into a string of its own, so the result no longer depends on the text that was
// split.
template <typename CharT>
std::vector<std::basic_string<CharT>> toStrings(const std::vector<std::basic_string_view<CharT>>& views) {
    std::vector<std::basic_string<CharT>> strings;
    strings.reserve(views.size());
    for (const auto& view : views) {
        strings.emplace_back(view);
    }
    return strings;
}

template <typename String>
String joinParts(const std::vector<String>& parts, const String& separator) {
    String out;
    // Must come before the size calculation, where parts.size() - 1 would wrap around for an empty
    // list.
    if (parts.empty()) {
        return out;
    }
    std::size_t total = separator.size() * (parts.size() - 1);
    for (const auto& part : parts) {
        total += part.size();
    }
    out.reserve(total);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) {
            out += separator;
        }
        out += parts[i];
    }
    return out;
}

// Works on its own copy of the text. Callers name String explicitly, which fixes the signature of
// `change` and so selects the char or wchar_t overload of lowerAscii or upperAscii.
template <typename String>
String mapChars(String text, typename String::value_type (*change)(typename String::value_type)) {
    for (auto& c : text) {
        c = change(c);
    }
    return text;
}

}  // namespace

// --- Conversions ---------------------------------------------------------------------

std::string StringUtils::fromUtf16String(const char16_t* text) {
    // The length is found by scanning for the terminating zero unit, so conversion stops at the
    // first one. toString(std::wstring) uses the stored size instead and converts embedded zeros
    // too.
    return utf16ToUtf8(text, text + std::char_traits<char16_t>::length(text));
}

std::string StringUtils::fromCorlithString(const std::string_view& text) { return std::string(text); }

std::string StringUtils::fromU8string(const std::string& text) { return text; }

std::string StringUtils::fromU8string(std::string&& text) { return std::move(text); }

#if defined(__cpp_char8_t)
std::string StringUtils::fromU8string(const std::u8string& text) { return std::string(text.begin(), text.end()); }
#endif

std::string StringUtils::toString(const std::string& text) { return text; }

std::string StringUtils::toString(const std::wstring& text) {
    return utf16ToUtf8(text.data(), text.data() + text.size());
}

std::wstring StringUtils::toWString(const std::string& text) { return utf8ToUtf16<std::wstring>(text); }

std::string StringUtils::toCorlithString(const std::string& text) { return text; }

std::string StringUtils::toCorlithString(int value) { return std::to_string(value); }

std::string StringUtils::uint64ToCorlithString(unsigned long long value) { return std::to_string(value); }

// Stream formatting keeps six significant digits and drops trailing zeros: 0.5 gives "0.5", where
// std::to_string would give "0.500000", and 1234567 gives "1.23457e+06".
std::string StringUtils::floatToCorlithString(float value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string StringUtils::toHexString(int value) {
    char digits[16];
    // The unsigned cast writes a negative value as its 32-bit pattern: -1 becomes "0xffffffff" and
    // 255 becomes "0xff". At most eight digits are needed, so the buffer cannot run out.
    const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<uint32_t>(value), 16).ptr;
    return "0x" + std::string(digits, end);
}

std::string StringUtils::fromBool(bool value) { return value ? "true" : "false"; }

bool StringUtils::toBool(const std::string& text) {
    // The length test comes first so that text of another length is refused without building a
    // temporary string for the comparison.
    return text == "1" || (text.size() == 4 && compareIgnoreCase(text, "true") == 0);
}

bool StringUtils::toBool(const std::string& text, bool defaultValue) {
    // The default stands in for empty text only; an unrecognised word such as "maybe" gives false
    // even when the default is true.
    return text.empty() ? defaultValue : toBool(text);
}

// Capitalised, unlike the result of fromBool; toBool accepts both spellings.
std::string StringUtils::trueValue() {
    static const std::string value = "True";
    return value;
}

std::string StringUtils::falseValue() {
    static const std::string value = "False";
    return value;
}

// --- Number parsing ------------------------------------------------------------------

bool StringUtils::toInteger(const std::string& text, int& value) {
    // Clearing first means that text without a leading number, or with one out of range, leaves 0
    // behind, because parseWhole does not write when the parse throws.
    value = 0;
    return parseWhole(text, value, [](const std::string& s, std::size_t* pos) { return std::stoi(s, pos); });
}

bool StringUtils::toLongInteger(const std::string& text, long& value) {
    value = 0;
    return parseWhole(text, value, [](const std::string& s, std::size_t* pos) { return std::stol(s, pos); });
}

bool StringUtils::toLongLongInteger(const std::string& text, long long& value) {
    value = 0;
    return parseWhole(text, value, [](const std::string& s, std::size_t* pos) { return std::stoll(s, pos); });
}

bool StringUtils::toUnsignedLongLong(const std::string& text, unsigned long long& value) {
    // std::stoull throws on empty text, so the case that counts as 0 has to be settled before
    // parsing.
    if (text.empty()) {
        value = 0;
        return true;
    }
    return parseWhole(text, value, [](const std::string& s, std::size_t* pos) { return std::stoull(s, pos); });
}

bool StringUtils::toMsTime(const std::string& text, long& value) {
    if (text.empty()) {
        value = 0;
        return true;
    }
    return parseWhole(text, value, [](const std::string& s, std::size_t* pos) { return std::stoll(s, pos); });
}

bool StringUtils::toDouble(const std::string& text, double& value) {
    value = 0;
    return parseWhole(text, value, [](const std::string& s, std::size_t* pos) { return std::stod(s, pos); });
}

bool StringUtils::toInteger16(const std::string& text, unsigned short& value) {
    int parsed = 0;
    // The range is checked while the number is still an int; narrowing first would turn "65536"
    // into 0 and accept it.
    if (!toInteger(text, parsed) || parsed < 0 || parsed > 0xFFFF) {
        return false;
    }
    value = static_cast<unsigned short>(parsed);
    return true;
}

bool StringUtils::toInteger8(const std::string& text, unsigned char& value) {
    int parsed = 0;
    // The same order as in toInteger16: "256" is refused here, where a cast to unsigned char would
    // have made it 0.
    if (!toInteger(text, parsed) || parsed < 0 || parsed > 0xFF) {
        return false;
    }
    value = static_cast<unsigned char>(parsed);
    return true;
}

bool StringUtils::stringViewToInteger(const std::string_view& text, int& value) {
    return viewToInteger(text, 10, value);
}

bool StringUtils::hexStringViewToInteger(const std::string_view& text, int& value) {
    // A "0x" prefix is refused because "x" is not a hexadecimal digit, so the output of
    // toHexString cannot be passed in as it is. The value must fit a signed int: "7fffffff" does,
    // "ffffffff" does not.
    return viewToInteger(text, 16, value);
}

bool StringUtils::isNumber(const std::string_view& text) {
    // std::all_of is true for an empty range, hence the separate test. Signs are refused and
    // length is not limited, so a true answer does not promise that the number fits an int.
    return !text.empty() && std::all_of(text.begin(), text.end(), isAsciiDigit);
}

// --- Case ----------------------------------------------------------------------------

std::string StringUtils::toLower(const std::string& text) { return mapChars<std::string>(text, lowerAscii); }

std::wstring StringUtils::toLower(const std::wstring& text) { return mapChars<std::wstring>(text, lowerAscii); }

std::string StringUtils::toUpper(const std::string& text) { return mapChars<std::string>(text, upperAscii); }

std::wstring StringUtils::toUpper(const std::wstring& text) { return mapChars<std::wstring>(text, upperAscii); }

std::string StringUtils::toUpper(const std::string& text, unsigned long index) {
    std::string out = text;
    if (index < out.size()) {
        out[index] = upperAscii(out[index]);
    }
    return out;
}

// --- White space ---------------------------------------------------------------------

bool StringUtils::isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The char overload leaves 0xA0 out because in UTF-8 that byte is only part of a character, for
// instance the second byte of U+00E0.
bool StringUtils::isSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r') || c == 0xA0; }

bool StringUtils::allCharsSpaces(const std::string_view& text) {
    // The lambda is needed because isSpace is overloaded and its bare name could not be passed.
    // Empty text counts as all spaces.
    return std::all_of(text.begin(), text.end(), [](char c) { return isSpace(c); });
}

bool StringUtils::containsWhiteSpace(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return isSpace(c); });
}

// The explicit copy selects the rvalue overload; passing `text` itself would call this function
// again without end.
std::string StringUtils::trimLeft(const std::string& text) { return trimLeft(std::string(text)); }

std::string StringUtils::trimLeft(std::string&& text) {
    const auto first = std::find_if(text.begin(), text.end(), [](char c) { return !isSpace(c); });
    text.erase(text.begin(), first);
    // A named rvalue reference is an lvalue, so std::move makes sure that the buffer is handed
    // over rather than copied.
    return std::move(text);
}

std::string StringUtils::trimRight(const std::string& text) {
    const auto last = std::find_if(text.rbegin(), text.rend(), [](char c) { return !isSpace(c); });
    // base() of the reverse iterator points just past the last character to keep. When everything
    // is blank it equals begin(), which gives an empty string.
    return std::string(text.begin(), last.base());
}

std::string StringUtils::trimRight(std::string&& text) {
    const auto last = std::find_if(text.rbegin(), text.rend(), [](char c) { return !isSpace(c); });
    text.erase(last.base(), text.end());
    return std::move(text);
}

std::string StringUtils::trim(const std::string& text) { return trimLeft(trimRight(text)); }

// Trimming the right end first leaves fewer characters for trimLeft to shift down.
std::string StringUtils::trim(std::string&& text) { return trimLeft(trimRight(std::move(text))); }

// The three parts joined in order always give back the input: "  a b\n" becomes "  ", "a b" and
// "\n". Blank text goes entirely into `leading`.
StringUtils::TrimExResult StringUtils::trimEx(const std::string& text) {
    TrimExResult result;
    const auto first = std::find_if(text.begin(), text.end(), [](char c) { return !isTrimExSpace(c); });
    // Without this return, blank text would put `last` at the beginning and `first` at the end, an
    // invalid range for the assign calls below.
    if (first == text.end()) {
        result.leading = text;
        return result;
    }
    const auto last = std::find_if(text.rbegin(), text.rend(), [](char c) { return !isTrimExSpace(c); }).base();
    result.leading.assign(text.begin(), first);
    result.text.assign(first, last);
    result.trailing.assign(last, text.end());
    return result;
}

// --- Splitting and joining -----------------------------------------------------------

std::vector<std::string> StringUtils::split(const std::string& text, char separator, bool skipEmpty) {
    return toStrings(splitToViews(text, separator, skipEmpty));
}

std::vector<std::string> StringUtils::split(const std::string& text, const std::string& separator, bool skipEmpty) {
    return toStrings(splitToViews(text, separator, skipEmpty));
}

std::vector<std::wstring> StringUtils::split(const std::wstring& text, wchar_t separator, bool skipEmpty) {
    return toStrings(splitToViews(text, separator, skipEmpty));
}

std::vector<std::wstring> StringUtils::split(const std::wstring& text, const std::wstring& separator, bool skipEmpty) {
    return toStrings(splitToViews(text, separator, skipEmpty));
}

// An int argument selects this overload and a char the separator one, so the argument's type
// decides between cutting by length and by character. Chunks count bytes, so a multi-byte UTF-8
// character may be divided between two of them.
std::vector<std::string> StringUtils::split(const std::string& text, int size, bool skipBlank) {
    std::vector<std::string> pieces;
    if (text.empty() || size < 1) {
        return pieces;
    }
    const auto chunk = static_cast<std::size_t>(size);
    // Rounds up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3 pieces, of 4, 4 and 2 bytes.
    pieces.reserve((text.size() + chunk - 1) / chunk);
    for (std::size_t start = 0; start < text.size(); start += chunk) {
        std::string piece = text.substr(start, chunk);
        if (skipBlank && allCharsSpaces(piece)) {
            continue;
        }
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

std::vector<std::string_view> StringUtils::splitToViews(const std::string& text, char separator, bool skipEmpty) {
    // Naming the character type explicitly lets the std::string convert to a view; template
    // deduction would not make that conversion.
    return splitViews<char>(text, separator, skipEmpty);
}

std::vector<std::string_view> StringUtils::splitToViews(const std::string& text, const std::string& separator,
                                                        bool skipEmpty) {
    return splitViews<char>(text, separator, skipEmpty);
}

std::vector<std::wstring_view> StringUtils::splitToViews(const std::wstring& text, wchar_t separator, bool skipEmpty) {
    return splitViews<wchar_t>(text, separator, skipEmpty);
}

std::vector<std::wstring_view> StringUtils::splitToViews(const std::wstring& text, const std::wstring& separator,
                                                         bool skipEmpty) {
    return splitViews<wchar_t>(text, separator, skipEmpty);
}

std::vector<std::string_view> StringUtils::splitToViews(const std::string_view& text, char separator, bool skipEmpty) {
    // The pieces refer to the characters behind the view, so that storage has to outlive them,
    // though the view object itself need not.
    return splitViews<char>(text, separator, skipEmpty);
}

std::vector<std::string_view> StringUtils::splitToViews(const std::string_view& text, const std::string& separator,
                                                        bool skipEmpty) {
    return splitViews<char>(text, separator, skipEmpty);
}

std::string StringUtils::join(const std::vector<std::string>& parts, const std::string& separator) {
    return joinParts(parts, separator);
}

std::wstring StringUtils::join(const std::vector<std::wstring>& parts, const std::wstring& separator) {
    return joinParts(parts, separator);
}

// --- Searching and replacing ---------------------------------------------------------

bool StringUtils::startsWith(const std::string& text, const std::string& prefix) {
    return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool StringUtils::endsWith(const std::string& text, const std::string& suffix) {
    // The size test must come first, because the subtraction would wrap around for a suffix longer
    // than the text and compare would throw. An empty suffix always matches.
    return suffix.size() <= text.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// `location` is written only when the part is found; an empty part is found at 0.
bool StringUtils::findSubStringLocation(const std::string& text, const std::string& part, unsigned long& location) {
    const auto pos = text.find(part);
    if (pos == std::string::npos) {
        return false;
    }
    location = pos;
    return true;
}

bool StringUtils::findSubStringCaseSensitive(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool StringUtils::findSubStringCaseInsensitive(const std::string& text, const std::string& part) {
    // Both sides are lowered into copies, so only ASCII letters match across case; accented
    // letters must have identical bytes.
    return toLower(text).find(toLower(part)) != std::string::npos;
}

int StringUtils::compareIgnoreCase(const std::string& a, const std::string& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        // The signed char cast gives the same order whether the platform's char is signed or not.
        // A byte of 0xC3 counts as -61 and so sorts before "a" (97).
        const int left = static_cast<signed char>(lowerAscii(a[i]));
        const int right = static_cast<signed char>(lowerAscii(b[i]));
        if (left != right) {
            return left - right;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() > b.size() ? 1 : -1;
}

int StringUtils::compareIgnoreCase(const std::string& a, const char* b) { return compareIgnoreCase(a, std::string(b)); }

// With text "id=42;x", begin "id=" and end ";", start is 3 and endPos is 5, which gives "42". An
// empty `end` matches right at start, so the result is empty.
std::string StringUtils::substr(const std::string& text, const std::string& begin, const std::string& end) {
    const auto beginPos = text.find(begin);
    if (beginPos == std::string::npos) {
        return {};
    }
    const auto start = beginPos + begin.size();
    const auto endPos = text.find(end, start);
    return text.substr(start, endPos == std::string::npos ? std::string::npos : endPos - start);
}

std::string StringUtils::replaceAll(const std::string& text, char from, char to) {
    std::string out = text;
    std::replace(out.begin(), out.end(), from, to);
    return out;
}

std::string StringUtils::replaceLastOccurrence(const std::string& text, const char& from, const char& to) {
    std::string out = text;
    const auto pos = out.rfind(from);
    if (pos != std::string::npos) {
        out[pos] = to;
    }
    return out;
}

std::string StringUtils::replaceAll(const std::string& text, const std::string& from, const std::string& to) {
    return replaceAllOccurrences(text, from, to);
}

std::string StringUtils::replaceAllOccurrences(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) {
        return text;
    }
    // The search resumes after the inserted text. Replacing "a" by "aa" in "aa" gives "aaa",
    // continues at 2 and ends with "aaaa"; resuming at pos would match the new text for ever.
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

void StringUtils::eraseSubString(std::string& text, const std::string& part) {
    if (part.empty()) {
        return;
    }
    // Each search starts again from the beginning because an erasure can join a new occurrence:
    // "aabb" without "ab" becomes "ab" and then empty. The loop ends since every pass shortens the
    // text, which is why an empty part is turned away above.
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part)) {
        text.erase(pos, part.size());
    }
}

std::string StringUtils::escapeCharacters(const std::string& text, const std::string& characters, char escape) {
    std::string out;
    // Twice the size covers the worst case, in which every character needs an escape.
    out.reserve(text.size() * 2);
    for (char c : text) {
        // The escape character is itself escaped only when the caller lists it in `characters`.
        if (characters.find(c) != std::string::npos) {
            out += escape;
        }
        out += c;
    }
    return out;
}

std::string StringUtils::replaceFileExtension(const std::string& name, const std::string& extension) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) {
        return name;
    }
    // The dot is kept, so the extension is passed without one: "a.tar.gz" with "zip" becomes
    // "a.tar.zip".
    return name.substr(0, dot + 1) + extension;
}

std::string StringUtils::removeFileExtension(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string StringUtils::filenameFromPath(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    // Either kind of slash counts, whichever comes last; a path that ends in one gives an empty
    // name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool StringUtils::copy(char* destination, unsigned long size, const char* source) {
    const std::size_t length = std::strlen(source);
    // Equal lengths are refused too, since the terminator needs a byte: a buffer of 4 takes "abc"
    // but not "abcd".
    if (length >= size) {
        return false;
    }
    std::memcpy(destination, source, length);
    // Zeroes the whole rest of the buffer, which both terminates the text and clears what was
    // there before.
    std::memset(destination + length, 0, size - length);
    return true;
}

unsigned long StringUtils::copyn(char* destination, unsigned long size, const char* source) {
    // Keeps size - 1 below from wrapping around to the largest unsigned long.
    if (size < 1) {
        return 0;
    }
    const unsigned long room = size - 1;
    unsigned long length = 0;
    while (length < room && source[length] != '\0') {
        ++length;
    }
    std::memcpy(destination, source, length);
    std::memset(destination + length, 0, room - length);
    return length;
}

// --- Versions ------------------------------------------------------------------------

bool StringUtils::greaterVersion(const std::string& candidate, const std::string& reference) {
    // Empty pieces are kept so that positions stay aligned; an empty piece does not parse as a
    // number.
    const auto candidatePieces = split(candidate, '.', false);
    const auto referencePieces = split(reference, '.', false);
    for (std::size_t i = 0; i < candidatePieces.size(); ++i) {
        // More pieces than the reference, all earlier ones equal: 1.2.0 is above 1.2.
        if (i >= referencePieces.size()) {
            return true;
        }
        int candidateValue = 0;
        int referenceValue = 0;
        if (!toInteger(candidatePieces[i], candidateValue) || !toInteger(referencePieces[i], referenceValue)) {
            return false;
        }
        if (candidateValue != referenceValue) {
            return candidateValue > referenceValue;
        }
    }
    // Reached when the versions are equal or the candidate ran out first, as with 1.2 against
    // 1.2.0, and also for an empty candidate.
    return false;
}
