/*
 * Splits, checks, builds and compares URLs on top of the web::uri library. Strict questions pass
 * through parseStrict, which combines the library's parse with the stricter splitAuthority; the
 * non-strict ones use splitAuthority alone and so accept unusual characters in path or query.
 * decomposeUri and composeUri convert between text and UriDetails, and replacing a domain or a
 * cluster host builds on them. Domain checks and the allowlist rest on getHost. The only state
 * kept between calls is parseStrict's cache, one per thread.
 */
#include "Utilities/UriUtils.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include <cpprest/base_uri.h>

#include "Base/StringUtils.h"
#include "Core/LogMacros.h"

namespace {

// Scheme, user information, host and port of a URL, split without looking at the
// characters of path, query and fragment.
struct Authority {
    std::string scheme;
    // The text before "@", without the "@" itself.
    std::string userInfo;
    // In lower case; an IPv6 address keeps its brackets.
    std::string host;
    // 0 stands for no port in the URL.
    int port = 0;
};

// std::isalnum is undefined for negative values other than EOF, so these helpers take unsigned
// char and not plain char.
bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool isSubDelimiter(unsigned char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=': return true;
        default: return false;
    }
}

// ":" is missing on purpose: in a host it begins the port, and only user information may contain
// it.
bool isHostCharacter(unsigned char c) { return isUnreserved(c) || isSubDelimiter(c) || c == '%'; }
bool isUserInfoCharacter(unsigned char c) { return isHostCharacter(c) || c == ':'; }

// True for empty text, so an empty host or empty user information passes.
bool allOf(const std::string& text, bool (*predicate)(unsigned char)) {
    for (unsigned char c : text)
        if (!predicate(c)) return false;
    return true;
}

bool splitAuthority(const std::string& url, Authority& out) {
    Authority parts;
    size_t position = 0;
    if (!url.empty() && std::isalpha(static_cast<unsigned char>(url[0]))) {
        size_t end = 1;
        while (end < url.size() && (std::isalnum(static_cast<unsigned char>(url[end])) || url[end] == '+' ||
                                    url[end] == '-' || url[end] == '.'))
            ++end;
        // Without a ":" right after these characters there is no scheme and position stays 0, so
        // "example.com/x" has neither scheme nor host.
        if (end < url.size() && url[end] == ':') {
            parts.scheme = StringUtils::toLower(url.substr(0, end));
            position = end + 1;
        }
    }
    // position is at most url.size(), as for "a:", so compare finds no match there instead of
    // throwing.
    if (url.compare(position, 2, "//") == 0) {
        const size_t begin = position + 2;
        // With no delimiter find_first_of returns npos, and min turns that into the end of the
        // URL.
        const size_t end = std::min(url.find_first_of("/?#", begin), url.size());
        std::string hostAndPort = url.substr(begin, end - begin);

        // The split is at the first "@"; another one left in an unbracketed host is refused by
        // isHostCharacter.
        const size_t at = hostAndPort.find('@');
        if (at != std::string::npos) {
            parts.userInfo = hostAndPort.substr(0, at);
            hostAndPort.erase(0, at + 1);
            if (!allOf(parts.userInfo, isUserInfoCharacter)) return false;
        }

        std::string portText;
        bool hasPort = false;
        // An IPv6 address contains colons itself, so the port may be looked for only after the
        // closing bracket.
        if (!hostAndPort.empty() && hostAndPort[0] == '[') {
            const size_t close = hostAndPort.find(']');
            if (close == std::string::npos) return false;
            parts.host = hostAndPort.substr(0, close + 1);
            const std::string rest = hostAndPort.substr(close + 1);
            if (!rest.empty()) {
                if (rest[0] != ':') return false;
                hasPort = true;
                portText = rest.substr(1);
            }
        } else {
            const size_t colon = hostAndPort.find(':');
            // Without a colon the count is npos, and substr takes the whole text.
            parts.host = hostAndPort.substr(0, colon);
            if (colon != std::string::npos) {
                hasPort = true;
                portText = hostAndPort.substr(colon + 1);
            }
            if (!allOf(parts.host, isHostCharacter)) return false;
        }
        if (hasPort) {
            // A colon must be followed by one to five digits. The limit keeps std::stoi within
            // int: 99999 still converts and is then refused by the 65535 check.
            if (portText.empty() || portText.size() > 5) return false;
            for (unsigned char c : portText)
                if (!std::isdigit(c)) return false;
            parts.port = std::stoi(portText);
            if (parts.port > 65535) return false;
        }
        parts.host = StringUtils::toLower(parts.host);
    }
    out = std::move(parts);
    return true;
}

// The library's parse, with an authority check of our own: the library reads a port of
// "host:" from uninitialised memory and takes "host:abc" for a host.
web::uri parseStrict(const std::string& url) {
    // A request's path asks about its one base URL several times over, and the library's
    // parse (its port read through a string stream) costs far more than a copy of its
    // result: each thread keeps the last URL that parsed.
    thread_local std::string lastUrl;
    // Also tells whether anything is cached: without it, an empty url would match the initially
    // empty lastUrl.
    thread_local std::optional<web::uri> lastParsed;
    if (lastParsed && url == lastUrl) return *lastParsed;
    web::uri parsed(url);
    Authority ignored;
    // The cache is filled only after both checks, so a refused URL is never stored and throws
    // again on the next call.
    if (!splitAuthority(url, ignored)) throw web::uri_exception("provided uri is invalid");
    lastUrl = url;
    lastParsed = parsed;
    return parsed;
}

// Applies the same two checks as parseStrict, but reports a bad authority as false and leaves the
// cache alone.
bool isValidStrict(const std::string& url) {
    Authority ignored;
    return web::uri::validate(url) && splitAuthority(url, ignored);
}

bool splitAuthority(const std::string& url, bool strict, Authority& out) {
    try {
        // Called only for its exception, which the catch below turns into false.
        if (strict) parseStrict(url);
        return splitAuthority(url, out);
    } catch (...) {
        return false;
    }
}

// "&", "=", "+", "%" and "#" are not in this set, so inside a name or value they are escaped and
// cannot be taken for separators or escapes.
bool isQueryPairCharacter(unsigned char c) {
    if (std::isalnum(c)) return true;
    switch (c) {
        case '!':
        case '$':
        case '\'':
        case '(':
        case ')':
        case '*':
        case ',':
        case '-':
        case '.':
        case '@':
        case '_':
        case '~':
        case '?': return true;
        default: return false;
    }
}

std::string encodeQueryPairPart(const std::string& text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (unsigned char c : text) {
        if (isQueryPairCharacter(c)) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            // c is unsigned, so both halves lie between 0 and 15: "/" is 0x2F and becomes "%2F".
            encoded.push_back(kDigits[c >> 4]);
            encoded.push_back(kDigits[c & 0x0F]);
        }
    }
    return encoded;
}

bool startsWith(const std::string& text, char c) { return !text.empty() && text.front() == c; }
bool endsWith(const std::string& text, char c) { return !text.empty() && text.back() == c; }

}  // namespace

UriUtils::UriDetails::UriDetails(std::string scheme, std::string host, int port, std::string path,
                                 std::map<std::string, std::string> query)
    : scheme(std::move(scheme)), host(std::move(host)), path(std::move(path)), port(port), query(std::move(query)) {}

UriUtils::UrlParameters::UrlParameters(const std::string& base) : base(base) {}

UriUtils::UrlParameters::UrlParameters(const std::string& base, const Pairs& parameters)
    : parameters(parameters), base(base) {}

void UriUtils::UrlParameters::add(const std::string& name, const std::string& value) {
    parameters.emplace_back(name, value);
}

// Without this overload a string literal would choose the bool one, because pointer to bool is a
// built-in conversion and is preferred to building a std::string; the value would be stored as
// "true". A null pointer is stored as empty text.
void UriUtils::UrlParameters::add(const std::string& name, const char* value) {
    parameters.emplace_back(name, value ? value : "");
}

void UriUtils::UrlParameters::add(const std::string& name, bool value) {
    parameters.emplace_back(name, value ? "true" : "false");
}

void UriUtils::UrlParameters::add(const Pairs& pairs) {
    parameters.insert(parameters.end(), pairs.begin(), pairs.end());
}

void UriUtils::UrlParameters::add(Pairs&& pairs) {
    parameters.insert(parameters.end(), std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end()));
}

// Only values are encoded and names go in as they are: base "/a" with x = "1 2" gives
// "/a?x=1%202". The first pair brings the "?", so base should not carry a query already.
std::string UriUtils::UrlParameters::toString() const {
    std::string query;
    for (const auto& [name, value] : parameters) {
        query += query.empty() ? '?' : '&';
        query += name;
        query += '=';
        query += web::uri::encode_data_string(value);
    }
    return base + query;
}

std::string UriUtils::UrlParameters::toCorlithString() const { return StringUtils::toCorlithString(toString()); }

bool UriUtils::decomposeUri(const std::string& url, UriDetails& details) {
    try {
        const web::uri parsed = parseStrict(url);
        const auto pairs = web::uri::split_query(parsed.query());
        // UriDetails has no place for user information, so it is lost here. The query becomes a
        // map ordered by name, with values as they stand in the URL, still percent-encoded.
        details = UriDetails(parsed.scheme(), parsed.host(), parsed.port(), parsed.path(),
                             std::map<std::string, std::string>(pairs.begin(), pairs.end()));
        return true;
    } catch (...) {
        return false;
    }
}

bool UriUtils::decomposeUriFromEncode(const std::string& url, UriDetails& details) {
    // Decoding comes before splitting, so an escaped separator takes effect: "%26" in a value
    // becomes "&" and starts a new pair.
    return decomposeUri(web::uri::decode(url), details);
}

// Writes `url` only when the assembled text passes isValidStrict; on false the caller's string is
// unchanged.
bool UriUtils::composeUri(const UriDetails& details, std::string& url) {
    std::string query;
    for (const auto& [name, value] : details.query) {
        if (!query.empty()) query += '&';
        // Names and values are taken as plain text, so a "%" already in them is written as "%25".
        query += encodeQueryPairPart(name);
        query += '=';
        query += encodeQueryPairPart(value);
    }

    std::string text;
    if (!details.scheme.empty()) text += StringUtils::toLower(details.scheme) + ":";
    if (!details.host.empty()) {
        text += "//" + StringUtils::toLower(details.host);
        // A port of 0 or less counts as not given.
        if (details.port > 0) text += ":" + std::to_string(details.port);
    }
    if (!details.path.empty()) {
        // Without this slash the path would run into the authority: host "h" and path "p" would
        // give "//hp".
        if (!details.host.empty() && details.path.front() != '/') text += '/';
        text += details.path;
    }
    if (!query.empty()) text += "?" + query;

    try {
        if (!isValidStrict(text)) return false;
    } catch (...) {
        return false;
    }
    url = std::move(text);
    return true;
}

std::string UriUtils::composeUriPath(const std::string& path, const std::map<std::string, std::string>& query) {
    if (query.empty()) return path;
    std::string text = path + "?";
    bool first = true;
    for (const auto& [name, value] : query) {
        if (!first) text += '&';
        first = false;
        // Nothing is encoded here, so names and values must already be in the form the URL needs.
        // Pairs come out in the map's order, sorted by name.
        text += name + "=" + value;
    }
    return text;
}

std::string UriUtils::extractQueryParam(const std::string& url, const std::string& name) {
    try {
        const auto pairs = web::uri::split_query(parseStrict(url).query());
        // The name must match as written in the URL, and the value comes back without
        // percent-decoding. An empty result can mean an invalid URL, a missing name or an empty
        // value.
        const auto found = pairs.find(StringUtils::toCorlithString(name));
        return found == pairs.end() ? std::string() : StringUtils::fromCorlithString(found->second);
    } catch (...) {
        return {};
    }
}

// A valid URL without a host, such as "/a", still returns true and sets `host` to empty. On false
// `host` is not touched.
bool UriUtils::getHost(const std::string& url, std::string& host) {
    Authority parts;
    if (!splitAuthority(url, true, parts)) return false;
    host = parts.host;
    return true;
}

bool UriUtils::getScheme(const std::string& url, std::string& scheme) {
    Authority parts;
    if (!splitAuthority(url, true, parts)) return false;
    scheme = parts.scheme;
    return true;
}

std::string UriUtils::getHostnameFromUrl(const std::string& url, bool strict) {
    Authority parts;
    if (!splitAuthority(url, strict, parts)) {
        CORLITH_LOG_ERROR("Couldn't parse URI!");
        return {};
    }
    return parts.host;
}

std::pair<std::string, std::string> UriUtils::getBaseAndPathFromUrl(const std::string& url, bool strict) {
    Authority parts;
    if (!splitAuthority(url, strict, parts)) {
        CORLITH_LOG_ERROR("Couldn't parse out URI!");
        return {};
    }
    std::string base;
    if (!parts.scheme.empty()) base += parts.scheme + ":";
    if (!parts.host.empty()) {
        base += "//";
        if (!parts.userInfo.empty()) base += parts.userInfo + "@";
        base += parts.host;
        if (parts.port > 0) base += ":" + std::to_string(parts.port);
    }
    base += "/";
    std::string rest = base.size() < url.size() ? url.substr(base.size()) : std::string();
    return {std::move(base), std::move(rest)};
}

bool UriUtils::hasUserInfo(const std::string& url) {
    if (url.empty()) return false;
    Authority parts;
    // An invalid URL gives false too, so false does not prove that the text contains no user
    // information.
    return splitAuthority(url, true, parts) && !parts.userInfo.empty();
}

std::string UriUtils::withoutUserInfo(const std::string& url) {
    // The authority starts at the first "//" when nothing but a scheme comes before it.
    const size_t slashes = url.find("//");
    // A "/", "?" or "#" before the "//" means that it belongs to a path, query or fragment, so
    // "a/b//u@h" is returned unchanged.
    if (slashes == std::string::npos || url.find_first_of("/?#") != slashes) return url;
    const size_t authority = slashes + 2;
    const size_t end = std::min(url.find_first_of("/?#", authority), url.size());
    const size_t at = url.rfind('@', end);
    if (at == std::string::npos || at < authority) return url;
    return url.substr(0, authority) + url.substr(at + 1);
}

bool UriUtils::isUrlRelative(const std::string& url) {
    // There is no catch here, so an invalid URL reaches the caller as an exception.
    const web::uri parsed = parseStrict(url);
    return parsed.scheme().empty() && parsed.host().empty() && !parsed.is_empty();
}

bool UriUtils::validateUri(const std::string& url) {
    const size_t colon = url.find(':');
    // A relative reference such as "/a" can be valid to the library, so a colon after at least one
    // character is required first.
    if (colon == std::string::npos || colon == 0) return false;
    try {
        return isValidStrict(url);
    } catch (...) {
        return false;
    }
}

// Without "#" find returns npos, and the whole URL is kept.
std::string UriUtils::stripFragmentIdentifier(const std::string& url) { return url.substr(0, url.find('#')); }

bool UriUtils::replaceDomain(const std::string& url, const std::string& domain, std::string& out) {
    // A URL already on the domain or one of its subdomains needs no change and returns false, just
    // like a failure.
    if (url.empty() || domain.empty() || checkDomain(url, domain)) return false;
    UriDetails details;
    if (!decomposeUri(url, details)) return false;
    std::string oldHost = details.host;
    if (details.port > 0) oldHost += ":" + std::to_string(details.port);
    if (oldHost.empty()) return false;

    out = url;
    // Look for the host only after the user information, which may spell the host too.
    size_t searchFrom = 0;
    const size_t slashes = out.find("//");
    if (slashes != std::string::npos) {
        const size_t begin = slashes + 2;
        const size_t end = std::min(out.find_first_of("/?#", begin), out.size());
        const size_t at = out.find('@', begin);
        // An "@" beyond the authority belongs to the path or query and is ignored. npos is larger
        // than end, so a missing "@" also selects begin.
        searchFrom = at < end ? at + 1 : begin;
    }
    const size_t found = out.find(oldHost, searchFrom);
    if (found == std::string::npos) return false;
    out.replace(found, oldHost.size(), domain);
    return true;
}

std::string UriUtils::redirectUriToRightCluster(const std::string& url, const std::string& clusterUrl) {
    UriDetails details;
    UriDetails cluster;
    decomposeUri(url, details);
    decomposeUri(clusterUrl, cluster);
    // Only the host is taken from the cluster; scheme, port, path and query stay those of url. The
    // round trip through UriDetails drops user information and sorts the query by name.
    details.host = cluster.host;
    std::string result;
    return composeUri(details, result) ? result : std::string();
}

std::string UriUtils::mergeActionUri(const std::string& base, const std::string& action) {
    // Plain joining would turn "/" and "/a" into "//a", which reads as a host.
    if (base == "/") return startsWith(action, '/') ? action : "/" + action;
    if (endsWith(base, '/') && startsWith(action, '?')) return action;
    if (startsWith(action, '?') || startsWith(action, '/')) return base + action;
    // Has to come before the last line, which would otherwise turn "/b" into "/b/".
    if (action.empty()) return base;
    if (endsWith(base, '/')) return base + action;
    return base + "/" + action;
}

std::string UriUtils::encodeUri(const std::string& text) {
    if (text.empty()) return {};
    // full_uri leaves reserved delimiters such as "/" and "?" standing, whereas urlEncode escapes
    // them for use inside a single value.
    return web::uri::encode_uri(text, web::uri::components::full_uri);
}

std::string UriUtils::percentEncodeIfNotValid(const std::string& text) {
    if (text.empty()) return text;
    try {
        // Called only to see whether it throws. Text that parses is returned as it is, so escapes
        // it already has are not encoded twice.
        parseStrict(text);
        return text;
    } catch (...) {
        return encodeUri(text);
    }
}

std::string UriUtils::urlEncode(const std::string& text) { return web::uri::encode_data_string(text); }

bool UriUtils::checkDomain(const std::string& url, const std::string& domain) {
    if (url.empty() || domain.empty()) return false;
    try {
        std::string host;
        if (!getHost(url, host)) return false;
        if (StringUtils::compareIgnoreCase(host, domain) == 0) return true;
        // The leading dot makes the match end at a label: "a.example.com" belongs to
        // "example.com", but "badexample.com" does not. The host is in lower case and this
        // comparison is exact, so subdomains are found only for a lower-case `domain`.
        const std::string suffix = "." + domain;
        return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
    } catch (...) {
        return false;
    }
}

bool UriUtils::urlIsAllowlisted(const std::vector<std::string>& domains, const std::vector<std::string>& urls,
                                const std::vector<std::string>& prefixes, const std::string& url) {
    // Three empty lists mean that no restriction is set, so every URL is allowed.
    if (domains.empty() && urls.empty() && prefixes.empty()) return true;
    for (const auto& domain : domains)
        if (checkDomain(url, domain)) return true;
    for (const auto& allowed : urls)
        if (url == allowed) return true;
    // A plain, case-sensitive text comparison; an empty prefix matches every URL.
    for (const auto& prefix : prefixes)
        if (url.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

std::string UriUtils::parseLinkHeader(const std::string& value) {
    if (!startsWith(value, '<')) return {};
    const size_t close = value.find('>');
    if (close == std::string::npos) return {};
    // close counts from the "<" at index 0, so close - 1 is the length between the brackets:
    // "<ab>" has close 3 and gives "ab". Whatever follows the first ">", parameters or further
    // links, is ignored.
    return value.substr(1, close - 1);
}
