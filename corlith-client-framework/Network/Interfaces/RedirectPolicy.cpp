/*
 * Decides whether a redirect is followed, to which absolute URL, and whether credentials go along.
 * The location is trimmed and resolved first, the scheme rules are applied to the resolved target,
 * and the origins are compared last to settle the credentials. Each refusal returns early with its
 * reason, so a decision to follow has passed all the checks before it. The only state kept between
 * calls is one remembered origin per thread.
 */
#include "Network/Interfaces/RedirectPolicy.h"

#include <exception>

#include <cpprest/base_uri.h>
#include <cpprest/uri_builder.h>

#include "Base/StringUtils.h"

namespace network {
namespace {

RedirectPolicy::Decision refused(const std::string& why) {
    RedirectPolicy::Decision decision;
    decision.refusal = why;
    return decision;
}

// Text of blanks alone gives an empty string; the early return also keeps npos out of the length
// arithmetic below.
std::string trimmed(const std::string& text) {
    const char* const blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A missing or throwing check counts as "no", so a failing check costs the request its credentials
// but does not stop the redirect.
bool isTrusted(const RedirectPolicy::TrustedHostCheck& check, const std::string& url) {
    if (!check) return false;
    try {
        return check(url);
    } catch (...) {
        return false;
    }
}

std::string parsedOriginOf(const std::string& url) {
    try {
        const web::uri uri(url);
        if (uri.host().empty()) return std::string();
        const std::string scheme = StringUtils::toLower(uri.scheme());
        int port = uri.port();
        if (port <= 0) port = scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
        return scheme + "://" + StringUtils::toLower(uri.host()) + ":" + std::to_string(port);
    } catch (const std::exception&) {
        return std::string();
    }
}

}  // namespace

RedirectPolicy::Decision RedirectPolicy::evaluate(const std::string& currentUrl, const std::string& location,
                                                  const TrustedHostCheck& isTrustedHost) {
    const std::string reference = trimmed(location);
    if (reference.empty()) return refused("the location is empty");

    std::string target;
    std::string scheme;
    try {
        const web::uri base(currentUrl);
        if (base.host().empty()) return refused("the redirected URL is not absolute");
        web::uri_builder builder(web::uri(base.resolve_uri(reference)));
        scheme = StringUtils::toLower(builder.scheme());
        if (builder.host().empty()) return refused("the location names no host");
        builder.set_scheme(scheme);
        // A fragment never goes to the server.
        builder.set_fragment(std::string());
        target = builder.to_string();
    } catch (const std::exception&) {
        return refused("the location is not a valid URL");
    }
    if (scheme != "http" && scheme != "https") return refused("the location's scheme is not http or https");
    // This parse stands outside the try block, but the same text already parsed there without
    // throwing.
    if (scheme == "http" && StringUtils::toLower(web::uri(currentUrl).scheme()) == "https") {
        return refused("a redirect from https to http is not followed");
    }

    Decision decision;
    decision.follow = true;
    decision.url = target;
    // Both hosts were checked above, so this cannot be a match of two empty origins.
    decision.sameOrigin = originOf(target) == originOf(currentUrl);
    decision.keepCredentials = decision.sameOrigin || isTrusted(isTrustedHost, target);
    return decision;
}

std::string RedirectPolicy::originOf(const std::string& url) {
    // The request manager asks for the origin of the same base URL on every request (the key of
    // its shared clients), and parsing it costs a request thousands of instructions: the last
    // answer of each thread is kept.
    thread_local std::string lastUrl;
    thread_local std::string lastOrigin;
    thread_local bool remembered = false;
    // The flag tells a thread's first call from a remembered empty URL. An empty origin is
    // remembered like any other.
    if (remembered && url == lastUrl) return lastOrigin;
    std::string origin = parsedOriginOf(url);
    lastUrl = url;
    lastOrigin = origin;
    remembered = true;
    return origin;
}

bool RedirectPolicy::isCredentialHeader(const std::string& name) {
    const std::string lower = StringUtils::toLower(trimmed(name));
    return lower == "authorization" || lower == "cookie";
}

void RedirectPolicy::dropCredentialHeaders(std::map<std::string, std::string>& headers) {
    for (auto header = headers.begin(); header != headers.end();) {
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
        header = isCredentialHeader(header->first) ? headers.erase(header) : std::next(header);
    }
}

}  // namespace network
