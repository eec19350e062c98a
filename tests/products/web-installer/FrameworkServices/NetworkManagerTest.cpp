// The installer's network manager over the framework's real request manager, against nginx
// and scripted servers on 127.0.0.1 with TLS from the test PKI.

#include "products/web-installer/FrameworkServices/NetworkManager.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Certificates/CertificatePinning.h"
#include "Core/Result.h"
#include "Network/Interfaces/RegionInfo.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/DataTransferTelemetry.h"
#include "Network/Requests/RestRequest.h"
#include "tests/support/Inbox.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RequestManagerTestBed.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/WaitUntil.h"

namespace {

using std::chrono::milliseconds;
using testsupport::Inbox;
using testsupport::NginxServer;
using testsupport::ScriptedServer;
using webinstaller::NetworkManager;

// Content-Length must match the body: {"ok":true} is 11 bytes. The body has no countryCode, so a
// region lookup answered with it succeeds with an empty code.
constexpr const char* kOk =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";

// Both arguments of the region callback in one value, so that an Inbox can store them together.
struct Region {
    network::RegionInfo info;
    corlith::Result result;
};

// A server whose every connection reads one request and answers it once the test opens the
// gate (or holds it unanswered when told to).
class GatedServer {
public:
    // The handler runs for each connection and uses the gate and the inbox through this, so both
    // must exist before mServer is constructed.
    explicit GatedServer(bool answer = true)
        : mOpened(mGate.get_future().share()),
          mServer(
              [this, answer](ScriptedServer::Connection& connection) {
                  connection.readRequest();
                  // Put only after the request has been read, so arrived tells of requests
                  // received and not merely of connections opened.
                  mArrived.put(true);
                  if (!answer) {
                      connection.hold();
                      return;
                  }
                  // Bounded, so that a test that never opens the gate cannot block the
                  // connection's handler for good; after 20 s it returns without an answer.
                  if (mOpened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return;
                  connection.write(kOk);
                  connection.hold();
              },
              testsupport::loopbackServerTls()) {}
    // Opens the gate before the members are destroyed, so handlers still waiting for it go on at
    // once instead of sitting out their 20 s.
    ~GatedServer() { open(); }

    void open() {
        // A promise can be set only once; a second set_value throws. The flag lets a test open the
        // gate and the destructor call open again. It is a plain bool, so two threads must not
        // call open at the same time.
        if (!mOpenedOnce) {
            mOpenedOnce = true;
            mGate.set_value();
        }
    }
    // Waits until `count` requests reached the server.
    bool arrived(size_t count) { return mArrived.waitFor(count); }
    std::string origin() const { return mServer.origin(); }
    // The server answers alike whatever the path, so paths such as /a and /b merely tell the
    // requests apart.
    network::RestRequest request(const std::string& path = "/work") const {
        return network::RestRequest(network::HttpMethod::Get, mServer.origin(), path, web::json::value(), {}, {});
    }

private:
    // The order of these members matters: mOpened is taken from mGate, and mServer comes last
    // because its handler uses the others. Destruction runs in reverse, so the server goes first.
    std::promise<void> mGate;
    std::shared_future<void> mOpened;
    bool mOpenedOnce = false;
    Inbox<bool> mArrived;
    ScriptedServer mServer;
};

class NetworkManagerTest : public ::testing::Test {
protected:
    // The pinning tables are shared by the whole process, so a known root added by one test would
    // otherwise change the next one.
    void TearDown() override { cert::PinningTablesTestAPI::reset(); }

    // The manager under test sits on the bed's request manager. The bed belongs to the fixture and
    // so outlives managers that are local to a test.
    std::shared_ptr<NetworkManager> makeManager(NetworkManager::ShutdownTimings timings) {
        return std::make_shared<NetworkManager>(corlith::handle<ICoreFramework>(mBed.core), mBed.manager, timings);
    }
    std::shared_ptr<NetworkManager> makeManager() { return makeManager({milliseconds(5000), milliseconds(50)}); }

    // Runs shutdown and answers how long it blocked.
    static milliseconds timedShutdown(NetworkManager& manager) {
        const auto start = std::chrono::steady_clock::now();
        // Each timed shutdown must also report success.
        EXPECT_TRUE(manager.shutdown(nullptr));
        // The cast drops fractions: 299.9 ms becomes 299. Rounding therefore cannot lift a
        // shutdown that was too short over its lower bound.
        return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    }

    testsupport::RequestManagerTestBed mBed;
};

TEST_F(NetworkManagerTest, RegionLookupAnswersOnlyAJsonSuccess) {
    // The test root is a known root with nothing pinned: only a request without pinning
    // reaches the server.
    cert::PinningTablesTestAPI::addKnownRoot(testing_certs::TestPki::instance().factory().fingerprint("root"));
    struct Case {
        const char* name;
        int status;
        const char* contentType;
        const char* body;
        // Three outcomes in one field: a code the callback must receive, an empty string when it
        // is called without a usable code, and nullopt when it must not be called.
        std::optional<std::string> countryCode;
    };
    // A numeric 276 is not turned into text. The HTTP error row carries a valid body, so it is the
    // status 500 that silences the callback there.
    const Case cases[] = {
        {"text country code", 200, "application/json", R"({"countryCode":"DE"})", "DE"},
        {"numeric country code", 200, "application/json", R"({"countryCode":276})", ""},
        {"no country code", 200, "application/json", R"({"country":"DE"})", ""},
        {"not an object", 200, "application/json", R"(["DE"])", ""},
        {"HTTP error", 500, "application/json", R"({"countryCode":"DE"})", std::nullopt},
        {"not JSON", 200, "text/plain", "DE", std::nullopt},
    };
    for (const Case& c : cases) {
        NginxServer::Options options;
        options.tls = testsupport::loopbackServerTls();
        options.add(testsupport::answerRoute("= /v1/region", c.status, c.contentType, c.body));
        NginxServer server(options);
        // Each row has its own server, so the setting has to follow the new origin before the
        // lookup starts.
        mBed.setDefault(NetworkManager::kRegionServiceSettingKey, server.origin());
        auto manager = makeManager();

        Inbox<Region> answers;
        manager->fetchRegionInfo([&](const network::RegionInfo& info, const corlith::Result& result) {
            answers.put({info, result});
        });
        // Waits for the count and not for an answer, because a failed lookup never gives one. Once
        // the count is 0 the callback has either run or will not run, so the inbox can be judged
        // without a further wait.
        ASSERT_TRUE(testsupport::waitUntil([&] { return manager->outstandingRequestCount() == 0; })) << c.name;

        const auto log = server.accessLog(1);
        EXPECT_EQ(testsupport::logField(log[0], "method"), "GET") << c.name;
        EXPECT_EQ(testsupport::logField(log[0], "uri"), "/v1/region") << c.name;
        if (c.countryCode) {
            ASSERT_EQ(answers.values().size(), 1u) << c.name;
            EXPECT_EQ(answers.values()[0].info.countryCode, *c.countryCode) << c.name;
            EXPECT_FALSE(answers.values()[0].result.errorHappened()) << c.name;
        } else {
            EXPECT_TRUE(answers.values().empty()) << c.name << ": a failed lookup calls nobody";
        }
    }
}

TEST_F(NetworkManagerTest, RegionLookupGoesOnlyToAnHttpsOrigin) {
    auto manager = makeManager();
    Inbox<Region> answers;
    auto remember = [&](const network::RegionInfo& info, const corlith::Result& result) {
        answers.put({info, result});
    };
    // No address, an origin without TLS, and an https address with a user name in it: each is
    // refused before a request is made, so the count is still 0 right after the call.
    for (const std::string setting : {"", "http://127.0.0.1:9", "https://user@127.0.0.1:9"}) {
        mBed.setDefault(NetworkManager::kRegionServiceSettingKey, setting);
        manager->fetchRegionInfo(remember);
        EXPECT_EQ(manager->outstandingRequestCount(), 0) << setting << ": nothing is sent";
    }
    EXPECT_TRUE(answers.values().empty());
    mBed.setDefault(NetworkManager::kRegionServiceSettingKey, "https://127.0.0.1:8443/");
    EXPECT_EQ(NetworkManager::regionServiceUrl(), "https://127.0.0.1:8443/v1/region");
}

TEST_F(NetworkManagerTest, RestRequestsCountUntilTheRequestManagerLetsGoOfThem) {
    GatedServer server;
    mBed.setDefault(NetworkManager::kRegionServiceSettingKey, server.origin());
    auto manager = makeManager();
    Inbox<network::RestResponse> answers;
    Inbox<Region> regions;
    manager->httpRestRequest(
        server.request("/a"), [&](const network::RestResponse& r) { answers.put(r); }, CORLITH_LOCATION);
    manager->httpRestRequest(
        server.request("/b"), [&](const network::RestResponse& r) { answers.put(r); }, CORLITH_LOCATION);
    manager->fetchRegionInfo([&](const network::RegionInfo& info, const corlith::Result& result) {
        regions.put({info, result});
    });
    // Read before any answer can come, since the gate is still shut: a request counts from the
    // moment the call returns.
    EXPECT_EQ(manager->outstandingRequestCount(), 3);
    ASSERT_TRUE(server.arrived(3));
    EXPECT_EQ(manager->outstandingRequestCount(), 3)
        << "sent but unanswered requests, the region lookup among them, are still outstanding";

    // One opening releases all three connections, because each handler waits on the same shared
    // future.
    server.open();
    ASSERT_TRUE(answers.waitFor(2));
    for (const auto& response : answers.values()) EXPECT_FALSE(response.errorHappened());
    ASSERT_TRUE(regions.waitFor(1));
    EXPECT_EQ(regions.values()[0].info.countryCode, "") << "an answer without a country code";
    // The count may drop shortly after the callbacks have run, so it is polled.
    EXPECT_TRUE(testsupport::waitUntil([&] { return manager->outstandingRequestCount() == 0; }));
}

TEST_F(NetworkManagerTest, CancellationGoesToTheRequestManager) {
    GatedServer server(false);
    auto manager = makeManager();
    Inbox<network::RestResponse> answers;
    const corlith::guid id = manager->httpRestRequest(
        server.request(), [&](const network::RestResponse& r) { answers.put(r); }, CORLITH_LOCATION);
    // Makes sure the cancellation meets a request that was already sent and that the server will
    // not answer.
    ASSERT_TRUE(server.arrived(1));
    EXPECT_TRUE(manager->attemptToCancelRequest(id));
    // Cancelling does not silence the caller: the callback still gets a response, marked as an
    // error.
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_TRUE(answers.values()[0].errorHappened());
    EXPECT_TRUE(testsupport::waitUntil([&] { return manager->outstandingRequestCount() == 0; }));
    // Tried after the count has reached 0, so the id no longer belongs to a request in progress.
    EXPECT_FALSE(manager->attemptToCancelRequest(id)) << "nothing left to cancel";
}

TEST_F(NetworkManagerTest, IdleShutdownSettlesAndStopsTheRequestManager) {
    NginxServer::Options options;
    options.tls = testsupport::loopbackServerTls();
    options.add(testsupport::answerRoute("= /work", 200, "application/json", R"({"ok":true})"));
    NginxServer server(options);
    // A long wait and a clearly shorter settle time, so the measured duration shows which of the
    // two was spent.
    auto manager = makeManager({milliseconds(5000), milliseconds(300)});

    const milliseconds took = timedShutdown(*manager);
    EXPECT_GE(took, milliseconds(300)) << "the settle time is always spent";
    // The wait for requests, 5 s, would come on top of the settle time.
    EXPECT_LT(took, milliseconds(5000 + 300)) << "nothing to wait for";

    Inbox<network::RestResponse> answers;
    manager->httpRestRequest(
        network::RestRequest(network::HttpMethod::Get, server.origin(), "/work", web::json::value(), {}, {}),
        [&](const network::RestResponse& r) { answers.put(r); }, CORLITH_LOCATION);
    // Either outcome is accepted, no callback at all or one with an error. What must not happen is
    // a success, or an entry in the server's log.
    if (answers.waitFor(1, std::chrono::seconds(2))) {
        EXPECT_TRUE(answers.values()[0].errorHappened()) << "a shut-down request manager sends nothing";
    }
    EXPECT_TRUE(server.accessLog().empty());
}

TEST_F(NetworkManagerTest, ShutdownWaitEndsWhenTheLastAnswerArrives) {
    GatedServer server;
    // With a settle time of 0 the measured time is the wait for the request alone.
    auto manager = makeManager({milliseconds(20000), milliseconds(0)});
    Inbox<network::RestResponse> answers;
    manager->httpRestRequest(
        server.request(), [&](const network::RestResponse& r) { answers.put(r); }, CORLITH_LOCATION);
    ASSERT_TRUE(server.arrived(1));
    // Written by the opener's thread and read only after opener.get(), which makes the value
    // visible here without a lock.
    std::chrono::steady_clock::time_point openedAt;
    // The async policy is needed: a deferred task would not start until get(), which comes after
    // the shutdown, and the gate would stay shut during the whole wait.
    auto opener = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(milliseconds(200));
        openedAt = std::chrono::steady_clock::now();
        server.open();
    });
    const milliseconds took = timedShutdown(*manager);
    const auto endedAt = std::chrono::steady_clock::now();
    opener.get();
    // Measured against the opening itself: the opener's sleep may begin before the shutdown's
    // clock does.
    EXPECT_GE(endedAt, openedAt) << "the wait ended before the answer could come";
    EXPECT_LT(took, milliseconds(20000)) << "woken by the answer, not by the deadline";
    // Read without waiting, since the answer must already be there when shutdown returns.
    ASSERT_EQ(answers.values().size(), 1u) << "the answer reached its caller before the shutdown went on";
    EXPECT_FALSE(answers.values()[0].errorHappened());
}

TEST_F(NetworkManagerTest, ShutdownGivesUpOnARequestThatNeverAnswers) {
    GatedServer server(false);
    auto manager = makeManager({milliseconds(400), milliseconds(100)});
    Inbox<network::RestResponse> answers;
    manager->httpRestRequest(
        server.request(), [&](const network::RestResponse& r) { answers.put(r); }, CORLITH_LOCATION);
    ASSERT_TRUE(server.arrived(1));
    const milliseconds took = timedShutdown(*manager);
    // 400 ms of waiting plus 100 ms of settling.
    EXPECT_GE(took, milliseconds(500)) << "the whole wait, then the settle time";
    // Well below the request's own 30 s time-out, with room for a sanitizer's slower
    // cancellation.
    EXPECT_LT(took, milliseconds(15000)) << "the shutdown does not wait for the request";
    EXPECT_TRUE(testsupport::waitUntil([&] { return manager->outstandingRequestCount() == 0; }))
        << "the request manager's shutdown let go of the request";
    // The caller may hear of the abandoned request once or not at all, but not twice.
    EXPECT_LE(answers.values().size(), 1u);
}

TEST_F(NetworkManagerTest, ShutdownDoesNotWaitForARunningDownload) {
    NginxServer::Options options;
    options.tls = testsupport::loopbackServerTls();
    // 6 MiB at 512 KiB a second: the download runs for 12 s, and reports progress after about
    // 2 s (it reads up to 960 KiB at a time).
    options.locations.push_back("location = /archive.7z { limit_rate 524288; }");
    NginxServer server(options);
    server.writeFile("archive.7z", std::string(6 * 1024 * 1024, 'x'));
    const std::string target = mBed.home().folder() / "archive.7z";
    auto manager = makeManager({milliseconds(5000), milliseconds(0)});

    Inbox<int> progress;
    Inbox<corlith::Result> finals;
    manager->downloadContentToFile(
        network::DataTransferRequest(server.origin() + "/archive.7z", target, nullptr, network::DataTransferTelemetry(),
                                     std::chrono::seconds(30)),
        [&](int percent, network::FinishedFlag finished, const std::vector<uint8_t>&, const std::string&,
            const corlith::Result& result) {
            // The same callback reports progress and the end; the flag tells them apart, and each
            // kind goes to its own inbox.
            if (static_cast<bool>(finished))
                finals.put(result);
            else
                progress.put(percent);
        },
        CORLITH_LOCATION);
    // Without this the shutdown might come before the transfer had begun, and the test would show
    // nothing about a running download.
    ASSERT_TRUE(progress.waitFor(1)) << "the download is under way";
    EXPECT_EQ(manager->outstandingRequestCount(), 0) << "downloads are not counted";

    const milliseconds took = timedShutdown(*manager);
    // Well before the download's end, with room for a sanitizer's slower cancellation.
    EXPECT_LT(took, milliseconds(8000)) << "a running download is not waited for";
    // The download is cut off, not forgotten: its callback gets a single final call, and that call
    // carries an error.
    ASSERT_TRUE(finals.waitFor(1)) << "the request manager's shutdown ends the download";
    EXPECT_TRUE(finals.values()[0].errorHappened());
    EXPECT_EQ(finals.values().size(), 1u);
}

TEST_F(NetworkManagerTest, AnswerAfterTheManagerIsGoneReachesNobody) {
    GatedServer server;
    auto manager = makeManager();
    Inbox<network::RestResponse> answers;
    // The callback holds a copy of this token, so the token lives as long as the callback does.
    // That shows when the request manager has dropped the request, even though the callback itself
    // is never called.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> released = token;
    manager->httpRestRequest(
        server.request(), [&answers, token](const network::RestResponse& r) { answers.put(r); }, CORLITH_LOCATION);
    // Gives up the test's own reference, leaving the callback's copy as the one that keeps
    // released from expiring.
    token.reset();
    ASSERT_TRUE(server.arrived(1));
    // The network manager goes while its request is still open. The bed keeps the request manager
    // alive, so the answer does arrive there and has to be dropped.
    manager.reset();
    server.open();
    ASSERT_TRUE(testsupport::waitUntil([&] { return released.expired(); }))
        << "the request manager finished with the request";
    EXPECT_TRUE(answers.values().empty());
}

TEST_F(NetworkManagerTest, DescribesItself) {
    auto manager = makeManager();
    EXPECT_EQ(manager->getComponentName(), "NetworkManager");
    EXPECT_TRUE(manager->isNonAuthenticated());
    // The fallback address is not handed back: the installer's manager answers an empty URL.
    EXPECT_EQ(manager->getServiceCatalogueUrl(network::MicroService::Upgrade, "https://fallback.example.com"), "");
    EXPECT_TRUE(manager->initialize());
    EXPECT_TRUE(manager->isInitialized());
    // A missing request manager is rejected in the constructor, so a manager that exists has one
    // to pass its requests to.
    EXPECT_THROW(NetworkManager(corlith::handle<ICoreFramework>(mBed.core), nullptr), std::invalid_argument);
}

}  // namespace
