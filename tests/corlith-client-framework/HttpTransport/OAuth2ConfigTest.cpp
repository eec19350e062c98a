/*
 * Pins what an oauth2_config makes of its settings: the authorization URI, the verdict on a
 * redirect, the token request and the token read from a JSON answer. The tests start no server;
 * they hand over values directly and compare the result or the exact failure text. An
 * authorization runs in a fixed order: a state is stored, by building the URI or by setting it,
 * then a redirect is held against that state, and only a match can store a token. The helpers
 * below supply a configured object and turn a task's outcome or a request's body into plain text
 * to compare.
 */
#include "HttpTransport/OAuth2Config.h"

#include <gtest/gtest.h>

#include <cpprest/asyncrt_utils.h>
#include <cpprest/json.h>
#include <cpprest/oauth2.h>

#include <cstdint>
#include <limits>
#include <regex>
#include <set>

using corlith::oauth2::oauth2_config;
using corlith::oauth2::oauth2_exception;
using corlith::oauth2::oauth2_token;

namespace {

// The blank in the client id, the "&=+" in the secret and the query inside the redirect URI are
// there so that missing or doubled percent-encoding shows in the expected strings. Each call makes
// its own cancellation source, so two configs from here never cancel each other.
oauth2_config makeConfig(const std::string& scope = "read write") {
    return oauth2_config("client id", corlith::encrypted_std_string("s3cr3t&=+"), "https://auth.test/authorize",
                         "https://auth.test/token", "app://done?x=1", scope, "agent/1.0",
                         pplx::cancellation_token_source());
}

// Blocks until the task ends and returns the text of the exception that get() rethrows. A success
// comes back as "no failure", which then differs from the expected message. A call that throws
// before it returns its task is not caught here, since the argument is evaluated outside the try;
// the callers thus also show that failures arrive through the task.
std::string failureOf(pplx::task<void> task) {
    try {
        task.get();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

// Reads the raw bytes whatever the content type says. Extraction drains the body, so call it once
// for each request.
std::string bodyOf(web::http::http_request request) {
    const std::vector<unsigned char> bytes = request.extract_vector().get();
    return std::string(bytes.begin(), bytes.end());
}

TEST(OAuth2ConfigTest, AuthorizationUriOrderAndState) {
    struct Case {
        const char* name;
        bool implicit;
        std::string scope;
        std::string uri;
    } const cases[] = {
        {"code grant with scope", false, "read write",
         "https://auth.test/authorize?response_type=code&client_id=client%20id&redirect_uri=app://done?x%3D1"
         "&state=&scope=read%20write"},
        {"implicit grant without scope", true, "",
         "https://auth.test/authorize?response_type=token&client_id=client%20id&redirect_uri=app://done?x%3D1"
         "&state="},
    };
    for (const auto& c : cases) {
        oauth2_config config = makeConfig(c.scope);
        config.set_implicit_grant(c.implicit);
        // With false no state is made, so a new config writes "&state=" with nothing after it
        // rather than leaving the parameter out. In the redirect URI only the "=" is encoded here:
        // "?x=1" becomes "?x%3D1".
        EXPECT_EQ(config.build_authorization_uri(false), c.uri) << c.name;
    }

    oauth2_config config = makeConfig();
    std::set<std::string> states;
    for (int i = 0; i < 20; ++i) {
        const std::string uri = config.build_authorization_uri(true);
        // Read after the build, because building with true is what replaces the stored state.
        const std::string state = config.state();
        // These characters need no percent-encoding in a query, so the next check can look for the
        // state in the URI as it is.
        EXPECT_TRUE(std::regex_match(state, std::regex("[A-Za-z0-9_-]{32}"))) << state;
        EXPECT_NE(uri.find("&state=" + state + "&scope="), std::string::npos) << uri;
        states.insert(state);
    }
    // The set drops duplicates, so a size of 20 means that no state came twice.
    EXPECT_EQ(states.size(), 20u);
}

// No grant is set, so the config acts as a code grant. The state is judged before the code:
// "state=abd&code=1" fails on the state although a code is present.
TEST(OAuth2ConfigTest, RedirectsThatEndNoAuthorization) {
    oauth2_config config = makeConfig();
    config.set_state("abc");
    struct Case {
        const char* redirect;
        const char* failure;
    } const cases[] = {
        {"app://done?code=1", "parameter 'state' missing from redirected URI."},
        {"app://done?state=abd&code=1", "redirected URI parameter 'state'='abd' does not match state='abc'."},
        {"app://done?state=abc", "either 'code' or 'access_token' parameter must be in the redirected URI."},
        // The implicit grant's answer is in the fragment; a code grant reads only the query.
        {"app://done#state=abc&access_token=t", "parameter 'state' missing from redirected URI."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf(config.token_from_redirected_uri(web::uri(c.redirect))), c.failure) << c.redirect;
    }
    // One config went through all the cases, so this single check covers every refused redirect.
    EXPECT_FALSE(config.token().is_valid_access_token());
}

TEST(OAuth2ConfigTest, ImplicitGrantStoresTheTokenOfTheFragment) {
    oauth2_config config = makeConfig();
    config.set_implicit_grant(true);
    config.set_state("s-1");
    oauth2_token old;
    old.set_refresh_token(corlith::encrypted_std_string("old refresh"));
    // A token with a refresh token is stored first to show that the redirect's token replaces it
    // whole: the old refresh token must be gone, not merged in.
    config.set_token(old);
    config.token_from_redirected_uri(web::uri("app://done?ignored=1#state=s-1&access_token=a%2Fb")).get();
    const oauth2_token token = config.token();
    // The fragment's "a%2Fb" is decoded once, to "a/b".
    EXPECT_EQ(*token.access_token().str(), "a/b");
    EXPECT_TRUE(token.refresh_token().empty());
    // -1 stands for an answer that named no expiry.
    EXPECT_EQ(token.expires_in(), -1);
    EXPECT_EQ(token.reserved(), 0);
}

TEST(OAuth2ConfigTest, RequestCarriesHeadersScopesAndClientAuthentication) {
    oauth2_config config = makeConfig();
    config.set_upgrade_scope("admin");
    config.set_tracking_id("WI_1234");
    web::uri_builder body;
    body.append_query("grant_type", "refresh_token", false);

    // The same builder serves both requests of this test. The second body starts again from
    // grant_type alone, so the first call must leave nothing of its scope in it.
    web::http::http_request basic = config._build_request(body);
    EXPECT_EQ(basic.method(), web::http::methods::POST);
    EXPECT_EQ(basic.headers().content_type(), "application/x-www-form-urlencoded");
    EXPECT_EQ(basic.headers()["User-Agent"], "agent/1.0");
    EXPECT_EQ(basic.headers()["TrackingID"], "WI_1234");
    // Key and secret are each percent-encoded before they are joined and encoded in base64.
    const std::string credentials = "client%20id:s3cr3t%26%3D%2B";
    const std::vector<unsigned char> credentialBytes(credentials.begin(), credentials.end());
    EXPECT_EQ(basic.headers()["Authorization"], "Basic " + utility::conversions::to_base64(credentialBytes));
    EXPECT_EQ(bodyOf(basic), "grant_type=refresh_token&scope=read%20write&upgrade_scope=admin");

    // Without basic authentication the id and secret move into the body, at its end and
    // percent-encoded. Empty settings leave their header or parameter out altogether instead of
    // sending it empty.
    config.set_http_basic_auth(false);
    config.set_user_agent("");
    config.set_tracking_id("");
    config.set_scope("");
    web::http::http_request inBody = config._build_request(body);
    EXPECT_FALSE(inBody.headers().has("Authorization"));
    EXPECT_FALSE(inBody.headers().has("User-Agent"));
    EXPECT_FALSE(inBody.headers().has("TrackingID"));
    EXPECT_EQ(bodyOf(inBody),
              "grant_type=refresh_token&upgrade_scope=admin&client_id=client%20id&client_secret=s3cr3t%26%3D%2B");
}

TEST(OAuth2ConfigTest, TokenAnswers) {
    oauth2_config config = makeConfig("fallback");
    struct Case {
        const char* name;
        const char* json;
        const char* failure;  // nullptr: accepted
        // Expiry and scope are compared for accepted answers only; the refused rows just fill the
        // fields.
        int64_t expiresIn;
        const char* scope;
    } const cases[] = {
        {"no token type is bearer", R"({"access_token":"A","refresh_token":"R","expires_in":3600})", nullptr, 3600,
         "fallback"},
        {"bearer in any case", R"({"access_token":"A","token_type":"BeArEr","scope":"s","expires_in":"120"})", nullptr,
         120, "s"},
        {"no expiry", R"({"access_token":"A"})", nullptr, -1, "fallback"},
        {"mac token", R"({"access_token":"SECRET-A","token_type":"mac"})",
         "only 'token_type=bearer' access tokens are currently supported: "
         R"({"access_token":"********","token_type":"********"})",
         0, nullptr},
        {"no access token", R"({"refresh_token":"SECRET-R"})",
         R"(response json contains no 'access_token': {"refresh_token":"********"})", 0, nullptr},
        {"expiry as the largest number", R"({"access_token":"A","expires_in":9223372036854775807})", nullptr,
         std::numeric_limits<int64_t>::max(), "fallback"},
        {"expiry as the largest text", R"({"access_token":"A","expires_in":"9223372036854775807"})", nullptr,
         std::numeric_limits<int64_t>::max(), "fallback"},
        {"expiry of zero", R"({"access_token":"A","expires_in":0})", nullptr, 0, "fallback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const web::json::value json = web::json::value::parse(c.json);
        if (!c.failure) {
            const oauth2_token token = config._parse_token_from_json(json);
            EXPECT_EQ(*token.access_token().str(), "A");
            EXPECT_EQ(token.expires_in(), c.expiresIn);
            // An answer without a scope takes the one the config was made with, here "fallback".
            EXPECT_EQ(token.scope(), c.scope);
            continue;
        }
        try {
            config._parse_token_from_json(json);
            ADD_FAILURE() << "accepted";
        } catch (const oauth2_exception& e) {
            // The message quotes the answer with its values masked, the token type's included, so
            // no token ends up in an error text.
            EXPECT_EQ(std::string(e.what()), c.failure);
        }
    }
    const web::json::value withRefresh = web::json::value::parse(R"({"access_token":"A","refresh_token":"R"})");
    EXPECT_EQ(*config._parse_token_from_json(withRefresh).refresh_token().str(), "R");
}

TEST(OAuth2ConfigTest, ExpiriesThatAreNoWholeSecondsRefuseTheToken) {
    oauth2_config config = makeConfig();
    // Each entry is raw JSON, its quotes included, so texts and numbers are both tried.
    // 9223372036854775808 is one more than int64_t holds. A null is refused too, unlike a missing
    // expires_in, which gives -1.
    const char* const expiries[] = {
        R"("soon")",
        R"("12abc")",
        R"("")",
        R"(" 12")",
        R"("+12")",
        R"("-1")",
        R"("1.5")",
        R"("9223372036854775808")",
        "1e300",
        "-1e300",
        "12.5",
        "-1",
        "9223372036854775808",
        "18446744073709551615",
        "true",
        "null",
        "[12]",
    };
    for (const char* expiry : expiries) {
        const web::json::value json =
            web::json::value::parse(std::string(R"({"access_token":"SECRET","expires_in":)") + expiry + "}");
        try {
            config._parse_token_from_json(json);
            ADD_FAILURE() << expiry << " accepted";
        } catch (const oauth2_exception& e) {
            const std::string message = e.what();
            // A position of 0 means the message starts with this text; what follows differs with
            // the answer.
            EXPECT_EQ(message.find("response json contains an 'expires_in' that is no whole number of seconds: "), 0u)
                << expiry << ": " << message;
            EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
        }
    }
}

TEST(OAuth2ConfigTest, EmptyStatesEndNoAuthorization) {
    struct Case {
        const char* name;
        const char* stored;
        const char* redirect;
        const char* failure;
    } const cases[] = {
        {"no state was ever made, an empty one arrives", "", "app://done?state=&access_token=forged",
         "redirected URI parameter 'state' is empty."},
        {"no state was made, a state arrives", "", "app://done?state=x&code=1",
         "no state was made for an authorization, so no redirect can end one."},
        {"an empty state arrives", "abc", "app://done?state=&access_token=forged",
         "redirected URI parameter 'state' is empty."},
    };
    for (const auto& c : cases) {
        // A new config for each case keeps one state from reaching the next. In the first case
        // stored and arriving state are both empty and would compare equal, so emptiness has to be
        // refused before any comparison.
        oauth2_config config = makeConfig();
        config.set_state(c.stored);
        EXPECT_EQ(failureOf(config.token_from_redirected_uri(web::uri(c.redirect))), c.failure) << c.name;
        EXPECT_FALSE(config.token().is_valid_access_token()) << c.name;
    }
}

TEST(OAuth2ConfigTest, OnlyHttpsEndpointsAreAsked) {
    oauth2_config config = makeConfig();
    for (const char* endpoint : {"http://127.0.0.1:1/token", "ftp://auth.test/token", "not a uri", ""}) {
        config.set_token_endpoint(endpoint);
        // Text that is no URI at all must end in this same message, not in a parser's own error.
        EXPECT_EQ(failureOf(config.token_from_code("code")), "OAuth 2 endpoints must use https.") << endpoint;
        config.set_revoke_endpoint(endpoint);
        // No refresh token is stored here, so the endpoint must be judged before the lack of one
        // is.
        EXPECT_EQ(failureOf(config.revoke_refresh_token()), "OAuth 2 endpoints must use https.") << endpoint;
    }
}

TEST(OAuth2ConfigTest, LibraryStageGetsTheTokenAndWhereItGoes) {
    oauth2_config config = makeConfig();
    config.set_token(oauth2_token(corlith::encrypted_std_string("the-token")));
    config.set_bearer_auth(false);
    config.set_access_token_key("key");
    const auto library = config.to_library_config();
    EXPECT_EQ(library.token().access_token(), "the-token");
    EXPECT_FALSE(library.bearer_auth());
    EXPECT_EQ(library.access_token_key(), "key");
    // makeConfig gave a secret, but the library's config must not receive it.
    EXPECT_TRUE(library.client_secret().empty());
}

TEST(OAuth2ConfigTest, CopiesShareOnlyTheCancellation) {
    oauth2_config original = makeConfig();
    EXPECT_EQ(original.timeout(), std::chrono::seconds(20));
    EXPECT_TRUE(original.certificate_chain_callback()(nullptr));
    oauth2_config copy = original;
    copy.set_token(oauth2_token(corlith::encrypted_std_string("copy's")));
    // The token belongs to each copy, so setting it on one leaves the other without.
    EXPECT_FALSE(original.token().is_valid_access_token());
    // Copies of a cancellation source refer to one shared state, so cancelling through the
    // original also cancels what the copy started.
    original.cancellation_source().cancel();
    EXPECT_TRUE(copy.cancellation_source().get_token().is_canceled());
}

}  // namespace
