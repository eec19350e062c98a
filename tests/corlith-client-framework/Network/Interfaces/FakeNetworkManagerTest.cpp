/*
 * Drives the fake network manager from both ends: a test issues a request as a client would, then
 * plays the server by serving, cancelling or answering it. Requests are addressed by the index of
 * their arrival, so one has to be recorded before it can be served or answered. Outcomes come back
 * through callbacks, possibly on another thread, which is why promises and an atomic carry some of
 * them to the test.
 */
#include "tests/support/FakeNetworkManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include "tests/platform/system/support/TestEnvironment.h"

namespace {

using testsupport::FakeNetworkManager;

struct Report {
    int percent;
    bool finished;
    std::vector<uint8_t> bytes;
    corlith::Result result;
};

// The returned function keeps a reference to the vector, which must outlive the transfer, and
// appends to it without a lock.
network::TransferFunction recordInto(std::vector<Report>& reports) {
    return [&reports](int percent, network::FinishedFlag finished, const std::vector<uint8_t>& bytes,
                      const std::string&, const corlith::Result& result) {
        reports.push_back({percent, finished.get(), bytes, result});
    };
}

network::DataTransferRequest downloadTo(const std::string& path) {
    return network::DataTransferRequest("https://cdn.example/a.7z", path, network::DataTransferRequest::DataFilter(),
                                        network::DataTransferTelemetry("UpgradeService", "DownloadUpgrade"),
                                        std::chrono::seconds(30));
}

TEST(FakeNetworkManagerTest, ServesADownloadIntoARealFileWithProgress) {
    testing_support::TestFolder folder;
    const std::string path = folder.write("a.7z", "stale content that is longer than the body");
    FakeNetworkManager network;
    std::vector<Report> reports;
    network.downloadContentToFile(downloadTo(path), recordInto(reports), CORLITH_LOCATION);

    // Ten bytes in pieces of four give 4/10, 8/10 and 10/10, reported as 40, 80 and 99. The value
    // 100 is kept for the closing report with the finished flag, so four reports arrive.
    network.serveDownload(0, {"0123456789", 4, std::nullopt, "cdn"});

    std::ifstream in(path, std::ios::binary);
    std::ostringstream written;
    written << in.rdbuf();
    EXPECT_EQ("0123456789", written.str());
    ASSERT_EQ(4u, reports.size());
    EXPECT_EQ(40, reports[0].percent);
    EXPECT_EQ(80, reports[1].percent);
    EXPECT_EQ(99, reports[2].percent);
    EXPECT_FALSE(reports[2].finished);
    EXPECT_EQ(100, reports[3].percent);
    EXPECT_TRUE(reports[3].finished);
    EXPECT_TRUE(static_cast<bool>(reports[3].result));
}

TEST(FakeNetworkManagerTest, CancellingAPendingDownloadEndsItWithAFailure) {
    FakeNetworkManager network;
    std::promise<Report> last;
    const network::DataTransferRequest request = downloadTo("/nonexistent/a.7z");
    network.downloadContentToFile(
        request,
        [&last](int percent, network::FinishedFlag finished, const std::vector<uint8_t>&, const std::string&,
                const corlith::Result& result) {
            // A promise accepts one value, so a second report would make this throw.
            last.set_value({percent, finished.get(), {}, result});
        },
        CORLITH_LOCATION);

    EXPECT_TRUE(network.attemptToCancelRequest(request.cancellationId()));
    const Report report = last.get_future().get();
    EXPECT_TRUE(report.finished);
    EXPECT_FALSE(static_cast<bool>(report.result));
    // The first cancel used the request up: its id finds nothing more to cancel, and index 0 can
    // no longer be served.
    EXPECT_FALSE(network.attemptToCancelRequest(request.cancellationId()));
    EXPECT_THROW(network.serveDownload(0, {}), std::logic_error);
}

TEST(FakeNetworkManagerTest, AResponderAnswersOnAnotherThreadAndRequestsAreRecorded) {
    FakeNetworkManager network;
    network.setRestResponder([](const network::RestRequest& request) -> std::optional<network::RestResponse> {
        // No answer from the responder leaves the request pending until answerRest() is called for
        // it.
        if (request.path == "/later") return std::nullopt;
        return network::RestResponse::success(204);
    });
    std::promise<std::pair<uint16_t, std::thread::id>> answered;
    network.httpRestRequest(
        network::RestRequest(network::HttpMethod::Get, "https://a.example", "/now", web::json::value(), {}, {}),
        [&answered](const network::RestResponse& response) {
            answered.set_value({response.httpStatusCode(), std::this_thread::get_id()});
        },
        CORLITH_LOCATION);
    const auto [status, thread] = answered.get_future().get();
    EXPECT_EQ(204, status);
    EXPECT_NE(std::this_thread::get_id(), thread);

    std::atomic<int> later{0};
    network.httpRestRequest(
        network::RestRequest(network::HttpMethod::Post, "https://a.example", "/later", web::json::value(), {}, {}),
        [&later](const network::RestResponse& response) { later = response.httpStatusCode(); }, CORLITH_LOCATION);
    // Entry 1 is read next, so both requests must be recorded first: /now is 0 and /later is 1.
    ASSERT_TRUE(network.waitForRestRequests(2));
    EXPECT_EQ("/later", network.restRequests().at(1).path);
    EXPECT_EQ(0, later.load());
    // The status is read straight after this call, so answerRest() has to run the callback before
    // it returns.
    network.answerRest(1, network::RestResponse::httpError(500));
    EXPECT_EQ(500, later.load());
}

}  // namespace
