/*
 * Feeds pairs of current URL and redirect location to the policy and checks the whole decision it
 * returns. Two questions are kept apart. The schemes and the form of the URLs decide whether a
 * redirect is followed; the origin, or failing that the caller's trust check, decides whether
 * credentials go along. The last test covers the pieces beneath this, the normalised origin and
 * the removal of credential headers.
 */
#include "Network/Interfaces/RedirectPolicy.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace network {
namespace {

// The explicit port, two folders and a query give each kind of relative location something to keep
// or drop.
const char* const kCurrent = "https://api.example:8443/v1/items/list?page=2";

// Accepts the host over http as well, so a refused downgrade to it comes from the policy's scheme
// rule and not from this check.
bool trustedHost(const std::string& url) {
    return url.rfind("https://trusted.example", 0) == 0 || url.rfind("http://trusted.example", 0) == 0;
}

TEST(RedirectPolicyTest, ResolvesLocationsAgainstTheRedirectedUrl) {
    struct Case {
        const char* name;
        const char* current;
        const char* location;
        const char* url;
        bool sameOrigin;
        bool keepCredentials;
    };
    // A relative name replaces the last segment and the query: "other?x=1" turns /v1/items/list
    // into /v1/items/other?x=1, and "../../root" climbs from /v1/items/ to the top. The port is
    // part of the origin, so leaving out :8443 means 443 and another origin, while spelling out
    // :443 on a default-port URL changes only the text.
    const Case cases[] = {
        {"absolute path", kCurrent, "/v2/items", "https://api.example:8443/v2/items", true, true},
        {"relative path", kCurrent, "other?x=1", "https://api.example:8443/v1/items/other?x=1", true, true},
        {"dot segments", kCurrent, "../../root", "https://api.example:8443/root", true, true},
        {"query only", kCurrent, "?page=3", "https://api.example:8443/v1/items/list?page=3", true, true},
        {"protocol relative", kCurrent, "//cdn.example/blob", "https://cdn.example/blob", false, false},
        {"protocol relative keeps http", "http://a.example/x", "//b.example/y", "http://b.example/y", false, false},
        {"absolute other host", kCurrent, "https://cdn.example/blob", "https://cdn.example/blob", false, false},
        {"same host other port", kCurrent, "https://api.example/v1", "https://api.example/v1", false, false},
        {"default port spelt out", "https://api.example/a", "https://API.example:443/b", "https://api.example:443/b",
         true, true},
        {"scheme case", kCurrent, "HTTPS://api.example:8443/z", "https://api.example:8443/z", true, true},
        {"fragment dropped", kCurrent, "/v2#part", "https://api.example:8443/v2", true, true},
        {"blanks around", kCurrent, "  /v2  ", "https://api.example:8443/v2", true, true},
        {"trusted host", kCurrent, "https://trusted.example/t", "https://trusted.example/t", false, true},
        {"http upgraded to https", "http://api.example/a", "https://api.example/a", "https://api.example/a", false,
         false},
        {"http to http", "http://a.example/x", "http://b.example/y", "http://b.example/y", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RedirectPolicy::Decision decision = RedirectPolicy::evaluate(c.current, c.location, trustedHost);
        ASSERT_TRUE(decision.follow) << decision.refusal;
        EXPECT_EQ(c.url, decision.url);
        EXPECT_EQ(c.sameOrigin, decision.sameOrigin);
        // Moving from http to https on one host changes the origin, so that case loses its
        // credentials unless the check accepts the host.
        EXPECT_EQ(c.keepCredentials, decision.keepCredentials);
        EXPECT_TRUE(decision.refusal.empty());
    }
}

TEST(RedirectPolicyTest, RefusesDowngradesForeignSchemesAndUnusableLocations) {
    struct Case {
        const char* name;
        const char* current;
        const char* location;
    };
    // Trust does not lift the ban on going from https to http: trusted.example passes the check
    // and is still refused.
    const Case cases[] = {
        {"https to http", kCurrent, "http://api.example:8443/v1"},
        {"https to http, trusted host", kCurrent, "http://trusted.example/t"},
        {"https to http, scheme in capitals", kCurrent, "HTTP://cdn.example/"},
        {"file scheme", kCurrent, "file:///etc/passwd"},
        {"ftp scheme", kCurrent, "ftp://files.example/a"},
        {"no host", kCurrent, "mailto:someone@example.com"},
        {"empty", kCurrent, ""},
        {"blank", kCurrent, "   "},
        {"not a url", kCurrent, "http://a b/"},
        {"relative current", "/only/a/path", "/v2"},
        {"unparsable current", "http://a b/", "/v2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RedirectPolicy::Decision decision = RedirectPolicy::evaluate(c.current, c.location, trustedHost);
        EXPECT_FALSE(decision.follow);
        EXPECT_TRUE(decision.url.empty());
        EXPECT_FALSE(decision.keepCredentials);
        EXPECT_FALSE(decision.refusal.empty());
    }
}

TEST(RedirectPolicyTest, AMissingOrFailingTrustCheckTrustsNoOtherHost) {
    // A check that throws counts as a no, and its exception must not leave evaluate().
    const RedirectPolicy::TrustedHostCheck throwing = [](const std::string&) -> bool {
        throw std::runtime_error("catalogue gone");
    };
    for (const RedirectPolicy::TrustedHostCheck& check : {RedirectPolicy::TrustedHostCheck(), throwing}) {
        const RedirectPolicy::Decision other = RedirectPolicy::evaluate(kCurrent, "https://trusted.example/", check);
        EXPECT_TRUE(other.follow);
        EXPECT_FALSE(other.keepCredentials);
        // The same origin never needs the check.
        EXPECT_TRUE(RedirectPolicy::evaluate(kCurrent, "/same", check).keepCredentials);
    }
}

TEST(RedirectPolicyTest, OriginsAndCredentialHeaders) {
    // Scheme and host are put in lower case and the port is written out, so URLs of one origin
    // give equal strings. A URL without a host, or one that cannot be parsed, gives an empty
    // string.
    EXPECT_EQ("https://a.example:443", RedirectPolicy::originOf("HTTPS://A.Example/path?q"));
    EXPECT_EQ("http://a.example:8080", RedirectPolicy::originOf("http://a.example:8080"));
    EXPECT_EQ("", RedirectPolicy::originOf("/relative"));
    EXPECT_EQ("", RedirectPolicy::originOf("http://a b/"));
    // Asked again, and alternately, each URL keeps its own origin.
    EXPECT_EQ("", RedirectPolicy::originOf("http://a b/"));
    EXPECT_EQ("http://a.example:8080", RedirectPolicy::originOf("http://a.example:8080"));
    EXPECT_EQ("https://a.example:443", RedirectPolicy::originOf("HTTPS://A.Example/path?q"));

    // The lower-case "authorization" shows that names are matched without regard to case.
    // Proxy-Authorization stays, as it speaks to the proxy and not to the host redirected to.
    std::map<std::string, std::string> headers{
        {"authorization", "Bearer x"}, {"Cookie", "s=1"}, {"Proxy-Authorization", "Basic y"}, {"X-Custom", "kept"}};
    RedirectPolicy::dropCredentialHeaders(headers);
    EXPECT_EQ((std::map<std::string, std::string>{{"Proxy-Authorization", "Basic y"}, {"X-Custom", "kept"}}), headers);
}

}  // namespace
}  // namespace network
