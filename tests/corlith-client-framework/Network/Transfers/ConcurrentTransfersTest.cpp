// Many small transfers at once through one request manager against nginx over TLS on
// 127.0.0.1: downloads to file, downloads to memory and raw requests, hundreds in flight, whose
// bodies end close together. Each transfer's end used to run on the HTTP library's pool of 40
// threads; a step there that waited for work of that same pool would hang every transfer once
// forty of them waited at the same time.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Core/Result.h"
#include "HttpTransport/HttpClientConfig.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/RawHttpRequest.h"
#include "Network/Requests/RestRequest.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/PatternedBytes.h"
#include "tests/support/RequestManagerTestBed.h"
#include "tests/support/WaitUntil.h"

namespace {

using network::DataTransferRequest;
using network::FinishedFlag;

constexpr size_t kBodySize = 64 * 1024;
constexpr int kAtOnce = 200;
constexpr int kRounds = 20;
// A hang detector only: a round takes a few seconds even under the sanitizers on a busy machine.
constexpr std::chrono::seconds kRoundBound(120);

using testsupport::patterned;

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

enum class Kind { ToFile, ToMemory, Raw };
const char* nameOf(Kind kind) {
    switch (kind) {
        case Kind::ToFile: return "to file";
        case Kind::ToMemory: return "to memory";
        case Kind::Raw: return "raw";
    }
    return "?";
}

// The ends of one round's transfers: how many of each kind ended, and how many of those ended
// with the whole body.
class Round {
public:
    void ended(Kind kind, bool whole) {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mEnded[static_cast<int>(kind)];
        if (whole) ++mWhole[static_cast<int>(kind)];
        mChanged.notify_all();
    }
    bool waitForAll(int each, std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, bound, [&] {
            for (int ended : mEnded) {
                if (ended < each) return false;
            }
            return true;
        });
    }
    int endedOf(Kind kind) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEnded[static_cast<int>(kind)];
    }
    int wholeOf(Kind kind) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWhole[static_cast<int>(kind)];
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mEnded[3] = {0, 0, 0};
    int mWhole[3] = {0, 0, 0};
};

class ConcurrentTransfersTest : public ::testing::Test {
protected:
    ConcurrentTransfersTest() : mServer(serverOptions()) {
        mBody = patterned(kBodySize);
        mServer.writeFile("files/small.bin", mBody);
    }

    static testsupport::NginxServer::Options serverOptions() {
        testsupport::NginxServer::Options options;
        options.tls = testsupport::loopbackServerTls();
        options.workerConnections = 4 * kAtOnce;
        options.add(testsupport::answerRoute("= /json", 200, "application/json", "{\"value\":42}"));
        return options;
    }

    std::string url() const { return mServer.origin() + "/files/small.bin"; }

    void downloadToFile(const std::shared_ptr<Round>& round, const std::string& target) {
        DataTransferRequest request(url(), target, DataTransferRequest::DataFilter(),
                                    network::DataTransferTelemetry("UpgradeService", "DownloadUpgrade"),
                                    std::chrono::seconds(30));
        request.token = network::RequestToken::None;
        request.checkCertificateChain = false;
        mBed.manager->downloadContentToFile(
            request,
            [this, round, target](int, FinishedFlag finished, const std::vector<uint8_t>&, const std::string&,
                                  const corlith::Result& result) {
                if (finished.get()) round->ended(Kind::ToFile, result && contentOf(target) == mBody);
            },
            CORLITH_LOCATION);
    }

    void downloadToMemory(const std::shared_ptr<Round>& round) {
        DataTransferRequest request(url(), DataTransferRequest::DataFilter(), network::DataTransferTelemetry(),
                                    std::chrono::seconds(30));
        request.token = network::RequestToken::None;
        auto received = std::make_shared<std::string>();
        mBed.manager->downloadContentToMemory(
            request,
            [this, round, received](int, FinishedFlag finished, const std::vector<uint8_t>& bytes, const std::string&,
                                    const corlith::Result& result) {
                received->append(bytes.begin(), bytes.end());
                if (finished.get()) round->ended(Kind::ToMemory, result && *received == mBody);
            },
            CORLITH_LOCATION);
    }

    void rawGet(const std::shared_ptr<Round>& round) {
        network::RawHttpRequest request;
        request.uri = url();
        auto received = std::make_shared<std::string>();
        mBed.manager->rawHttpRequest(
            request, nullptr,
            [this, round, received](int progress, FinishedFlag finished, const std::vector<uint8_t>& bytes) {
                received->append(bytes.begin(), bytes.end());
                if (finished.get()) round->ended(Kind::Raw, progress == 100 && *received == mBody);
            },
            CORLITH_LOCATION);
    }

    testsupport::RequestManagerTestBed mBed;
    testing_support::TestFolder mFolder;
    testsupport::NginxServer mServer;
    std::string mBody;
};

// 200 of each kind start together, 600 in flight, and their bodies end within moments of each
// other, twenty rounds in a row: every one ends, with its whole body.
TEST_F(ConcurrentTransfersTest, HundredsOfSmallTransfersAtOnceAllEndWithTheirWholeBody) {
    for (int roundNumber = 0; roundNumber < kRounds; ++roundNumber) {
        SCOPED_TRACE("round " + std::to_string(roundNumber));
        auto round = std::make_shared<Round>();
        for (int i = 0; i < kAtOnce; ++i) {
            downloadToFile(round, mFolder.path() + "/" + std::to_string(i) + ".bin");
            downloadToMemory(round);
            rawGet(round);
        }
        const bool allEnded = round->waitForAll(kAtOnce, kRoundBound);
        for (Kind kind : {Kind::ToFile, Kind::ToMemory, Kind::Raw}) {
            EXPECT_EQ(kAtOnce, round->endedOf(kind)) << nameOf(kind) << ": transfers that never ended";
            EXPECT_EQ(kAtOnce, round->wholeOf(kind)) << nameOf(kind) << ": transfers without their whole body";
        }
        ASSERT_TRUE(allEnded) << "hung";
    }
}

// The installer's downloads, each on a client of its own, one after another to one origin: one
// connection serves them all.
TEST_F(ConcurrentTransfersTest, DownloadsOneAfterAnotherUseOneConnection) {
    auto round = std::make_shared<Round>();
    for (int i = 0; i < 5; ++i) {
        downloadToFile(round, mFolder.path() + "/" + std::to_string(i) + ".bin");
        ASSERT_TRUE(testsupport::waitUntil([&] { return round->endedOf(Kind::ToFile) == i + 1; }, kRoundBound));
    }
    EXPECT_EQ(round->wholeOf(Kind::ToFile), 5);
    std::set<std::string> connections;
    for (const auto& entry : mServer.accessLog(5)) connections.insert(testsupport::logField(entry, "connection"));
    EXPECT_EQ(connections.size(), 1u);
}

// A thousand downloads at once to one origin all end with their whole body, over no more
// connections than the per-host limit.
TEST_F(ConcurrentTransfersTest, AThousandDownloadsAtOnceAllEndOverTheLimitOfConnections) {
    constexpr int kThousand = 1000;
    auto round = std::make_shared<Round>();
    for (int i = 0; i < kThousand; ++i) downloadToFile(round, mFolder.path() + "/" + std::to_string(i) + ".bin");
    const bool allEnded =
        testsupport::waitUntil([&] { return round->endedOf(Kind::ToFile) == kThousand; }, kRoundBound);
    EXPECT_EQ(round->wholeOf(Kind::ToFile), round->endedOf(Kind::ToFile));
    ASSERT_TRUE(allEnded) << round->endedOf(Kind::ToFile) << " of " << kThousand << " ended";
    std::set<std::string> connections;
    for (const auto& entry : mServer.accessLog(kThousand)) {
        connections.insert(testsupport::logField(entry, "connection"));
    }
    EXPECT_LE(connections.size(),
              static_cast<size_t>(network::transport::http_client_config::kDefaultMaxConnectionsPerHost));
}

// Downloads and raw requests to one origin whose first report waits for another request to
// that origin (a REST GET, a download, a raw request), as many at once as the per-host limit
// allows and twice that: the connections the limit allows all hold a transfer whose caller
// waits, so once they have waited so beyond the pool's grace, more open. Every transfer and every
// request it waited for ends within seconds; a transfer whose wait on its caller the pool did
// not see held its connection until the requests it waited for timed out, and again after each
// retry.
TEST_F(ConcurrentTransfersTest, TransfersWhoseFirstReportWaitsForAnotherRequestToTheirOriginAllEnd) {
    constexpr int kLimit = network::transport::http_client_config::kDefaultMaxConnectionsPerHost;
    // More than a transfer's pipe holds (ChunkLoopRunner::kTransferReadAhead): a transfer whose
    // reader waits keeps its connection.
    const auto large = std::make_shared<const std::string>(patterned(2u << 20));
    mServer.writeFile("files/large.bin", *large);
    // A hang detector only: a row ends in a few seconds, a hang lasts until the requests waited
    // for time out (30 s).
    constexpr std::chrono::seconds kRowBound(20);
    using Manager = network::HttpRequestManager;
    // Sends a request to the origin; `done` hears whether it ended well.
    using Ask = std::function<void(Manager&, std::function<void(bool)> done)>;
    const std::string origin = mServer.origin();
    const Ask rest = [origin](Manager& manager, std::function<void(bool)> done) {
        network::RestRequest request(network::HttpMethod::Get, origin, "/json", web::json::value(), {}, {});
        // The transfers' pool: pinned connections are kept in a pool of their own key.
        request.verifySSLCertificatePinning = false;
        manager.httpRestRequest(
            request, [done](const network::RestResponse& response) { done(response.httpStatusCode() == 200); },
            CORLITH_LOCATION);
    };
    const Ask download = [this](Manager& manager, std::function<void(bool)> done) {
        DataTransferRequest request(url(), DataTransferRequest::DataFilter(), network::DataTransferTelemetry(),
                                    std::chrono::seconds(30));
        request.token = network::RequestToken::None;
        request.checkCertificateChain = false;
        manager.downloadContentToMemory(
            request,
            [done](int, FinishedFlag finished, const std::vector<uint8_t>&, const std::string&,
                   const corlith::Result& result) {
                if (finished.get()) done(static_cast<bool>(result));
            },
            CORLITH_LOCATION);
    };
    const Ask raw = [this](Manager& manager, std::function<void(bool)> done) {
        network::RawHttpRequest request;
        request.uri = url();
        manager.rawHttpRequest(
            request, nullptr,
            [done](int progress, FinishedFlag finished, const std::vector<uint8_t>&) {
                if (finished.get()) done(progress == 100);
            },
            CORLITH_LOCATION);
    };
    struct Inner {
        const char* name;
        Ask ask;
    };
    const Inner inners[] = {{"an unpinned REST GET", rest}, {"a download", download}, {"a raw request", raw}};

    // One row's tally; a row that hangs gives up, so its callbacks return and its transfers end.
    struct Tally {
        std::mutex mutex;
        std::condition_variable changed;
        int answered = 0;
        int ended = 0;
        int whole = 0;
        bool givenUp = false;
    };
    for (const bool rawOuter : {false, true})
        for (const Inner& inner : inners)
            for (const int count : {kLimit, 2 * kLimit}) {
                const std::string row = std::to_string(count) + (rawOuter ? " raw requests" : " downloads") +
                                        " whose first report waits for " + inner.name;
                SCOPED_TRACE(row);
                auto tally = std::make_shared<Tally>();
                const std::weak_ptr<Manager> weakManager = mBed.manager;
                // The first report with body bytes sends the inner request and waits for its end.
                auto report = [tally, weakManager, ask = inner.ask](const std::shared_ptr<std::string>& received,
                                                                    const std::vector<uint8_t>& bytes) {
                    const bool first = received->empty() && !bytes.empty();
                    received->append(bytes.begin(), bytes.end());
                    if (!first) return;
                    auto answered = std::make_shared<bool>(false);
                    if (std::shared_ptr<Manager> manager = weakManager.lock()) {
                        ask(*manager, [tally, answered](bool ok) {
                            std::lock_guard<std::mutex> lock(tally->mutex);
                            *answered = true;
                            if (ok) ++tally->answered;
                            tally->changed.notify_all();
                        });
                    }
                    std::unique_lock<std::mutex> lock(tally->mutex);
                    tally->changed.wait(lock, [&] { return *answered || tally->givenUp; });
                };
                auto end = [tally](bool whole) {
                    std::lock_guard<std::mutex> lock(tally->mutex);
                    ++tally->ended;
                    if (whole) ++tally->whole;
                    tally->changed.notify_all();
                };
                for (int i = 0; i < count; ++i) {
                    auto received = std::make_shared<std::string>();
                    const std::string largeUrl = mServer.origin() + "/files/large.bin";
                    if (rawOuter) {
                        network::RawHttpRequest request;
                        request.uri = largeUrl;
                        mBed.manager->rawHttpRequest(
                            request, nullptr,
                            [report, end, received, large](int progress, FinishedFlag finished,
                                                           const std::vector<uint8_t>& bytes) {
                                report(received, bytes);
                                if (finished.get()) end(progress == 100 && *received == *large);
                            },
                            CORLITH_LOCATION);
                    } else {
                        DataTransferRequest request(largeUrl, DataTransferRequest::DataFilter(),
                                                    network::DataTransferTelemetry(), std::chrono::seconds(30));
                        request.token = network::RequestToken::None;
                        request.checkCertificateChain = false;
                        mBed.manager->downloadContentToMemory(
                            request,
                            [report, end, received, large](int, FinishedFlag finished,
                                                           const std::vector<uint8_t>& bytes, const std::string&,
                                                           const corlith::Result& result) {
                                report(received, bytes);
                                if (finished.get()) end(result && *received == *large);
                            },
                            CORLITH_LOCATION);
                    }
                }
                std::unique_lock<std::mutex> lock(tally->mutex);
                const bool allEnded = tally->changed.wait_for(
                    lock, kRowBound, [&] { return tally->ended == count && tally->answered == count; });
                if (!allEnded) {
                    ADD_FAILURE() << tally->ended << " of " << count << " transfers and " << tally->answered
                                  << " of the requests they waited for ended within " << kRowBound.count() << " s";
                    tally->givenUp = true;
                    tally->changed.notify_all();
                    ASSERT_TRUE(tally->changed.wait_for(lock, kRoundBound, [&] { return tally->ended == count; }))
                        << "hung";
                }
                EXPECT_EQ(tally->whole, count) << "transfers without their whole body";
                lock.unlock();
                ASSERT_TRUE(testsupport::waitUntil(
                    [&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 0; }, kRoundBound));
            }
}

}  // namespace
