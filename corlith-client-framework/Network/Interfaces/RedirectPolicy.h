#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace network {

// The one rule by which the request manager follows a redirect, for REST requests and data
// transfers alike:
//   - the location is resolved against the URL that was answered with the redirect (RFC 3986:
//     "/path" keeps the origin, "//host/path" keeps the scheme, "page" keeps the folder);
//   - only http and https targets with a host are followed, and never from https to http;
//   - a target of another origin (scheme, host or port) gets neither the access token nor the
//     credential headers of the request, unless it is a service or trusted host;
//   - a chain follows at most kMaxRedirects redirects (the record that counts them throws on
//     the next one).
// Stateless and callable from any thread.
class RedirectPolicy {
public:
    static constexpr int32_t kMaxRedirects = 5;

    // Answers whether an absolute URL belongs to a service or trusted host. May be empty (no
    // host is trusted); what it throws counts as "not trusted".
    using TrustedHostCheck = std::function<bool(const std::string& url)>;

    struct Decision {
        // False: the redirect must not be followed; `refusal` says why.
        bool follow = false;
        // The absolute target, scheme in lower case, without fragment. Set when followed.
        std::string url;
        // The target has the origin of the redirected URL.
        bool sameOrigin = false;
        // The access token and credential headers may go to the target: same origin, or a
        // service or trusted host.
        bool keepCredentials = false;
        std::string refusal;
    };

    // `currentUrl` is the absolute URL that was answered with the redirect; `location` the
    // value of its "location" header.
    static Decision evaluate(const std::string& currentUrl, const std::string& location,
                             const TrustedHostCheck& isTrustedHost);

    // "scheme://host:port" with scheme and host in lower case and the scheme's default port
    // filled in; empty for a URL that does not parse or has no host.
    static std::string originOf(const std::string& url);

    // Headers that carry the caller's credentials for the origin ("Authorization", "Cookie"),
    // letter case ignored.
    static bool isCredentialHeader(const std::string& name);
    static void dropCredentialHeaders(std::map<std::string, std::string>& headers);
};

}  // namespace network
