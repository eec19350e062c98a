// Downloads through the request manager against real servers on 127.0.0.1: nginx over TLS
// from the test PKI (files, slow bodies with limit_rate, redirects, error statuses), and
// scripted servers for bodies nginx will not cut short.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "Network/Interfaces/IAuthTokenRequester.h"
#include "Network/Interfaces/IAuthTokenSupervisor.h"
#include "Network/Interfaces/NetworkErrorClassification.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/WrittenFileDigest.h"
#include "Network/Services/HttpTransportHooks.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "Network/Telemetry/FileTransferUtils.h"
#include "Network/Transfers/ChunkLoopRunner.h"
#include "Utilities/HashUtils.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/PatternedBytes.h"
#include "tests/support/RequestManagerTestBed.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using network::DataTransferRequest;
using network::FinishedFlag;
using network::RequestManagerError;
using network::toCode;
using testsupport::answerRoute;
using testsupport::NginxServer;

// 800 full chunks of 65536 bytes plus a last one of 12345, so the large download must make 801
// progress reports and end on a partial chunk.
constexpr size_t kLargeFileSize = 50 * 1024 * 1024 + 12345;

using testsupport::patterned;

// The names in a folder, sorted.
std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory iterator gives names in no fixed order, so sorting lets tests compare the result
    // with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

// One call of the transfer callback, copied so that it can be checked after the call has returned.
// For a file download the bytes stay empty; for a memory download each progress report carries one
// chunk.
struct Report {
    int percent;
    bool finished;
    std::vector<uint8_t> bytes;
    std::string text;
    corlith::Result result;
};

// Every report of one download, in order.
class Reports {
public:
    // The returned function holds a bare pointer to this object, so a Reports has to outlive every
    // call the manager may still make. The download helper below waits for that by letting the
    // count of outstanding requests drop to zero.
    network::TransferFunction callback() {
        return [this](int percent, FinishedFlag finished, const std::vector<uint8_t>& bytes, const std::string& text,
                      const corlith::Result& result) {
            // Reports arrive while the test thread polls the same list, so both sides take the
            // lock.
            std::lock_guard<std::mutex> lock(mMutex);
            mReports.push_back(Report{percent, finished.get(), bytes, text, result});
        };
    }
    // Hands out a copy taken under the lock, so callers can loop over it while more reports come
    // in. The mutex is not recursive: finals() therefore calls this without holding the lock
    // itself.
    std::vector<Report> all() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReports;
    }
    size_t finals() const {
        const auto reports = all();
        return static_cast<size_t>(
            std::count_if(reports.begin(), reports.end(), [](const Report& r) { return r.finished; }));
    }
    size_t progressReports() const { return all().size() - finals(); }
    // The final report; throws when none came.
    Report waitForFinal(std::chrono::seconds bound = std::chrono::seconds(30)) const {
        // The wait ends at the first final report, not at the end of all activity. A test that
        // wants to prove there was just one has to let the outstanding requests finish before it
        // counts.
        if (!testsupport::waitUntil([&] { return finals() > 0; }, bound)) {
            throw std::runtime_error("the download never ended");
        }
        for (const Report& report : all()) {
            if (report.finished) return report;
        }
        // Reports are appended and never removed, so a final one seen by the wait above is still
        // in the list when the loop looks for it.
        throw std::logic_error("unreachable");
    }

private:
    mutable std::mutex mMutex;
    std::vector<Report> mReports;
};

std::string readWhole(const std::string& path) {
    // Binary mode, and reading by stream buffer iterators, keep every byte, including zero bytes
    // and white space.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeWhole(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The stream's destructor would swallow a failed write, so flushing here turns it into an
    // exception at the place where it happened.
    if (!out.flush()) throw std::runtime_error("not written: " + path);
}

// Builds the file form of a request: a target path, an empty chunk filter and a 30 second
// time-out. Tests change single fields of the returned value before they send it.
DataTransferRequest archiveRequest(const std::string& url, const std::string& path) {
    DataTransferRequest request(url, path, DataTransferRequest::DataFilter(),
                                network::DataTransferTelemetry("UpgradeService", "DownloadUpgrade"),
                                std::chrono::seconds(30));
    // As the installer fetches its archive: no access token, no pinning callback.
    request.token = network::RequestToken::None;
    request.checkCertificateChain = false;
    return request;
}

// Builds the memory form, which has no target path. The empty localPath is what the download
// helper goes by when it picks the manager call. The certificate chain setting keeps its default
// here, unlike in the archive form.
DataTransferRequest memoryRequest(const std::string& url) {
    DataTransferRequest request(url, DataTransferRequest::DataFilter(), network::DataTransferTelemetry(),
                                std::chrono::seconds(30));
    request.token = network::RequestToken::None;
    return request;
}

NginxServer::Options tlsServer() {
    NginxServer::Options options;
    options.tls = testsupport::loopbackServerTls();
    return options;
}

TEST(HttpRequestManagerDownloadChunkSizeTest, ClientReadsAreWhatTheSlowestLinkDeliversWithinTheTimeOut) {
    struct Case {
        int64_t timeoutSeconds;
        size_t size;
    };
    // The expected sizes fit 32 KiB per second of time-out, cut down to whole 64 KiB and kept
    // between 64 KiB and 1 MiB. So 5 seconds give 160 KiB, cut to 128; 1 second gives 32 KiB,
    // raised to 64; 32 seconds reach 1 MiB and 3600 stay there. Zero and negative time-outs give
    // the same size as 30 seconds.
    const Case cases[] = {{30, 960 * 1024}, {0, 960 * 1024},   {-1, 960 * 1024},   {1, 64 * 1024},
                          {5, 128 * 1024},  {32, 1024 * 1024}, {3600, 1024 * 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeoutSeconds);
        EXPECT_EQ(c.size, network::ChunkLoopRunner::transferClientChunkSize(std::chrono::seconds(c.timeoutSeconds)));
    }
}

class DownloadsTest : public ::testing::Test {
protected:
    // The second server has to be running first, because its origin is written into a redirect of
    // the main server's configuration. The files are written for every test anew, since the
    // fixture is built per test.
    DownloadsTest() : mOther(tlsServer()), mServer(serverOptions(mOther.origin())) {
        mSmall = patterned(150000);
        mServer.writeFile("files/small.bin", mSmall);
        // Exactly one chunk long: the case where an off-by-one would add an empty second chunk or
        // lose the only one.
        mServer.writeFile("files/chunk.bin", patterned(65536));
        mServer.writeFile("files/empty.bin", "");
        // At the 2 MiB per second set for /slow/ this body takes about eight seconds, long enough
        // for a test to cancel, shut down or drop the manager while it is still arriving.
        mServer.writeFile("slow/large.bin", patterned(16 * 1024 * 1024));
        mOther.writeFile("files/small.bin", mSmall);
    }

    static NginxServer::Options serverOptions(const std::string& otherOrigin) {
        NginxServer::Options options = tlsServer();
        // The X-Trans-Id value comes back as the text of the final report and in the transfer
        // record. The ETag is what the conditional requests send back.
        options.locations.push_back("location /files/ { add_header X-Trans-Id trans-42; etag on; }");
        options.locations.push_back("location /slow/ { limit_rate 2m; }");
        // A request for /hop/N is redirected N times before it reaches the file: /hop/2 leads to
        // /hop/1, and that to /files/small.bin. The tests use 5 and 6 to stand on both sides of
        // the redirect limit.
        for (int hop = 1; hop <= 6; ++hop) {
            const std::string next = hop == 1 ? "/files/small.bin" : "/hop/" + std::to_string(hop - 1);
            options.add(answerRoute("= /hop/" + std::to_string(hop), 302, "", next));
        }
        // A 307 to the other server tests a change of origin under the same scheme. The plain http
        // target needs no server behind it, because the redirect must be refused before anything
        // connects. The error code routes need "always", since nginx otherwise leaves add_header
        // out of answers with a 500 or 503 status.
        options.add(answerRoute("= /to-other", 307, "", otherOrigin + "/files/small.bin"))
            .add(answerRoute("= /to-plain", 302, "", "http://127.0.0.1:1/files/small.bin"))
            .add(answerRoute("= /no-location", 302, "", ""))
            .add(answerRoute("= /not-modified", 304, "", ""))
            .add(answerRoute("= /unauthorized", 401, "text/plain", "who are you"))
            .add(answerRoute("= /proxy", 407, "text/plain", "proxy"))
            .add(answerRoute("= /multiple", 300, "text/plain", "choose"))
            .add(answerRoute("= /error-42", 500, "text/plain", "broken",
                             "add_header Orvan-Corlith-Error-Codes 42 always;"))
            .add(answerRoute("= /error-12x", 503, "text/plain", "broken",
                             "add_header Orvan-Corlith-Error-Codes 12abc always;"))
            .add(answerRoute("= /error-text", 500, "text/plain", "broken",
                             "add_header Orvan-Corlith-Error-Codes none always;"));
        return options;
    }

    std::string url(const std::string& path) const { return mServer.origin() + path; }

    // Starts a download of the request and waits for its final report.
    Report download(const DataTransferRequest& request, Reports& reports) {
        // An empty path means a memory download here, so a test of a file download with an empty
        // path cannot go through this helper.
        if (request.localPath.empty()) {
            mBed.manager->downloadContentToMemory(request, reports.callback(), CORLITH_LOCATION);
        } else {
            mBed.manager->downloadContentToFile(request, reports.callback(), CORLITH_LOCATION);
        }
        Report final = reports.waitForFinal();
        // A second final report would come from a continuation still running: wait for them.
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 0; }));
        return final;
    }

    testsupport::RequestManagerTestBed mBed;
    testing_support::TestFolder mFolder;
    // Members are built in the order of declaration, whatever the initializer list says. This one
    // has to stay above mServer, whose options need its origin.
    NginxServer mOther;
    NginxServer mServer;
    std::string mSmall;
};

TEST_F(DownloadsTest, FilesArriveWholeWithProgressInChunks) {
    // Only this test needs the large file, so it is written here and not in the fixture.
    mServer.writeFile("files/large.bin", patterned(kLargeFileSize));
    struct Case {
        const char* name;
        // The expected percentages, rounded down and held at 99 until the final report. For 150000
        // bytes, 65536 received give 43, 131072 give 87, and the whole body gives 99. An empty
        // list for a body that is not empty means the values are checked only for their number and
        // order.
        std::vector<int> progress;
        size_t size;
    };
    const Case cases[] = {
        {"empty.bin", {}, 0},
        {"chunk.bin", {99}, 65536},
        {"small.bin", {43, 87, 99}, 150000},
        {"large.bin", {}, kLargeFileSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = mFolder / c.name;
        Reports reports;
        DataTransferRequest request = archiveRequest(url(std::string("/files/") + c.name), target);
        // The request and the download share this object, so the test can read the digest from its
        // own copy of the request once the download has ended.
        request.writtenFileDigest = std::make_shared<network::WrittenFileDigest>();
        const Report final = download(request, reports);
        ASSERT_TRUE(static_cast<bool>(final.result)) << final.result;
        EXPECT_EQ(100, final.percent);
        EXPECT_EQ("trans-42", final.text);
        EXPECT_FALSE(final.result.eTag().empty());
        EXPECT_EQ(1u, reports.finals());

        std::vector<int> progress;
        for (const Report& report : reports.all()) {
            if (report.finished) continue;
            // A file download reports only how far it is; the bytes go to the file and not to the
            // callback.
            EXPECT_TRUE(report.bytes.empty());
            EXPECT_TRUE(static_cast<bool>(report.result));
            progress.push_back(report.percent);
        }
        // The size divided by the chunk size, rounded up: 0 bytes give no report, 65536 give one
        // and 150000 give three.
        EXPECT_EQ((c.size + 65535) / 65536, progress.size());
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        if (!c.progress.empty()) {
            EXPECT_EQ(c.progress, progress);
        }

        ASSERT_TRUE(fs::exists(target));
        EXPECT_EQ(c.size, fs::file_size(target));
        // Compared with the file in the server's own folder, so the check does not depend on how
        // the test data was made.
        EXPECT_EQ(HashUtils::sha256File(mServer.folder() + "/root/files/" + c.name), HashUtils::sha256File(target));
        // The digest made as the file was written is the file's, ready with the final report.
        std::string digest;
        uint64_t hashed = 0;
        // The call returns something that is false on success, and fills in the digest and the
        // number of bytes hashed.
        ASSERT_FALSE(request.writtenFileDigest->sha256(digest, hashed));
        EXPECT_EQ(digest, HashUtils::sha256File(target).value_or(""));
        EXPECT_EQ(hashed, c.size);
        // The finished file can be read and written by its owner and by nobody else.
        EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(target).permissions());
    }
    // Each exchange is counted as sent in the request telemetry.
    EXPECT_EQ(4, mBed.requestCounter("count_sendhttprequest"));
}

TEST_F(DownloadsTest, EveryChangeOfTheTrustedAuthoritiesMeetsTheNextDownload) {
    // A copy of the test root, named by the setting: the file itself can then change.
    const std::string anchors = mFolder / "anchors.pem";
    writeWhole(anchors, readWhole(testsupport::testRootFile()));
    mBed.trustFile(anchors);
    // Each call saves to a file name of its own and returns just the result. The step names
    // further down serve as file names too.
    auto fetch = [&](const char* name) {
        Reports reports;
        return download(archiveRequest(url("/files/small.bin"), mFolder / name), reports).result;
    };
    // The second rides the connection the first left open: the changes below must not.
    ASSERT_TRUE(static_cast<bool>(fetch("first"))) << "the root trusted through the setting";
    ASSERT_TRUE(static_cast<bool>(fetch("second")));

    struct Step {
        const char* name;
        std::function<void()> change;
        bool passes;
    };
    // Each step turns the outcome of the one before it around. A trust store kept from earlier, or
    // a connection left open and used again, would repeat the previous outcome and fail the step.
    // The first pair changes the setting while the file stays the same, the second pair changes
    // the file while the setting stays the same.
    const Step steps[] = {
        {"the setting names no file", [&] { mBed.trustFile(""); }, false},
        {"the setting names the file again", [&] { mBed.trustFile(anchors); }, true},
        {"the file no longer holds the root", [&] { writeWhole(anchors, "\n"); }, false},
        {"the file holds it again", [&] { writeWhole(anchors, readWhole(testsupport::testRootFile())); }, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const corlith::Result result = fetch(step.name);
        EXPECT_EQ(step.passes, static_cast<bool>(result)) << result;
    }
}

TEST_F(DownloadsTest, MemoryDownloadsHandOverEachChunk) {
    struct Case {
        const char* path;
        std::vector<size_t> chunks;
        std::vector<int> progress;
    };
    // 150000 bytes arrive as two full chunks and a rest of 150000 - 131072 = 18928. An empty body
    // gives no chunk at all, only the final report.
    const Case cases[] = {
        {"/files/empty.bin", {}, {}},
        {"/files/small.bin", {65536, 65536, 18928}, {43, 87, 99}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Reports reports;
        const Report final = download(memoryRequest(url(c.path)), reports);
        ASSERT_TRUE(static_cast<bool>(final.result)) << final.result;
        EXPECT_EQ(100, final.percent);
        // The last chunk comes in a progress report of its own, so a caller that joins the
        // progress reports has the whole body and must not expect more in the final one.
        EXPECT_TRUE(final.bytes.empty());
        std::string joined;
        std::vector<size_t> chunks;
        std::vector<int> progress;
        for (const Report& report : reports.all()) {
            if (report.finished) continue;
            chunks.push_back(report.bytes.size());
            progress.push_back(report.percent);
            joined.append(report.bytes.begin(), report.bytes.end());
        }
        EXPECT_EQ(c.chunks, chunks);
        EXPECT_EQ(c.progress, progress);
        // The sizes alone would not show chunks that were swapped or repeated; the joined bytes
        // do.
        EXPECT_EQ(std::string(c.path) == "/files/small.bin" ? mSmall : std::string(), joined);
    }
}

TEST_F(DownloadsTest, ChunkTransformsSeeEveryChunkAndTheirFailuresEndTheDownload) {
    // Atomic because the filter need not run on the thread that reads the counter.
    std::atomic<int> lastChunks{0};
    // Stands for a filter that changes the length of what it is given. It also counts how often it
    // is told that a chunk is the last, which must be once for the three chunks of this body.
    DataTransferRequest::DataFilter upperHalf = [&](const std::vector<uint8_t>& bytes, bool last) {
        if (last) ++lastChunks;
        return std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2);
    };
    Reports halved;
    DataTransferRequest toFile = archiveRequest(url("/files/small.bin"), mFolder / "halved.bin");
    toFile.dataFilter = upperHalf;
    ASSERT_TRUE(static_cast<bool>(download(toFile, halved).result));
    // Each chunk is halved on its own: 32768 + 32768 + 9464 = 75000 bytes. The file holds what the
    // filter returned, not what came over the network.
    EXPECT_EQ(75000u, fs::file_size(mFolder / "halved.bin"));
    EXPECT_EQ(1, lastChunks.load());

    DataTransferRequest::DataFilter failing = [](const std::vector<uint8_t>&, bool) -> std::vector<uint8_t> {
        throw std::runtime_error("cannot transform");
    };
    struct Case {
        bool toFile;
        int code;
        const char* log;
    };
    // The same throwing filter ends in different error codes. In a file download the filter runs
    // as part of writing the chunk, so its exception counts as an output failure; in a memory
    // download there is no file to blame and the transform has a code of its own.
    for (const Case& c :
         {Case{true, toCode(RequestManagerError::OutputFile), "Failed to write chunk to file: cannot transform"},
          Case{false, toCode(RequestManagerError::ChunkTransformFailed),
               "Exception thrown during data transformation: cannot transform"}}) {
        SCOPED_TRACE(c.code);
        testsupport::LogCapture log;
        DataTransferRequest request = c.toFile ? archiveRequest(url("/files/small.bin"), mFolder / "failed.bin")
                                               : memoryRequest(url("/files/small.bin"));
        request.dataFilter = failing;
        Reports reports;
        const Report final = download(request, reports);
        EXPECT_EQ(c.code, final.result.errorCode());
        EXPECT_TRUE(final.result.isClientError());
        EXPECT_EQ(0, final.percent);
        EXPECT_EQ(1u, reports.finals());
        // The very first chunk fails, so no progress may have been reported before the failure.
        EXPECT_EQ(0u, reports.progressReports());
        EXPECT_FALSE(log.messagesWith(c.log).empty());
        EXPECT_FALSE(fs::exists(mFolder / "failed.bin"));
    }
}

TEST_F(DownloadsTest, FailedAnswersEndInOneFailureAndLeaveTheEarlierFileAsItWas) {
    struct Case {
        const char* path;
        int status;
        int code;
        int fileErrorCode;
    };
    // The fourth value is the number at the start of the Orvan-Corlith-Error-Codes header: 42 is
    // taken whole, 12abc gives 12, and a text without a leading number gives 0, as does an answer
    // without the header. The 401 is final at once because the request carries no token that could
    // be refreshed.
    const Case cases[] = {
        {"/files/missing.bin", 404, toCode(RequestManagerError::TransferFailed), 0},
        {"/multiple", 300, toCode(RequestManagerError::TransferFailed), 0},
        {"/error-42", 500, toCode(RequestManagerError::TransferFailed), 42},
        {"/error-12x", 503, toCode(RequestManagerError::TransferFailed), 12},
        {"/error-text", 500, toCode(RequestManagerError::TransferFailed), 0},
        {"/unauthorized", 401, toCode(RequestManagerError::UnauthorizedWithoutToken), 0},
        {"/proxy", 407, toCode(RequestManagerError::ProxyPromptRefused), 0},
        {"/no-location", 302, toCode(RequestManagerError::RedirectWithoutLocation), 0},
        // Only a request that asked "only if changed" may be told nothing changed.
        {"/not-modified", 304, toCode(RequestManagerError::TransferFailed), 0},
    };
    const std::string target = mFolder / "a.7z";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Written anew for each case, so one case that damages the file cannot hide behind another
        // or spoil the next.
        mFolder.write("a.7z", "a download of an earlier run");
        Reports reports;
        const Report final = download(archiveRequest(url(c.path), target), reports);
        EXPECT_FALSE(static_cast<bool>(final.result));
        EXPECT_EQ(c.status, final.result.httpStatusCode());
        EXPECT_EQ(c.code, final.result.errorCode());
        EXPECT_EQ(c.fileErrorCode, final.result.uncheckedFileErrorCode());
        EXPECT_EQ(0, final.percent);
        // The body of an error answer is not handed on as progress: the failure is the one and
        // only report.
        EXPECT_EQ(1u, reports.all().size());
        EXPECT_EQ("a download of an earlier run", testing_support::fileContent(target));
        // The folder must hold the earlier file and nothing else, which also rules out a part file
        // left behind by the failed download.
        EXPECT_EQ(std::vector<std::string>{"a.7z"}, entriesOf(mFolder.path()));
    }
}

TEST_F(DownloadsTest, ANotModifiedAnswerKeepsTheCachedFile) {
    const std::string target = mFolder / "a.7z";
    Reports first;
    const Report fetched = download(archiveRequest(url("/files/small.bin"), target), first);
    ASSERT_TRUE(static_cast<bool>(fetched.result)) << fetched.result;

    DataTransferRequest conditional = archiveRequest(url("/files/small.bin"), target);
    // With the ETag in If-None-Match the server answers 304 and sends no body. The header is also
    // what makes the manager take 304 as a success; without it the same status is a failure.
    conditional.headers["If-None-Match"] = fetched.result.eTag();
    Reports again;
    const Report final = download(conditional, again);
    ASSERT_TRUE(static_cast<bool>(final.result)) << final.result;
    EXPECT_EQ(304, final.result.httpStatusCode());
    // A 304 has no body to save, so the download must not replace the cached file with an empty
    // one.
    EXPECT_EQ(mSmall, testing_support::fileContent(target));
    EXPECT_EQ(std::vector<std::string>{"a.7z"}, entriesOf(mFolder.path()));
}

TEST_F(DownloadsTest, TwoDownloadsToOnePathEachLeaveAWholeBody) {
    // Not a prefix of the other body: the two must not agree byte for byte anywhere.
    std::string slowBody = patterned(2 * 1024 * 1024 + 7);
    // Flipping every bit makes each byte differ from the pattern at the same position, so a file
    // mixed from both bodies would match neither.
    for (char& byte : slowBody) byte = static_cast<char>(~byte);
    mServer.writeFile("slow/medium.bin", slowBody);
    const std::string target = mFolder / "a.7z";
    Reports slow;
    mBed.manager->downloadContentToFile(archiveRequest(url("/slow/medium.bin"), target), slow.callback(),
                                        CORLITH_LOCATION);
    // Once the slow download has reported progress it is past its start and in the middle of its
    // body. Only then does the second one begin, so the two really overlap.
    ASSERT_TRUE(testsupport::waitUntil([&] { return slow.progressReports() > 0; }));
    Reports fast;
    mBed.manager->downloadContentToFile(archiveRequest(url("/files/small.bin"), target), fast.callback(),
                                        CORLITH_LOCATION);
    ASSERT_TRUE(static_cast<bool>(fast.waitForFinal().result));
    // The success is reported for a file that holds that body, while the other goes on.
    EXPECT_EQ(0u, slow.finals());
    // This has to be read before the wait for the slow download below, because that one replaces
    // the file again when it ends.
    EXPECT_EQ(mSmall, testing_support::fileContent(target));
    ASSERT_TRUE(static_cast<bool>(slow.waitForFinal().result));
    // The download that finishes last decides what the path holds, and it leaves its whole body
    // there.
    EXPECT_EQ(slowBody, testing_support::fileContent(target));
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 0; }));
    EXPECT_EQ(std::vector<std::string>{"a.7z"}, entriesOf(mFolder.path()));
}

TEST_F(DownloadsTest, AFileOfAnotherOwnerAtTheTargetIsReplacedNeverWrittenThrough) {
    const std::string target = mFolder.write("a.7z", "theirs");
    // Another link to the same file: what its owner would still see.
    const std::string theirs = mFolder / "theirs.7z";
    // Both names lead to the same inode. Opening the target and writing to it would change the
    // text under the second name as well; putting a new file in its place leaves that text alone.
    fs::create_hard_link(target, theirs);
    // Giving a file away needs root. Without it the file stays the user's own, and the hard link
    // still shows whether it was written through.
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(0, ::chown(target.c_str(), 65534, 65534));
    }

    Reports reports;
    const Report final = download(archiveRequest(url("/files/small.bin"), target), reports);
    ASSERT_TRUE(static_cast<bool>(final.result)) << final.result;
    EXPECT_EQ(mSmall, testing_support::fileContent(target));
    EXPECT_EQ("theirs", testing_support::fileContent(theirs));
    struct stat info {};
    ASSERT_EQ(0, ::stat(target.c_str(), &info));
    EXPECT_EQ(::geteuid(), info.st_uid);
    // The mask cuts off the file type bits, leaving the permissions to compare. They come from the
    // new file and not from the one it replaced.
    EXPECT_EQ(0600u, info.st_mode & 07777);
}

// A device or a named pipe at the target is no file to replace: a body renamed over a copy
// of /dev/null would turn it into a regular file for every program that writes there.
TEST_F(DownloadsTest, ADeviceOrAPipeAtTheTargetFailsBeforeAnythingIsSent) {
    struct Node {
        const char* name;
        mode_t type;
    };
    std::vector<Node> nodes = {{"pipe.7z", S_IFIFO}};
    // Making a device node needs CAP_MKNOD, which the test runs have as root.
    if (::geteuid() == 0) nodes.push_back({"null.7z", S_IFCHR});
    for (const Node& node : nodes) {
        SCOPED_TRACE(node.name);
        const std::string target = mFolder / node.name;
        ASSERT_EQ(0, ::mknod(target.c_str(), node.type | 0666, node.type == S_IFCHR ? makedev(1, 3) : 0))
            << std::strerror(errno);
        struct stat before {};
        // Taken from the node as it was created, since the umask may have removed some of the
        // requested permission bits. lstat looks at the name itself and would not follow a link
        // put in its place.
        ASSERT_EQ(0, ::lstat(target.c_str(), &before));

        Reports reports;
        const Report final = download(archiveRequest(url("/files/small.bin"), target), reports);
        EXPECT_FALSE(static_cast<bool>(final.result));
        EXPECT_EQ(toCode(RequestManagerError::OutputFile), final.result.errorCode()) << final.result;
        EXPECT_EQ(1u, reports.all().size());

        struct stat after {};
        ASSERT_EQ(0, ::lstat(target.c_str(), &after));
        EXPECT_EQ(node.type, after.st_mode & S_IFMT);
        // The same inode, device number and mode mean the node was not removed and made again,
        // which a check of the type alone would miss.
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_rdev, after.st_rdev);
        EXPECT_EQ(before.st_mode, after.st_mode);
    }
    std::vector<std::string> names;
    for (const Node& node : nodes) names.push_back(node.name);
    // entriesOf returns sorted names, so the expected list has to be sorted too: "pipe.7z" was
    // added first but comes after "null.7z".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, entriesOf(mFolder.path())) << "no part file is left beside them";

    // The server's log holds the one download that came after them, and nothing before it.
    Reports reports;
    // This works as a marker in the server's log. Had one of the refused downloads sent its
    // request, the log would hold more than this one entry.
    ASSERT_TRUE(static_cast<bool>(download(archiveRequest(url("/files/small.bin"), mFolder / "a.7z"), reports).result));
    const auto entries = mServer.accessLog(1);
    EXPECT_EQ(1u, entries.size());
}

TEST_F(DownloadsTest, ConditionalRequestsAcceptNotModified) {
    Reports first;
    const Report fetched = download(memoryRequest(url("/files/small.bin")), first);
    ASSERT_TRUE(static_cast<bool>(fetched.result));
    ASSERT_FALSE(fetched.result.eTag().empty());

    DataTransferRequest conditional = memoryRequest(url("/files/small.bin"));
    conditional.headers["If-None-Match"] = fetched.result.eTag();
    Reports again;
    const Report final = download(conditional, again);
    ASSERT_TRUE(static_cast<bool>(final.result)) << final.result;
    EXPECT_EQ(304, final.result.httpStatusCode());
    EXPECT_EQ(fetched.result.eTag(), final.result.eTag());
    EXPECT_EQ(100, final.percent);
    // Nothing changed means nothing to hand over, so the final report stands alone, with no chunk
    // before it.
    EXPECT_EQ(1u, again.all().size());
}

TEST_F(DownloadsTest, RedirectsAreFollowedUnderTheOriginRule) {
    struct Case {
        const char* path;
        bool succeeds;
        int code;
    };
    // Five redirects are allowed and the sixth is one too many: /hop/5 reaches the file after
    // exactly five, while /hop/6 would need another.
    const Case cases[] = {
        {"/hop/5", true, 0},
        {"/hop/6", false, toCode(RequestManagerError::TooManyRedirects)},
        {"/to-other", true, 0},
        // https never leads to http.
        {"/to-plain", false, toCode(RequestManagerError::RedirectWithoutLocation)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        DataTransferRequest request = memoryRequest(url(c.path));
        // Set by the caller as a plain header, not through the request's token, so the redirect
        // code itself has to decide where it may go.
        request.headers["Authorization"] = "Bearer secret";
        Reports reports;
        const Report final = download(request, reports);
        EXPECT_EQ(c.succeeds, static_cast<bool>(final.result)) << final.result;
        EXPECT_EQ(c.code, final.result.errorCode());
        EXPECT_EQ(1u, reports.finals());
        if (c.succeeds) {
            std::string joined;
            // Equal to the file alone, so nothing from the bodies of the redirect answers was
            // passed on along the way.
            for (const Report& report : reports.all()) joined.append(report.bytes.begin(), report.bytes.end());
            EXPECT_EQ(mSmall, joined);
        }
    }
    // The file on this origin was asked for with the caller's credentials; the other origin
    // never saw them.
    bool sawOwnFile = false;
    for (const auto& entry : mServer.accessLog()) {
        // The hops and the other redirect routes are logged as well; only the requests that
        // reached the file matter here.
        if (testsupport::logField(entry, "uri") != "/files/small.bin") continue;
        sawOwnFile = true;
        EXPECT_EQ("Bearer secret", testsupport::logField(entry, "authorization"));
    }
    EXPECT_TRUE(sawOwnFile);
    // Of the four cases only /to-other leads to this server, so its log holds a single request.
    const auto other = mOther.accessLog(1);
    ASSERT_EQ(1u, other.size());
    EXPECT_EQ("/files/small.bin", testsupport::logField(other[0], "uri"));
    EXPECT_EQ("", testsupport::logField(other[0], "authorization"));
}

TEST_F(DownloadsTest, ACancelOrAShutdownMidBodyEndsOnceAndRemovesTheFile) {
    // The shutdown has to come second: a manager that was shut down takes no more downloads, and
    // the end of the test relies on it being in that state.
    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "shutdown" : "cancel");
        const std::string target = mFolder / "slow.bin";
        const DataTransferRequest request = archiveRequest(url("/slow/large.bin"), target);
        Reports reports;
        mBed.manager->downloadContentToFile(request, reports.callback(), CORLITH_LOCATION);
        // Waiting for progress makes sure that the part file exists, so that its removal below
        // proves something.
        ASSERT_TRUE(testsupport::waitUntil([&] { return reports.progressReports() > 0; }));
        // The body goes to a file of its own until the download succeeds.
        ASSERT_EQ(1u, entriesOf(mFolder.path()).size());
        EXPECT_FALSE(fs::exists(target));
        if (shutdown) {
            mBed.manager->shutdown();
        } else {
            // The manager knows the running download by the id of the request it was given, which
            // is why the test keeps the request.
            EXPECT_TRUE(mBed.manager->attemptToCancelRequest(request.cancellationId()));
        }
        const Report final = reports.waitForFinal();
        EXPECT_FALSE(static_cast<bool>(final.result));
        // In the middle of a body the two ways to stop give different codes: ECANCELED for a
        // cancel, the manager's own cancelled code for a shutdown.
        EXPECT_EQ(shutdown ? network::RestResponse::kCancelledErrorCode : ECANCELED, final.result.errorCode());
        EXPECT_EQ(0, final.percent);
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 0; }));
        EXPECT_EQ(1u, reports.finals());
        // Checked after the outstanding requests are gone, since the part file may still exist
        // while the last continuation runs.
        EXPECT_TRUE(entriesOf(mFolder.path()).empty());
    }
    // After the shutdown nothing more is sent.
    Reports refused;
    const Report final = download(archiveRequest(url("/files/small.bin"), mFolder / "late.bin"), refused);
    EXPECT_EQ(network::RestResponse::kCancelledErrorCode, final.result.errorCode());
    EXPECT_FALSE(fs::exists(mFolder / "late.bin"));
}

TEST_F(DownloadsTest, BodiesCutShortOrStalledFail) {
    struct Case {
        const char* name;
        bool hold;
    };
    // Both servers promise 100000 bytes and send 30000. The first then drops the connection; the
    // second keeps it open and silent, so that only the time-out can end the download.
    for (const Case& c : {Case{"truncated", false}, Case{"silent", true}}) {
        SCOPED_TRACE(c.name);
        testsupport::ScriptedServer server(
            [&](testsupport::ScriptedServer::Connection& connection) {
                // A connection that brings no request is left without an answer.
                if (connection.readRequest().empty()) return;
                connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(30000, 'x'));
                if (c.hold) {
                    connection.hold();
                } else {
                    connection.closeAbruptly();
                }
            },
            testsupport::loopbackServerTls());
        const std::string target = mFolder / "cut.bin";
        DataTransferRequest request = archiveRequest(server.origin() + "/cut.bin", target);
        // Short, because the silent case lasts as long as the time-out does.
        request.timeout = std::chrono::seconds(1);
        Reports reports;
        const Report final = download(request, reports);
        EXPECT_FALSE(static_cast<bool>(final.result));
        EXPECT_EQ(0, final.percent);
        EXPECT_EQ(1u, reports.finals());
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(DownloadsTest, CompressedBodiesCutShortFail) {
    // A gzip stream's header and nothing of what follows it.
    const std::string gzipHead("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n";
    struct Case {
        const char* name;
        std::string response;
        bool close;
        bool inflated;
    };
    // In the first case the HTTP message is complete, 10 bytes promised and 10 sent, and the
    // connection stays open, so only the unfinished gzip stream tells that something is missing.
    // The second has no length and ends when the server closes. In the third the body is not
    // unpacked, and what is missing is the zero-length chunk that ends a chunked body.
    const Case cases[] = {
        {"inflated, its length matching", ok + "Content-Length: 10\r\n\r\n" + gzipHead, false, true},
        {"inflated, until the server closes", ok + "\r\n" + gzipHead, true, true},
        {"passed on as it came, chunked and cut before its last chunk",
         ok + "Transfer-Encoding: chunked\r\n\r\na\r\n" + gzipHead + "\r\n", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScriptedServer server(
            [&](testsupport::ScriptedServer::Connection& connection) {
                if (connection.readRequest().empty()) return;
                connection.write(c.response);
                if (c.close) {
                    connection.closeAbruptly();
                } else {
                    connection.hold();
                }
            },
            testsupport::loopbackServerTls());
        DataTransferRequest request = memoryRequest(server.origin() + "/packed");
        // Decides whether the gzip body is unpacked on arrival or handed to the caller as it is.
        request.requestCompressedResponse = c.inflated;
        Reports reports;
        const Report final = download(request, reports);
        EXPECT_FALSE(static_cast<bool>(final.result)) << final.result;
        EXPECT_EQ(1u, reports.finals());
    }
}

TEST_F(DownloadsTest, RefusedConnectionsAndTargetsFailOnce) {
    testsupport::LogCapture log;
    struct Case {
        const char* name;
        std::string url;
        std::string path;
        int code;
    };
    const testsupport::RefusedLoopbackPort refused;
    const std::string refusedPort = refused.httpsOrigin();
    const Case cases[] = {
        // The library reports a refused connection as an unreachable host: a client error,
        // tried once more.
        {"refused port", refusedPort + "/a.7z", mFolder / "a.7z", EHOSTUNREACH},
        {"no host", "https:///a.7z", mFolder / "a.7z", toCode(RequestManagerError::EmptyUrl)},
        {"missing folder", url("/files/small.bin"), mFolder / "missing/a.7z", toCode(RequestManagerError::OutputFile)},
        {"empty path", url("/files/small.bin"), "", toCode(RequestManagerError::OutputFile)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reports reports;
        // Called directly, because the helper would turn the case with the empty path into a
        // memory download.
        mBed.manager->downloadContentToFile(archiveRequest(c.url, c.path), reports.callback(), CORLITH_LOCATION);
        const Report final = reports.waitForFinal();
        EXPECT_EQ(c.code, final.result.errorCode()) << final.result;
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 0; }));
        // One report in all, even where the attempt was repeated: the retry stays hidden from the
        // caller.
        EXPECT_EQ(1u, reports.all().size());
        EXPECT_FALSE(fs::exists(mFolder / "a.7z"));
    }
    // One message each for the missing folder and the empty path. The other two cases must not log
    // it, as they do not fail on the file.
    EXPECT_EQ(2u, log.messagesWith("Failed to open file for writing, error: ").size());

    Reports noUrl;
    const Report final = download(memoryRequest(""), noUrl);
    EXPECT_EQ(toCode(RequestManagerError::EmptyUrl), final.result.errorCode());
    EXPECT_TRUE(final.result.isClientError());
}

TEST_F(DownloadsTest, AFullDiskFailsOnceAndRemovesThePartialFile) {
    // Written before the limit is lowered, because the test process writes this file itself and
    // would run into its own limit.
    mServer.writeFile("files/four.bin", patterned(4 * 1024 * 1024));
    // Writing past the limit fails with EFBIG instead of ending the process.
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(0, sigaction(SIGXFSZ, &ignore, &saved));
    rlimit limit{};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &limit));
    // Keeps the whole earlier limit. Only the soft value is lowered below, and a process may raise
    // that again up to the hard value without special rights.
    const rlimit before = limit;
    limit.rlim_cur = 1024 * 1024;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));

    testsupport::LogCapture log;
    const std::string target = mFolder / "four.bin";
    Reports reports;
    const Report final = download(archiveRequest(url("/files/four.bin"), target), reports);
    // The limit and the signal handling belong to the whole process, so both are put back before
    // the checks, and other file writes are not affected by them.
    setrlimit(RLIMIT_FSIZE, &before);
    sigaction(SIGXFSZ, &saved, nullptr);

    EXPECT_EQ(toCode(RequestManagerError::OutputFile), final.result.errorCode());
    EXPECT_TRUE(final.result.isClientError());
    EXPECT_EQ(std::generic_category().message(EFBIG), final.result.message()) << "the system's own words";
    EXPECT_EQ(1u, reports.finals());
    // 1 MiB holds 16 chunks of 65536 bytes. Those are written and reported, and the 17th meets the
    // limit.
    EXPECT_EQ(16u, reports.progressReports());
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(log.messagesWith("Failed to write chunk to file: ").empty());
}

// A token supervisor whose Google requester keeps every refresh unanswered and whose Box
// requester fails it; other kinds have none.
class RefreshSupervisor : public network::IAuthTokenSupervisor {
public:
    class Requester : public network::IAuthTokenRequester {
    public:
        explicit Requester(bool answers) : mAnswers(answers) {}
        bool hasToken() override { return true; }
        // The failing form answers inside the call, before it returns. The silent form stores a
        // copy of the completion, which keeps alive whatever that completion has captured until
        // answerKept lets it go.
        void refreshToken(const std::function<void(const corlith::Result&)>& completion) override {
            if (mAnswers) {
                completion(corlith::Result::FailedResult(77, std::string(), std::string()));
            } else {
                std::lock_guard<std::mutex> lock(mMutex);
                mKept.push_back(completion);
            }
        }
        size_t kept() const {
            std::lock_guard<std::mutex> lock(mMutex);
            return mKept.size();
        }
        // Answers every refresh it kept, late.
        void answerKept(const corlith::Result& result) {
            std::vector<std::function<void(const corlith::Result&)>> kept;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                // Taken out under the lock and called after it is released. A completion that asks
                // for another refresh would otherwise block on the same mutex. The swap also means
                // that each completion is called once and that kept() starts again from zero.
                kept.swap(mKept);
            }
            for (const auto& completion : kept) completion(result);
        }

    private:
        bool mAnswers;
        mutable std::mutex mMutex;
        std::vector<std::function<void(const corlith::Result&)>> mKept;
    };

    bool isActive() override { return true; }
    std::shared_ptr<network::IAuthTokenRequester> getTokenRequester(network::CredentialKind kind) override {
        if (kind == network::CredentialKind::Google) return mSilent;
        if (kind == network::CredentialKind::Box) return mFailing;
        return nullptr;
    }

    Requester& silent() { return *mSilent; }

private:
    // The supervisor holds both requesters for its whole life, so the reference from silent() is
    // good for as long as the supervisor is.
    std::shared_ptr<Requester> mSilent = std::make_shared<Requester>(false);
    std::shared_ptr<Requester> mFailing = std::make_shared<Requester>(true);
};

TEST_F(DownloadsTest, A401RefreshesTheTokenOnceAndRepeatsTheDownload) {
    // A download names its base address with the path's slash.
    mBed.microServices->addServiceUrl(mServer.origin() + "/");
    // The first request carries the first token; the second one is given out only after a refresh.
    // The log entries below show by their tokens which request came before the refresh and which
    // after.
    mBed.authentication->setToken(network::RequestToken::HalvoBrumo, "first");
    mBed.authentication->setTokenAfterRefresh(network::RequestToken::HalvoBrumo, "second");
    testsupport::LogCapture log;
    const std::string target = mFolder / "private.bin";
    DataTransferRequest request = archiveRequest(url("/unauthorized"), target);
    request.token = network::RequestToken::HalvoBrumo;
    Reports reports;
    const Report final = download(request, reports);
    EXPECT_EQ(401, final.result.httpStatusCode());
    EXPECT_EQ(toCode(RequestManagerError::UnauthorizedAfterRefresh), final.result.errorCode());
    // The first 401 is not reported. The caller hears only of the outcome after the refresh and
    // the repeat.
    EXPECT_EQ(1u, reports.all().size());
    EXPECT_EQ(1, mBed.authentication->refreshCount(network::RequestToken::HalvoBrumo));
    const auto entries = mServer.accessLog(2);
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("Bearer first", testsupport::logField(entries[0], "authorization"));
    EXPECT_EQ("Bearer second", testsupport::logField(entries[1], "authorization"));
    EXPECT_EQ(1u, log.messagesWith("Giving up, 401 resulting in a 401 after token refresh.").size());
    EXPECT_FALSE(fs::exists(target));

    // A refresh that fails ends with its own result; one that cannot start, or never answers
    // within the request's time-out, with the kind's error code. None repeats the download.
    mBed.authentication->setSupervisor(std::make_shared<RefreshSupervisor>());
    struct Case {
        network::RequestToken token;
        int code;
    };
    // 77 is the requester's own code passed through. OneDrive has no requester, and Google's never
    // answers, so its case ends after the one second set below.
    const Case cases[] = {
        {network::RequestToken::Box, 77},
        {network::RequestToken::OneDrive, toCode(RequestManagerError::OneDriveRefreshFailed)},
        {network::RequestToken::Google, toCode(RequestManagerError::GoogleRefreshFailed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        DataTransferRequest refused = memoryRequest(url("/unauthorized"));
        refused.token = c.token;
        refused.timeout = std::chrono::seconds(1);
        Reports refusedReports;
        const Report failed = download(refused, refusedReports);
        EXPECT_FALSE(static_cast<bool>(failed.result));
        EXPECT_EQ(c.code, failed.result.errorCode());
        EXPECT_EQ(1u, refusedReports.all().size());
    }
    // Two requests from the first part and one for each of the three failed refreshes: a repeat
    // after any of those would make it more than five.
    EXPECT_EQ(5u, mServer.accessLog(5).size());
}

TEST_F(DownloadsTest, ADownloadCancelledOrShutDownWhileItsTokenIsRefreshedEndsOnceAndIsNotRepeated) {
    auto supervisor = std::make_shared<RefreshSupervisor>();
    mBed.authentication->setSupervisor(supervisor);
    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "shutdown" : "cancel");
        DataTransferRequest request = memoryRequest(url("/unauthorized"));
        request.token = network::RequestToken::Google;
        Reports reports;
        mBed.manager->downloadContentToMemory(request, reports.callback(), CORLITH_LOCATION);
        // The kept refresh shows that the 401 has arrived and the download is now waiting for its
        // token. The count is 1 in the second pass too, because the first pass empties the list
        // when it answers.
        ASSERT_TRUE(testsupport::waitUntil([&] { return supervisor->silent().kept() == 1; }));
        if (shutdown) {
            mBed.manager->shutdown();
        } else {
            EXPECT_TRUE(mBed.manager->attemptToCancelRequest(request.cancellationId()));
        }
        const Report final = reports.waitForFinal();
        // The same code for both ways to stop, unlike in the middle of a body, where a cancel
        // gives ECANCELED.
        EXPECT_EQ(network::RestResponse::kCancelledErrorCode, final.result.errorCode());
        // The refresh's late answer finds nothing to repeat.
        supervisor->silent().answerKept(corlith::Result::SuccessfulResult(0));
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 0; }));
        EXPECT_EQ(1u, reports.all().size());
    }
    // One request per pass, so neither late answer sent a second one.
    EXPECT_EQ(2u, mServer.accessLog(2).size());
}

TEST_F(DownloadsTest, TheTransferRecordLearnsTheStorageTrackingIdAndNeverDecidesTheOutcome) {
    const corlith::guid record = corlith::guid::generateGuid();
    DataTransferRequest request = memoryRequest(url("/files/small.bin"));
    // This id ties the download to a transfer record; the record is looked up by the same id
    // afterwards.
    request.telemetry.storageTrackingId = record;
    Reports reports;
    ASSERT_TRUE(static_cast<bool>(download(request, reports).result));
    auto context = mBed.telemetryService->record(FileTransferUtils::kRecordName, record.toString());
    ASSERT_NE(nullptr, context);
    // The value is the X-Trans-Id header that the server adds to everything under /files/.
    EXPECT_EQ("trans-42", context->getNode()->getString("storage_tracking_id").value_or(""));

    // Without a telemetry service the download still succeeds.
    mBed.core->setService<ITelemetryService>(nullptr);
    Reports withoutService;
    const Report final = download(request, withoutService);
    EXPECT_TRUE(static_cast<bool>(final.result)) << final.result;
}

TEST_F(DownloadsTest, AnEmptyDownloadHookFailsTheSend) {
    // The hook is a global shared by every test in the process. It is put back right after the
    // download, before any check, so that later tests send through the real function.
    const network::CasablancaDownloadFunc saved = network::overrideable::g_casablancaDownloadFunc;
    network::overrideable::g_casablancaDownloadFunc = nullptr;
    Reports reports;
    const Report final = download(archiveRequest(url("/files/small.bin"), mFolder / "a.7z"), reports);
    network::overrideable::g_casablancaDownloadFunc = saved;
    EXPECT_EQ(toCode(RequestManagerError::SendFailed), final.result.errorCode());
    EXPECT_FALSE(fs::exists(mFolder / "a.7z"));
}

TEST_F(DownloadsTest, AManagerGoneMidBodyReportsNothingAndLeavesNoFile) {
    const std::string target = mFolder / "slow.bin";
    Reports reports;
    mBed.manager->downloadContentToFile(archiveRequest(url("/slow/large.bin"), target), reports.callback(),
                                        CORLITH_LOCATION);
    ASSERT_TRUE(testsupport::waitUntil([&] { return reports.progressReports() > 0; }));
    // The weak pointer shows when the manager is really gone. A running download that held on to
    // it would keep it alive after the reset and let the wait run out.
    std::weak_ptr<network::HttpRequestManager> weak = mBed.manager;
    mBed.manager.reset();
    ASSERT_TRUE(testsupport::waitUntil([&] { return weak.expired(); }));
    // Waited for, not checked at once, because the file may go a little later than the manager
    // does.
    EXPECT_TRUE(testsupport::waitUntil([&] { return entriesOf(mFolder.path()).empty(); }));
    // Looked at last, when the file is gone, so a final report sent during the clean-up would be
    // counted.
    EXPECT_EQ(0u, reports.finals());
}

// The archive comes without the pinning callback, but its connection is still verified: a
// server whose chain leads to no trusted root, or that names another host, gets no request.
TEST(HttpRequestManagerDownloadVerificationTest, TheArchiveConnectionIsStillVerified) {
    struct Case {
        const char* name;
        bool trustTestRoot;
        testsupport::ServerTls tls;
    };
    // Each case breaks one thing only. In the first the certificate is the usual one but its root
    // is not trusted; in the second the root is trusted and the chain complete, but the
    // certificate names another host than 127.0.0.1.
    const Case cases[] = {
        {"untrusted root", false, testsupport::loopbackServerTls()},
        {"another host's certificate", true,
         testsupport::serverTls(testsupport::loopbackLeaf("elsewhere", "DNS:elsewhere.example"),
                                {testsupport::loopbackIntermediate().pem})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case needs its own trust setting, so the test builds its own manager and server
        // and does without the fixture.
        testsupport::RequestManagerTestBed bed(c.trustTestRoot);
        NginxServer::Options options;
        options.tls = c.tls;
        NginxServer server(options);
        server.writeFile("a.7z", "archive");
        testing_support::TestFolder folder;
        Reports reports;
        bed.manager->downloadContentToFile(archiveRequest(server.origin() + "/a.7z", folder / "a.7z"),
                                           reports.callback(), CORLITH_LOCATION);
        const Report final = reports.waitForFinal();
        EXPECT_FALSE(static_cast<bool>(final.result));
        EXPECT_TRUE(network::isSSLError(final.result.errorCode())) << final.result;
        EXPECT_TRUE(final.result.isClientError());
        EXPECT_FALSE(fs::exists(folder / "a.7z"));
        // An empty log means that the connection was given up during the TLS handshake or right
        // after it, before the request with its path and headers was sent.
        EXPECT_TRUE(server.accessLog().empty());
    }
}

}  // namespace
