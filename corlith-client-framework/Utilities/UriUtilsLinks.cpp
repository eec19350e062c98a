/*
 * Judges and picks apart link text that users see or type, by plain string scans where it can. The
 * calling test takes its host from the URL parser, while the site, room and meeting-id extractors
 * search a lower-cased copy of the text directly, so they also answer for text that is no
 * well-formed URL and their results are lower case. The link detectors walk bytes in a single pass
 * and keep nothing between calls. Look-alike detection cuts text into words and dotted pieces and
 * leaves the character-class decision to Utf8Utils.
 */
#include "Utilities/UriUtils.h"

#include <algorithm>
#include <regex>

#include "Base/MeetingDomains.h"
#include "Base/StringUtils.h"
#include "Utilities/Utf8Utils.h"

namespace {

// The leading dot ties a match to a label boundary: with "example.com", "a.example.com" contains
// ".example.com" but "badexample.com" does not.
std::string dotted(std::string_view domain) {
    std::string out;
    out.reserve(domain.size() + 1);
    out += '.';
    out.append(domain.data(), domain.size());
    return out;
}

// Compares case-sensitively on the dotted suffix, so the bare domain itself does not count as
// being on the domain; only hosts below it do.
bool hostOnDomain(const std::string& host, std::string_view domain) {
    return StringUtils::endsWith(host, dotted(domain));
}

bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAsciiWhiteSpace(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
// Setting bit 0x20 folds upper case onto lower case ('A' 0x41 becomes 0x61). Bytes from 0x80 up
// stay above 'z' and are refused.
bool isAsciiLetterOrDigit(unsigned char c) { return isAsciiDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// The longest temporary SIP address: "sip:", 12 digits, "-trb-", 6 hexadecimal digits, "@"
// and a host name, which holds at most 253 bytes.
constexpr std::size_t kMaxTemporarySipAddressLength = 4 + 12 + 5 + 6 + 1 + 253;

// The whole word is a link: a scheme of "http", "https", "HTTP" or "HTTPS" and "://", then
// letters, digits and any of -+&@#/%?=~_|!:,.; the last of them a letter, a digit or one of
// -+&@#/%=~_|. Checked in one pass, since a link has no length limit that would keep a
// regular-expression matcher within a worker's stack.
bool isHttpLink(const std::string& word) {
    static const std::string_view kSchemes[] = {"https://", "http://", "HTTPS://", "HTTP://"};
    static constexpr std::string_view kInner = "-+&@#/%?=~_|!:,.;";
    static constexpr std::string_view kLast = "-+&@#/%=~_|";
    for (const std::string_view scheme : kSchemes) {
        if (word.size() <= scheme.size() || word.compare(0, scheme.size(), scheme) != 0) continue;
        const bool inner =
            std::all_of(word.begin() + static_cast<std::ptrdiff_t>(scheme.size()), word.end(), [](char c) {
                return isAsciiLetterOrDigit(static_cast<unsigned char>(c)) || kInner.find(c) != std::string_view::npos;
            });
        const auto last = static_cast<unsigned char>(word.back());
        return inner && (isAsciiLetterOrDigit(last) || kLast.find(static_cast<char>(last)) != std::string_view::npos);
    }
    return false;
}

// Shared by both string overloads, which need nothing but iteration over bytes. Two flags carry
// the state of the current word, and the first hit ends the scan.
template <typename Text>
bool detectPossibleLinksIn(const Text& text) {
    bool afterWordByte = false;
    bool afterDotInWord = false;
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (isAsciiDigit(c)) {
            return true;
        }
        if (isAsciiWhiteSpace(c)) {
            afterWordByte = false;
            afterDotInWord = false;
            continue;
        }
        switch (c) {
            case '&':
            case '/':
            case ':':
            case '<':
            case '>':
            case '@':
            case '\\': return true;
            default: break;
        }
        if (afterDotInWord) {
            return true;
        }
        // Must read afterWordByte before the next line sets it, so that a dot opening a word does
        // not count. In "a.b" the dot sets the flag and "b" returns true; in "end. Next" the space
        // clears it first. A dot is itself a word byte, so "a.." also returns true.
        afterDotInWord = c == '.' && afterWordByte;
        afterWordByte = true;
    }
    return false;
}

// A cheap filter in front of the UTF-8 check: a piece made of bytes 33 to 126 can never be
// suspect, so it need not be decoded.
bool hasByteOutsidePrintableAscii(const std::string& text) {
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (c < 33 || c > 126) return true;
    }
    return false;
}

std::vector<std::string> whiteSpaceSeparatedWords(const std::string& text) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && isAsciiWhiteSpace(static_cast<unsigned char>(text[pos]))) ++pos;
        const std::size_t begin = pos;
        while (pos < text.size() && !isAsciiWhiteSpace(static_cast<unsigned char>(text[pos]))) ++pos;
        // Trailing white space leaves an empty range, which must not become a word.
        if (pos > begin) words.push_back(text.substr(begin, pos - begin));
    }
    return words;
}

}  // namespace

bool UriUtils::isCallingPmrUrl(const std::string& url) {
    std::string host;
    if (!getHost(url, host) || host.empty()) {
        return false;
    }
    // The two exclusions bind to the meeting domain alone; the product and meetup domains below
    // are accepted independently of them.
    const bool onMeetingSite = hostOnDomain(host, MeetingDomains::kMeetingDomain) &&
                               !hostOnDomain(host, MeetingDomains::kCallingSubDomain) &&
                               !hostOnDomain(host, MeetingDomains::kRoomsSubDomain);
    return onMeetingSite || hostOnDomain(host, MeetingDomains::kProductMeetingDomain) ||
           hostOnDomain(host, MeetingDomains::kMeetupSubDomain);
}

std::pair<std::string, std::string> UriUtils::parseSiteUrl(const std::string& url) {
    static const std::string kHttps = "https://";
    const std::string lowered = StringUtils::toLower(url);
    const auto schemeAt = lowered.find(kHttps);
    if (schemeAt == std::string::npos) {
        return {};
    }
    const auto hostBegin = schemeAt + kHttps.size();
    // Without a "/" the count is npos minus hostBegin, still larger than what remains, and substr
    // stops at the end of the text.
    const std::string host = lowered.substr(hostBegin, lowered.find('/', hostBegin) - hostBegin);
    if (host.find(dotted(MeetingDomains::kMeetingDomain)) == std::string::npos) {
        return {};
    }
    // A site on the "my" level keeps it in its name: "acme.my.<meeting domain>" is "acme.my".
    const auto my = host.find(".my");
    // Skipping the three characters of ".my" makes the search find the dot after that label. In
    // "acme.my.<meeting domain>" ".my" is at 4, the search starts at 7 and finds the dot there,
    // giving "acme.my"; without ".my" it starts at 0 and gives "acme".
    const auto searchFrom = my == std::string::npos ? 0 : my + 3;
    const auto dot = host.find('.', searchFrom);
    return {host, dot == std::string::npos ? host : host.substr(0, dot)};
}

std::optional<std::string> UriUtils::parseSiteName(const std::string& url) {
    std::string text = StringUtils::toLower(url);
    if (text.find(dotted(MeetingDomains::kMeetingDomain)) == std::string::npos) {
        return std::nullopt;
    }
    text = StringUtils::trim(std::move(text));
    // Unlike parseSiteUrl, the scheme is optional and may be http; it has to go before the split
    // or it would stay glued to the first label.
    StringUtils::eraseSubString(text, "https://");
    StringUtils::eraseSubString(text, "http://");
    const auto pieces = StringUtils::split(text, '.', false);
    // Also guards the accesses to pieces[0] and pieces[1] below.
    if (pieces.size() < 3) {
        return std::nullopt;
    }
    if (pieces[1].find("my") != std::string::npos) {
        return pieces[0] + "." + pieces[1];
    }
    return pieces[0];
}

std::string UriUtils::parseRoomID(const std::string& url) {
    const std::string lowered = StringUtils::toLower(url);
    const std::string domain = dotted(MeetingDomains::kMeetingDomain);
    std::string marker = domain + "/meet/";
    // "/meet/" takes precedence wherever it stands; "/join/" is searched only when it is absent.
    auto at = lowered.find(marker);
    if (at == std::string::npos) {
        marker = domain + "/join/";
        at = lowered.find(marker);
    }
    if (at == std::string::npos) {
        return std::string();
    }
    const auto begin = at + marker.size();
    return lowered.substr(begin, lowered.find('/', begin) - begin);
}

std::string UriUtils::parseMTID(const std::string& url) {
    const std::string lowered = StringUtils::toLower(url);
    std::string marker = "mtid=m";
    auto at = lowered.find(marker);
    if (at == std::string::npos) {
        // The escaped "=" of a link nested inside another URL. The text is already lower case, so
        // "%3D" matches as well.
        marker = "mtid%3dm";
        at = lowered.find(marker);
    }
    if (at == std::string::npos) {
        return std::string();
    }
    // The marker swallowed the id's first letter, so it is put back: "MTID=mAB12" gives "mab12".
    // Later parameters are not cut off.
    return "m" + lowered.substr(at + marker.size());
}

bool UriUtils::isTirnokTempSipUri(const std::string& text) {
    // The length test comes before the pattern because a regular-expression matcher may recurse
    // with the length of its input; the bound adds up to 281 bytes.
    if (text.empty() || text.size() > kMaxTemporarySipAddressLength || !StringUtils::isValidSipUri(text)) {
        return false;
    }
    const std::regex pattern(R"((^sip:|^)([0-9]{9,12})-trb-[0-9a-fA-F]{6}@((?:[0-9]{1,3}\.){3}[0-9]{1,3}|.+\.com)$)");
    return std::regex_search(text, pattern);
}

bool UriUtils::detectPossibleLinks(const std::string& text) { return detectPossibleLinksIn(text); }

bool UriUtils::detectPossibleLinks(const std::string_view& text) { return detectPossibleLinksIn(text); }

bool UriUtils::isPossibleNonAsciiClickbait(const std::string& text) {
    for (const auto& word : StringUtils::split(text, ' ', true)) {
        auto pieces = StringUtils::split(word, '.', false);
        if (pieces.size() < 2) {
            continue;
        }
        // A path after the last dot ("site.com/page") says nothing about the host.
        if (!pieces.back().empty() && pieces.back().find('/') != std::string::npos) {
            // At least two pieces were present, so one remains and back() stays valid below.
            pieces.pop_back();
        }
        const bool suspect = std::any_of(pieces.begin(), pieces.end(), [](const std::string& piece) {
            return hasByteOutsidePrintableAscii(piece) && !Utf8Utils::containsOnlyAsciiAndGeneralPunctuation(piece);
        });
        // An empty last piece means the word ended in a dot, as at the end of a sentence, so a
        // non-ASCII word there is not reported.
        if (suspect && !pieces.back().empty()) {
            return true;
        }
    }
    return false;
}

std::string UriUtils::replaceUnicodeWhiteSpaceWithNormalWhiteSpace(const std::string& text) {
    static const char* const kLineSeparators[] = {"\xE2\x80\xA8", "\xE2\x80\xA9"};
    static const char* const kSpaces[] = {
        "\xC2\xA0",      // U+00A0 no-break space
        "\xE1\x9A\x80",  // U+1680 ogham space mark
        "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
        "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000 to U+200A
        "\xE2\x80\xAF",                                                                  // U+202F narrow no-break space
        "\xE2\x81\x9F",  // U+205F medium mathematical space
        "\xE3\x80\x80",  // U+3000 ideographic space
    };
    // Replacing raw bytes is sound for valid UTF-8, where one character's sequence cannot begin
    // inside another's.
    std::string out = text;
    for (const char* separator : kLineSeparators) {
        out = StringUtils::replaceAllOccurrences(std::move(out), separator, "\n");
    }
    for (const char* space : kSpaces) {
        out = StringUtils::replaceAllOccurrences(std::move(out), space, " ");
    }
    return out;
}

std::vector<std::string> UriUtils::parseHttpLinks(const std::string& text) {
    std::vector<std::string> links;
    for (auto& word : whiteSpaceSeparatedWords(text)) {
        if (isHttpLink(word)) {
            // The word list is local to this loop, so its strings can be moved out; repeated links
            // are kept.
            links.push_back(std::move(word));
        }
    }
    return links;
}
