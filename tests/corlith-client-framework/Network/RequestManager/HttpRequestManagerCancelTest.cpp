// Cancels of REST requests and downloads at every step of their life, against scripted
// servers on 127.0.0.1: right after the start (also while a slow proxy lookup holds the
// client's creation), during a redirect hop and during a token refresh. A cancel
// that answers true ends the request once, as cancelled, and nothing reaches a server after
// it.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/Result.h"
#include "Network/Clients/SharedClients.h"
#include "Network/Interfaces/IAuthTokenRequester.h"
#include "Network/Interfaces/IAuthTokenSupervisor.h"
#include "Network/Interfaces/RestAnswerWait.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/RestRequest.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/HeldTokenRefreshes.h"
#include "tests/support/Inbox.h"
#include "tests/support/RequestManagerTestBed.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using network::DataTransferRequest;
using network::RestResponse;
using testsupport::ScriptedServer;

constexpr const char* kOkAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";

// A server that answers every request with `answer` and counts the requests it read. One made
// holding its answers keeps each request unanswered until it is released (or goes).
class CountingServer {
public:
    explicit CountingServer(std::string answer = kOkAnswer, bool holdAnswers = false)
        : mHeld(holdAnswers), mServer([this, answer = std::move(answer)](ScriptedServer::Connection& connection) {
              while (!connection.readRequest().empty()) {
                  ++mRequests;
                  {
                      std::unique_lock<std::mutex> lock(mMutex);
                      mReleased.wait(lock, [this] { return !mHeld; });
                  }
                  if (!connection.write(answer)) return;
              }
          }) {}
    ~CountingServer() { release(); }
    CountingServer(const CountingServer&) = delete;
    CountingServer& operator=(const CountingServer&) = delete;

    std::string origin() const { return mServer.origin(); }
    // The same server under the name "localhost".
    std::string localhostOrigin() const { return "http://localhost:" + std::to_string(mServer.port()); }
    int requests() const { return mRequests.load(); }
    int connections() const { return mServer.connections(); }
    // Holds every request's answer from now on, until release().
    void hold() {
        std::lock_guard<std::mutex> lock(mMutex);
        mHeld = true;
    }
    // Answers the requests held so far and every one after.
    void release() {
        std::lock_guard<std::mutex> lock(mMutex);
        mHeld = false;
        mReleased.notify_all();
    }

private:
    std::atomic<int> mRequests{0};
    std::mutex mMutex;
    std::condition_variable mReleased;
    bool mHeld;
    // Last: its threads, which use the members above, end before those go.
    ScriptedServer mServer;
};

// Holds the proxy lookups for one host until it is opened (or destroyed), as a slow proxy
// auto-configuration does; other hosts' lookups answer "no proxy" at once. The proxy manager
// asks once per host and keeps the answer, so a test holds a host the manager has not met.
class SlowProxyLookup {
public:
    SlowProxyLookup(testsupport::FakeCorlithClient& client, std::string host) : mClient(client) {
        // Shared with the lookups: one may still be on its way out when this object goes.
        client.setSystemProxyLookup([state = mState, host = "//" + std::move(host)](const std::string& address) {
            if (address.find(host) != std::string::npos) {
                std::unique_lock<std::mutex> lock(state->mutex);
                ++state->held;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return state->open; });
            }
            return testsupport::FakeCorlithClient::proxyAnswer({std::string()});
        });
    }
    ~SlowProxyLookup() {
        mClient.setSystemProxyLookup(nullptr);
        open();
    }
    SlowProxyLookup(const SlowProxyLookup&) = delete;
    SlowProxyLookup& operator=(const SlowProxyLookup&) = delete;

    bool waitUntilHeld() {
        std::unique_lock<std::mutex> lock(mState->mutex);
        return mState->changed.wait_for(lock, std::chrono::seconds(20), [this] { return mState->held > 0; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mState->mutex);
        mState->open = true;
        mState->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int held = 0;
        bool open = false;
    };
    testsupport::FakeCorlithClient& mClient;
    std::shared_ptr<State> mState = std::make_shared<State>();
};

// The one final answer of a request, REST or download, as a cancellation code (0 for none).
struct Outcome {
    int finals = 0;
    int errorCode = 0;
    bool succeeded = false;
};

enum class Kind { Rest, DownloadToFile, DownloadToMemory };

const char* nameOf(Kind kind) {
    switch (kind) {
        case Kind::Rest: return "REST";
        case Kind::DownloadToFile: return "download to file";
        case Kind::DownloadToMemory: return "download to memory";
    }
    return "";
}

bool isCancellation(int code) { return code == ECANCELED || code == RestResponse::kCancelledErrorCode; }

class HttpRequestManagerCancelTest : public ::testing::Test {
protected:
    // A manager that has looked up no proxy yet; the outcome starts afresh.
    void freshManager() {
        mBed.reset();
        mBed = std::make_unique<testsupport::RequestManagerTestBed>();
        std::lock_guard<std::mutex> lock(mMutex);
        mOutcome = Outcome();
    }

    // Starts a request of the kind for `url` and returns its cancellation id; its reports go
    // to mOutcome.
    corlith::guid start(Kind kind, const std::string& url, network::RequestToken token = network::RequestToken::None) {
        if (kind == Kind::Rest) {
            network::RestRequest request(network::HttpMethod::Get, url, "/api", web::json::value(), {}, {});
            request.requestToken = token;
            return mBed->manager->httpRestRequest(
                request,
                [this, held = mHeld](const RestResponse& response) {
                    record(!response.errorHappened(), response.errorHappened() ? response.errorCode() : 0);
                },
                corlith::source::location::current(__FILE__, __LINE__, "start"));
        }
        DataTransferRequest request =
            kind == Kind::DownloadToFile
                ? DataTransferRequest(url + "/file", mTarget, DataTransferRequest::DataFilter(),
                                      network::DataTransferTelemetry(), std::chrono::seconds(30))
                : DataTransferRequest(url + "/file", DataTransferRequest::DataFilter(),
                                      network::DataTransferTelemetry(), std::chrono::seconds(30));
        request.token = token;
        request.checkCertificateChain = false;
        auto callback = [this, held = mHeld](int, network::FinishedFlag finished, const std::vector<uint8_t>&,
                                             const std::string&, const corlith::Result& result) {
            if (finished.get()) record(static_cast<bool>(result), result ? 0 : result.errorCode());
        };
        if (kind == Kind::DownloadToFile) {
            mBed->manager->downloadContentToFile(request, std::move(callback), CORLITH_LOCATION);
        } else {
            mBed->manager->downloadContentToMemory(request, std::move(callback), CORLITH_LOCATION);
        }
        return request.cancellationId();
    }

    // The outcome once the request has ended and nothing of it runs any more: the manager
    // holds none of its callbacks, which a second answer, or a request sent after all, would
    // need.
    Outcome ended() {
        EXPECT_TRUE(testsupport::waitUntil([&] { return outcome().finals > 0; }));
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return mBed->manager->services().outstanding->outstandingRequestCount() == 0; }));
        EXPECT_TRUE(testsupport::waitUntil([&] { return mHeld.use_count() == 1; }))
            << "the request's callback is still held after its answer";
        return outcome();
    }

    Outcome outcome() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mOutcome;
    }

    testing_support::TestFolder mFolder;
    const std::string mTarget = mFolder / "archive.7z";

private:
    void record(bool succeeded, int errorCode) {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mOutcome.finals;
        mOutcome.succeeded = succeeded;
        mOutcome.errorCode = errorCode;
    }

    std::mutex mMutex;
    Outcome mOutcome;
    // Held by every callback the test gives the manager.
    std::shared_ptr<int> mHeld = std::make_shared<int>(0);

protected:
    std::unique_ptr<testsupport::RequestManagerTestBed> mBed;
};

TEST_F(HttpRequestManagerCancelTest, ACancelRightAfterTheStartEndsTheRequestBeforeItIsSent) {
    for (const Kind kind : {Kind::Rest, Kind::DownloadToFile, Kind::DownloadToMemory}) {
        SCOPED_TRACE(nameOf(kind));
        // Behind a proxy lookup that takes its time: the request has no client yet.
        {
            freshManager();
            CountingServer server;
            SlowProxyLookup lookup(*mBed->client, "127.0.0.1");
            const corlith::guid id = start(kind, server.origin());
            ASSERT_TRUE(lookup.waitUntilHeld());
            EXPECT_TRUE(mBed->manager->attemptToCancelRequest(id));
            lookup.open();
            const Outcome result = ended();
            EXPECT_EQ(result.finals, 1);
            EXPECT_EQ(result.errorCode, RestResponse::kCancelledErrorCode);
            EXPECT_EQ(server.connections(), 0) << "nothing is sent after the cancel";
            EXPECT_FALSE(mBed->manager->attemptToCancelRequest(id)) << "the request has ended";
        }
        // At once, whatever step the request has reached by then. The server holds its answer
        // until the cancel was made: a request answered first would have nothing to cancel.
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(round);
            freshManager();
            CountingServer server(kOkAnswer, true);
            const corlith::guid id = start(kind, server.origin());
            EXPECT_TRUE(mBed->manager->attemptToCancelRequest(id));
            server.release();
            const Outcome result = ended();
            EXPECT_EQ(result.finals, 1);
            EXPECT_FALSE(result.succeeded);
            EXPECT_TRUE(isCancellation(result.errorCode)) << result.errorCode;
        }
        EXPECT_FALSE(fs::exists(mTarget));
    }
}

TEST_F(HttpRequestManagerCancelTest, ACancelDuringARedirectHopEndsTheRequestBeforeTheNextHost) {
    for (const Kind kind : {Kind::Rest, Kind::DownloadToMemory}) {
        SCOPED_TRACE(nameOf(kind));
        freshManager();
        CountingServer target;
        CountingServer first("HTTP/1.1 302 Found\r\nLocation: " + target.localhostOrigin() +
                             "/next\r\nContent-Length: 0\r\n\r\n");
        SlowProxyLookup lookup(*mBed->client, "localhost");
        const corlith::guid id = start(kind, first.origin());
        ASSERT_TRUE(lookup.waitUntilHeld()) << "the redirect was followed";
        EXPECT_EQ(first.requests(), 1);
        EXPECT_TRUE(mBed->manager->attemptToCancelRequest(id));
        lookup.open();
        const Outcome result = ended();
        EXPECT_EQ(result.finals, 1);
        EXPECT_EQ(result.errorCode, RestResponse::kCancelledErrorCode);
        EXPECT_EQ(target.connections(), 0) << "nothing is sent after the cancel";
    }
}

TEST_F(HttpRequestManagerCancelTest, ACancelDuringATokenRefreshEndsItAndTheRefreshRepeatsNothing) {
    for (const Kind kind : {Kind::Rest, Kind::DownloadToFile, Kind::DownloadToMemory}) {
        SCOPED_TRACE(nameOf(kind));
        freshManager();
        auto supervisor = std::make_shared<testsupport::HeldTokenRefreshes>();
        mBed->authentication->setSupervisor(supervisor);
        mBed->authentication->setToken(network::RequestToken::Google, "old");
        CountingServer server("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
        const corlith::guid id = start(kind, server.origin(), network::RequestToken::Google);
        ASSERT_TRUE(testsupport::waitUntil([&] { return supervisor->requester->kept() == 1; }));
        EXPECT_TRUE(mBed->manager->attemptToCancelRequest(id));
        ASSERT_TRUE(testsupport::waitUntil([&] { return outcome().finals > 0; })) << "answered at the cancel";

        // The refresh succeeds after all: the download is not sent again.
        supervisor->requester->succeed();
        const Outcome result = ended();
        EXPECT_EQ(result.finals, 1);
        EXPECT_EQ(result.errorCode, RestResponse::kCancelledErrorCode);
        EXPECT_EQ(server.requests(), 1) << "nothing is sent after the cancel";
        EXPECT_FALSE(fs::exists(mTarget));
        EXPECT_FALSE(mBed->manager->attemptToCancelRequest(id)) << "nothing of it is left to cancel";
    }
}

// A request waiting for the look-up of its proxy is answered at once by its cancel or the
// shutdown, as at every other wait between its sends; the look-up's late answer makes no client
// and sends nothing.
TEST_F(HttpRequestManagerCancelTest, ACancelOrTheShutdownAnswersARequestWaitingForItsProxyLookUpAtOnce) {
    for (const Kind kind : {Kind::Rest, Kind::DownloadToFile, Kind::DownloadToMemory}) {
        for (const bool shutdown : {false, true}) {
            SCOPED_TRACE(std::string(nameOf(kind)) + (shutdown ? ", shut down" : ", cancelled"));
            freshManager();
            CountingServer server;
            SlowProxyLookup lookup(*mBed->client, "127.0.0.1");
            const corlith::guid id = start(kind, server.origin());
            ASSERT_TRUE(lookup.waitUntilHeld());
            if (shutdown) {
                mBed->manager->shutdown();
            } else {
                EXPECT_TRUE(mBed->manager->attemptToCancelRequest(id));
            }
            EXPECT_TRUE(testsupport::waitUntil([&] { return outcome().finals > 0; }))
                << "not answered while the look-up holds";
            EXPECT_FALSE(mBed->manager->services().outstanding->isWaiting(id));
            lookup.open();
            const Outcome result = ended();
            EXPECT_EQ(result.finals, 1);
            EXPECT_EQ(result.errorCode, RestResponse::kCancelledErrorCode);
            EXPECT_EQ(server.connections(), 0) << "nothing is sent after the cancel";
            EXPECT_EQ(mBed->manager->services().clients->clientCreationCount(), 0u) << "a client made after the cancel";
        }
    }
    EXPECT_FALSE(fs::exists(mTarget));
}

// A caller that waits on its own thread reads its answer there on the kept connection; a cancel
// or the shutdown from another thread while it sleeps on that connection wakes it with the
// request's one answer, cancelled, and the request is not sent again.
TEST_F(HttpRequestManagerCancelTest, ACancelOrTheShutdownWakesACallerReadingItsAnswerOnItsOwnThread) {
    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "shut down" : "cancelled");
        freshManager();
        CountingServer server;
        {
            network::RestAnswerWait warm;
            mBed->manager->httpRestRequest(
                network::RestRequest(network::HttpMethod::Get, server.origin(), "/api", web::json::value(), {}, {}),
                warm.callback(), CORLITH_LOCATION);
            const std::optional<RestResponse> answer = warm.waitFor(std::chrono::seconds(30));
            ASSERT_TRUE(answer && !answer->errorHappened());
        }
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return mBed->manager->services().outstanding->outstandingRequestCount() == 0; }));
        server.hold();
        const int sent = server.requests();
        network::RestAnswerWait wait;
        const corlith::guid id = mBed->manager->httpRestRequest(
            network::RestRequest(network::HttpMethod::Get, server.origin(), "/api", web::json::value(), {}, {}),
            wait.callback(), CORLITH_LOCATION);
        std::thread other([&] {
            ASSERT_TRUE(testsupport::waitUntil([&] { return server.requests() > sent; }));
            // Most likely asleep on the connection by now; either way the end must reach it.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (shutdown) {
                mBed->manager->shutdown();
            } else {
                EXPECT_TRUE(mBed->manager->attemptToCancelRequest(id));
            }
        });
        const std::optional<RestResponse> answer = wait.waitFor(std::chrono::seconds(30));
        other.join();
        ASSERT_TRUE(answer.has_value()) << "the caller slept through the end of its request";
        EXPECT_TRUE(isCancellation(answer->errorCode())) << answer->errorCode() << " " << answer->errorText();
        server.release();
        EXPECT_EQ(server.requests(), sent + 1) << "the request went out again";
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return mBed->manager->services().outstanding->outstandingRequestCount() == 0; }));
    }
}

}  // namespace
