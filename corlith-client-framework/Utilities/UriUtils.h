#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// URLs and query strings.
//
// Parsing is strict unless a function says otherwise: scheme, authority, path, query and
// fragment as the URI grammar splits them, only valid URI characters in path, query and
// fragment; scheme and host come out lower case, a missing port reads 0 and a missing path
// "/". Unless its comment says the parse error reaches the caller, a function that parses
// answers a text that does not parse with false or an empty result.
//
// Percent-encoding writes "%" and two upper-case hexadecimal digits. All functions are
// stateless and may run on any thread at once; the two records are plain values.
class UriUtils {
public:
    // A URL taken apart. Query names and values stay as written (not decoded).
    struct UriDetails {
        std::string scheme;
        std::string host;
        std::string path;
        int port = 0;
        std::map<std::string, std::string> query;

        UriDetails() = default;
        UriDetails(std::string scheme, std::string host, int port, std::string path,
                   std::map<std::string, std::string> query);
    };

    // Query parameters in the order added, rendered after `base` as "?name=value&...".
    // Names are written as given; values are percent-encoded (unreserved characters kept).
    struct UrlParameters {
        using Pairs = std::vector<std::pair<std::string, std::string>>;

        Pairs parameters;
        std::string base;

        UrlParameters() = default;
        explicit UrlParameters(const std::string& base);
        UrlParameters(const std::string& base, const Pairs& parameters);

        void add(const std::string& name, const std::string& value);
        // Without it a string literal value would pick the bool overload.
        void add(const std::string& name, const char* value);
        void add(const std::string& name, bool value);
        void add(const Pairs& pairs);
        void add(Pairs&& pairs);

        std::string toString() const;
        std::string toCorlithString() const;
    };

    // --- URL parts and composition ---

    // Replaces the whole record; false, record untouched, when the URL does not parse.
    // Query pairs split at "&" (or at ";" when there is no "&"); a pair without "=" is
    // dropped; a later pair replaces an earlier one of the same name.
    static bool decomposeUri(const std::string& url, UriDetails& details);
    // Percent-decodes the whole text first; an invalid escape throws web::uri_exception.
    static bool decomposeUriFromEncode(const std::string& url, UriDetails& details);
    // Names and values are percent-encoded again (so "%" becomes "%25"); host and path are
    // not. Only a valid URI is written to `url`; otherwise false and `url` is untouched.
    static bool composeUri(const UriDetails& details, std::string& url);
    // `path` "?" name=value&... in name order, nothing encoded; `path` alone for no pairs.
    static std::string composeUriPath(const std::string& path, const std::map<std::string, std::string>& query);
    // The parameter's value as written; empty when absent or the URL does not parse.
    static std::string extractQueryParam(const std::string& url, const std::string& name);
    static bool getHost(const std::string& url, std::string& host);
    static bool getScheme(const std::string& url, std::string& scheme);
    // `strict` false skips the character checks of path, query and fragment. A failure logs
    // an Error line and answers empty.
    static std::string getHostnameFromUrl(const std::string& url, bool strict);
    // The URL cut after its authority: the base (scheme, user information, host and port,
    // then "/") and the rest of the text after as many characters as the base has.
    static std::pair<std::string, std::string> getBaseAndPathFromUrl(const std::string& url, bool strict);
    static bool hasUserInfo(const std::string& url);
    // The URL without the user information of its authority (and its "@"), for showing it;
    // any other text comes back as it was.
    static std::string withoutUserInfo(const std::string& url);
    // True for a URL with neither scheme nor host that is not "" or "/". A URL that does not
    // parse throws web::uri_exception.
    static bool isUrlRelative(const std::string& url);
    static bool validateUri(const std::string& url);
    static std::string stripFragmentIdentifier(const std::string& url);
    // `url` with its host (and port) replaced by `domain`. False when the URL is already on
    // that domain or does not parse; also false, with `out` holding the unchanged copy, when
    // the host is not found as written (an upper-case host in the URL).
    static bool replaceDomain(const std::string& url, const std::string& domain, std::string& out);
    // `url` with the host of `clusterUrl`; empty when the result does not compose.
    static std::string redirectUriToRightCluster(const std::string& url, const std::string& clusterUrl);
    // Joins a base URL and an action path with exactly the slashes the two imply.
    static std::string mergeActionUri(const std::string& base, const std::string& action);

    // --- Encoding ---

    // Keeps unreserved and reserved characters; an empty text stays empty.
    static std::string encodeUri(const std::string& text);
    // The text unchanged when empty or a valid URL, else encodeUri of it.
    static std::string percentEncodeIfNotValid(const std::string& text);
    // Keeps only A-Z, a-z, 0-9 and "-._~".
    static std::string urlEncode(const std::string& text);

    // --- Domains ---

    // The URL's host is `domain` (any letter case) or ends with "." + `domain`.
    static bool checkDomain(const std::string& url, const std::string& domain);
    // True when all three lists are empty, or the URL is on an allowed domain, equals an
    // allowed URL or begins with an allowed prefix.
    static bool urlIsAllowlisted(const std::vector<std::string>& domains, const std::vector<std::string>& urls,
                                 const std::vector<std::string>& prefixes, const std::string& url);

    // --- Link header ---

    // "<url>; rel=..." gives url; anything not starting with "<" or without ">" gives "".
    static std::string parseLinkHeader(const std::string& value);

    // --- Links and meeting addresses (UriUtilsLinks.cpp) ---
    //
    // Judgements on text that users see or type. The domains are those of MeetingDomains.h,
    // each matched with a leading dot. Patterns use the ECMAScript grammar and run only on
    // text no longer than their grammar can hold; links are judged in one linear pass.

    // The URL's host is on the meeting domain but not on its calling or rooms sub-domain,
    // or on the product's meeting domain or the meetup sub-domain.
    static bool isCallingPmrUrl(const std::string& url);
    // The host of an "https://" meeting-site URL (lower case) and its site name (the first
    // label, or the first two when the second is "my"); two empty texts otherwise.
    static std::pair<std::string, std::string> parseSiteUrl(const std::string& url);
    // The site name of a meeting-site URL; none when it is not one.
    static std::optional<std::string> parseSiteName(const std::string& url);
    // The id after the meeting domain's "/meet/" or "/join/", up to the next "/".
    static std::string parseRoomID(const std::string& url);
    // "m" and everything after "mtid=m" (or "mtid%3dm"), in lower case; empty without one.
    static std::string parseMTID(const std::string& url);
    // A valid SIP address of the form [sip:]<9-12 digits>-trb-<6 hex>@<IPv4 or *.com>.
    static bool isTirnokTempSipUri(const std::string& text);
    // True when the text holds a digit, one of & / : < > @ \, or a dot between two
    // non-blank characters: anything that might be read as a link or an address.
    static bool detectPossibleLinks(const std::string& text);
    static bool detectPossibleLinks(const std::string_view& text);
    // True when a dotted word of the text looks like a web address but holds characters
    // outside ASCII and general punctuation (look-alike letters) or bytes that are not UTF-8.
    static bool isPossibleNonAsciiClickbait(const std::string& text);
    // Line and paragraph separators become line feeds; the Unicode spaces become " ".
    static std::string replaceUnicodeWhiteSpaceWithNormalWhiteSpace(const std::string& text);
    // The white-space separated words that are whole http(s) links, in order.
    static std::vector<std::string> parseHttpLinks(const std::string& text);
};
