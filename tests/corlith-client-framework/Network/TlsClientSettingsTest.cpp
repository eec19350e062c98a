/*
 * Sends real HTTPS requests to an nginx server on loopback and checks how the trust file, the
 * callbacks and the verification switch of an HttpClientConfig decide the handshake. The tests
 * build a server with okServer, fill in a config and hand it to get, which installs the TLS
 * settings for the server's origin and waits for the answer. The callbacks record what they were
 * given in locals of the test, captured by reference, and the expectations read those after get
 * has returned.
 */
#include "HttpTransport/TlsClientSettings.h"

#include <gtest/gtest.h>

#include "Certificates/CertificateInfo.h"
#include "Network/HttpClientConfig.h"
#include "tests/support/Inbox.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"

namespace {

using testsupport::NginxServer;

// A status of 0 means no response arrived; errorCode and what are filled only when the request
// threw an http_exception.
struct Outcome {
    int status = 0;
    int errorCode = 0;
    std::string what;
};

// The config comes by value, so installTlsSettings works on this call's own copy. It has to run
// before the client is built, because the client takes its config at construction. The blocking
// get() rethrows a failed handshake here, where it becomes an Outcome.
Outcome get(const std::string& origin, network::HttpClientConfig config) {
    config.installTlsSettings(origin);
    Outcome outcome;
    try {
        web::http::client::http_client client(origin, config);
        outcome.status = client.request(web::http::methods::GET, "/ok").get().status_code();
    } catch (const web::http::http_exception& e) {
        outcome.errorCode = e.error_code().value();
        outcome.what = e.what();
    }
    return outcome;
}

NginxServer::Options okServer(const testsupport::ServerTls& tls) {
    NginxServer::Options options;
    options.tls = tls;
    options.add(testsupport::answerRoute("= /ok", 200, "text/plain", "fine"));
    return options;
}

TEST(TlsClientSettingsTest, ChecksSeeTheChainOpenSslVerified) {
    NginxServer server(okServer(testsupport::loopbackServerTls()));
    std::vector<std::shared_ptr<network::certificate_info>> seen;
    network::HttpClientConfig config;
    config.setExtraTrustedCAFile(testsupport::testRootFile());
    // Keeping the shared pointer lets the test inspect the certificate info after the handshake is
    // over.
    config.setCertificateChainCallback([&](const std::shared_ptr<network::certificate_info>& info) {
        seen.push_back(info);
        return true;
    });
    const Outcome outcome = get(server.origin(), config);
    EXPECT_EQ(outcome.status, 200) << outcome.what;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0]->verified);
    EXPECT_EQ(seen[0]->host_name, "127.0.0.1");
    ASSERT_EQ(seen[0]->certificate_chain.size(), 3u) << "leaf, intermediate and the root it ends in";
    // Comparing the DER bytes proves that the chain ends in the test root itself, not just in a
    // certificate of the same name.
    EXPECT_EQ(seen[0]->certificate_chain[2], testing_certs::TestPki::instance().root().der);
}

}  // namespace

namespace {

TEST(TlsClientSettingsTest, AChainOpenSslRejectsFailsTheHandshakeWhateverTheCheckSays) {
    // This leaf is served with the usual intermediate, but its name does not match 127.0.0.1.
    const testing_certs::TestCertificate& otherHost = testsupport::loopbackLeaf("otherhost", "DNS:other.test");
    NginxServer rightHost(okServer(testsupport::loopbackServerTls()));
    NginxServer wrongHost(okServer(testsupport::serverTls(otherHost, {testsupport::loopbackIntermediate().pem})));

    struct Case {
        const char* name;
        // A reference, so that the address comparison in the loop can tell which server a row
        // uses.
        const NginxServer& server;
        bool trustTestRoot;
        bool checkAnswer;
        bool passes;
    };
    const Case cases[] = {
        {"trusted root, check accepts", rightHost, true, true, true},
        {"trusted root, check refuses", rightHost, true, false, false},
        {"unknown root, check accepts", rightHost, false, true, false},
        {"another host's certificate, check accepts", wrongHost, true, true, false},
    };
    for (const Case& c : cases) {
        int checks = 0;
        network::HttpClientConfig config;
        if (c.trustTestRoot) config.setExtraTrustedCAFile(testsupport::testRootFile());
        config.setCertificateChainCallback([&](const std::shared_ptr<network::certificate_info>&) {
            ++checks;
            return c.checkAnswer;
        });
        const Outcome outcome = get(c.server.origin(), config);
        if (c.passes) {
            EXPECT_EQ(outcome.status, 200) << c.name << ": " << outcome.what;
        } else {
            EXPECT_EQ(outcome.status, 0) << c.name;
            EXPECT_EQ(outcome.what, "Error in SSL handshake") << c.name;
            EXPECT_EQ(outcome.errorCode, 0x0A000086) << c.name << ": OpenSSL's certificate verify failed";
        }
        // Rows one and two expect one call, even though the second refuses. Row three lacks the
        // root and row four uses wrongHost, so both expect 0.
        EXPECT_EQ(checks, c.trustTestRoot && &c.server == &rightHost ? 1 : 0)
            << c.name << ": the check sees only chains OpenSSL verified";
    }
}

TEST(TlsClientSettingsTest, WithoutValidationNothingIsChecked) {
    NginxServer server(okServer(testsupport::loopbackServerTls()));
    int checks = 0;
    network::HttpClientConfig config;
    config.setPeerVerification(false);
    // Counts the call, then refuses. No test root is trusted here either, so a 200 needs both the
    // chain verification and this callback to be skipped.
    config.setCertificateChainCallback([&](const std::shared_ptr<network::certificate_info>&) { return ++checks, false; });
    EXPECT_EQ(get(server.origin(), config).status, 200);
    EXPECT_EQ(checks, 0);
}

TEST(TlsClientSettingsTest, TellsTheNegotiatedCipher) {
    NginxServer server(okServer(testsupport::loopbackServerTls()));
    std::vector<std::string> ciphers;
    network::HttpClientConfig config;
    config.setExtraTrustedCAFile(testsupport::testRootFile());
    config.setCipherNameCallback([&](const std::string& name) { ciphers.push_back(name); });
    EXPECT_EQ(get(server.origin(), config).status, 200);
    // One request makes one handshake and so one report; the assertion also guards the index
    // below.
    ASSERT_EQ(ciphers.size(), 1u);
    EXPECT_FALSE(ciphers[0].empty());
}

}  // namespace
