#include "Base/StringUtils.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <regex>

#include "Base/MeetingDomains.h"

namespace {

// Upper digit counts for isValidPhoneNumber: at most 21 digits may follow a plus, while a number
// without one may run to 30.
constexpr unsigned int kMaxDigitsWithPlus = 21;
constexpr unsigned int kMaxDigitsWithoutPlus = 30;
// Limits in bytes for the part before the "@". The second is the first plus the four characters of
// "sip:" (47 + 4 = 51), so the scheme does not use up the user's allowance.
constexpr std::size_t kMaxSipUserLength = 47;
constexpr std::size_t kMaxSipUserLengthWithScheme = 51;
constexpr std::size_t kMinSipHostLength = 2;
constexpr std::size_t kMacAddressBytes = 6;

constexpr const char* kSipScheme = "sip:";
constexpr const char* kSipUserPunctuation = "!$%&*_+~-=?',./:";
constexpr const char* kDialStringPunctuation = " #()*+,-.";
constexpr const char* kExtendedPhonePunctuation = " !$&()-.";
constexpr const char* kNonBreakingSpaceHtml = "&nbsp;";
constexpr const char* kNonBreakingSpaceUtf8 = "\xC2\xA0";

// Range tests give the same answer in every locale and are defined for negative char values, which
// bytes above 0x7F have where char is signed; std::isdigit is not defined for those.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isContinuationByte(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The terminating null ends the scan, so asking for '\0' gives false, unlike strchr, which would
// find it.
bool isOneOf(char c, const char* characters) {
    for (const char* p = characters; *p != '\0'; ++p) {
        if (*p == c) return true;
    }
    return false;
}

// Returns 0 to 15, or -1 for anything else; callers test the sign, because 0 is a real digit
// value.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The added dot makes the match fall on a label boundary: for "example.com", the host
// "a.example.com" matches, but "notexample.com" and the bare "example.com" do not.
bool endsWithDomain(const std::string& host, std::string_view domain) {
    std::string dotted;
    dotted.reserve(domain.size() + 1);
    dotted += '.';
    dotted.append(domain.data(), domain.size());
    return StringUtils::endsWith(host, dotted);
}

// Byte length of the UTF-8 character that starts with `lead`; 0 for a byte that cannot
// start one.
std::size_t utf8LengthFromLead(unsigned char lead) {
    // Only the range of the lead byte is looked at. Whether enough bytes follow, and whether they
    // are continuation bytes, is left to the caller.
    if (lead < 0x80) return 1;
    if (lead >= 0xC0 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    return 0;
}

}  // namespace

// --- Phone numbers and dial strings -------------------------------------------------

bool StringUtils::isValidPhoneNumberDigit(const char& c, bool extended) {
    // This basic set is also what sanitizePhoneNumber keeps when extended is false. Blank and
    // hyphen are not in it, so isPhoneNumber has to admit them itself.
    if (isDigit(c) || c == '#' || c == '*' || c == '+' || c == ',') {
        return true;
    }
    return extended && (isLetter(c) || isOneOf(c, kExtendedPhonePunctuation));
}

bool StringUtils::isPhoneNumber(const std::string& text, bool extended) {
    // all_of is true for an empty range, so without this test an empty text would count as a phone
    // number.
    if (text.empty()) {
        return false;
    }
    return std::all_of(text.begin(), text.end(),
                       [extended](char c) { return isValidPhoneNumberDigit(c, extended) || c == '-' || c == ' '; });
}

bool StringUtils::isValidRawPhoneNumber(const std::string& text) {
    // An optional "+", then one or more digits, blanks, "-", "(" and ")".
    const std::size_t start = startsWithCharacter(text, '+') ? 1 : 0;
    // Requiring more than start characters rejects both the empty text and a lone "+", for which
    // all_of would have nothing to check and return true.
    return text.size() > start &&
           std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                       [](char c) { return isDigit(c) || c == ' ' || c == '-' || c == '(' || c == ')'; });
}

bool StringUtils::isValidPhoneNumber(const std::string& text, unsigned int leastDigits) {
    // Beyond 21 the first pattern's repetition range would be inverted.
    if (leastDigits > kMaxDigitsWithPlus || !isValidRawPhoneNumber(text)) {
        return false;
    }
    // Blanks, hyphens and brackets go, the plus stays: "+1 (555) 010-0199" becomes "+15550100199",
    // which has 11 digits and so passes for any leastDigits up to 11.
    const std::string cleaned = sanitizePhoneNumber(text, false, false);
    // The layout check accepts text made only of blanks or brackets, which is empty once cleaned.
    // A lower bound of 0 would let that empty string match, so 0 is raised to 1.
    const unsigned int least = leastDigits == 0 ? 1 : leastDigits;

    char pattern[64];
    std::snprintf(pattern, sizeof(pattern), R"(^\+?\d{%u,%u}$)", least, kMaxDigitsWithPlus);
    if (std::regex_match(cleaned, std::regex(pattern))) {
        return true;
    }
    // Reached only when the first pattern failed, so what it adds is numbers of 22 to 30 digits
    // without a plus.
    std::snprintf(pattern, sizeof(pattern), R"(^\d{%u,%u}$)", least, kMaxDigitsWithoutPlus);
    return std::regex_match(cleaned, std::regex(pattern));
}

std::string StringUtils::sanitizePhoneNumber(std::string number, bool longestOfList, bool extended) {
    // In this mode extended has no effect and a plus is dropped as well. Pieces are compared by
    // their length before the non-digits are removed, so punctuation counts: "12,3456,78" gives
    // "3456".
    if (longestOfList) {
        const auto pieces = split(number, ',', true);
        if (!pieces.empty()) {
            // max_element keeps the first of equally long pieces.
            number = *std::max_element(pieces.begin(), pieces.end(),
                                       [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
        }
        return removeNonDigits(std::move(number));
    }
    // remove_if only moves the kept characters to the front; the erase then cuts off the leftover
    // tail.
    number.erase(std::remove_if(number.begin(), number.end(),
                                [extended](char c) { return !isValidPhoneNumberDigit(c, extended); }),
                 number.end());
    return number;
}

std::string StringUtils::sanitizeCallString(std::string text) {
    // Cuts at the first foreign character instead of skipping it, so digits after it cannot join
    // the number: "555-0100x12" becomes "555-0100", not "555-010012". If there is none, end is
    // text.end() and the erase does nothing.
    const auto end = std::find_if(text.begin(), text.end(),
                                  [](char c) { return !isDigit(c) && !isOneOf(c, kDialStringPunctuation); });
    text.erase(end, text.end());
    return text;
}

std::string StringUtils::removeNonDigits(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return !isDigit(c); }), text.end());
    return text;
}

std::string StringUtils::removeExtraZeroPhrase(std::string number) {
    static const std::string kExtraZero = "(0)";
    // Only the first occurrence is taken out: "+44 (0)20 7946" becomes "+44 20 7946".
    const auto pos = number.find(kExtraZero);
    if (pos != std::string::npos) {
        number.erase(pos, kExtraZero.size());
    }
    return number;
}

void StringUtils::splitNumberDTMF(const std::string& text, std::string& number, std::string& tones) {
    const auto comma = text.find(',');
    if (comma == std::string::npos) {
        number = text;
        tones.clear();
        return;
    }
    number = text.substr(0, comma);
    // The comma stays at the front of the tones: "5550100,,12#" splits into "5550100" and ",,12#",
    // so number and tones joined again give the original text.
    tones = text.substr(comma);
}

bool StringUtils::comparePhoneNumbers(const std::string& first, const std::string& second) {
    // Formatting is ignored once both texts pass: "+1 555-0100" equals "15550100". An empty text
    // fails isPhoneNumber, so two empty texts do not compare equal.
    return isPhoneNumber(first, false) && isPhoneNumber(second, false) &&
           removeNonDigits(first) == removeNonDigits(second);
}

bool StringUtils::isNumberAnonymousOrEmpty(const std::string& text) {
    return text.empty() || compareIgnoreCase(text, "anonymous") == 0 || compareIgnoreCase(text, "unknown") == 0;
}

bool StringUtils::containsDigit(const std::string& text) { return std::any_of(text.begin(), text.end(), isDigit); }

bool StringUtils::startsWithDigit(const std::string& text) { return !text.empty() && isDigit(text.front()); }

bool StringUtils::startsWithCharacter(const std::string& text, char c) {
    // front() on an empty string is undefined, so that case is answered separately: an empty text
    // starts only with '\0'.
    return text.empty() ? c == '\0' : text.front() == c;
}

// --- Addresses and codes -------------------------------------------------------------

bool StringUtils::isValidSipUri(const std::string& text) {
    const auto at = text.find('@');
    // Exactly one "@" is accepted; the second find starts just after the first hit.
    if (text.empty() || at == std::string::npos || text.find('@', at + 1) != std::string::npos) {
        return false;
    }
    const std::string user = text.substr(0, at);
    const std::string host = text.substr(at + 1);

    const std::size_t maxUser = startsWith(user, kSipScheme) ? kMaxSipUserLengthWithScheme : kMaxSipUserLength;
    if (user.size() > maxUser) {
        return false;
    }
    // "sip:" needs no special case: its letters and colon are user characters.
    const bool userOk = std::all_of(
        user.begin(), user.end(), [](char c) { return isLetter(c) || isDigit(c) || isOneOf(c, kSipUserPunctuation); });
    if (!userOk) {
        return false;
    }

    // The length test comes first, so front() and back() are never called on an empty host. A
    // trailing dot is accepted, a trailing hyphen is not.
    if (host.size() < kMinSipHostLength || host.front() == '-' || host.front() == '.' || host.back() == '-') {
        return false;
    }
    // The colon is not in this set, so a host with a port, such as "example.com:5060", is refused.
    const bool hostOk =
        std::all_of(host.begin(), host.end(), [](char c) { return isLetter(c) || isDigit(c) || c == '-' || c == '.'; });
    return hostOk && host.find("..") == std::string::npos;
}

std::string StringUtils::removeSipKeywordFromSipAddress(const std::string& address) {
    const auto colon = address.rfind(':');
    return colon == std::string::npos ? address : address.substr(colon + 1);
}

bool StringUtils::isValidEmail(const std::string& text) {
    // Tested before the regex is built, which also bounds the length of the text it has to match.
    if (text.size() > kMaxEmailAddressLength) {
        return false;
    }
    // The last group must occur at least once, so "user@localhost" is refused. The first host
    // label may have up to 65 characters (1 + 64), each later one up to 26 (1 + 25).
    const std::regex pattern(
        R"([0-9A-Za-z\-_\.\%\+]{1,256}@[a-zA-Z0-9][a-zA-Z0-9\-]{0,64}(\.[a-zA-Z0-9][a-zA-Z0-9\-]{0,25})+)");
    return std::regex_match(text, pattern);
}

std::string StringUtils::getEmailDomain(const std::string& email) {
    const auto at = email.rfind('@');
    return at == std::string::npos ? std::string() : email.substr(at + 1);
}

bool StringUtils::isValidDiscoveryCode(const std::string& text) {
    // Three groups of three characters plus two hyphens. Text of any other length is turned away
    // before the regex is built; lower-case letters fail in the pattern.
    constexpr std::size_t kCodeLength = 11;
    if (text.size() != kCodeLength) {
        return false;
    }
    const std::regex pattern("[0-9A-Z]{3}-[A-Z0-9]{3}-[A-Z0-9]{3}");
    return std::regex_match(text, pattern);
}

bool StringUtils::isRouteToTirnokCalling(const std::string& host) {
    return endsWithDomain(host, MeetingDomains::kProductRoomSubDomain) ||
           endsWithDomain(host, MeetingDomains::kProductCallingSubDomain) ||
           endsWithDomain(host, MeetingDomains::kCallingSubDomain) ||
           endsWithDomain(host, MeetingDomains::kRoomsSubDomain);
}

// Gives upper-case, two-digit bytes joined by separator, or an empty string unless the text holds
// exactly six bytes that are not all zero. For example "0:1b:44:11:3a:b7" with ":" gives
// "00:1B:44:11:3A:B7".
std::string StringUtils::reformatMACaddress(const std::string& text, const std::string& separator) {
    if (text.empty()) {
        return std::string();
    }
    // The same finds as searching repeatedly for "[0-9A-Fa-f]?[0-9A-Fa-f]": the next
    // hexadecimal digit, and the one after it when that is one too.
    std::vector<int> bytes;
    for (std::size_t i = 0; i < text.size();) {
        const int high = hexValue(text[i]);
        if (high < 0) {
            ++i;
            continue;
        }
        if (bytes.size() == kMacAddressBytes) {
            return std::string();  // a seventh byte
        }
        // A digit at the end of the text, or followed by something that is not hexadecimal, is a
        // byte of its own: "0:1b" yields 0 and then 0x1B.
        const int low = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        if (low < 0) {
            bytes.push_back(high);
            i += 1;
        } else {
            bytes.push_back(high * 16 + low);
            i += 2;
        }
    }
    if (bytes.size() != kMacAddressBytes || std::all_of(bytes.begin(), bytes.end(), [](int b) { return b == 0; })) {
        return std::string();
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += separator;
        // Each value is between 0 and 255, so the high and the low four bits are both valid
        // indexes into kHex.
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xF];
    }
    return out;
}

// --- Text for display ---------------------------------------------------------------

std::vector<std::string> StringUtils::wordWrapString(const std::string& text, unsigned int width) {
    std::vector<std::string> lines;
    if (width == 0) {
        return lines;
    }
    const auto words = split(text, ' ', false);
    // One line exists from the start, so back() is valid in the loop and a text without words
    // gives a single empty line.
    lines.emplace_back();
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // The reference is taken afresh for every word because push_back and emplace_back may move
        // the lines; do not use it after either call.
        std::string& line = lines.back();
        const std::size_t separatorLength = line.empty() ? 0 : 1;
        if (line.size() + separatorLength + word.size() <= width) {
            if (separatorLength != 0) line += ' ';
            line += word;
        } else if (!line.empty()) {
            // An over-long word is cut to width characters and its remainder is not carried on.
            // With width 5, "ab cdefghi jk" gives "ab", "cdefg" and "jk".
            lines.push_back(word.size() > width ? substr(word, 0, width) : word);
        } else {
            line = substr(word, 0, width);
            // The next line is opened only when another word follows, so the result does not end
            // in a blank line.
            if (i + 1 < words.size()) lines.emplace_back();
        }
    }
    return lines;
}

std::string StringUtils::controlWidowOrphanWords(const std::string& text, bool html, unsigned long count) {
    if (count < 2 || text.empty()) {
        return text;
    }
    const auto words = split(text, ' ', true);
    // With fewer words the bound groups at the start and the end would overlap. The test also
    // keeps words.size() - count - 1 below from wrapping around, since count is at least 2.
    if (words.size() < 2 * count) {
        return text;
    }
    const char* bind = html ? kNonBreakingSpaceHtml : kNonBreakingSpaceUtf8;
    std::string out;
    out.reserve(text.size() + 4 * count * 6);
    for (std::size_t i = 0; i < words.size(); ++i) {
        out += words[i];
        if (i + 1 == words.size()) break;
        // The gap after word i is bound inside the first count words and inside the last count
        // words. With five words and count 2, gaps 0 and 3 are bound and gaps 1 and 2 stay
        // ordinary blanks.
        const bool bound = i < count - 1 || i > words.size() - count - 1;
        out += bound ? bind : " ";
    }
    return out;
}

std::size_t StringUtils::wordCount(const std::string& text) { return split(text, ' ', false).size(); }

// start and count are in characters, not bytes: in "aéb", start 1 and count 1 return the two bytes
// of "é".
std::string StringUtils::substr(const std::string& text, unsigned int start, unsigned long count) {
    if (count == 0) {
        return std::string();
    }
    // The largest unsigned long stands for "up to the end of the text".
    const bool toEnd = count == std::numeric_limits<unsigned long>::max();
    std::size_t pos = 0;
    std::size_t character = 0;
    std::size_t first = std::string::npos;
    while (pos < text.size()) {
        const std::size_t length = utf8LengthFromLead(static_cast<unsigned char>(text[pos]));
        // A byte that cannot start a character makes the whole result empty, but only if the walk
        // meets it before the requested range is complete.
        if (length == 0) {
            return std::string();
        }
        if (character == start) {
            first = pos;
        }
        if (first != std::string::npos && !toEnd && character - start + 1 == count) {
            // The min keeps the range inside the text when the last character is cut short.
            return text.substr(first, std::min(pos + length, text.size()) - first);
        }
        pos += length;
        ++character;
    }
    // Reached when the text ends first: a start past the end gives an empty string, a count that
    // is too large gives whatever remains.
    return first == std::string::npos ? std::string() : text.substr(first);
}

std::size_t StringUtils::getUTF8CharacterLength(const std::string& text) {
    // Each character has one byte that is not a continuation byte, so counting those gives the
    // length without decoding. The text is not validated.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return !isContinuationByte(static_cast<unsigned char>(c)); }));
}

// first counts the characters below U+0100, which ISO 8859-1 can hold, and second the remaining
// ones: "é€" gives {1, 1}. Counting stops at a null byte.
std::pair<std::size_t, std::size_t> StringUtils::getUTF8toISO8859_1CharacterCounts(const std::string& text) {
    std::pair<std::size_t, std::size_t> counts{0, 0};
    std::size_t pos = 0;
    while (pos < text.size() && text[pos] != '\0') {
        const auto lead = static_cast<unsigned char>(text[pos]);
        const std::size_t length = utf8LengthFromLead(lead);
        if (length == 0) {
            ++pos;  // a stray continuation byte or an impossible lead: no character
            continue;
        }
        if (pos + length > text.size()) {
            break;  // cut short at the end
        }
        // Indexed by sequence length; each mask keeps the value bits of the lead byte. For "é" (C3
        // A9), 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 is 0xE9.
        static const unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
        uint32_t value = lead & kLeadMask[length];
        for (std::size_t i = 1; i < length; ++i) {
            value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
        }
        if (value < 0x100) {
            ++counts.first;
        } else if (value <= 0x10FFFF) {
            // Four-byte leads can encode values above 0x10FFFF; those are counted on neither side.
            ++counts.second;
        }
        pos += length;
    }
    return counts;
}

std::string StringUtils::firstUtf8CodePoint(const std::string& text) {
    if (text.empty()) {
        return std::string();
    }
    // The first byte is taken whatever it is, then the continuation bytes after it, so the result
    // for a non-empty text has at least one byte.
    std::size_t end = 1;
    while (end < text.size() && isContinuationByte(static_cast<unsigned char>(text[end]))) {
        ++end;
    }
    return text.substr(0, end);
}

std::string StringUtils::sanatizeStatusString(const std::string& text) {
    static const char* const kMarkers[] = {"<html", "<script", "<img src", "<a href", "\n", "\t", "\r"};
    std::string out = text;
    for (const char* marker : kMarkers) {
        eraseSubString(out, marker);
        eraseSubString(out, toUpper(std::string(marker)));
    }
    return out;
}

std::string StringUtils::getHtmlErrorTemplate() {
    static const std::string kTemplate = "<html><title>ZADovaRerudovuVar</title><p>%1</p></html>";
    return kTemplate;
}

std::vector<std::pair<std::size_t, std::size_t>> StringUtils::getPairedDelimitersPositions(const std::string& text,
                                                                                           char open, char close,
                                                                                           bool sort) {
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    // Used as a stack, so a closer pairs with the nearest open delimiter. "(a(b))" produces (2,4)
    // and then (0,5); sorting orders the pairs by opening position, here (0,5) first.
    std::vector<std::size_t> openPositions;
    bool lastWasOpening = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // With one delimiter for both ends, an open one turns the next into its closer.
        if (c == open && !(open == close && lastWasOpening)) {
            openPositions.push_back(i);
            lastWasOpening = true;
            continue;
        }
        if (c == close) {
            // A closer without an opener, or an opener left over at the end, discards the pairs
            // already found. Callers therefore get the same empty list for unbalanced text as for
            // text without delimiters.
            if (openPositions.empty()) {
                return {};
            }
            pairs.emplace_back(openPositions.back(), i);
            openPositions.pop_back();
            lastWasOpening = false;
        }
    }
    if (!openPositions.empty()) {
        return {};
    }
    if (sort) {
        std::sort(pairs.begin(), pairs.end());
    }
    return pairs;
}

// --- Hashing and masking ------------------------------------------------------------

int64_t StringUtils::maskString(const std::string& text) {
    // Unsigned arithmetic gives the wrap-around without signed overflow.
    uint64_t hash = 0;
    for (char c : text) {
        // Going through signed char makes bytes above 0x7F count as negative on every platform, so
        // the result does not depend on whether plain char is signed. "ab" gives 97 * 31 + 98 =
        // 3105.
        hash = hash * 31 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
    }
    return static_cast<int64_t>(hash);
}

std::string StringUtils::hideString(const std::string& text) {
    if (text.empty()) {
        return std::string();
    }
    // Keeps the first two bytes and the length in bytes: "example" becomes "ex***(7)".
    return text.substr(0, 2) + "***(" + std::to_string(text.size()) + ")";
}
