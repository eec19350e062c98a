/*
 * Drives the token and revoke requests of oauth2_config against an nginx started on the loopback
 * with TLS, and checks both ends: what reached the server, read from its access log, and what the
 * config holds afterwards, read from config.token(). A test starts a server with the routes of
 * tokenServer, aims a config at one of them with configFor, and turns the task it gets back into
 * an Outcome with outcomeOf. The fixture's test home holds the settings file that names the
 * trusted root, so trust() is called before the config it is meant to affect is built.
 */
#include "HttpTransport/OAuth2Config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <cpprest/http_msg.h>

#include "Certificates/CertificateInfo.h"
#include "HttpTransport/HttpClientConfig.h"
#include "tests/platform/system/support/MainBundle.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"

using corlith::oauth2::oauth2_config;
using corlith::oauth2::oauth2_exception;
using corlith::oauth2::oauth2_http_exception;
using corlith::oauth2::oauth2_token;
using testsupport::NginxServer;

namespace {

const char* const kBundleIdentifier = "com.halvo.oauth.test";
const char* const kTokenJson =
    R"({"access_token":"new-access","refresh_token":"new-refresh","token_type":"Bearer","expires_in":3600})";

// What a token request ended with.
struct Outcome {
    bool succeeded = false;
    // Stays 0 for a failure that carries no HTTP status, such as a broken handshake or a token of
    // the wrong type.
    int status = 0;  // of a refused answer
    std::string what;
    bool refused = false;  // oauth2_http_exception
};

// Waits for the task: get() rethrows what the request failed with, and the two handlers sort that
// into a refused answer with its status or another failure with its text alone. An exception
// outside std::exception passes through to the test.
Outcome outcomeOf(pplx::task<void> task) {
    Outcome outcome;
    try {
        task.get();
        outcome.succeeded = true;
    } catch (const oauth2_http_exception& e) {
        outcome.refused = true;
        outcome.status = e.status_code();
        outcome.what = e.what();
    } catch (const std::exception& e) {
        outcome.what = e.what();
    }
    return outcome;
}

NginxServer::Options tokenServer(const testsupport::ServerTls& tls) {
    NginxServer::Options options;
    options.tls = tls;
    options.add(testsupport::capturingRoute("/token", 200, "application/json", kTokenJson));
    options.add(testsupport::capturingRoute("/revoke", 200, "", ""));
    // "= " is nginx's exact-match form of a location, so a route answers for its one path and not
    // for longer ones that begin with it.
    options.add(testsupport::answerRoute("= /bad", 400, "application/json", R"({"error":"invalid_grant"})"));
    options.add(testsupport::answerRoute("= /proxy", 407, "text/html", "<html>proxy login</html>"));
    options.add(testsupport::answerRoute("= /mac", 200, "application/json",
                                         R"({"access_token":"mac-secret","token_type":"mac"})"));
    // nginx answers a redirect with a page of its own.
    options.add(testsupport::answerRoute("= /moved", 302, "", "/token"));
    // Headers at once, then a body far too slow to ever finish.
    options.add({"location = /slow { limit_rate 1; default_type application/json; return 200 " +
                     testsupport::nginxQuoted(std::string(R"({"access_token":")") + std::string(4000, 'x') + R"("})") +
                     "; }",
                 ""});
    return options;
}

class OAuth2ExchangeTest : public ::testing::Test {
protected:
    // The test PKI keeps its files below the temporary folder of its first user: made inside a
    // test home, they would go with that home.
    static void SetUpTestSuite() { testsupport::loopbackServerTls(); }

    // Runs before each test, after the members are built: the bundle override already points at
    // Installer.app when its Info.plist is written here. The identifier in that plist must match
    // the name of the settings file trust() writes.
    void SetUp() override {
        mHome.folder().write("Installer.app/Contents/Info.plist",
                             testing_support::propertyList("<key>CFBundleIdentifier</key><string>" +
                                                           std::string(kBundleIdentifier) + "</string>"));
        trust(testsupport::testRootFile());
    }

    // Writes the whole settings file with this one key, so a later call takes the place of the
    // earlier root instead of adding to it.
    void trust(const std::string& caFile) {
        mHome.folder().write(
            std::string("home/.config/") + kBundleIdentifier + ".plist",
            testing_support::propertyList(
                "<key>" + std::string(network::transport::http_client_config::kExtraTrustedCAFileSettingKey) +
                "</key><string>" + caFile + "</string>"));
    }

    // Gives a config whose values need escaping on purpose: the blank in "client id" must arrive
    // as %20 and the "&" in the secret as %26, or the form body would break apart. `tokenPath`
    // picks the route of tokenServer that answers the exchange.
    oauth2_config configFor(const NginxServer& server, const std::string& tokenPath = "/token") {
        oauth2_config config("client id", corlith::encrypted_std_string("s3cr3t&"), server.origin() + "/authorize",
                             server.origin() + tokenPath, "app://done", "read write", "agent/2.0",
                             pplx::cancellation_token_source());
        config.set_revoke_endpoint(server.origin() + "/revoke");
        config.set_tracking_id("WI_42");
        // An old token is in place from the start, so a test can tell a failed exchange that kept
        // it from one that cleared or replaced it.
        oauth2_token old(corlith::encrypted_std_string("old-access"));
        old.set_refresh_token(corlith::encrypted_std_string("old refresh"));
        config.set_token(old);
        return config;
    }

    testing_support::TestHome mHome;
    // Has to stay below mHome, since its initializer asks mHome for the folder and members are
    // built in the order they are declared.
    testing_support::MainBundleOverride mBundle{mHome.folder() / "Installer.app"};
};

TEST_F(OAuth2ExchangeTest, CodeExchangeSendsItsParametersInOrder) {
    NginxServer server(tokenServer(testsupport::loopbackServerTls()));
    struct Case {
        const char* name;
        // True moves the client's id and secret into the Authorization header and out of the body;
        // false puts them at the end of the body and sends no such header.
        bool basic;
        std::string userInfo;
        std::string verifier;
        std::string upgradeScope;
        std::string body;
    } const cases[] = {
        {"everything, client in a Basic header", true, "user@example.test", "ver-1", "admin",
         "grant_type=authorization_code&code=a%2Fcode&redirect_uri=app%3A%2F%2Fdone"
         "&user_info=user%40example.test&code_verifier=ver-1&scope=read%20write&upgrade_scope=admin"},
        {"nothing optional, client in the body", false, "", "", "",
         "grant_type=authorization_code&code=a%2Fcode&redirect_uri=app%3A%2F%2Fdone&scope=read%20write"
         "&client_id=client%20id&client_secret=s3cr3t%26"},
    };
    // Both cases share one server and its log, so the count runs on: the second case looks at the
    // last of two entries.
    std::size_t requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        oauth2_config config = configFor(server);
        config.set_http_basic_auth(c.basic);
        config.set_user_info(c.userInfo);
        config.set_code_verifier(corlith::encrypted_std_string(c.verifier));
        config.set_upgrade_scope(c.upgradeScope);
        const Outcome outcome = outcomeOf(config.token_from_code("a/code"));
        ASSERT_TRUE(outcome.succeeded) << outcome.what;

        const auto entry = server.accessLog(++requests).back();
        EXPECT_EQ(testsupport::logField(entry, "method"), "POST");
        EXPECT_EQ(testsupport::logField(entry, "uri"), "/token");
        EXPECT_EQ(testsupport::logField(entry, "body"), c.body);
        EXPECT_EQ(testsupport::logField(entry, "contentType"), "application/x-www-form-urlencoded");
        EXPECT_EQ(testsupport::logField(entry, "trackingId"), "WI_42");
        EXPECT_EQ(testsupport::logField(entry, "userAgent"), "agent/2.0");
        // base64 of "client%20id:s3cr3t%26"
        EXPECT_EQ(testsupport::logField(entry, "authorization"), c.basic ? "Basic Y2xpZW50JTIwaWQ6czNjcjN0JTI2" : "");

        const oauth2_token token = config.token();
        EXPECT_EQ(*token.access_token().str(), "new-access");
        EXPECT_EQ(*token.refresh_token().str(), "new-refresh");
        EXPECT_EQ(token.expires_in(), 3600);
        // kTokenJson names no scope, so the value expected here is the one the config asked for.
        EXPECT_EQ(token.scope(), "read write");
    }
}

TEST_F(OAuth2ExchangeTest, RefusedAnswersLeaveTheTokenAlone) {
    NginxServer server(tokenServer(testsupport::loopbackServerTls()));
    struct Case {
        const char* path;
        // Tells a refused HTTP status from a 200 whose content is not accepted: /mac answers 200,
        // so its failure is no oauth2_http_exception and its status stays 0.
        bool refused;
        int status;
        std::string what;
        // nginx writes the page behind /moved itself, so that case compares just the beginning of
        // the text. The /proxy case compares all of it, which proves that the proxy's page is kept
        // out of the message.
        bool whole = true;  // else the text begins with `what`
    } const cases[] = {
        {"/bad", true, 400, R"(Unhandled http response: {"error":"invalid_grant"})"},
        // A proxy's page is no answer of the endpoint.
        {"/proxy", true, 407, "Unhandled http response: "},
        // Never followed: the credentials would go wherever the answer points.
        {"/moved", true, 302, "Unhandled http response: <html>", false},
        {"/mac", false, 0,
         "only 'token_type=bearer' access tokens are currently supported: "
         R"({"access_token":"********","token_type":"********"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        oauth2_config config = configFor(server, c.path);
        const Outcome outcome = outcomeOf(config.token_from_code("code"));
        EXPECT_FALSE(outcome.succeeded);
        EXPECT_EQ(outcome.refused, c.refused);
        EXPECT_EQ(outcome.status, c.status);
        // For /moved the first 31 characters are compared, the length of the expected beginning up
        // to and including "<html>".
        EXPECT_EQ(c.whole ? outcome.what : outcome.what.substr(0, c.what.size()), c.what);
        EXPECT_EQ(*config.token().access_token().str(), "old-access");
    }
    // Four cases make four requests, one to each path. A client that followed the redirect of
    // /moved would show up here with a request for /token.
    for (const auto& entry : server.accessLog(4)) EXPECT_NE(testsupport::logField(entry, "uri"), "/token");
}

TEST_F(OAuth2ExchangeTest, RevokeSendsTheRefreshTokenAndForgetsIt) {
    NginxServer server(tokenServer(testsupport::loopbackServerTls()));
    oauth2_config config = configFor(server);
    // Without the Basic header the client's id and secret have to appear in the body, where the
    // comparison below can see them.
    config.set_http_basic_auth(false);
    config.set_scope("");
    const Outcome outcome = outcomeOf(config.revoke_refresh_token());
    ASSERT_TRUE(outcome.succeeded) << outcome.what;
    EXPECT_EQ(testsupport::logField(server.accessLog(1).back(), "body"),
              "token=old%20refresh&client_id=client%20id&client_secret=s3cr3t%26");
    // A successful revocation drops the refresh token alone; the access token stays usable.
    EXPECT_TRUE(config.token().refresh_token().empty());
    EXPECT_EQ(*config.token().access_token().str(), "old-access");

    config.set_revoke_endpoint(server.origin() + "/bad");
    // The first revocation emptied the refresh token, so it is put back from a fresh config.
    // Otherwise the check that a refused revocation keeps it would have nothing to look at.
    config.set_token(configFor(server).token());
    EXPECT_EQ(outcomeOf(config.revoke_refresh_token()).status, 400);
    EXPECT_EQ(*config.token().refresh_token().str(), "old refresh");
}

TEST_F(OAuth2ExchangeTest, ChainsAreVerifiedBeforeTheCallbackIsAsked) {
    NginxServer server(tokenServer(testsupport::loopbackServerTls()));
    std::vector<std::shared_ptr<network::certificate_info>> seen;
    oauth2_config config = configFor(server);
    // Refuses a chain that is otherwise good, which shows that the callback is asked after the
    // verification and that its answer still counts.
    config.set_certificate_chain_callback([&seen](const std::shared_ptr<network::certificate_info>& info) {
        seen.push_back(info);
        return false;
    });
    // The callback's no ends the handshake.
    EXPECT_FALSE(outcomeOf(config.token_from_code("code")).succeeded);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0]->verified);
    EXPECT_EQ(seen[0]->host_name, "127.0.0.1");

    // A chain that does not end in a trusted root is refused though the callback accepts it:
    // the callback hears of it as not verified and can only refuse.
    seen.clear();
    // Takes the test root out of the settings before the next config is built, so the same
    // server's chain no longer ends in a trusted root.
    trust("");
    oauth2_config untrusted = configFor(server);
    untrusted.set_certificate_chain_callback([&seen](const std::shared_ptr<network::certificate_info>& info) {
        seen.push_back(info);
        return true;
    });
    EXPECT_FALSE(outcomeOf(untrusted.token_from_code("code")).succeeded);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0]->verified);
    EXPECT_EQ(*untrusted.token().access_token().str(), "old-access");

    // Nor does a trusted chain issued for another host.
    trust(testsupport::testRootFile());
    // The leaf is issued for elsewhere.test but reached by its loopback address. Its chain ends in
    // the root trusted again above, so the name is what fails.
    NginxServer elsewhere(tokenServer(testsupport::serverTls(
        testsupport::loopbackLeaf("elsewhere", "DNS:elsewhere.test"), {testsupport::loopbackIntermediate().pem})));
    oauth2_config wrongHost = configFor(elsewhere);
    EXPECT_FALSE(outcomeOf(wrongHost.token_from_code("code")).succeeded);
    EXPECT_TRUE(elsewhere.accessLog().empty());
    // None of the three failed handshakes got as far as a request, so neither the code nor the
    // client's secret left the process.
    EXPECT_TRUE(server.accessLog().empty());
}

TEST_F(OAuth2ExchangeTest, CancelEndsARequestMidAnswer) {
    NginxServer server(tokenServer(testsupport::loopbackServerTls()));
    pplx::cancellation_token_source cancellation;
    oauth2_config config = configFor(server, "/slow");
    // Replaces the source configFor put in. The copy kept here shares its state with the config's,
    // so cancelling it reaches the running request.
    config.set_cancellation_source(cancellation);
    const auto started = std::chrono::steady_clock::now();
    pplx::task<void> request = config.token_from_code("code");
    // Gives the headers time to arrive, so the cancel falls into the body. At one byte a second
    // the body of about 4000 bytes would take more than an hour.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancellation.cancel();
    const Outcome outcome = outcomeOf(request);
    EXPECT_FALSE(outcome.succeeded);
    // Without the cancel only the exchange's time-out would end it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, config.timeout());
    EXPECT_EQ(*config.token().access_token().str(), "old-access");
}

}  // namespace
