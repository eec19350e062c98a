// Certificate pinning through a real TLS handshake with nginx: the policy judges the chain
// OpenSSL verified, never what the server chose to send, and the next request after a change of
// the tables meets them, on the kept client and its kept-alive connection alike.

#include <gtest/gtest.h>

#include <cpprest/http_client.h>

#include "Certificates/CertificatePinning.h"
#include "Network/Clients/SharedClients.h"
#include "Network/Interfaces/HttpRequestConfig.h"
#include "Network/Interfaces/NetworkErrorClassification.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Requests/RestRequest.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "tests/corlith-client-framework/Certificates/support/CertificateTestFixture.h"
#include "tests/support/Inbox.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RequestManagerTestBed.h"
#include "tests/support/WaitUntil.h"

namespace {

using network::RestRequest;
using network::RestResponse;
using testsupport::NginxServer;

// A refusal by the pinning policy and one by OpenSSL itself both end with this code, so a test
// tells them apart by its setup, not by the code.
constexpr int kCertificateVerifyFailed = 0x0A000086;

NginxServer::Options serving(const testsupport::ServerTls& tls) {
    NginxServer::Options options;
    options.tls = tls;
    options.add(testsupport::answerRoute("= /ok", 200, "application/json", R"({"ok":true})"));
    return options;
}

// Leaves certificate pinning at the request's default, which is on: the tests see this request
// refused until its flag is switched off.
RestRequest pinnedGet(const std::string& origin) {
    return RestRequest(network::HttpMethod::Get, origin, "/ok", web::json::value(), {}, {});
}

class HttpRequestManagerPinningTest : public ::testing::Test {
protected:
    // The pinning tables are static state shared by the whole process. They are cleared before a
    // test, so nothing left behind decides its verdicts, and after it, so its roots and pins do
    // not reach later tests.
    void SetUp() override { cert::PinningTablesTestAPI::reset(); }
    void TearDown() override { cert::PinningTablesTestAPI::reset(); }

    testing_certs::TestPki& mPki = testing_certs::TestPki::instance();
    testsupport::RequestManagerTestBed mBed;
};

TEST_F(HttpRequestManagerPinningTest, VerdictsOnTheVerifiedChain) {
    testing_certs::CertificateFactory& factory = mPki.factory();
    // A second CA that the policy knows, and a leaf of it for the same loopback names.
    factory.make("second-root",
                 {"/CN=Corlith Second Root", testing_certs::KeyType::ec(), "", testing_certs::kCaExtensions});
    // Issued straight from the second root and valid for the loopback names, so neither the host
    // check nor the trust file can refuse it. Only pinning is left to do so.
    const testing_certs::TestCertificate& foreignLeaf = factory.make(
        "second-leaf",
        {"/CN=second.server.test", testing_certs::KeyType::ec(), "second-root", testsupport::loopbackExtensions()});
    const testing_certs::TestCertificate& intermediate = testsupport::loopbackIntermediate();
    // Both roots go into the trust file, which lets OpenSSL verify both servers. Without the
    // second one the last case would fail before the policy was asked and prove nothing about it.
    const std::string trustBoth = factory.write("both-roots.pem", mPki.root().pem + factory.get("second-root").pem);
    mBed.trustFile(trustBoth);

    NginxServer ours(serving(testsupport::loopbackServerTls()));
    // Sends our pinned intermediate along, though it issued nothing in this chain.
    NginxServer foreign(serving(testsupport::serverTls(foreignLeaf, {intermediate.pem})));

    const std::string ourRoot = factory.fingerprint("root");
    const std::string foreignRoot = factory.fingerprint("second-root");
    const std::string intermediateKey = testing_certs::keyHexOf(intermediate);

    struct Case {
        const char* name;
        const NginxServer& server;
        bool rootsKnown;
        bool intermediatePinned;
        bool passes;
    };
    // A chain whose root is not known passes unpinned; a known root demands a pinned key in the
    // verified chain. In the last case that chain is second-leaf, second-root. The pinned
    // intermediate was sent but is no part of it, so a policy that looked at the sent list would
    // wrongly pass.
    const Case cases[] = {
        {"unknown root: exempt from pinning", ours, false, false, true},
        {"known root, pinned intermediate", ours, true, true, true},
        {"known root, nothing pinned", ours, true, false, false},
        {"foreign leaf with our pinned intermediate appended", foreign, true, true, false},
    };
    for (const Case& c : cases) {
        // Each case starts from empty tables, as the known roots of the case before would
        // otherwise stay and change the verdict. The bed is kept, so its client must meet the new
        // tables on the next request.
        cert::PinningTablesTestAPI::reset();
        if (c.rootsKnown) {
            cert::PinningTablesTestAPI::addKnownRoot(ourRoot);
            cert::PinningTablesTestAPI::addKnownRoot(foreignRoot);
        }
        cert::setPublicKeyList(c.intermediatePinned ? std::vector<std::string>{intermediateKey}
                                                    : std::vector<std::string>{});
        const RestResponse response = mBed.send(pinnedGet(c.server.origin()));
        if (c.passes) {
            EXPECT_FALSE(response.errorHappened())
                << c.name << ": " << response.errorCode() << " " << response.errorText();
        } else {
            EXPECT_TRUE(response.sslError()) << c.name;
            EXPECT_EQ(response.errorCode(), kCertificateVerifyFailed) << c.name;
            // The same chain would be refused again, so the failure must not ask for a retry.
            EXPECT_FALSE(response.shouldRetry()) << c.name;
        }
    }
}

TEST_F(HttpRequestManagerPinningTest, VerdictsOfNoteAreReported) {
    NginxServer server(serving(testsupport::loopbackServerTls()));
    EXPECT_FALSE(mBed.send(pinnedGet(server.origin())).errorHappened());
    // Polled, because the event need not have been recorded when the answer is handed over.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        for (const auto& event : mBed.telemetryService->events()) {
            if (event.name == "CertPinningMITMAllowed") return true;
        }
        return false;
    })) << "a chain accepted only because no known root vouches for it";

    // Same server and same bed as before; only the root has become known. With no key pinned, the
    // chain that just passed is now refused, and the failure is reported under the bare host,
    // without scheme or port.
    cert::PinningTablesTestAPI::addKnownRoot(mPki.factory().fingerprint("root"));
    EXPECT_TRUE(mBed.send(pinnedGet(server.origin())).sslError());
    ASSERT_TRUE(testsupport::waitUntil([&] { return !mBed.telemetryService->certPinningFailures().empty(); }));
    EXPECT_EQ(mBed.telemetryService->certPinningFailures()[0].first, "127.0.0.1");
}

TEST_F(HttpRequestManagerPinningTest, WithoutPinningOnlyOpenSslDecides) {
    cert::PinningTablesTestAPI::addKnownRoot(mPki.factory().fingerprint("root"));
    NginxServer server(serving(testsupport::loopbackServerTls()));
    RestRequest request = pinnedGet(server.origin());
    EXPECT_TRUE(mBed.send(request).sslError()) << "pinned request, nothing pinned";
    // The same request, the same tables: only the flag differs, so the change from refusal to
    // success is pinning's alone.
    request.verifySSLCertificatePinning = false;
    EXPECT_FALSE(mBed.send(request).errorHappened());

    // From here the test root is no longer trusted. Switching pinning off must not switch off
    // OpenSSL's verification with it.
    mBed.trustFile("");
    EXPECT_EQ(mBed.send(request).errorCode(), kCertificateVerifyFailed) << "an untrusted root fails either way";
}

TEST_F(HttpRequestManagerPinningTest, ARequestsOwnCheckCannotAcceptAChainOpenSslRejected) {
    // The leaf names only elsewhere.test while the server is reached on loopback, so the host
    // check has to fail.
    const testing_certs::TestCertificate& otherHost =
        testsupport::loopbackLeaf("pinning-other-host", "DNS:elsewhere.test");
    NginxServer server(serving(testsupport::serverTls(otherHost, {testsupport::loopbackIntermediate().pem})));
    std::vector<bool> verdicts;
    // The callback accepts whatever it is shown and notes what OpenSSL had concluded. Its yes must
    // not turn a refused chain into an accepted one.
    network::HttpRequestConfig settings(
        server.origin(), true, false, false, std::chrono::seconds(10), network::RequestToken::None, false, false, false,
        [&](const std::shared_ptr<network::certificate_info>& chain) {
            verdicts.push_back(chain->verified);
            return true;
        },
        nullptr);
    // The proxy lookup may answer from another thread.
    testsupport::Inbox<std::shared_ptr<web::http::client::http_client>> made;
    mBed.manager->services().clients->createNewSharedHttpClient(
        settings, network::WaitingRequest(),
        [&](std::shared_ptr<web::http::client::http_client> client) { made.put(client); },
        corlith::source::location::current(__FILE__, __LINE__, __func__));
    ASSERT_TRUE(made.waitFor(1));
    const std::shared_ptr<web::http::client::http_client> client = made.values()[0];
    ASSERT_NE(client, nullptr);
    try {
        // get() waits for the request and rethrows its exception here, so the failure line is
        // reached only if the handshake was accepted. It also means the callback is done before
        // verdicts is read.
        client->request(web::http::methods::GET, "/ok").get();
        ADD_FAILURE() << "a certificate for another host was accepted";
    } catch (const web::http::http_exception& e) {
        EXPECT_EQ(e.error_code().value(), kCertificateVerifyFailed);
    }
    EXPECT_EQ(verdicts, std::vector<bool>{false}) << "the request's own check hears of the chain once, as refused";
}

TEST_F(HttpRequestManagerPinningTest, AllowListedHostsPassWhateverTheirCaseOrTrailingDot) {
    // The root is known and no key is pinned, which refuses a request on its own. A success in the
    // loop can therefore come only from the allow list.
    cert::PinningTablesTestAPI::addKnownRoot(mPki.factory().fingerprint("root"));
    NginxServer server(serving(testsupport::loopbackServerTls()));
    for (const char* entry : {"LOCALHOST.", "Localhost", "localhost"}) {
        // The host asked for is localhost each time. The entry LOCALHOST. matches only if both
        // case and the trailing dot are disregarded.
        cert::PinningTablesTestAPI::setAllowListedDomains({entry});
        const RestResponse response = mBed.send(pinnedGet(server.origin("localhost")));
        EXPECT_FALSE(response.errorHappened()) << entry << ": " << response.errorText();
    }
    // Sets a list without localhost. The refusal shows that the call replaces the earlier entries
    // instead of adding to them, and that another loopback address does not stand for the name.
    cert::PinningTablesTestAPI::setAllowListedDomains({"127.0.0.2"});
    EXPECT_TRUE(mBed.send(pinnedGet(server.origin("localhost"))).sslError());
}

}  // namespace
