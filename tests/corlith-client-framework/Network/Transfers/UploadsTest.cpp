// Uploads through the request manager against real servers on 127.0.0.1: nginx over TLS from
// the test PKI, with a WebDAV PUT location that stores what it receives and an njs location
// that asks for segments, and scripted servers for peers that stop reading or never answer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <cpprest/containerstream.h>
#include <pplx/threadpool.h>
#include <boost/asio/post.hpp>

#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "Core/ThreadUtilities.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/RestRequest.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "Network/Telemetry/HttpRequestTelemetry.h"
#include "Utilities/HashUtils.h"
#include "tests/support/BlockedDefaultPools.h"
#include "tests/support/Inbox.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RequestManagerTestBed.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/WaitUntil.h"

namespace {

using network::DataTransferRequest;
using network::RequestManagerError;
using network::RestResponse;
using network::toCode;
using testsupport::NginxServer;

// Answers 202 until the segment that ends at the last byte, then 201; the access log keeps
// each segment's range, length and body.
const char* const kSegmentScript = R"(
function put(r) {
    var m = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(r.headersIn['Content-Range'] || '');
    if (!m) { r.return(400, 'no range'); return; }
    r.return(Number(m[2]) + 1 == Number(m[3]) ? 201 : 202, '');
}
export default {put};
)";

// nginx caps a request body at 1 MiB by default, so the locations that take large uploads set
// client_max_body_size to 0, which lifts the cap. Without that, the uploads of several megabytes
// would be refused with 413 before they reached the PUT handler or the script.
NginxServer::Options uploadOptions() {
    NginxServer::Options options;
    options.tls = testsupport::loopbackServerTls();
    options.mainDirectives.push_back(testsupport::njsModuleDirective());
    options.files.emplace_back("segments.js", kSegmentScript);
    // The imported name has to match the one in js_content below, and the script file has to be
    // among the server's files, or nginx refuses to start.
    options.httpDirectives.push_back("js_import segments from segments.js;");
    // A PUT to a new name answers 201 and one over an existing file 204. A test that expects
    // success therefore needs a name that nothing has been stored under yet.
    options.locations.push_back("location /dav/ { dav_methods PUT; create_full_put_path on; client_max_body_size 0; }");
    options.locations.push_back("location = /segments { client_max_body_size 0; js_content segments.put; }");
    options.locations.push_back("location = /always-accepted { return 202; }");
    // The header needs "always": nginx otherwise adds it only to a fixed set of statuses, and 407
    // is not one of them.
    options.locations.push_back(
        "location = /proxy-auth { add_header Proxy-Authenticate 'Basic realm=\"corp\"' always; return 407; }");
    options.locations.push_back("location = /moved { return 302 /dav/elsewhere; }");
    options.locations.push_back("location = /unauthorized { return 401; }");
    options.locations.push_back("location = /created-json { default_type application/json; return 201 '{\"id\":7}'; }");
    return options;
}

// Bytes that differ from one position to the next, so a slice out of place shows.
std::vector<uint8_t> patternedBytes(size_t size) {
    std::vector<uint8_t> bytes(size);
    // i * 31 alone would repeat every 256 bytes, so two 64 KiB slices would be identical. The i /
    // 251 term breaks that: it grows by 261 or 262 over 65536 bytes, so bytes one slice apart
    // differ by 5 or 6 modulo 256. Swapped or repeated slices then change the hash.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 31 + i / 251) & 0xff);
    return bytes;
}

// A failed hash gives an empty string here but "missing" in storedSha256, so two failures never
// compare as equal content.
std::string sha256(const std::vector<uint8_t>& bytes) {
    return HashUtils::sha256binary(HashUtils::Bytes(bytes.begin(), bytes.end())).value_or("");
}

// What one upload reported: its progress values, and its final reports (exactly one is
// expected).
struct UploadReports {
    // One call of the callback, with the response copied so that it can be examined after the call
    // has returned.
    struct Report {
        int progress;
        bool finished;
        RestResponse response;
    };

    // The lambda holds the inbox by shared pointer and not this object, so a late call still has
    // somewhere to write. Each copy of the callback also adds one to the inbox's use count, which
    // is what released() watches.
    network::UploadFunction callback() {
        return [inbox = mInbox](int progress, bool finished, const RestResponse& response) {
            inbox->put({progress, finished, response});
        };
    }
    // Waits for the final report; throws when none comes.
    Report final(std::chrono::seconds bound = std::chrono::seconds(30)) {
        // Nothing is taken out of the inbox, so final() can be called again and gives the same
        // first report. A second final report does not fail here; tests look for one through
        // finals().size().
        if (!testsupport::waitUntil([&] { return finals().size() >= 1; }, bound)) {
            throw std::runtime_error("the upload never ended");
        }
        return finals().front();
    }
    // Works on the values present at the time of the call and keeps their order of arrival. It
    // does not wait, so an empty result may only mean that the upload is still running.
    std::vector<Report> finals() const {
        std::vector<Report> found;
        for (const Report& report : mInbox->values()) {
            if (report.finished) found.push_back(report);
        }
        return found;
    }
    // Waits until the library holds none of the callbacks this made: nothing can report after
    // that. False when one is still held at the bound.
    bool released() const {
        // A count of 1 means that only this object's own reference is left. Copies of this struct
        // and callbacks kept in a test's local variables count too, so a test has to drop those
        // first or this waits in vain until it returns false.
        return testsupport::waitUntil([&] { return mInbox.use_count() == 1; });
    }
    std::vector<int> progress() const {
        std::vector<int> values;
        for (const Report& report : mInbox->values()) {
            if (!report.finished) values.push_back(report.progress);
        }
        return values;
    }

    std::shared_ptr<testsupport::Inbox<Report>> mInbox = std::make_shared<testsupport::Inbox<Report>>();
};

// The framework builds a new fixture for each test, so each starts with its own server and access
// log. The tests rely on that when they compare exact numbers of log entries and requests.
class UploadsTest : public ::testing::Test {
protected:
    DataTransferRequest memoryRequest(const std::string& path, const std::vector<uint8_t>& bytes) const {
        // The bytes are copied into a vector that the request shares, so the caller's own vector
        // may go away while the upload still runs.
        return DataTransferRequest(mServer.origin() + path, std::make_shared<std::vector<uint8_t>>(bytes), nullptr,
                                   network::DataTransferTelemetry("tests", "upload"), std::chrono::seconds(30));
    }
    DataTransferRequest fileRequest(const std::string& path, const std::string& localPath) const {
        return DataTransferRequest(mServer.origin() + path, localPath, nullptr,
                                   network::DataTransferTelemetry("tests", "upload"), std::chrono::seconds(30));
    }
    std::string localFile(const std::string& name, const std::vector<uint8_t>& bytes) const {
        // The string is built from a range and not from a C string, so zero bytes in the content
        // are kept.
        return mBed.home().folder().write(name, std::string(bytes.begin(), bytes.end()));
    }
    std::string storedSha256(const std::string& name) const {
        // The PUT location stores a body under the server's root at the path of its URI, so
        // /dav/name ends up in root/dav/name. "missing" stands for a file that could not be
        // hashed, and tests compare with it to show that nothing was stored.
        return HashUtils::sha256File(mServer.folder() + "/root/dav/" + name).value_or("missing");
    }
    int64_t counter(const std::string& name) const { return mBed.requestCounter(name); }

    // Members are destroyed in reverse order, so the server goes away before the test bed that
    // holds the manager.
    testsupport::RequestManagerTestBed mBed;
    NginxServer mServer{uploadOptions()};
};

TEST_F(UploadsTest, EverySourceArrivesWholeWithProgressBelowTheEnd) {
    enum class Source { Memory, FilteredMemory, File };
    struct Case {
        const char* name;
        Source source;
        size_t size;
    };
    // The sizes sit around the 65536-byte slice: nothing at all, exactly one slice, one slice and
    // a single byte, and 150000 bytes, which is two full slices and 18928 bytes more. The 64 MiB
    // file makes for a long run of slices.
    const Case cases[] = {
        {"memory-0", Source::Memory, 0},
        {"memory-65536", Source::Memory, 65536},
        {"memory-150000", Source::Memory, 150000},
        {"filtered-0", Source::FilteredMemory, 0},
        {"filtered-65537", Source::FilteredMemory, 65537},
        {"filtered-150000", Source::FilteredMemory, 150000},
        {"file-0", Source::File, 0},
        {"file-65536", Source::File, 65536},
        {"file-65537", Source::File, 65537},
        {"file-150000", Source::File, 150000},
        {"file-64MiB", Source::File, 64u << 20},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = patternedBytes(c.size);
        DataTransferRequest request = c.source == Source::File
                                          ? fileRequest(std::string("/dav/") + c.name, localFile(c.name, bytes))
                                          : memoryRequest(std::string("/dav/") + c.name, bytes);
        // Shared with the filter because the request and its filter are copied; a vector captured
        // by value would leave this test looking at an empty one.
        auto lastFlags = std::make_shared<std::vector<bool>>();
        if (c.source == Source::FilteredMemory) {
            request.dataFilter = [lastFlags](const std::vector<uint8_t>& slice, bool last) {
                lastFlags->push_back(last);
                return slice;
            };
        }
        UploadReports reports;
        if (c.source == Source::File) {
            mBed.manager->uploadContentFromFile(request, reports.callback(), CORLITH_LOCATION);
        } else {
            mBed.manager->uploadContentFromMemory(request, reports.callback(), CORLITH_LOCATION);
        }
        const UploadReports::Report final = reports.final();
        EXPECT_FALSE(final.response.errorHappened()) << c.name << ": " << final.response;
        EXPECT_EQ(final.progress, 100) << c.name;
        EXPECT_EQ(final.response.httpStatusCode(), 201) << c.name;
        // The hash compares the file nginx wrote with the source, so a lost, repeated or misplaced
        // slice shows even when the status is 201.
        EXPECT_EQ(storedSha256(c.name), sha256(bytes)) << c.name;

        const std::vector<int> progress = reports.progress();
        ASSERT_FALSE(progress.empty()) << c.name;
        for (size_t i = 0; i < progress.size(); ++i) {
            // 100 is kept for the final report, which comes once the server has answered. Progress
            // made by sending alone stops at 99.
            EXPECT_LE(progress[i], 99) << c.name;
            if (i > 0) {
                EXPECT_GE(progress[i], progress[i - 1]) << c.name;
            }
        }
        // An empty body has no bytes to advance by, so its progress stays at 0 and never reaches
        // 99.
        EXPECT_EQ(progress.back(), c.size == 0 ? 0 : 99) << c.name;
        if (c.source == Source::FilteredMemory) {
            // One slice per 64 KiB, and only the last one says it is the last.
            const size_t slices = std::max<size_t>(1, (c.size + 65535) / 65536);
            // The count is rounded up: 65537 bytes give (65537 + 65535) / 65536 = 2 slices and
            // 150000 give 3. An empty body would give 0, but the filter is still called once for
            // it, hence the lower bound of 1.
            ASSERT_EQ(lastFlags->size(), slices) << c.name;
            for (size_t i = 0; i < slices; ++i) EXPECT_EQ((*lastFlags)[i], i + 1 == slices) << c.name << " slice " << i;
        }
        // The order matters: once the library holds no callback, no further report can come, so
        // the count of final reports on the next line is conclusive.
        EXPECT_TRUE(reports.released()) << c.name;
        EXPECT_EQ(reports.finals().size(), 1u) << c.name;
    }
    const auto log = mServer.accessLog(std::size(cases));
    std::set<std::string> trackingIds;
    // No segment size was set, so each upload is a single request without a Content-Range. The set
    // drops duplicates, so its size matches the number of cases only when no two requests shared
    // an identifier.
    for (const auto& entry : log) {
        EXPECT_EQ(testsupport::logField(entry, "method"), "PUT");
        EXPECT_EQ(testsupport::logField(entry, "contentType"), "application/octet-stream");
        EXPECT_EQ(testsupport::logField(entry, "contentRange"), "");
        trackingIds.insert(testsupport::logField(entry, "trackingId"));
    }
    EXPECT_EQ(trackingIds.size(), std::size(cases)) << "a TrackingID of its own for every request";
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return counter("count_sendhttprequest") == static_cast<int64_t>(std::size(cases)); }));
    // Read only after the wait above has seen every upload counted as sent, so a failure could not
    // still be on its way in place of one of them.
    EXPECT_EQ(counter("count_failedRequests"), 0);
}

TEST_F(UploadsTest, ASlowProgressCallbackGetsTheLastValueBeforeTheFinalReport) {
    // The caller's callback holds its first value until the answer has come and been handed on,
    // so the last value comes while it does. (No data filter: one is called in order with the
    // callbacks, so a held callback holds the body back too.)
    const std::vector<uint8_t> bytes = patternedBytes(6u << 20);
    DataTransferRequest request = memoryRequest("/dav/slow-caller", bytes);
    auto holding = std::make_shared<std::atomic<bool>>(false);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The progress values the caller had been given when the final report came.
    auto beforeFinal = std::make_shared<std::vector<int>>();
    UploadReports reports;
    auto inner = reports.callback();
    mBed.manager->uploadContentFromMemory(
        request,
        [this, inner, holding, answered, beforeFinal, reports](int progress, bool finished,
                                                               const RestResponse& response) {
            // exchange returns the old value, so only the first progress call enters the wait. The
            // answer has to arrive and be counted while that call is still blocked, which is the
            // overlap this test is about.
            if (!finished && !holding->exchange(true)) {
                // The request is counted once its answer has gone to the relay.
                answered->store(testsupport::waitUntil([&] { return counter("count_sendhttprequest") == 1; },
                                                       std::chrono::seconds(60)));
            }
            // The captured copy of reports shares the inbox with the one outside, so this records
            // what the caller had already received at the moment the final report came in.
            if (finished) *beforeFinal = reports.progress();
            // The held value goes into the inbox only after the wait, so it is the first entry in
            // beforeFinal even though the upload finished in the meantime.
            inner(progress, finished, response);
        },
        CORLITH_LOCATION);
    // Longer than the 60 seconds the callback may hold its value, so a wait that runs out shows as
    // a failed expectation on answered and not as an upload that never ended.
    const UploadReports::Report final = reports.final(std::chrono::seconds(90));
    EXPECT_TRUE(answered->load()) << "the upload was not answered while the callback held its value";
    EXPECT_FALSE(final.response.errorHappened()) << final.response;
    EXPECT_EQ(storedSha256("slow-caller"), sha256(bytes));
    // At least two values are needed: the held one and the 99 that came while it was held. This
    // has to be an assertion because front() and back() below need a vector that is not empty.
    ASSERT_GE(beforeFinal->size(), 2u) << "the final report came before the held value was taken";
    EXPECT_LT(beforeFinal->front(), 99) << "the callback held a value before the last";
    EXPECT_EQ(beforeFinal->back(), 99) << "the final report came before the last value";
}

TEST_F(UploadsTest, TheBodyGoesOutWhileTheTaskPoolAndTheLibrarysPoolAreBlocked) {
    // Once the upload runs, feeding its body must need neither pool.
    const testsupport::BlockedDefaultPools pools;
    const std::vector<uint8_t> bytes = patternedBytes(8u << 20);
    UploadReports reports;
    auto inner = reports.callback();
    auto started = std::make_shared<std::atomic<bool>>(false);
    mBed.manager->uploadContentFromFile(
        fileRequest("/dav/blocked-pool", localFile("blocked-pool", bytes)),
        [inner, started, pools](int progress, bool finished, const RestResponse& response) {
            // The pools are blocked from the first progress report, when the upload is already
            // under way. Blocking them earlier would also test how an upload starts, which is not
            // the claim here.
            if (!finished && !started->exchange(true)) pools.block();
            inner(progress, finished, response);
        },
        CORLITH_LOCATION);
    const std::string expected = sha256(bytes);
    const bool blocked = pools.allBlocked(std::chrono::seconds(20));
    // The stored file is watched instead of the final report, since only feeding the body has to
    // work without the pools. If the pools were not all blocked, the check is skipped, as a stored
    // file would then prove nothing.
    const bool stored = blocked && testsupport::waitUntil([&] { return storedSha256("blocked-pool") == expected; },
                                                          std::chrono::seconds(15));
    // The pools are released before any expectation and before the wait for the final report, so a
    // failure does not leave them blocked, and the report can be delivered even if it needs one of
    // them.
    pools.release();
    EXPECT_TRUE(blocked);
    EXPECT_TRUE(stored) << "the body stopped while the task pool and the library's pool were blocked";
    const UploadReports::Report final = reports.final();
    EXPECT_FALSE(final.response.errorHappened()) << final.response;
    EXPECT_EQ(final.progress, 100);
}

TEST_F(UploadsTest, AFilterThatFailsEndsTheUploadInsteadOfHanging) {
    struct Case {
        const char* name;
        // Counted from zero: the filter returns this many slices unchanged and fails on the next
        // one.
        size_t failingSlice;
        bool throws;
        const char* text;
    };
    // The first slice is filtered before the upload starts, later ones while it runs.
    const Case cases[] = {
        {"shrinks the last slice", 3, false, "The data filter turned a slice of"},
        {"throws at once", 0, true, "The data filter failed: filter trouble"},
        {"throws later", 2, true, "The data filter failed: filter trouble"},
    };
    for (const Case& c : cases) {
        // 200000 bytes make three full slices of 65536 and a last one of 3392, so the slice with
        // index 3 is the last. Halving it leaves 1696 bytes, fewer than the upload still has to
        // send.
        DataTransferRequest request = memoryRequest("/dav/filtered", patternedBytes(200000));
        // The counter is shared so that copies of the filter go on counting together and do not
        // each start from zero.
        auto slices = std::make_shared<size_t>(0);
        request.dataFilter = [slices, c](const std::vector<uint8_t>& slice, bool) {
            // The old value is compared and the counter then moves on. With failingSlice 2, calls
            // 0 and 1 pass and the third fails; with 0, the very first call fails.
            if ((*slices)++ < c.failingSlice) return slice;
            if (c.throws) throw std::runtime_error("filter trouble");
            return std::vector<uint8_t>(slice.begin(), slice.begin() + slice.size() / 2);
        };
        UploadReports reports;
        mBed.manager->uploadContentFromMemory(request, reports.callback(), CORLITH_LOCATION);
        const UploadReports::Report final = reports.final(std::chrono::seconds(10));
        EXPECT_TRUE(final.response.errorHappened()) << c.name;
        EXPECT_EQ(final.progress, 0) << c.name;
        EXPECT_EQ(final.response.errorCode(), toCode(RequestManagerError::UploadFailed)) << c.name;
        EXPECT_NE(final.response.errorText().find(c.text), std::string::npos)
            << c.name << ": " << final.response.errorText();
    }
    // All three cases put to the same name, so one check shows that none of them left a file
    // behind, not even the slices that had passed the filter.
    EXPECT_EQ(storedSha256("filtered"), "missing");
}

TEST_F(UploadsTest, AFileThatShrinksWhileSentFailsRatherThanSendingZeros) {
    // Larger than what is read ahead of the transport, so that most of it is still to be read.
    const std::string path = localFile("shrinking", patternedBytes(8u << 20));
    UploadReports reports;
    auto truncated = std::make_shared<std::atomic<bool>>(false);
    auto inner = reports.callback();
    mBed.manager->uploadContentFromFile(
        fileRequest("/dav/shrinking", path),
        [inner, truncated, path](int progress, bool finished, const RestResponse& response) {
            // The file is cut on the first report of any kind, when its 8 MiB length has already
            // been used to start the upload. Reads past byte 1000 then find the end of the file,
            // and the upload has to fail instead of filling up the length it promised.
            if (!truncated->exchange(true)) std::filesystem::resize_file(path, 1000);
            inner(progress, finished, response);
        },
        CORLITH_LOCATION);
    const UploadReports::Report final = reports.final();
    EXPECT_TRUE(final.response.errorHappened());
    EXPECT_EQ(final.response.errorCode(), toCode(RequestManagerError::UploadFailed));
    EXPECT_NE(final.response.errorText().find("The file ended after"), std::string::npos) << final.response.errorText();
    // The request body never reaches its announced length, so nginx does not move a partial file
    // into place.
    EXPECT_EQ(storedSha256("shrinking"), "missing") << "nothing half-sent is stored as if whole";
}

TEST_F(UploadsTest, SegmentsFollowTheServersRequests) {
    struct Case {
        const char* path;
        int64_t bytesPerRequest;
        std::vector<std::string> ranges;
        std::vector<std::string> lengths;
        bool succeeds;
    };
    // 1000 bytes at 400 per request give segments of 400, 400 and 200, the last cut to what is
    // left. A segment size of 5000 is cut to the whole 1000 bytes but still sends a range, while 0
    // means a single request with no Content-Range at all.
    const Case cases[] = {
        {"/segments",
         400,
         {"bytes 0-399/1000", "bytes 400-799/1000", "bytes 800-999/1000"},
         {"400", "400", "200"},
         true},
        {"/segments", 5000, {"bytes 0-999/1000"}, {"1000"}, true},
        // A 202 after the last byte has nothing left to ask for: the upload fails.
        {"/always-accepted",
         400,
         {"bytes 0-399/1000", "bytes 400-799/1000", "bytes 800-999/1000"},
         {"400", "400", "200"},
         false},
        {"/always-accepted", 0, {""}, {"1000"}, false},
    };
    // Letters, so that the access log can show each segment's body.
    std::vector<uint8_t> bytes(1000);
    // 7 and 26 have no common factor, so every run of 26 bytes holds each letter once, and i / 26
    // shifts the next run by one letter. Index 0 gives 'a', 400 gives 'h' and 800 gives 'o', so
    // the three segments start differently and a wrong offset shows in the log.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>('a' + (i * 7 + i / 26) % 26);
    // The server keeps one log for all the cases, so the expected total runs on: 3, 4, 7 and 8
    // entries.
    size_t logged = 0;
    for (const Case& c : cases) {
        DataTransferRequest request = memoryRequest(c.path, bytes);
        request.bytesPerRequest = c.bytesPerRequest;
        UploadReports reports;
        mBed.manager->uploadContentFromMemory(request, reports.callback(), CORLITH_LOCATION);
        const UploadReports::Report final = reports.final();
        EXPECT_EQ(!final.response.errorHappened(), c.succeeds) << c.path << " " << c.bytesPerRequest;
        EXPECT_EQ(final.progress, c.succeeds ? 100 : 0);
        // A failed upload still carries the status of its last answer, here the 202 that came
        // after the final byte.
        EXPECT_EQ(final.response.httpStatusCode(), c.succeeds ? 201 : 202);

        logged += c.ranges.size();
        const auto log = mServer.accessLog(logged);
        // An exact match, so an extra request after the last segment would fail here. The index
        // arithmetic below also depends on it.
        ASSERT_EQ(log.size(), logged);
        std::set<std::string> trackingIds;
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            // Steps back from the end to this case's first entry. For the second case the total is
            // 4 with one range, so it reads entry 3.
            const auto& entry = log[logged - c.ranges.size() + i];
            EXPECT_EQ(testsupport::logField(entry, "contentRange"), c.ranges[i]) << c.path << " " << i;
            EXPECT_EQ(testsupport::logField(entry, "contentLength"), c.lengths[i]) << c.path << " " << i;
            // path is a plain C string, so it is compared through std::string; comparing it with a
            // literal directly would compare addresses.
            if (c.path == std::string("/segments")) {
                // Where this segment starts in the source: the third one, i = 2, covers bytes 800
                // to 1000. The body in the log has to be exactly that part.
                const size_t from = i * static_cast<size_t>(c.bytesPerRequest);
                EXPECT_EQ(testsupport::logField(entry, "body"),
                          std::string(bytes.begin() + from, bytes.begin() + from + std::stoul(c.lengths[i])))
                    << i;
            }
            trackingIds.insert(testsupport::logField(entry, "trackingId"));
        }
        EXPECT_EQ(trackingIds.size(), c.ranges.size());
        // Each segment's progress starts from its offset: the values are those of the segments'
        // starts and ends (a value may give way to a later one while the caller is reached), and
        // the last is the last segment's end.
        if (c.bytesPerRequest == 400 && c.succeeds) {
            const std::vector<int> progress = reports.progress();
            ASSERT_FALSE(progress.empty());
            // Offsets 0, 400 and 800 of 1000 give 0, 40 and 80. The end of the last segment would
            // be 100 and is held at 99 until the final report.
            for (int value : progress) EXPECT_TRUE(value == 0 || value == 40 || value == 80 || value == 99) << value;
            EXPECT_EQ(progress.back(), 99);
        }
    }
    // One report per upload, whatever its number of segments.
    // Counted after the final report: each is awaited.
    EXPECT_TRUE(testsupport::waitUntil([&] { return counter("count_sendhttprequest") == 2; }));
    // Eight requests went out for four uploads: two succeeded and two ran out of bytes on a 202.
    // The counters therefore follow uploads, not segments.
    EXPECT_TRUE(testsupport::waitUntil([&] { return counter("count_failedRequests") == 2; }))
        << counter("count_failedRequests");
}

TEST_F(UploadsTest, FailedAnswersEndTheUploadWithoutARepeat) {
    struct Case {
        const char* path;
        uint16_t status;
        int32_t code;
    };
    // A code of 0 leaves the error code unchecked and only the status counts. The proxy refusal is
    // the other way round: it is told by its own error code, and its status is 0, not 407.
    const Case cases[] = {
        // WebDAV answers an overwrite with 204: only 200 and 201 count as stored.
        {"/dav/twice", 204, 0},
        {"/proxy-auth", 0, toCode(RequestManagerError::ProxyPromptRefused)},
        {"/nowhere", 405, 0},
        // Neither followed nor answered with a token: the upload is the caller's to repeat.
        {"/moved", 302, 0},
        {"/unauthorized", 401, 0},
    };
    const std::vector<uint8_t> bytes = patternedBytes(5000);
    UploadReports first;
    // Stores the file once, so that the first case below is an overwrite and gets 204 instead of
    // 201.
    mBed.manager->uploadContentFromMemory(memoryRequest("/dav/twice", bytes), first.callback(), CORLITH_LOCATION);
    ASSERT_FALSE(first.final().response.errorHappened());
    size_t requests = 1;
    for (const Case& c : cases) {
        UploadReports reports;
        mBed.manager->uploadContentFromMemory(memoryRequest(c.path, bytes), reports.callback(), CORLITH_LOCATION);
        const UploadReports::Report final = reports.final();
        EXPECT_TRUE(final.response.errorHappened()) << c.path;
        EXPECT_EQ(final.progress, 0) << c.path;
        EXPECT_EQ(final.response.httpStatusCode(), c.status) << c.path;
        if (c.code != 0) {
            EXPECT_EQ(final.response.errorCode(), c.code) << c.path;
        }
        // One more log entry is expected for each case. A followed redirect or a second attempt
        // with a token would add another and break the count, for this case or a later one.
        EXPECT_EQ(mServer.accessLog(++requests).size(), requests) << c.path << ": sent once";
    }
}

TEST_F(UploadsTest, AJsonAnswerReachesTheCaller) {
    UploadReports reports;
    mBed.manager->uploadContentFromMemory(memoryRequest("/created-json", patternedBytes(10)), reports.callback(),
                                          CORLITH_LOCATION);
    const UploadReports::Report final = reports.final();
    // An assertion, because the next line reads the JSON and has nothing to read without it.
    ASSERT_TRUE(final.response.hasJson()) << final.response;
    EXPECT_EQ(final.response.json().at("id").as_integer(), 7);
    EXPECT_EQ(final.progress, 100);
}

TEST_F(UploadsTest, RefusalsReportOnceBeforeReturning) {
    struct Case {
        const char* name;
        std::function<void(DataTransferRequest&)> change;
        bool fromFile;
        int32_t code;
    };
    const std::string existing = localFile("exists", patternedBytes(10));
    // Each case spoils one thing in a request that would otherwise work. A file that does not
    // exist counts as having no data, while a folder exists but cannot be sent as a file, so the
    // two give different codes.
    const Case cases[] = {
        {"no data", [](DataTransferRequest& r) { r.memoryData.reset(); }, false,
         toCode(RequestManagerError::NoUploadData)},
        {"empty host", [](DataTransferRequest& r) { r.remoteUri = "https:///dav/x"; }, false,
         toCode(RequestManagerError::EmptyUrl)},
        {"no URL", [](DataTransferRequest& r) { r.remoteUri.clear(); }, true, toCode(RequestManagerError::EmptyUrl)},
        {"missing file", [](DataTransferRequest& r) { r.localPath += ".missing"; }, true,
         toCode(RequestManagerError::NoUploadData)},
        {"a folder", [&](DataTransferRequest& r) { r.localPath = mBed.home().folder().path(); }, true,
         toCode(RequestManagerError::UploadFailed)},
        {"signed out", [](DataTransferRequest& r) { r.token = network::RequestToken::Google; }, true,
         toCode(RequestManagerError::NotAuthenticated)},
    };
    // Only the last case asks for this token; the others send none, so signing out does not affect
    // them.
    mBed.authentication->signOut(network::RequestToken::Google);
    for (const Case& c : cases) {
        // The request carries both a local file and memory data, so the same starting point serves
        // either call and only the change made by the case can cause the refusal.
        DataTransferRequest request = fileRequest("/dav/refused", existing);
        request.memoryData = std::make_shared<std::vector<uint8_t>>(patternedBytes(10));
        c.change(request);
        UploadReports reports;
        if (c.fromFile) {
            mBed.manager->uploadContentFromFile(request, reports.callback(), CORLITH_LOCATION);
        } else {
            mBed.manager->uploadContentFromMemory(request, reports.callback(), CORLITH_LOCATION);
        }
        // There is deliberately no wait here: the report has to be in the inbox by the time the
        // upload call returns.
        ASSERT_EQ(reports.finals().size(), 1u) << c.name;
        EXPECT_EQ(reports.finals().front().progress, 0) << c.name;
        EXPECT_EQ(reports.finals().front().response.errorCode(), c.code) << c.name;
        EXPECT_TRUE(reports.progress().empty()) << c.name;
    }
    EXPECT_EQ(mServer.accessLog().size(), 0u) << "nothing was sent";
    EXPECT_EQ(storedSha256("refused"), "missing");
}

TEST_F(UploadsTest, StorageTrackingIdIsWrittenWhenThereIsARecord) {
    DataTransferRequest request = memoryRequest("/dav/tracked", patternedBytes(100));
    // A new identifier for each upload, so the record looked up below can only have come from this
    // one.
    request.telemetry.storageTrackingId = corlith::guid::generateGuid();
    UploadReports tracked;
    mBed.manager->uploadContentFromMemory(request, tracked.callback(), CORLITH_LOCATION);
    EXPECT_FALSE(tracked.final().response.errorHappened());
    auto record = mBed.telemetryService->record("file_transfer_record", request.telemetry.storageTrackingId.toString());
    // Both the record and its node are checked first, because the next line goes through them.
    ASSERT_TRUE(record && record->getNode());
    EXPECT_TRUE(record->getNode()->getString("storage_tracking_id").has_value());

    // Without a telemetry service the record cannot be written, and the upload still succeeds.
    mBed.core->setService<ITelemetryService>(nullptr);
    request = memoryRequest("/dav/untracked", patternedBytes(100));
    request.telemetry.storageTrackingId = corlith::guid::generateGuid();
    UploadReports untracked;
    mBed.manager->uploadContentFromMemory(request, untracked.callback(), CORLITH_LOCATION);
    // Success is still expected here: a record that cannot be written must not turn a stored
    // upload into a failed one.
    EXPECT_FALSE(untracked.final().response.errorHappened()) << untracked.final().response;
    EXPECT_EQ(untracked.final().progress, 100);
}

TEST_F(UploadsTest, ACallbackThatThrowsChangesNothing) {
    // Set up before the upload starts, so that exceptions logged for the first progress calls are
    // captured too.
    testsupport::LogCapture log;
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto finals = std::make_shared<std::atomic<int>>(0);
    mBed.manager->uploadContentFromFile(
        fileRequest("/dav/thrower", localFile("thrower", patternedBytes(3u << 20))),
        [calls, finals](int, bool finished, const RestResponse&) {
            // Both counters are raised before the throw, otherwise a call that throws would leave
            // no trace for the checks below.
            ++*calls;
            if (finished) ++*finals;
            throw std::runtime_error("caller's fault");
        },
        CORLITH_LOCATION);
    ASSERT_TRUE(testsupport::waitUntil([&] { return finals->load() == 1; }));
    // Progress that threw, then the last progress value and the final report: values in
    // between may give way to later ones while the caller is reached.
    EXPECT_GE(calls->load(), 2);
    // The file is whole although every progress call threw, so an exception in the callback does
    // not stop the body from being fed.
    EXPECT_EQ(storedSha256("thrower"), sha256(patternedBytes(3u << 20)));
    EXPECT_FALSE(log.messagesWith("Exception thrown: caller's fault").empty());
    EXPECT_TRUE(testsupport::waitUntil([&] { return counter("count_sendhttprequest") == 1; }));
}

TEST_F(UploadsTest, NoAccessTokenGoesToAServerThatIsNotVerified) {
    mBed.authentication->setToken(network::RequestToken::OneDrive, "secret-token");
    // Each upload is waited for before the next begins, so the first log entry belongs to the
    // verified connection and the second to the unverified one.
    for (bool validate : {true, false}) {
        DataTransferRequest request = memoryRequest(validate ? "/dav/verified" : "/dav/unverified", patternedBytes(10));
        request.token = network::RequestToken::OneDrive;
        request.validateCertificates = validate;
        UploadReports reports;
        mBed.manager->uploadContentFromMemory(request, reports.callback(), CORLITH_LOCATION);
        EXPECT_FALSE(reports.final().response.errorHappened()) << reports.final().response;
    }
    const auto log = mServer.accessLog(2);
    EXPECT_EQ(testsupport::logField(log[0], "authorization"), "Bearer secret-token");
    // The upload itself goes through with its token left out: the server sees no Authorization
    // header, and the caller gets no error.
    EXPECT_EQ(testsupport::logField(log[1], "authorization"), "");
}

// An upload's 2xx answer is read as a REST answer is: one whose body breaks off fails the upload
// (1506) whatever its type, rather than reporting it stored.
TEST_F(UploadsTest, AnAnswerWhoseBodyBreaksOffFailsTheUpload) {
    struct Case {
        const char* contentType;
        // Whether the answer has all the bytes its Content-Length promises.
        bool whole;
    };
    const Case cases[] = {
        {"text/plain", true}, {"text/plain", false}, {"application/octet-stream", false},
        {"*/*", false},       {"", false},           {"application/json", false},
    };
    // The server's handler reads this from its own thread, so it is atomic, and it is set before
    // each upload starts. The array it points into is declared before the server and so outlives
    // it.
    std::atomic<const Case*> current{nullptr};
    testsupport::ScriptedServer server(
        [&](testsupport::ScriptedServer::Connection& connection) {
            // A whole answer keeps its connection for the next upload; a cut one ends it.
            while (!connection.readRequest().empty()) {
                const Case& c = *current.load();
                std::string head = "HTTP/1.1 201 Created\r\n";
                // An empty type sends no Content-Type header at all, which is a different case
                // from a header with no value.
                if (*c.contentType) head += std::string("Content-Type: ") + c.contentType + "\r\n";
                // The body is four bytes with its quotes. A whole answer announces 4; a cut one
                // announces 1000, sends the same four bytes and then drops the connection, so the
                // client is left waiting for 996.
                connection.write(head + "Content-Length: " + (c.whole ? "4" : "1000") + "\r\n\r\n\"ok\"");
                if (!c.whole) return connection.closeAbruptly();
            }
        },
        testsupport::loopbackServerTls());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(*c.contentType ? c.contentType : "(no type)") + (c.whole ? " whole" : " cut"));
        current = &c;
        UploadReports reports;
        mBed.manager->uploadContentFromMemory(
            DataTransferRequest(server.origin() + "/up", std::make_shared<std::vector<uint8_t>>(patternedBytes(5000)),
                                nullptr, network::DataTransferTelemetry("tests", "upload"), std::chrono::seconds(30)),
            reports.callback(), CORLITH_LOCATION);
        const UploadReports::Report final = reports.final();
        if (c.whole) {
            EXPECT_FALSE(final.response.errorHappened()) << final.response;
            EXPECT_EQ(final.progress, 100);
            // The body reaches the caller as it was sent, quotes included.
            EXPECT_EQ(final.response.body(), "\"ok\"");
            continue;
        }
        EXPECT_TRUE(final.response.errorHappened());
        // The status line said 201, so this failure comes from reading the body and not from the
        // status.
        EXPECT_EQ(final.response.errorCode(), toCode(RequestManagerError::HandlingFailed)) << final.response;
        EXPECT_EQ(final.progress, 0);
        EXPECT_EQ(reports.finals().size(), 1u);
    }
}

// A server that reads the request's head and then neither reads nor answers.
class StalledServer {
public:
    // No answer is ever written, so an upload to this server can end only from the client's side:
    // by a cancel, a shutdown, a timeout or the manager going away.
    StalledServer()
        : mServer([](testsupport::ScriptedServer::Connection& connection) { connection.hold(); },
                  testsupport::loopbackServerTls()) {}
    std::string url() const { return mServer.origin() + "/stalled"; }

private:
    testsupport::ScriptedServer mServer;
};

TEST_F(UploadsTest, CancelAndShutdownEndAStalledUploadOnce) {
    StalledServer server;
    // Far more than the socket buffers on both sides hold, so the upload is still in the middle of
    // its body when it is cancelled.
    const std::vector<uint8_t> bytes = patternedBytes(32u << 20);
    // Returns the request because its cancellation id is what the test later uses to cancel this
    // very upload.
    auto upload = [&](UploadReports& reports) {
        DataTransferRequest request(server.url(), std::make_shared<std::vector<uint8_t>>(bytes), nullptr, {},
                                    std::chrono::seconds(60));
        mBed.manager->uploadContentFromMemory(request, reports.callback(), CORLITH_LOCATION);
        return request;
    };
    UploadReports cancelled;
    const DataTransferRequest request = upload(cancelled);
    // Cancelling before the upload is registered would find nothing to cancel, so the test waits
    // until it counts as outstanding.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 1; }));
    EXPECT_TRUE(mBed.manager->attemptToCancelRequest(request.cancellationId()));
    EXPECT_EQ(cancelled.final().response.errorCode(), RestResponse::kCancelledErrorCode);
    EXPECT_EQ(cancelled.final().progress, 0);

    UploadReports shutDown;
    upload(shutDown);
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 1; }));
    mBed.manager->shutdown();
    // A shutdown ends a running upload with the same code as a cancel, so the caller still gets
    // its final report.
    EXPECT_EQ(shutDown.final().response.errorCode(), RestResponse::kCancelledErrorCode);

    UploadReports afterwards;
    upload(afterwards);
    // As the manager has been shut down, the refusal has to be there when the call returns, and so
    // it is read without waiting.
    ASSERT_EQ(afterwards.finals().size(), 1u) << "refused at once";
    EXPECT_EQ(afterwards.finals().front().response.errorCode(), RestResponse::kCancelledErrorCode);

    // Both uploads must have let go of their callbacks before their final reports are counted; a
    // second report could otherwise still come after the count.
    EXPECT_TRUE(cancelled.released());
    EXPECT_TRUE(shutDown.released());
    EXPECT_EQ(cancelled.finals().size(), 1u);
    EXPECT_EQ(shutDown.finals().size(), 1u);
}

TEST_F(UploadsTest, AManagerGoneBeforeTheAnswerReportsNothing) {
    StalledServer server;
    UploadReports reports;
    DataTransferRequest request(server.url(), std::make_shared<std::vector<uint8_t>>(patternedBytes(1000)), nullptr, {},
                                std::chrono::seconds(60));
    mBed.manager->uploadContentFromMemory(request, reports.callback(), CORLITH_LOCATION);
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 1; }));
    // A weak pointer lets the test see the manager's end without keeping it alive.
    std::weak_ptr<network::HttpRequestManager> weak = mBed.manager;
    mBed.manager.reset();
    // The reset only drops the test's own reference. Work in progress may hold another for a
    // moment, so the end of the manager is awaited.
    ASSERT_TRUE(testsupport::waitUntil([&] { return weak.expired(); }));
    // With no callback left, the empty list on the next line means that no report will ever come,
    // not that it is merely late.
    EXPECT_TRUE(reports.released());
    EXPECT_TRUE(reports.finals().empty());
}

}  // namespace

namespace {

// A plain server whose every request is answered with a small JSON body.
class JsonAnswers {
public:
    // The loop keeps answering on one connection until a read comes back empty, so a client can
    // use the connection again. The JSON body is exactly the 12 bytes announced.
    JsonAnswers()
        : mServer([](testsupport::ScriptedServer::Connection& connection) {
              while (!connection.readRequest().empty()) {
                  connection.write(
                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n"
                      "{\"value\":42}");
              }
          }) {}
    network::RestRequest get() const {
        return network::RestRequest(network::HttpMethod::Get, mServer.origin(), "/", web::json::value(), {}, {});
    }

private:
    testsupport::ScriptedServer mServer;
};

TEST_F(UploadsTest, ARequestMadeFromAProgressCallbackIsAnswered) {
    // Two services whose clients are made one after the other, so they take both of the
    // transport's I/O threads: whichever the upload's client takes, one of them shares it.
    JsonAnswers first;
    JsonAnswers second;
    // These answers have to arrive before the upload starts, so that both clients exist and have
    // taken their threads by then.
    ASSERT_FALSE(mBed.send(first.get()).errorHappened());
    ASSERT_FALSE(mBed.send(second.get()).errorHappened());

    auto answered = std::make_shared<std::atomic<int>>(0);
    auto asked = std::make_shared<std::atomic<bool>>(false);
    UploadReports reports;
    auto inner = reports.callback();
    // The callback keeps its own reference to the manager, which it needs for making requests
    // while the upload is running.
    std::shared_ptr<network::HttpRequestManager> manager = mBed.manager;
    const std::vector<uint8_t> bytes = patternedBytes(8u << 20);
    mBed.manager->uploadContentFromFile(
        fileRequest("/dav/asking", localFile("asking", bytes)),
        [&, inner, answered, asked, manager](int progress, bool finished, const RestResponse& response) {
            // Only the first progress call makes the requests; later ones go straight to the
            // inbox.
            if (!finished && !asked->exchange(true)) {
                for (const JsonAnswers* service : {&first, &second}) {
                    testsupport::Inbox<RestResponse> answers;
                    manager->httpRestRequest(
                        service->get(), [&answers](const RestResponse& answer) { answers.put(answer); },
                        CORLITH_LOCATION);
                    // This blocks the callback until the answer comes. If the callback ran on one
                    // of the transport's I/O threads, the service sharing that thread could not be
                    // answered, and its wait would run out after 20 seconds.
                    if (answers.waitFor(1, std::chrono::seconds(20)) && answers.values().front().hasJson()) {
                        ++*answered;
                    }
                }
            }
            inner(progress, finished, response);
        },
        CORLITH_LOCATION);
    // Longer than the two waits of 20 seconds in the callback together, so an unanswered request
    // shows in the count below and not as an upload that never ended.
    const UploadReports::Report final = reports.final(std::chrono::seconds(60));
    EXPECT_TRUE(asked->load());
    EXPECT_EQ(answered->load(), 2) << "a request made while reporting progress was never answered";
    EXPECT_FALSE(final.response.errorHappened()) << final.response;
    EXPECT_EQ(final.progress, 100);
    EXPECT_EQ(storedSha256("asking"), sha256(bytes));
}

TEST_F(UploadsTest, ProgressAndFiltersRunOffTheTransportsThreadsInOrder) {
    enum class Source { Memory, FilteredMemory, File };
    const std::pair<const char*, Source> cases[] = {
        {"threads-memory", Source::Memory},
        {"threads-filtered", Source::FilteredMemory},
        {"threads-file", Source::File},
    };
    // The transport names its I/O threads so.
    const std::string transportThread = "transport-io";
    for (const auto& [name, source] : cases) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = patternedBytes(6u << 20);
        DataTransferRequest request = source == Source::File
                                          ? fileRequest(std::string("/dav/") + name, localFile(name, bytes))
                                          : memoryRequest(std::string("/dav/") + name, bytes);
        // Collects the thread names from both the filter and the callback, so one check at the end
        // covers the two.
        auto threads = std::make_shared<testsupport::Inbox<std::string>>();
        if (source == Source::FilteredMemory) {
            request.dataFilter = [threads](const std::vector<uint8_t>& slice, bool) {
                threads->put(ThreadUtilities::getThreadName());
                return slice;
            };
        }
        UploadReports reports;
        // The callback from reports is moved straight into the wrapper, so no separate copy stays
        // behind in the test that would keep released() from succeeding.
        network::UploadFunction callback = [threads, inner = reports.callback()](int progress, bool finished,
                                                                                 const RestResponse& response) {
            threads->put(ThreadUtilities::getThreadName());
            inner(progress, finished, response);
        };
        if (source == Source::File) {
            mBed.manager->uploadContentFromFile(request, callback, CORLITH_LOCATION);
        } else {
            mBed.manager->uploadContentFromMemory(request, callback, CORLITH_LOCATION);
        }
        callback = nullptr;  // the library's copies are the only ones left
        const UploadReports::Report final = reports.final();
        EXPECT_FALSE(final.response.errorHappened()) << final.response;
        EXPECT_EQ(storedSha256(name), sha256(bytes));
        // Awaited before the names and reports are read, so no call can still be adding to either.
        EXPECT_TRUE(reports.released());
        for (const std::string& thread : threads->values()) EXPECT_NE(thread, transportThread);

        // Progress never goes back, and the final report is the last of all.
        const auto all = reports.mInbox->values();
        ASSERT_FALSE(all.empty());
        EXPECT_TRUE(all.back().finished);
        EXPECT_EQ(all.back().progress, 100);
        EXPECT_EQ(reports.finals().size(), 1u);
        const std::vector<int> progress = reports.progress();
        ASSERT_FALSE(progress.empty());
        for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);
        EXPECT_EQ(progress.back(), 99) << "the last value before the answer was kept";
    }
}

}  // namespace
