// Kept clients and pooled connections against every setting that makes two clients different:
// real nginx over TLS on 127.0.0.1, squid asking for Basic credentials in front of it, and the
// trusted authorities setting in the test home. After each change the next request of every
// kind meets the new setting, on a kept-alive connection and on a full handshake alike.

#include "Network/Clients/SharedClients.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Certificates/CertificateInfo.h"
#include "HttpTransport/HttpClientConfig.h"
#include "Network/Proxies/ProxyManager.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/RawHttpRequest.h"
#include "Network/Requests/RestRequest.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/Inbox.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RequestManagerTestBed.h"
#include "tests/support/SquidProxy.h"
#include "tests/support/WaitUntil.h"

namespace {

using testsupport::NginxServer;
using testsupport::SquidProxy;

// The kinds of request that may ride a kept client, and one beside them that never does.
enum class Kind { PinnedRest, Rest, PinnedDownload, Download, Raw };

const char* nameOf(Kind kind) {
    switch (kind) {
        case Kind::PinnedRest: return "pinned REST";
        case Kind::Rest: return "REST";
        case Kind::PinnedDownload: return "pinned download";
        case Kind::Download: return "download";
        case Kind::Raw: return "raw";
    }
    return "?";
}

NginxServer::Options serving(bool keepAlive) {
    NginxServer::Options options;
    options.tls = testsupport::loopbackServerTls();
    options.add(testsupport::answerRoute("= /ok", 200, "application/json", R"({"ok":true})"));
    if (!keepAlive) {
        // Every request opens a connection and shakes hands in full: no session to resume.
        options.serverDirectives = {"keepalive_timeout 0;", "ssl_session_tickets off;", "ssl_session_cache off;"};
    }
    return options;
}

void writeWhole(const std::string& path, const std::string& content) {
    // A new file under the name, as an installer of certificates would put it there.
    const std::string next = path + ".next";
    std::ofstream(next, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::rename(next, path);
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SharedClientsTest : public ::testing::Test {
protected:
    SharedClientsTest() : mAnchors(mFolder / "anchors.pem") {
        testing_certs::CertificateFactory& factory = testing_certs::TestPki::instance().factory();
        mUnrelatedRoot = factory
                             .make("unrelated-root", {"/CN=Corlith Unrelated Root", testing_certs::KeyType::ec(), "",
                                                      testing_certs::kCaExtensions})
                             .pem;
    }

    static SquidProxy::Options squidOptions() {
        SquidProxy::Options options;
        options.basicUsers = {{"alice", "secret"}, {"bob", "other"}};
        return options;
    }

    void answerProxy(const std::string& address) {
        mBed.client->setSystemProxyLookup(
            [address](const std::string&) { return testsupport::FakeCorlithClient::proxyAnswer({address}); });
        mBed.proxyManager->clearSystemProxyCache();
    }
    void holdCredentials(const std::string& user, const std::string& password) {
        holdCredentialsFor(mSquid.address(), user, password);
    }
    void holdCredentialsFor(const std::string& proxy, const std::string& user, const std::string& password) {
        mBed.proxyManager->setProxyCredentials(proxy, {user, corlith::encrypted_corlith_string(password)}, false,
                                               corlith::source::location::current(__FILE__, __LINE__, "hold"));
    }
    // The settings every row starts from: the test root trusted through a file of the
    // setting, no proxy, squid's credentials those of alice and the refusing proxy's bob's.
    void baseline() {
        writeWhole(mAnchors, readWhole(testsupport::testRootFile()));
        mBed.trustFile(mAnchors);
        answerProxy("");
        holdCredentials("alice", "secret");
        holdCredentialsFor(mRefusing.address(), "bob", "other");
    }

    // Sends a request of the kind for /ok on the server and tells whether it succeeded.
    bool succeeds(Kind kind, const NginxServer& server) {
        switch (kind) {
            case Kind::PinnedRest:
            case Kind::Rest: {
                network::RestRequest request(network::HttpMethod::Get, server.origin(), "/ok", web::json::value(), {},
                                             {});
                request.verifySSLCertificatePinning = kind == Kind::PinnedRest;
                return !mBed.send(request).errorHappened();
            }
            case Kind::PinnedDownload:
            case Kind::Download: {
                network::DataTransferRequest request(server.origin() + "/ok",
                                                     network::DataTransferRequest::DataFilter(),
                                                     network::DataTransferTelemetry(), std::chrono::seconds(30));
                request.token = network::RequestToken::None;
                request.checkCertificateChain = kind == Kind::PinnedDownload;
                testsupport::Inbox<corlith::Result> finals;
                mBed.manager->downloadContentToMemory(
                    request,
                    [&finals](int, network::FinishedFlag finished, const std::vector<uint8_t>&, const std::string&,
                              const corlith::Result& result) {
                        if (finished.get()) finals.put(result);
                    },
                    corlith::source::location::current(__FILE__, __LINE__, "download"));
                EXPECT_TRUE(finals.waitFor(1));
                EXPECT_TRUE(testsupport::waitUntil(
                    [&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 0; }));
                return !finals.values().empty() && static_cast<bool>(finals.values().front());
            }
            case Kind::Raw: {
                network::RawHttpRequest request;
                request.uri = server.origin() + "/ok";
                testsupport::Inbox<int> statuses;
                testsupport::Inbox<bool> ends;
                mBed.manager->rawHttpRequest(
                    request,
                    [&statuses](int status, uint64_t, const network::RawHeaders&, std::vector<std::string>) {
                        statuses.put(status);
                    },
                    [&ends](int, network::FinishedFlag finished, const std::vector<uint8_t>&) {
                        if (finished.get()) ends.put(true);
                    },
                    corlith::source::location::current(__FILE__, __LINE__, "raw"));
                EXPECT_TRUE(ends.waitFor(1));
                EXPECT_TRUE(testsupport::waitUntil(
                    [&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 0; }));
                return !statuses.values().empty() && statuses.values().front() == 200;
            }
        }
        return false;
    }

    testsupport::RequestManagerTestBed mBed;
    testing_support::TestFolder mFolder;
    const std::string mAnchors;
    std::string mUnrelatedRoot;
    SquidProxy mSquid{squidOptions()};
    // Squid refusing every request: a request that meets it fails.
    SquidProxy mRefusing{[] {
        SquidProxy::Options options;
        options.directives = {"http_access deny all"};
        return options;
    }()};
    NginxServer mKeepsConnections{serving(true)};
    NginxServer mHandshakesInFull{serving(false)};
};

// Each row starts from the baseline, where every request goes through; after the change the
// next request must fail, which it does only where it met the new setting: a client or a
// connection made under the old one would still go through. Back at the baseline it goes
// through again.
TEST_F(SharedClientsTest, TheNextRequestMeetsEveryChangeThatMakesAClientDifferent) {
    struct Row {
        const char* name;
        std::function<void()> before;
        std::function<void()> change;
    };
    const std::function<void()> direct = [] {};
    const std::function<void()> throughSquid = [&] { answerProxy(mSquid.address()); };
    const Row rows[] = {
        {"the trusted authorities setting removed", direct, [&] { mBed.trustFile(""); }},
        {"the trusted authorities file replaced by an unrelated root", direct,
         [&] { writeWhole(mAnchors, mUnrelatedRoot); }},
        {"the proxy address: direct, then a proxy that refuses", direct, [&] { answerProxy(mRefusing.address()); }},
        {"the proxy address: one proxy, then another that refuses", throughSquid,
         [&] { answerProxy(mRefusing.address()); }},
        // The same user and password held for both: only the address tells them apart.
        {"the proxy address alone: one proxy, then another with the same credentials", throughSquid,
         [&] {
             holdCredentialsFor(mRefusing.address(), "alice", "secret");
             answerProxy(mRefusing.address());
         }},
        {"the proxy user", throughSquid, [&] { holdCredentials("mallory", "secret"); }},
        {"the proxy password", throughSquid, [&] { holdCredentials("alice", "wrong"); }},
    };
    const Kind kinds[] = {Kind::PinnedRest, Kind::Rest, Kind::PinnedDownload, Kind::Download, Kind::Raw};
    struct Column {
        const char* name;
        const NginxServer& server;
    };
    const Column columns[] = {{"kept-alive connection", mKeepsConnections}, {"full handshake", mHandshakesInFull}};
    for (const Column& column : columns) {
        for (const Row& row : rows) {
            for (Kind kind : kinds) {
                SCOPED_TRACE(std::string(column.name) + ", " + row.name + ", " + nameOf(kind));
                baseline();
                row.before();
                ASSERT_TRUE(succeeds(kind, column.server)) << "before the change";
                ASSERT_TRUE(succeeds(kind, column.server)) << "again before the change";
                row.change();
                EXPECT_FALSE(succeeds(kind, column.server)) << "rode a client or connection of the old setting";
                baseline();
                row.before();
                EXPECT_TRUE(succeeds(kind, column.server)) << "back at the first setting";
            }
        }
    }
}

// Pinning is the framework's own check, decided by configuration: pinned requests to one origin
// share connections under the per-host limit, as unpinned ones do. A request with a certificate
// callback of its own still opens a connection of its own, whose handshake its callback hears of.
TEST_F(SharedClientsTest, PinnedRequestsShareConnectionsUnderTheLimitAndAnOwnCallbackStaysAlone) {
    baseline();
    constexpr size_t kAtOnce = 100;
    testsupport::Inbox<network::RestResponse> answers;
    for (size_t i = 0; i < kAtOnce; ++i) {
        network::RestRequest request(network::HttpMethod::Get, mKeepsConnections.origin(), "/ok", web::json::value(),
                                     {}, {});
        ASSERT_TRUE(request.verifySSLCertificatePinning);
        mBed.manager->httpRestRequest(
            request, [&answers](const network::RestResponse& response) { answers.put(response); },
            corlith::source::location::current(__FILE__, __LINE__, "pinned"));
    }
    ASSERT_TRUE(answers.waitFor(kAtOnce, std::chrono::seconds(120)));
    for (const network::RestResponse& response : answers.values()) {
        ASSERT_FALSE(response.errorHappened()) << response.errorCode() << " " << response.errorText();
    }
    std::set<std::string> pinned;
    for (const auto& entry : mKeepsConnections.accessLog(kAtOnce)) {
        pinned.insert(testsupport::logField(entry, "connection"));
    }
    EXPECT_LE(pinned.size(),
              static_cast<size_t>(network::transport::http_client_config::kDefaultMaxConnectionsPerHost));

    std::atomic<int> heard{0};
    for (int i = 0; i < 2; ++i) {
        network::RawHttpRequest request;
        request.uri = mKeepsConnections.origin() + "/ok";
        request.certificateCallback = [&heard](const std::shared_ptr<network::certificate_info>&) {
            ++heard;
            return true;
        };
        testsupport::Inbox<bool> ends;
        mBed.manager->rawHttpRequest(
            request, nullptr,
            [&ends](int progress, network::FinishedFlag finished, const std::vector<uint8_t>&) {
                if (finished.get()) ends.put(progress == 100);
            },
            corlith::source::location::current(__FILE__, __LINE__, "own callback"));
        ASSERT_TRUE(ends.waitFor(1));
        EXPECT_TRUE(ends.values().front());
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 0; }));
    }
    EXPECT_EQ(heard.load(), 2) << "each request's own callback heard of a handshake of its own";
    const auto log = mKeepsConnections.accessLog(kAtOnce + 2);
    const std::set<std::string> own = {testsupport::logField(log[kAtOnce], "connection"),
                                       testsupport::logField(log[kAtOnce + 1], "connection")};
    EXPECT_EQ(own.size(), 2u);
    for (const std::string& connection : own) EXPECT_EQ(pinned.count(connection), 0u) << "rode a pinned connection";
}

}  // namespace
