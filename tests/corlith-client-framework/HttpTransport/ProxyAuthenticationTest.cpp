// The scheme a 407 is answered with, the CONNECT request's text, and what the Basic and NTLM
// providers put into "Proxy-Authorization" (NTLM through the system's GSSAPI and gss-ntlmssp).

#include <stdexcept>
#include <string>
#include <vector>

#include <cpprest/asyncrt_utils.h>
#include <gtest/gtest.h>

#include "HttpTransport/ProxyAuthentication.h"
#include "HttpTransport/ProxyTunnel.h"

namespace {

using network::transport::auth_scheme_name;
using network::transport::basic_auth_provider;
using network::transport::choose_auth_scheme;
using network::transport::http_client_config;
using network::transport::malformed_challenge;
using network::transport::ntlm_auth_provider;
using network::transport::ssl_proxy_tunnel;
namespace http_proxy_auth = network::transport::http_proxy_auth;

// Credentials are set when either part is given, so ("u", "") makes a user with an empty password
// while ("", "") leaves the proxy without credentials. The tests call the providers directly, and
// the address just makes the proxy valid.
http_client_config withProxyUser(const std::string& user, const std::string& password) {
    http_client_config config;
    web::web_proxy proxy(web::uri("http://127.0.0.1:3128"));
    if (!user.empty() || !password.empty()) proxy.set_credentials(web::credentials(user, password));
    config.set_proxy(proxy);
    return config;
}

std::string base64(const std::string& text) {
    return utility::conversions::to_base64(std::vector<unsigned char>(text.begin(), text.end()));
}

TEST(ProxyAuthenticationTest, TheSchemeComesFromTheOffersNtlmFirst) {
    struct Case {
        // An empty list means an answer without a Proxy-Authenticate header. Several entries are
        // added under one name, which cpprest joins with ", ", so two headers and one header with
        // two offers look alike to the chooser.
        std::vector<std::string> offers;  // one header each
        http_proxy_auth::scheme expected;
    };
    // The value is cut at commas without regard to quotes. `Digest realm="a, NTLM b"` therefore
    // gives the pieces `Digest realm="a` and `NTLM b"`, and the second counts as an NTLM offer.
    // With "ntlm-like" the first word is longer than the scheme's name and does not match. Empty
    // pieces are skipped, and NTLM wins wherever it stands.
    const Case cases[] = {
        {{}, http_proxy_auth::scheme::unknown},
        {{"Negotiate"}, http_proxy_auth::scheme::unknown},
        {{"Digest realm=\"x\", qop=\"auth\""}, http_proxy_auth::scheme::unknown},
        {{"Basic realm=\"corp\""}, http_proxy_auth::scheme::basic},
        {{"bAsIc"}, http_proxy_auth::scheme::basic},
        {{"ntlm"}, http_proxy_auth::scheme::ntlm},
        {{"Basic realm=\"corp\"", "NTLM"}, http_proxy_auth::scheme::ntlm},
        {{"NTLM", "Basic realm=\"corp\""}, http_proxy_auth::scheme::ntlm},
        {{"Basic realm=\"corp\", NTLM"}, http_proxy_auth::scheme::ntlm},
        {{"Negotiate, NTLM"}, http_proxy_auth::scheme::ntlm},
        // Only the first word of each piece counts.
        {{"NTLMv2", "Basic2"}, http_proxy_auth::scheme::unknown},
        {{"Digest realm=\"a, NTLM b\""}, http_proxy_auth::scheme::ntlm},
        {{"Digest realm=\"a, ntlm-like\""}, http_proxy_auth::scheme::unknown},
        {{" , ,Basic"}, http_proxy_auth::scheme::basic},
    };
    for (const Case& c : cases) {
        web::http::http_headers headers;
        std::string joined;
        for (const std::string& offer : c.offers) {
            headers.add(web::http::header_names::proxy_authenticate, offer);
            joined += offer + " | ";
        }
        EXPECT_EQ(choose_auth_scheme(headers), c.expected) << joined;
    }
    EXPECT_EQ(auth_scheme_name(http_proxy_auth::scheme::unknown), "unknown");
    EXPECT_EQ(auth_scheme_name(http_proxy_auth::scheme::basic), "basic");
    EXPECT_EQ(auth_scheme_name(http_proxy_auth::scheme::ntlm), "ntlm");
    EXPECT_EQ(auth_scheme_name(http_proxy_auth::scheme::negotiate), "negotiate");
    // A value without a name gives an empty string instead of failing.
    EXPECT_EQ(auth_scheme_name(static_cast<http_proxy_auth::scheme>(9)), "");
}

TEST(ProxyAuthenticationTest, TheConnectRequestAndTheProxysAnswerHeaders) {
    // The port is written even when it is the default 443, and an IPv6 literal keeps its brackets
    // in both places. An empty last argument leaves the Proxy-Authorization line out altogether.
    EXPECT_EQ(ssl_proxy_tunnel::compose_connect_request("origin.test", 443, "Agent/1", ""),
              "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\nProxy-Connection: Keep-Alive\r\n"
              "User-Agent: Agent/1\r\n\r\n");
    EXPECT_EQ(ssl_proxy_tunnel::compose_connect_request("[::1]", 8443, "cpprestsdk", "Basic dTpw"),
              "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nProxy-Connection: Keep-Alive\r\n"
              "User-Agent: cpprestsdk\r\nProxy-Authorization: Basic dTpw\r\n\r\n");

    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        // True just when the deciding header's whole value is "close" in any case: "close,
        // upgrade" does not count.
        bool close;
        // What follows the scheme's name in Proxy-Authenticate; empty when the proxy merely offers
        // the scheme.
        std::string challenge;
    };
    const Case cases[] = {
        {{}, false, ""},
        {{{"Proxy-Connection", "close"}}, true, ""},
        {{{"Connection", "CLOSE"}}, true, ""},
        // "Connection" is read before "Proxy-Connection".
        {{{"Connection", "keep-alive"}, {"Proxy-Connection", "close"}}, false, ""},
        {{{"Connection", "close, upgrade"}}, false, ""},
        {{{"Proxy-Authenticate", "NTLM TlRMTVNTUAACAAAA"}}, false, "TlRMTVNTUAACAAAA"},
        {{{"Proxy-Authenticate", "NTLM"}}, false, ""},
    };
    for (const Case& c : cases) {
        web::http::http_headers headers;
        for (const auto& [name, value] : c.headers) headers.add(name, value);
        EXPECT_EQ(ssl_proxy_tunnel::proxy_wants_close(headers), c.close);
        EXPECT_EQ(ssl_proxy_tunnel::auth_challenge(headers), c.challenge);
    }
}

TEST(ProxyAuthenticationTest, BasicGivesOneHeaderForAUserName) {
    basic_auth_provider provider(withProxyUser("u", "p"));
    ASSERT_TRUE(provider.can_authenticate());
    // Basic has no challenge to answer, so the argument makes no difference to the header.
    EXPECT_EQ(provider.authorization_header("ignored"), "Basic " + base64("u:p"));
    // One header is all a provider gives. A proxy that refuses it gets no second try with the same
    // password, which keeps a 407 from being answered without end.
    EXPECT_FALSE(provider.can_authenticate());
    EXPECT_EQ(provider.authorization_header(""), "");

    // An empty password is still a password: the pair keeps its colon.
    basic_auth_provider emptyPassword(withProxyUser("u", ""));
    EXPECT_EQ(emptyPassword.authorization_header(""), "Basic " + base64("u:"));

    basic_auth_provider noUser(withProxyUser("", ""));
    EXPECT_FALSE(noUser.can_authenticate());
    EXPECT_EQ(noUser.authorization_header(""), "");

    // The enciphered password of the configuration wins over the library's.
    http_client_config enciphered = withProxyUser("u", "");
    // The first colon separates user and password, so one inside the password goes through
    // unchanged.
    enciphered.set_proxy_password(corlith::encrypted_corlith_string("s3cret:x"));
    EXPECT_EQ(basic_auth_provider(enciphered).authorization_header(""), "Basic " + base64("u:s3cret:x"));
}

TEST(ProxyAuthenticationTest, NtlmStartsWithANegotiateTokenAndEndsAfterItsTwoLegs) {
    ntlm_auth_provider provider(withProxyUser("TESTDOM\\alice", "s3cret"), http_proxy_auth::scheme::ntlm, "127.0.0.1");
    ASSERT_TRUE(provider.can_authenticate()) << std::hex << provider.major_status();
    // An empty challenge starts the exchange, and the provider answers with its opening message.
    const std::string first = provider.authorization_header("");
    ASSERT_EQ(first.rfind("NTLM ", 0), 0u) << first;
    const std::string token = first.substr(5);
    EXPECT_EQ(token.size() % 4, 0u);
    const std::vector<unsigned char> negotiate = utility::conversions::from_base64(token);
    // Eight bytes of signature and four of message type are read below, so a shorter token must
    // stop the test here.
    ASSERT_GE(negotiate.size(), 12u);
    // The length is given because the signature ends in a NUL, at which a plain literal would be
    // cut to seven characters.
    EXPECT_EQ(std::string(negotiate.begin(), negotiate.begin() + 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(negotiate[8], 1) << "an NTLM negotiate message";
    EXPECT_TRUE(provider.can_authenticate()) << "continue needed";

    // A challenge that is not base64 leaves the call.
    EXPECT_THROW(provider.authorization_header("not base64!"), std::runtime_error);
    // Garbage as the challenge never reaches GSSAPI, and the provider is spent for good.
    EXPECT_THROW(provider.authorization_header(base64("not an NTLM challenge")), malformed_challenge);
    // The text that was not base64 left the provider able to take another call, as the
    // malformed_challenge after it shows. The malformed challenge ends it: later calls give an
    // empty header instead of throwing again.
    EXPECT_FALSE(provider.can_authenticate());
    EXPECT_EQ(provider.authorization_header(""), "");

    // Without a user name nothing is acquired and nothing is produced.
    ntlm_auth_provider noUser(withProxyUser("", ""), http_proxy_auth::scheme::ntlm, "127.0.0.1");
    EXPECT_FALSE(noUser.can_authenticate());
    EXPECT_EQ(noUser.authorization_header(""), "");
}

}  // namespace
