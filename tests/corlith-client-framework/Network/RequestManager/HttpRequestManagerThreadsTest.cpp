// On which thread the request manager calls back, against nginx over TLS from the test PKI
// and scripted peers that break off or take their time: on the transport's completion threads
// (`transport-done`), never on one of its I/O threads, where a callback that blocks stalls every
// exchange of that thread, time-outs included, and one that waits for another request of the
// same context never wakes, nor on the default task pool, whose threads callers' tasks may all
// hold. A request's own certificate check is one of them. And what the manager needs to
// start, time, retry and finish a request never waits behind that pool.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pplx/pplxtasks.h>

#include "Core/ThreadUtilities.h"
#include "HttpTransport/CompletionLanes.h"
#include "Network/Interfaces/RestAnswerWait.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Interfaces/TaskContinuations.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/RawHttpRequest.h"
#include "Network/Requests/RestRequest.h"
#include "Network/Services/HttpTransportHooks.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "Network/Transfers/ChunkLoopRunner.h"
#include "platform/system/Thread.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/FreePort.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RequestManagerTestBed.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/ThreadGate.h"
#include "tests/support/TransportThreads.h"
#include "tests/support/WaitUntil.h"

namespace {

using network::DataTransferRequest;
using network::HttpMethod;
using network::RestResponse;
using testsupport::NginxServer;

// The transport names its I/O and completion threads so.
const char* const kTransportThreadName = "transport-io";
const char* const kCompletionThreadName = "transport-done";

// The kernel's name of the calling thread: a thread of the framework keeps its own there
// while it works under a piece of work's name.
std::string kernelThreadName() {
    std::ifstream comm("/proc/self/task/" + std::to_string(platform::thread::currentId()) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// How many completion threads the process has, busy or idle, by their kernel name.
int completionThreadCount() {
    std::vector<int> ids;
    if (platform::thread::listIds(ids)) return -1;
    int count = 0;
    for (const int id : ids) {
        std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == kCompletionThreadName) ++count;
    }
    return count;
}

// Every callback of one request: its kind, the thread and the completion lane it ran on, and
// whether it overlapped another of the request's callbacks; the request's end is its final
// callback.
class Calls {
public:
    struct Call {
        std::string kind;
        int threadId;
        std::string threadName;
        std::string kernelName;
        network::transport::lane lane;
        bool overlapped;
    };

    void record(const std::string& kind, bool final = false) {
        const bool overlapped = mInside.fetch_add(1) != 0;
        std::string kernelName = kernelThreadName();
        const network::transport::lane lane = network::transport::current_lane();
        // A moment inside, so that a call that ran beside it would see it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> lock(mMutex);
        mInside.fetch_sub(1);
        mCalls.push_back({kind, platform::thread::currentId(), platform::thread::currentName(), std::move(kernelName),
                          lane, overlapped});
        if (final) ++mFinals;
    }
    bool waitForEnd() {
        return testsupport::waitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mMutex);
                return mFinals > 0;
            },
            std::chrono::seconds(30));
    }
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }

private:
    std::atomic<int> mInside{0};
    mutable std::mutex mMutex;
    std::vector<Call> mCalls;
    int mFinals = 0;
};

NginxServer::Options serverOptions() {
    NginxServer::Options options;
    options.tls = testsupport::loopbackServerTls();
    // Requests with certificate callbacks of their own each hold a connection of their own.
    options.workerConnections = 4096;
    options.locations.push_back("location /files/ { }");
    options.locations.push_back("location /dav/ { dav_methods PUT; create_full_put_path on; client_max_body_size 0; }");
    options.add(testsupport::answerRoute("= /json", 200, "application/json", "{\"value\":42}"))
        .add(testsupport::answerRoute("= /broken", 500, "application/json", "{}"))
        .add(testsupport::answerRoute("= /private", 401, "text/plain", "who are you"));
    return options;
}

// The path of a request's head ("GET /path HTTP/1.1").
std::string pathOf(const std::string& head) {
    const size_t start = head.find(' ');
    const size_t end = head.find(' ', start + 1);
    return start == std::string::npos || end == std::string::npos ? std::string()
                                                                  : head.substr(start + 1, end - start - 1);
}

// A peer that takes its time, for every request on a connection: "/late/<type>" answers 200
// with that content type (its slashes spelt "-"), the body 100 ms after the head, so the body
// is read once it arrives, not with the head; "/busy/<n>" answers the first request of each
// path 503 with "Retry-After: 1", and later ones 200 with JSON.
class SlowPeer {
public:
    SlowPeer()
        : mServer([this](testsupport::ScriptedServer::Connection& connection) {
              for (;;) {
                  const std::string head = connection.readRequest();
                  if (head.empty()) return;
                  if (!answer(connection, pathOf(head))) return;
              }
          }) {}
    std::string origin() const { return mServer.origin(); }
    // When each request for `path` arrived, first to last.
    std::vector<std::chrono::steady_clock::time_point> arrivals(const std::string& path) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mArrivals[path];
    }

private:
    bool answer(testsupport::ScriptedServer::Connection& connection, const std::string& path) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mArrivals[path].push_back(std::chrono::steady_clock::now());
        }
        if (path.rfind("/busy/", 0) == 0) {
            bool first = false;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                first = mBusy.insert(path).second;
            }
            if (first) return connection.write("HTTP/1.1 503 Busy\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n");
            return connection.write(
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"value\":42}");
        }
        std::string type = path.rfind("/late/", 0) == 0 ? path.substr(6) : std::string("text-plain");
        for (char& c : type) c = c == '-' ? '/' : c;
        const std::string body = type == "application/json" ? "{\"value\":42}" : std::string(2000, 'b');
        if (!connection.write("HTTP/1.1 200 OK\r\nContent-Type: " + type +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return connection.write(body);
    }

    std::mutex mMutex;
    std::set<std::string> mBusy;
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> mArrivals;
    testsupport::ScriptedServer mServer;
};

std::vector<uint8_t> bytesOf(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    return bytes;
}

// Public: the table's rows reach it as the fixture.
class HttpRequestManagerThreadsTest : public ::testing::Test {
public:
    HttpRequestManagerThreadsTest()
        : mCutShort([](testsupport::ScriptedServer::Connection& connection) {
              if (connection.readRequest().empty()) return;
              connection.write(
                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"va");
              connection.closeAbruptly();
          }) {
        mServer.writeFile("files/body.bin", std::string(3u << 20, 'x'));
    }

    DataTransferRequest transfer(const std::string& url, const std::string& localPath = "") const {
        DataTransferRequest request =
            localPath.empty() ? DataTransferRequest(url, DataTransferRequest::DataFilter(),
                                                    network::DataTransferTelemetry(), std::chrono::seconds(30))
                              : DataTransferRequest(url, localPath, DataTransferRequest::DataFilter(),
                                                    network::DataTransferTelemetry(), std::chrono::seconds(30));
        request.token = network::RequestToken::None;
        return request;
    }
    DataTransferRequest upload(const std::string& url) const {
        DataTransferRequest request(url, std::make_shared<std::vector<uint8_t>>(bytesOf(3u << 20)), nullptr,
                                    network::DataTransferTelemetry("tests", "upload"), std::chrono::seconds(30));
        request.token = network::RequestToken::None;
        return request;
    }

    // A data filter that records its calls as `kind` and passes the bytes on unchanged; none made
    // on the thread that starts the request (an upload fills its first slices there, where the
    // caller's code may run) is recorded, as that thread is no completion thread.
    static DataTransferRequest::DataFilter recordingFilter(Calls& calls, const std::string& kind) {
        return [&calls, kind, starter = std::this_thread::get_id()](const std::vector<uint8_t>& bytes, bool) {
            if (std::this_thread::get_id() != starter) calls.record(kind);
            return bytes;
        };
    }
    template <typename Request>
    static DataTransferRequest filtered(Request request, DataTransferRequest::DataFilter filter) {
        request.dataFilter = std::move(filter);
        return request;
    }

    void rest(Calls& calls, const std::string& origin, const std::string& path, bool retried = false,
              bool cipher = false) {
        network::RestRequest request(HttpMethod::Get, origin, path, web::json::value(), {}, {});
        request.isEligibleForRetry = retried;
        if (cipher) request.cipherSuiteHandler = [&calls](const std::string&) { calls.record("cipher"); };
        mBed.manager->httpRestRequest(
            request, [&calls](const RestResponse&) { calls.record("rest outcome", true); }, CORLITH_LOCATION);
    }
    // A request to one of the product's services, answered 401 until the token is refreshed
    // (and after: the repeat's 401 is the answer).
    void restRefreshed(Calls& calls) {
        mBed.microServices->addServiceUrl(mServer.origin());
        mBed.authentication->setToken(network::RequestToken::HalvoBrumo, "first");
        mBed.authentication->setTokenAfterRefresh(network::RequestToken::HalvoBrumo, "second");
        rest(calls, mServer.origin(), "/private");
    }
    void download(Calls& calls, const DataTransferRequest& request) {
        auto callback = [&calls](int, network::FinishedFlag finished, const std::vector<uint8_t>&, const std::string&,
                                 const corlith::Result&) {
            calls.record(finished ? "download outcome" : "download progress", static_cast<bool>(finished));
        };
        if (request.localPath.empty()) {
            mBed.manager->downloadContentToMemory(request, callback, CORLITH_LOCATION);
        } else {
            mBed.manager->downloadContentToFile(request, callback, CORLITH_LOCATION);
        }
    }
    void raw(Calls& calls, const std::string& url, bool checkCertificate = false) {
        network::RawHttpRequest request;
        request.uri = url;
        if (checkCertificate) {
            request.certificateCallback = [&calls](const std::shared_ptr<network::certificate_info>&) {
                calls.record("certificate check");
                return true;
            };
        }
        mBed.manager->rawHttpRequest(
            request,
            [&calls](int, uint64_t, const network::RawHeaders&, std::vector<std::string>) {
                calls.record("raw headers");
            },
            [&calls](int, network::FinishedFlag finished, const std::vector<uint8_t>&) {
                calls.record(finished ? "raw outcome" : "raw data", static_cast<bool>(finished));
            },
            CORLITH_LOCATION);
    }
    void put(Calls& calls, const DataTransferRequest& request) {
        mBed.manager->uploadContentFromMemory(
            request,
            [&calls](int, bool finished, const RestResponse&) {
                calls.record(finished ? "upload outcome" : "upload progress", finished);
            },
            CORLITH_LOCATION);
    }

    testsupport::RequestManagerTestBed mBed;
    testing_support::TestFolder mFolder;
    NginxServer mServer{serverOptions()};
    testsupport::ScriptedServer mCutShort;
    SlowPeer mSlow;
    // Nothing listens here.
    const std::string mRefused = "https://127.0.0.1:1";
};

// The default task pool's threads carry their own name (`task-pool`), the HTTP library's one
// thread the process's: a callback on either is seen by its name.
TEST_F(HttpRequestManagerThreadsTest, EveryCallbackRunsOnACompletionThread) {
    struct Case {
        const char* name;
        std::function<void(HttpRequestManagerThreadsTest&, Calls&)> start;
        // Kinds the request must have called back with at least once.
        std::set<std::string> kinds;
    };
    const Case cases[] = {
        {"rest answer", [](auto& t, Calls& c) { t.rest(c, t.mServer.origin(), "/json"); }, {"rest outcome"}},
        {"rest failure status", [](auto& t, Calls& c) { t.rest(c, t.mServer.origin(), "/broken"); }, {"rest outcome"}},
        {"rest body cut short", [](auto& t, Calls& c) { t.rest(c, t.mCutShort.origin(), "/"); }, {"rest outcome"}},
        {"rest refused", [](auto& t, Calls& c) { t.rest(c, t.mRefused, "/"); }, {"rest outcome"}},
        {"rest with its own cipher callback",
         [](auto& t, Calls& c) { t.rest(c, t.mServer.origin(), "/json", false, true); },
         {"cipher", "rest outcome"}},
        {"rest JSON after its head",
         [](auto& t, Calls& c) { t.rest(c, t.mSlow.origin(), "/late/application-json"); },
         {"rest outcome"}},
        {"rest text after its head",
         [](auto& t, Calls& c) { t.rest(c, t.mSlow.origin(), "/late/text-plain"); },
         {"rest outcome"}},
        {"rest octets after their head",
         [](auto& t, Calls& c) { t.rest(c, t.mSlow.origin(), "/late/application-octet-stream"); },
         {"rest outcome"}},
        {"rest bytes after their head",
         [](auto& t, Calls& c) { t.rest(c, t.mSlow.origin(), "/late/*-*"); },
         {"rest outcome"}},
        {"rest after a token refresh", [](auto& t, Calls& c) { t.restRefreshed(c); }, {"rest outcome"}},
        {"rest after a delayed retry",
         [](auto& t, Calls& c) { t.rest(c, t.mSlow.origin(), "/busy/1", true); },
         {"rest outcome"}},
        {"download to memory",
         [](auto& t, Calls& c) { t.download(c, t.transfer(t.mServer.origin() + "/files/body.bin")); },
         {"download progress", "download outcome"}},
        {"download to memory with a data filter",
         [](auto& t, Calls& c) {
             t.download(c, filtered(t.transfer(t.mServer.origin() + "/files/body.bin"),
                                    recordingFilter(c, "download filter")));
         },
         {"download filter", "download progress", "download outcome"}},
        {"download to file with a data filter",
         [](auto& t, Calls& c) {
             t.download(c, filtered(t.transfer(t.mServer.origin() + "/files/body.bin", t.mFolder / "filtered.bin"),
                                    recordingFilter(c, "download filter")));
         },
         {"download filter", "download progress", "download outcome"}},
        {"download to file",
         [](auto& t, Calls& c) {
             t.download(c, t.transfer(t.mServer.origin() + "/files/body.bin", t.mFolder / "body.bin"));
         },
         {"download progress", "download outcome"}},
        {"download cut short",
         [](auto& t, Calls& c) { t.download(c, t.transfer(t.mCutShort.origin() + "/")); },
         {"download outcome"}},
        {"download refused",
         [](auto& t, Calls& c) { t.download(c, t.transfer(t.mRefused + "/x")); },
         {"download outcome"}},
        {"download into a folder that is not there",
         [](auto& t, Calls& c) {
             t.download(c, t.transfer(t.mServer.origin() + "/files/body.bin", t.mFolder / "missing/body.bin"));
         },
         {"download outcome"}},
        {"download whose body comes in pieces",
         [](auto& t, Calls& c) { t.download(c, t.transfer(t.mSlow.origin() + "/late/text-plain")); },
         {"download progress", "download outcome"}},
        {"raw request",
         [](auto& t, Calls& c) { t.raw(c, t.mServer.origin() + "/files/body.bin"); },
         {"raw headers", "raw data", "raw outcome"}},
        {"raw request with its own certificate check",
         [](auto& t, Calls& c) { t.raw(c, t.mServer.origin() + "/json", true); },
         {"certificate check", "raw headers", "raw outcome"}},
        {"raw cut short", [](auto& t, Calls& c) { t.raw(c, t.mCutShort.origin() + "/"); }, {"raw outcome"}},
        {"raw refused", [](auto& t, Calls& c) { t.raw(c, t.mRefused + "/"); }, {"raw outcome"}},
        {"upload",
         [](auto& t, Calls& c) { t.put(c, t.upload(t.mServer.origin() + "/dav/up.bin")); },
         {"upload progress", "upload outcome"}},
        {"upload with a data filter",
         [](auto& t, Calls& c) {
             t.put(c,
                   filtered(t.upload(t.mServer.origin() + "/dav/filtered.bin"), recordingFilter(c, "upload filter")));
         },
         {"upload filter", "upload progress", "upload outcome"}},
        {"upload refused",
         [](auto& t, Calls& c) { t.put(c, t.upload(t.mRefused + "/dav/up.bin")); },
         {"upload outcome"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        c.start(*this, calls);
        ASSERT_TRUE(calls.waitForEnd()) << "the request never ended";
        // Whatever is still under way ends before `calls` goes.
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 0; }));
        const std::set<int> transport = testsupport::transportThreadIds();
        std::set<std::string> seen;
        const std::vector<Calls::Call> made = calls.calls();
        for (const Calls::Call& call : made) {
            seen.insert(call.kind);
            EXPECT_EQ(transport.count(call.threadId), 0u) << call.kind << " ran on a transport thread";
            EXPECT_NE(call.threadName, kTransportThreadName) << call.kind;
            EXPECT_EQ(call.kernelName, kCompletionThreadName) << call.kind;
            // Caller code never runs where the manager's own steps are served first.
            EXPECT_EQ(call.lane, network::transport::lane::ordinary) << call.kind << " ran off the ordinary lane";
            EXPECT_FALSE(call.overlapped) << call.kind << " ran beside another callback of its request";
        }
        ASSERT_FALSE(made.empty());
        EXPECT_NE(made.back().kind.find("outcome"), std::string::npos) << made.back().kind << " came last";
        for (const std::string& kind : c.kinds) EXPECT_EQ(seen.count(kind), 1u) << kind << " never came";
    }
}

// Caller code that belongs to no request's callbacks runs where a request's callbacks do, never
// where the manager's own steps are served first (the step that met it would wait for it, and
// every request's clock behind that step), nor on an I/O thread: a task posted to the task
// manager, the authentication manager's token refresh, the blocked-request callback and a
// suspension waiter and the trusted-domain predicate, each met by a step served first. (The
// proxy prompt's row is with the proxy tests.)
TEST_F(HttpRequestManagerThreadsTest, CallerCodeOfNoRequestRunsOnTheOrdinaryLane) {
    struct Case {
        const char* name;
        // Makes the manager meet the caller's function, which calls `ran` where it runs.
        std::function<void(HttpRequestManagerThreadsTest&, const std::function<void()>& ran)> start;
    };
    const Case cases[] = {
        {"a posted task",
         [](auto& t, const std::function<void()>& ran) {
             ASSERT_TRUE(t.mBed.tasks->post("caller's task", ran, nullptr, CORLITH_LOCATION));
         }},
        {"a token refresh",
         [](auto& t, const std::function<void()>& ran) {
             t.mBed.authentication->watchRefreshes(ran);
             auto calls = std::make_shared<Calls>();
             t.restRefreshed(*calls);
             ASSERT_TRUE(calls->waitForEnd());
         }},
        {"the blocked-request callback",
         [](auto& t, const std::function<void()>& ran) {
             t.mBed.manager->setBlockedCallback(ran);
             const testsupport::RefusedLoopbackPort nobody;
             // The product's own token goes to a trusted domain: its failure to connect tells the
             // callback, from the step that handles it.
             network::RestRequest request(HttpMethod::Get, nobody.httpsOrigin(), "/", web::json::value(), {}, {});
             request.allowRedirectToTrustedDomain = [](const std::string&) { return true; };
             auto calls = std::make_shared<Calls>();
             t.mBed.manager->httpRestRequest(
                 request, [calls](const RestResponse&) { calls->record("rest outcome", true); }, CORLITH_LOCATION);
             ASSERT_TRUE(calls->waitForEnd());
         }},
        {"the trusted-domain predicate, asked of a redirect's target",
         [](auto& t, const std::function<void()>& ran) {
             // Asked of the request's own URL on the caller's thread as it is made; of the target
             // another origin names, from the step that handles the redirect.
             const std::string target = t.mServer.origin() + "/json";
             testsupport::ScriptedServer moved([target](testsupport::ScriptedServer::Connection& connection) {
                 if (connection.readRequest().empty()) return;
                 connection.write("HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n");
             });
             network::RestRequest request(HttpMethod::Get, moved.origin(), "/", web::json::value(), {}, {});
             const std::string own = moved.origin();
             request.allowRedirectToTrustedDomain = [ran, own](const std::string& url) {
                 if (url != own) ran();
                 return true;
             };
             auto calls = std::make_shared<Calls>();
             auto status = std::make_shared<std::atomic<int>>(0);
             t.mBed.manager->httpRestRequest(
                 request,
                 [calls, status](const RestResponse& response) {
                     *status = response.httpStatusCode();
                     calls->record("rest outcome", true);
                 },
                 CORLITH_LOCATION);
             ASSERT_TRUE(calls->waitForEnd());
             EXPECT_EQ(status->load(), 200) << "the redirect was followed";
         }},
        {"a suspension waiter",
         [](auto& t, const std::function<void()>& ran) {
             network::RestRequest request(HttpMethod::Get, t.mSlow.origin(), "/late/application-json",
                                          web::json::value(), {}, {});
             t.mBed.manager->httpRestRequest(
                 request, [](const RestResponse&) {}, CORLITH_LOCATION);
             EXPECT_FALSE(t.mBed.manager->prepareForSuspension([ran](bool) { ran(); })) << "a request is outstanding";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Where {
            std::mutex mutex;
            std::vector<network::transport::lane> lanes;
            std::vector<int> threads;
        };
        auto where = std::make_shared<Where>();
        c.start(*this, [where] {
            std::lock_guard<std::mutex> lock(where->mutex);
            where->lanes.push_back(network::transport::current_lane());
            where->threads.push_back(platform::thread::currentId());
        });
        ASSERT_TRUE(testsupport::waitUntil([&] {
            std::lock_guard<std::mutex> lock(where->mutex);
            return !where->lanes.empty();
        })) << "it never ran";
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 0; }));
        const std::set<int> transport = testsupport::transportThreadIds();
        std::lock_guard<std::mutex> lock(where->mutex);
        for (size_t i = 0; i < where->lanes.size(); ++i) {
            EXPECT_EQ(where->lanes[i], network::transport::lane::ordinary);
            EXPECT_EQ(transport.count(where->threads[i]), 0u) << "it ran on a transport thread";
        }
    }
}

// Once a cancel is answered true nothing but the final report reaches the caller: with a progress
// report of a download, or of an upload, held by its callback while the cancel is answered, no
// later report follows it, and the final report says it failed. The transport goes on meanwhile:
// a download's pieces come in, an upload's body piles up at a peer that reads none of it.
TEST_F(HttpRequestManagerThreadsTest, NothingButTheFinalReportFollowsACancelAnsweredTrue) {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int reports = 0;
        int reportsAfterCancel = 0;
        bool cancelAnswered = false;
        bool releaseFirst = false;
        int finals = 0;
        bool finalFailed = false;
        // A report: the first progress holds its thread until the cancel was answered.
        void report(bool finished, bool failed) {
            std::unique_lock<std::mutex> lock(mutex);
            if (finished) {
                ++finals;
                finalFailed = failed;
            } else {
                if (cancelAnswered) ++reportsAfterCancel;
                if (++reports == 1) {
                    changed.notify_all();
                    changed.wait(lock, [&] { return releaseFirst; });
                }
            }
            changed.notify_all();
        }
        // A call of the request's data filter, caller code as a report is.
        void filtered() {
            std::lock_guard<std::mutex> lock(mutex);
            if (cancelAnswered) ++reportsAfterCancel;
        }
    };
    testsupport::ScriptedServer unread([](testsupport::ScriptedServer::Connection& connection) {
        if (connection.readUntil("\r\n\r\n").empty()) return;
        connection.holdUnread();
    });
    struct Case {
        const char* name;
        // Starts the request, reporting to `state`; its cancellation id.
        std::function<corlith::guid(HttpRequestManagerThreadsTest&, std::shared_ptr<State>)> start;
    };
    // An upload of 64 MiB the server never reads, with `filter` as its data filter.
    auto upload = [&unread](HttpRequestManagerThreadsTest& t, const std::shared_ptr<State>& state,
                            DataTransferRequest::DataFilter filter) {
        DataTransferRequest request(unread.origin() + "/up.bin",
                                    std::make_shared<std::vector<uint8_t>>(bytesOf(64u << 20)), filter,
                                    network::DataTransferTelemetry("tests", "upload"), std::chrono::seconds(30));
        request.token = network::RequestToken::None;
        t.mBed.manager->uploadContentFromMemory(
            request,
            [state](int, bool finished, const RestResponse& response) {
                state->report(finished, response.errorHappened());
            },
            CORLITH_LOCATION);
        return request.cancellationId();
    };
    const Case cases[] = {
        {"download",
         [](auto& t, std::shared_ptr<State> state) {
             DataTransferRequest request = t.transfer(t.mServer.origin() + "/files/body.bin");
             t.mBed.manager->downloadContentToMemory(
                 request,
                 [state](int, network::FinishedFlag finished, const std::vector<uint8_t>&, const std::string&,
                         const corlith::Result& result) { state->report(finished.get(), !result); },
                 CORLITH_LOCATION);
             return request.cancellationId();
         }},
        {"upload", [&upload](auto& t, std::shared_ptr<State> state) { return upload(t, state, nullptr); }},
        {"upload with a data filter",
         [&upload](auto& t, std::shared_ptr<State> state) {
             return upload(t, state, [state](const std::vector<uint8_t>& bytes, bool) {
                 state->filtered();
                 return bytes;
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<State>();
        const corlith::guid id = c.start(*this, state);
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            ASSERT_TRUE(state->changed.wait_for(lock, std::chrono::seconds(20), [&] { return state->reports > 0; }));
        }
        // The transport goes on meanwhile: the reports that came wait behind the held one.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const bool cancelled = mBed.manager->attemptToCancelRequest(id);
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->cancelAnswered = cancelled;
            state->releaseFirst = true;
            state->changed.notify_all();
        }
        ASSERT_TRUE(cancelled);
        std::unique_lock<std::mutex> lock(state->mutex);
        ASSERT_TRUE(state->changed.wait_for(lock, std::chrono::seconds(20), [&] { return state->finals > 0; }));
        EXPECT_EQ(state->reportsAfterCancel, 0) << "reports reached the caller after its cancel was answered true";
        EXPECT_TRUE(state->finalFailed) << "the final report says it failed";
        lock.unlock();
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 0; }));
        std::lock_guard<std::mutex> relock(state->mutex);
        EXPECT_EQ(state->finals, 1);
    }
}

// A transfer's pieces are handled where a request's answer is, on the transport's completion
// threads, also after the transfer waited for the network: on the HTTP library's pool each
// such wait handed the next piece to another of its forty threads.
TEST_F(HttpRequestManagerThreadsTest, ATransfersPiecesAreHandledOnCompletionThreadsAfterItWaitedForTheNetwork) {
    // The body comes in pieces with pauses between them, so the transfer waits for each.
    constexpr int kPieces = 6;
    const std::string piece(100 * 1024, 'p');
    testsupport::ScriptedServer paced([&](testsupport::ScriptedServer::Connection& connection) {
        // Every request on the connection, as the transfers that share a client reuse it.
        while (!connection.readRequest().empty()) {
            if (!connection.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                  std::to_string(kPieces * piece.size()) + "\r\n\r\n"))
                return;
            for (int i = 0; i < kPieces; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                if (!connection.write(piece)) return;
            }
        }
    });
    struct Case {
        const char* name;
        bool raw;
        bool toFile;
    };
    const Case cases[] = {
        {"raw request", true, false}, {"download to memory", false, false}, {"download to file", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto names = std::make_shared<std::vector<std::string>>();
        auto mutex = std::make_shared<std::mutex>();
        auto ended = std::make_shared<std::promise<void>>();
        auto note = [names, mutex, ended](bool finished) {
            std::lock_guard<std::mutex> lock(*mutex);
            if (!finished) names->push_back(kernelThreadName());
            if (finished) ended->set_value();
        };
        const std::string url = paced.origin() + "/body";
        if (c.raw) {
            network::RawHttpRequest request;
            request.uri = url;
            mBed.manager->rawHttpRequest(
                request, nullptr,
                [note](int, network::FinishedFlag finished, const std::vector<uint8_t>&) {
                    note(static_cast<bool>(finished));
                },
                CORLITH_LOCATION);
        } else {
            auto callback = [note](int, network::FinishedFlag finished, const std::vector<uint8_t>&, const std::string&,
                                   const corlith::Result&) { note(static_cast<bool>(finished)); };
            if (c.toFile) {
                mBed.manager->downloadContentToFile(transfer(url, mFolder / "paced.bin"), callback, CORLITH_LOCATION);
            } else {
                mBed.manager->downloadContentToMemory(transfer(url), callback, CORLITH_LOCATION);
            }
        }
        ASSERT_EQ(ended->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 0; }));
        std::lock_guard<std::mutex> lock(*mutex);
        EXPECT_GE(names->size(), static_cast<size_t>(kPieces));
        for (const std::string& name : *names) EXPECT_EQ(name, "transport-done");
    }
}

// A callback may send a request and wait for its answer however many callbacks do so at once:
// 45 downloads, more than the forty completion threads there once were at most, whose callback
// each sends a request and waits for its answer, from the first progress report (the answer
// of a REST request) or from the final one (the final report of another download). With a
// fixed forty every thread waited in a callback, and the answers they waited for queued behind
// them for good.
TEST_F(HttpRequestManagerThreadsTest, CallbacksThatWaitForAnotherRequestAllGetTheirAnswer) {
    constexpr int kDownloads = 45;
    mServer.writeFile("files/small.bin", std::string(256 * 1024, 's'));
    const std::string origin = mServer.origin();
    using Manager = network::HttpRequestManager;
    // Sends the inner request; the future tells whether it ended well.
    using Ask = std::function<std::future<bool>(Manager&)>;
    const Ask rest = [origin](Manager& manager) {
        auto answer = std::make_shared<std::promise<bool>>();
        manager.httpRestRequest(
            network::RestRequest(HttpMethod::Get, origin, "/json", web::json::value(), {}, {}),
            [answer](const RestResponse& response) { answer->set_value(response.httpStatusCode() == 200); },
            CORLITH_LOCATION);
        return answer->get_future();
    };
    // A request of its own for every download: each has its own id.
    auto small = [origin] {
        DataTransferRequest request(origin + "/files/small.bin", DataTransferRequest::DataFilter(),
                                    network::DataTransferTelemetry(), std::chrono::seconds(30));
        request.token = network::RequestToken::None;
        return request;
    };
    const Ask download = [small](Manager& manager) {
        auto answer = std::make_shared<std::promise<bool>>();
        manager.downloadContentToMemory(
            small(),
            [answer](int, network::FinishedFlag finished, const std::vector<uint8_t>&, const std::string&,
                     const corlith::Result& result) {
                if (finished) answer->set_value(static_cast<bool>(result));
            },
            CORLITH_LOCATION);
        return answer->get_future();
    };
    struct Case {
        const char* name;
        // Whether the final report asks, else the first progress report.
        bool fromFinal;
        Ask ask;
    };
    const Case cases[] = {
        {"the first progress report waits for a REST answer", false, rest},
        {"the final report waits for another download", true, download},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Tally {
            std::mutex mutex;
            std::condition_variable changed;
            int asking = 0;
            int answered = 0;
            int unanswered = 0;
            int ended = 0;
        };
        auto tally = std::make_shared<Tally>();
        auto note = [tally](int Tally::*count) {
            std::lock_guard<std::mutex> lock(tally->mutex);
            ++((*tally).*count);
            tally->changed.notify_all();
        };
        const std::weak_ptr<Manager> weakManager = mBed.manager;
        for (int i = 0; i < kDownloads; ++i) {
            auto asked = std::make_shared<bool>(false);
            auto callback = [tally, note, asked, weakManager, fromFinal = c.fromFinal, ask = c.ask](
                                int, network::FinishedFlag finished, const std::vector<uint8_t>&, const std::string&,
                                const corlith::Result&) {
                if (finished) note(&Tally::ended);
                // The callbacks of one download come one at a time.
                if (static_cast<bool>(finished) != fromFinal || *asked) return;
                *asked = true;
                // Every download's callback waits at once, whatever order the network brings them in.
                // A hang detector, as the wait for the answer: both take a second or two when they end.
                note(&Tally::asking);
                {
                    std::unique_lock<std::mutex> lock(tally->mutex);
                    if (!tally->changed.wait_for(lock, std::chrono::seconds(60),
                                                 [&] { return tally->asking == kDownloads; })) {
                        ++tally->unanswered;
                        tally->changed.notify_all();
                        return;
                    }
                }
                std::shared_ptr<Manager> manager = weakManager.lock();
                if (!manager) return;
                std::future<bool> answer = ask(*manager);
                manager.reset();
                const bool came = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
                note(came && answer.get() ? &Tally::answered : &Tally::unanswered);
            };
            mBed.manager->downloadContentToMemory(small(), callback, CORLITH_LOCATION);
        }
        std::unique_lock<std::mutex> lock(tally->mutex);
        ASSERT_TRUE(tally->changed.wait_for(
            lock, std::chrono::seconds(150),
            [&] { return tally->answered + tally->unanswered == kDownloads && tally->ended == kDownloads; }))
            << tally->answered << " callbacks got their answer, " << tally->unanswered << " did not; " << tally->ended
            << " downloads ended";
        EXPECT_EQ(tally->answered, kDownloads);
    }
}

// Tasks of the HTTP library's pool that each wait for a request: the caller misuses the pool,
// but every request still ends. Nothing the manager needs to start, time, retry or finish a
// request runs there: not the proxy lookup a fresh manager has not cached (posted to its task
// manager), not the delayed retry (a timer), not the end of a download's body. The pool has
// forty threads: forty such tasks once stopped every request for good, a hundred the same with
// sixty more waiting for a thread.
TEST_F(HttpRequestManagerThreadsTest, PoolTasksThatEachWaitForARequestAllGetTheirAnswer) {
    mServer.writeFile("files/small.bin", std::string(64 * 1024, 's'));
    using Manager = network::HttpRequestManager;
    // Sends one request; the future tells whether it ended well.
    using Ask = std::function<std::future<bool>(Manager&, const std::string&)>;
    const std::string origin = mServer.origin();
    const std::string slow = mSlow.origin();
    const Ask asks[] = {
        [origin](Manager& manager, const std::string&) {
            auto answer = std::make_shared<std::promise<bool>>();
            manager.httpRestRequest(
                network::RestRequest(HttpMethod::Get, origin, "/json", web::json::value(), {}, {}),
                [answer](const RestResponse& response) { answer->set_value(response.httpStatusCode() == 200); },
                CORLITH_LOCATION);
            return answer->get_future();
        },
        [slow](Manager& manager, const std::string& name) {
            auto answer = std::make_shared<std::promise<bool>>();
            network::RestRequest request(HttpMethod::Get, slow, "/busy/" + name, web::json::value(), {}, {});
            request.isEligibleForRetry = true;
            manager.httpRestRequest(
                request,
                [answer](const RestResponse& response) { answer->set_value(response.httpStatusCode() == 200); },
                CORLITH_LOCATION);
            return answer->get_future();
        },
        [origin](Manager& manager, const std::string&) {
            auto answer = std::make_shared<std::promise<bool>>();
            DataTransferRequest request(origin + "/files/small.bin", DataTransferRequest::DataFilter(),
                                        network::DataTransferTelemetry(), std::chrono::seconds(30));
            request.token = network::RequestToken::None;
            manager.downloadContentToMemory(
                request,
                [answer](int, network::FinishedFlag finished, const std::vector<uint8_t>&, const std::string&,
                         const corlith::Result& result) {
                    if (finished) answer->set_value(static_cast<bool>(result));
                },
                CORLITH_LOCATION);
            return answer->get_future();
        },
    };
    const char* const kinds[] = {"REST GET", "REST GET retried after a delay", "download"};
    for (int kind = 0; kind < 3; ++kind)
        for (const int count : {40, 100}) {
            // Every task waits for the same kind of request, so none frees its thread early.
            SCOPED_TRACE(std::to_string(count) + " pool tasks, each waiting for a " + kinds[kind]);
            // A manager of its own, whose proxy manager has looked nothing up yet.
            testsupport::RequestManagerTestBed bed;
            struct Tally {
                std::mutex mutex;
                std::condition_variable changed;
                int answered = 0;
                int unanswered = 0;
            };
            auto tally = std::make_shared<Tally>();
            const std::weak_ptr<Manager> weakManager = bed.manager;
            for (int i = 0; i < count; ++i) {
                const std::string name = std::to_string(count) + "-" + std::to_string(i);
                pplx::create_task([tally, weakManager, name, ask = asks[kind]] {
                    bool answered = false;
                    if (std::shared_ptr<Manager> manager = weakManager.lock()) {
                        std::future<bool> answer = ask(*manager, name);
                        manager.reset();
                        // The caller's own bound, far beyond what the answers take.
                        answered =
                            answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready && answer.get();
                    }
                    std::lock_guard<std::mutex> lock(tally->mutex);
                    ++(answered ? tally->answered : tally->unanswered);
                    tally->changed.notify_all();
                });
            }
            std::unique_lock<std::mutex> lock(tally->mutex);
            ASSERT_TRUE(tally->changed.wait_for(lock, std::chrono::seconds(150),
                                                [&] { return tally->answered + tally->unanswered == count; }))
                << tally->answered << " tasks got their answer, " << tally->unanswered << " did not";
            EXPECT_EQ(tally->answered, count) << tally->unanswered << " tasks waited in vain";
        }
}

namespace {

using Clock = std::chrono::steady_clock;

// The functions the measured transfers' locations name, by which their steps are told apart:
// short, as a thread's name keeps 63 characters.
const char* const kMeasuredDownload = "dl-timed";
const char* const kMeasuredRaw = "raw-timed";

// A moment in a measured request's life, and how many held callbacks had had their threads then.
struct Moment {
    Clock::time_point at;
    int heldRunning = -1;
    bool seen() const { return heldRunning >= 0; }
};

// What a measured request's peer and its caller saw: when it came due (the peer saw the client
// close the connection at the transport's time-out, or broke it off itself), when the manager
// had handled it (a retry reached its peer) and when its caller heard its end (its final report).
struct Measure {
    std::mutex mutex;
    // A retry's first answer, 1 s before the retry comes due.
    Moment answered;
    // The peer read the request.
    Moment received;
    // The request's own time limit passed, counted from its sending.
    Moment deadline;
    Moment due;
    Moment handled;
    Moment heard;
    void mark(Moment Measure::*moment, const testsupport::ThreadGate& gate) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!(this->*moment).seen()) this->*moment = {Clock::now(), gate.running()};
    }
    Moment get(Moment Measure::*moment) {
        std::lock_guard<std::mutex> lock(mutex);
        return this->*moment;
    }
};

// The peer of one measured request, plain HTTP on 127.0.0.1: reads the request and answers with
// `head` (nothing at all when empty), then, unless `breakAfter` is set, waits for the client to
// give up, else breaks the connection off that long after the head.
std::unique_ptr<testsupport::ScriptedServer> measuredPeer(std::shared_ptr<Measure> measure,
                                                          testsupport::ThreadGate gate, std::string head,
                                                          std::chrono::milliseconds breakAfter) {
    return std::make_unique<testsupport::ScriptedServer>(
        [measure, gate, head, breakAfter](testsupport::ScriptedServer::Connection& connection) {
            if (connection.readRequest().empty()) return;
            measure->mark(&Measure::received, gate);
            if (!head.empty() && !connection.write(head)) return;
            if (breakAfter.count() > 0) {
                std::this_thread::sleep_for(breakAfter);
                measure->mark(&Measure::due, gate);
                connection.closeAbruptly();
                return;
            }
            while (!connection.readRequest().empty()) {
            }
            measure->mark(&Measure::due, gate);
        });
}

// While it lives, counts the steps that handle a request's answer (a REST request's, a download's,
// a raw request's) and those of them that ran on the ordinary lane or an I/O thread rather than
// served first.
class StepLanes {
public:
    StepLanes()
        : mRest(network::overrideable::g_casablancaHttpRequestFunc),
          mDownload(network::overrideable::g_casablancaDownloadFunc),
          mRaw(network::overrideable::g_casablancaRawHttpRequestFunc) {
        const std::shared_ptr<Counts> counts = mCounts;
        const auto watched = [counts](network::HttpResponseCompletion completion) {
            return [counts, completion = std::move(completion)](pplx::task<web::http::http_response> task) {
                const network::transport::lane lane = network::transport::current_lane();
                counts->steps++;
                if (lane == network::transport::lane::ordinary || lane == network::transport::lane::io)
                    counts->offLane++;
                completion(std::move(task));
            };
        };
        network::overrideable::g_casablancaHttpRequestFunc =
            [rest = mRest, watched](std::shared_ptr<web::http::client::http_client> client,
                                    const web::http::http_request& request,
                                    std::shared_ptr<pplx::cancellation_token_source> source,
                                    const network::HttpRequest& record, network::HttpResponseCompletion completion) {
                rest(std::move(client), request, std::move(source), record, watched(std::move(completion)));
            };
        network::overrideable::g_casablancaDownloadFunc =
            [download = mDownload, watched](
                std::shared_ptr<web::http::client::http_client> client, const web::http::http_request& request,
                std::shared_ptr<pplx::cancellation_token_source> source, const DataTransferRequest& record,
                network::HttpResponseCompletion completion) {
                download(std::move(client), request, std::move(source), record, watched(std::move(completion)));
            };
        network::overrideable::g_casablancaRawHttpRequestFunc =
            [raw = mRaw, watched](
                std::shared_ptr<web::http::client::http_client> client, const web::http::http_request& request,
                std::shared_ptr<pplx::cancellation_token_source> source, network::HttpResponseCompletion completion) {
                raw(std::move(client), request, std::move(source), watched(std::move(completion)));
            };
    }
    ~StepLanes() {
        network::overrideable::g_casablancaHttpRequestFunc = mRest;
        network::overrideable::g_casablancaDownloadFunc = mDownload;
        network::overrideable::g_casablancaRawHttpRequestFunc = mRaw;
    }
    StepLanes(const StepLanes&) = delete;
    StepLanes& operator=(const StepLanes&) = delete;

    int steps() const { return mCounts->steps.load(); }
    int offLane() const { return mCounts->offLane.load(); }

private:
    struct Counts {
        std::atomic<int> steps{0};
        std::atomic<int> offLane{0};
    };
    // Shared with the hooks, which a request still in flight may call after the row.
    const std::shared_ptr<Counts> mCounts = std::make_shared<Counts>();
    const network::CasablancaHttpRequestFunc mRest;
    const network::CasablancaDownloadFunc mDownload;
    const network::CasablancaRawHttpRequestFunc mRaw;
};

// While it lives, the lanes the steps that end a transfer ran on (ChunkLoopRunner::kEndStepName),
// for the transfers whose location names `function`: each must have been served first, where a
// step moved to the ordinary lane would wait behind held callbacks or, where added threads have
// cleared them, be seen there all the same.
class EndStepLanes : public ThreadUtilities::IScopedThreadCallback {
public:
    static std::shared_ptr<EndStepLanes> watch() {
        auto lanes = std::make_shared<EndStepLanes>();
        auto& notifier = ThreadUtilities::ScopedThreadName::notifier();
        lanes->mInitialised = !notifier.isInitialized();
        if (lanes->mInitialised) notifier.init();
        notifier.registerCallback(lanes);
        return lanes;
    }
    ~EndStepLanes() override {
        auto& notifier = ThreadUtilities::ScopedThreadName::notifier();
        if (mInitialised) notifier.deinit();
    }

    void onStarted() override {
        const std::string name = ThreadUtilities::getThreadName();
        const std::string prefix = std::string(network::ChunkLoopRunner::kEndStepName) + ":";
        if (name.rfind(prefix, 0) != 0) return;
        const network::transport::lane lane = network::transport::current_lane();
        std::lock_guard<std::mutex> lock(mMutex);
        mLanes[name.substr(name.rfind(':') + 1)].push_back(lane);
    }
    void onEnded() override {}

    // The lanes of the end steps of the transfers whose location's function is `function`.
    std::vector<network::transport::lane> of(const std::string& function) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLanes[function];
    }

private:
    bool mInitialised = false;
    std::mutex mMutex;
    std::map<std::string, std::vector<network::transport::lane>> mLanes;
};

}  // namespace

// The manager's own steps do not wait behind callers' code that holds the completion threads:
// with a thousand held callbacks (of every kind a caller has: pieces of work, final callbacks of
// REST requests and downloads, raw data callbacks, certificate callbacks), most of which wait
// for a thread, the manager handles a REST time-out, a download's body time-out (its body's
// first bytes handed on to the caller), a raw body's failure, an upload's time-out and a
// `Retry-After: 1` retry while the pool adds no thread for the ordinary lane at all, so however
// fast the machine is: a step that waited there would wait for ever. The caller hears each end
// ahead of the held work that waited before it, on the ordinary lane, after the request's other
// callbacks, which its end takes with it when they still wait behind the held ones.
TEST_F(HttpRequestManagerThreadsTest, HeldCallbacksMakeNoTimeOutNorDelayedRetryLate) {
    mServer.writeFile("files/small.bin", std::string(1024, 's'));
    using Manager = network::HttpRequestManager;
    // Starts `count` requests (or pieces) whose caller code each holds its thread at `piece`.
    using Hold = std::function<void(Manager&, int count, const std::function<void()>& piece)>;
    const std::string origin = mServer.origin();
    const Hold pieces = [](Manager&, int count, const std::function<void()>& piece) {
        for (int i = 0; i < count; ++i) network::onCompletionThread(piece);
    };
    const Hold restFinals = [origin](Manager& manager, int count, const std::function<void()>& piece) {
        for (int i = 0; i < count; ++i) {
            network::RestRequest request(HttpMethod::Get, origin, "/json", web::json::value(), {}, {});
            request.isEligibleForRetry = false;
            manager.httpRestRequest(
                request, [piece](const RestResponse&) { piece(); }, CORLITH_LOCATION);
        }
    };
    const Hold downloadFinals = [origin](Manager& manager, int count, const std::function<void()>& piece) {
        for (int i = 0; i < count; ++i) {
            DataTransferRequest request(origin + "/files/small.bin", DataTransferRequest::DataFilter(),
                                        network::DataTransferTelemetry(), std::chrono::seconds(60));
            request.token = network::RequestToken::None;
            manager.downloadContentToMemory(
                request,
                [piece](int, network::FinishedFlag finished, const std::vector<uint8_t>&, const std::string&,
                        const corlith::Result&) {
                    if (finished) piece();
                },
                CORLITH_LOCATION);
        }
    };
    const Hold rawData = [origin](Manager& manager, int count, const std::function<void()>& piece) {
        for (int i = 0; i < count; ++i) {
            network::RawHttpRequest request;
            request.uri = origin + "/files/small.bin";
            auto first = std::make_shared<std::atomic<bool>>(true);
            manager.rawHttpRequest(
                request, nullptr,
                [piece, first](int, network::FinishedFlag finished, const std::vector<uint8_t>&) {
                    if (!finished && first->exchange(false)) piece();
                },
                CORLITH_LOCATION);
        }
    };
    const Hold certificates = [origin](Manager& manager, int count, const std::function<void()>& piece) {
        for (int i = 0; i < count; ++i) {
            network::RawHttpRequest request;
            request.uri = origin + "/files/small.bin";
            request.certificateCallback = [piece](const std::shared_ptr<network::certificate_info>&) {
                piece();
                return true;
            };
            manager.rawHttpRequest(
                request, nullptr, [](int, network::FinishedFlag, const std::vector<uint8_t>&) {}, CORLITH_LOCATION);
        }
    };
    struct Row {
        const char* held;
        Hold hold;
        // Held callbacks that each have their thread before the measured requests are made.
        int count;
        // Held pieces of work queued behind them, which wait for threads while the measured
        // requests come due and end.
        int backlog;
    };
    // A thousand and five thousand held callbacks, most of them pieces of work that wait for a
    // thread. One that runs costs a thread, and under ThreadSanitizer a thread takes 10 to 40 ms
    // to start and keeps about 2 MiB: with five thousand running, a copy of the test took
    // 4.8 GiB, and on a loaded machine their start outlasted the caller's bound. One that waits
    // costs a place in the queue, and holds what waits behind it as long: the pool adds a thread
    // for it one each 20 ms. Each kind of caller code holds its own crowd of threads (its
    // requests' connections, handshakes and transfers stay open meanwhile), a quarter of the
    // thousand.
    const Row rows[] = {
        {"pieces of work on the ordinary lane", nullptr, 0, 1000},
        {"REST final callbacks", restFinals, 250, 750},
        {"REST final callbacks", restFinals, 250, 4750},
        {"download final callbacks", downloadFinals, 250, 750},
        {"raw data callbacks", rawData, 250, 750},
        {"certificate callbacks", certificates, 250, 750},
    };
    // A row that fails ends alone: the next still holds its own and is judged.
    const auto judgeRow = [&](const Row& row) {
        SCOPED_TRACE(std::to_string(row.count) + " held " + row.held + ", " + std::to_string(row.backlog) +
                     " pieces behind them");
        testsupport::ThreadGate gate;
        // Requests of a manager of its own, whose proxy manager has looked nothing up yet: the
        // measured requests' lookups come while the callbacks are held.
        auto bed = std::make_unique<testsupport::RequestManagerTestBed>();
        // Opened however the row ends, before the bed goes, so that a failed row leaves no thread
        // held.
        struct Opener {
            testsupport::ThreadGate gate;
            ~Opener() { gate.open(); }
        } opener{gate};
        // Every step that handles an answer, the held requests' and the measured ones', runs served
        // first: one that ran on the ordinary lane would wait behind the held callbacks.
        const StepLanes stepLanes;
        // And so does each step that ends a measured transfer, named by its location.
        const std::shared_ptr<EndStepLanes> endSteps = EndStepLanes::watch();
        // The held requests' own steps are served first, and each needs a thread of its own as every
        // thread is held: queued ahead of the measured requests' steps, a thousand of them held
        // those back for as long as their threads took to start (many seconds on a loaded machine
        // under ThreadSanitizer), and the threads went on to take the backlog. So the backlog is
        // queued once they are over, while the ordinary lane gets no thread.
        if (row.hold) {
            row.hold(*bed->manager, row.count, gate.piece());
            ASSERT_TRUE(gate.runningWithin(row.count, std::chrono::seconds(150)))
                << gate.running() << " of the held callbacks had their threads";
            // Steps of theirs may follow (a raw request's body's end, met served first while its
            // data callback is held), each adding a thread while every thread is held: they are
            // over once the pool adds none for a while.
            int threads = completionThreadCount();
            const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(150);
            for (int quiet = 0; quiet < 10 && Clock::now() < giveUp;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const int now = completionThreadCount();
                quiet = now > threads ? 0 : quiet + 1;
                threads = now;
            }
        }
        // From here until the measured requests' steps are over, the pool adds no thread for the
        // ordinary lane: the backlog, and whatever a fault put on that lane, waits there however
        // fast or slow the machine is, and only work served first, or handed on by it, can run.
        network::transport::pause_ordinary_growth(true);
        struct Resumer {
            bool paused = true;
            void resume() {
                if (paused) network::transport::pause_ordinary_growth(false);
                paused = false;
            }
            ~Resumer() { resume(); }
        } growth;
        // Threads left idle by earlier work (the rows before, whose threads live on 30 s) take as
        // many pieces of the backlog at once, so it is longer by as many.
        const int idle = std::max(0, completionThreadCount() - row.count);
        const int held = row.count + idle + row.backlog;
        pieces(*bed->manager, idle + row.backlog, gate.piece());

        // What measures the steps goes before the bed whose services it uses.
        {
            // Answers its first request 503 with "Retry-After: 1" and a body that comes a moment
            // after the head, so what the status leads to waits for the body's arrival; later ones
            // 200. The retry comes due 1 s after that body; it is handled when it arrives here.
            auto retry = std::make_shared<Measure>();
            auto arrivals = std::make_shared<std::atomic<int>>(0);
            testsupport::ScriptedServer busyServer(
                [retry, arrivals, gate](testsupport::ScriptedServer::Connection& connection) {
                    while (!connection.readRequest().empty()) {
                        if (arrivals->fetch_add(1) == 0) {
                            connection.write("HTTP/1.1 503 Busy\r\nRetry-After: 1\r\nContent-Length: 4\r\n\r\n");
                            std::this_thread::sleep_for(std::chrono::milliseconds(300));
                            connection.write("busy");
                            retry->mark(&Measure::answered, gate);
                        } else {
                            retry->mark(&Measure::handled, gate);
                            connection.write(
                                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
                        }
                    }
                });

            // The measured requests, each on a manager of its own over the bed's services (whose
            // proxy manager has looked nothing up yet: their lookups come while the callbacks are
            // held), so that the manager's having no request left says its request was handled.
            enum Measured { RestTimeOut, DownloadBody, RawBody, UploadTimeOut, Retry, kMeasured };
            const char* const names[kMeasured] = {"a REST time-out", "a download's body time-out",
                                                  "a raw body's failure", "an upload's time-out", "a delayed retry"};
            const std::string bodyHead =
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 100\r\n\r\nabc";
            std::vector<std::shared_ptr<Measure>> measures;
            std::vector<std::unique_ptr<testsupport::ScriptedServer>> peers;
            std::vector<std::unique_ptr<Calls>> calls;
            std::vector<std::shared_ptr<Manager>> managers;
            struct Shutdown {
                std::vector<std::shared_ptr<Manager>>& managers;
                ~Shutdown() {
                    for (const auto& manager : managers) manager->shutdown();
                }
            } shutdown{managers};
            // Shared with the callbacks, which a row that failed early may leave running.
            struct Outcomes {
                std::mutex mutex;
                std::vector<bool> ok = std::vector<bool>(kMeasured, false);
            };
            const auto outcomes = std::make_shared<Outcomes>();
            for (int i = 0; i < kMeasured; ++i) {
                measures.push_back(i == Retry ? retry : std::make_shared<Measure>());
                managers.push_back(std::make_shared<Manager>(
                    bed->microServices, bed->proxyManager, bed->authentication, bed->networkTelemetry, bed->timers,
                    corlith::handle<ICoreFramework>(bed->core), true, std::string()));
                calls.push_back(std::make_unique<Calls>());
            }
            using std::chrono::milliseconds;
            peers.push_back(measuredPeer(measures[RestTimeOut], gate, "", milliseconds(0)));
            // The head and 3 bytes of a 100-byte body, then nothing until the client gives up.
            peers.push_back(measuredPeer(measures[DownloadBody], gate, bodyHead, milliseconds(0)));
            // The head alone, broken off 2 s after it: a raw request's own time-out is fixed at 30 s.
            // Its read then waits with no piece to bring, and the read's failure ends the transfer
            // (where the download's failure ends it while its piece waits for a thread).
            peers.push_back(measuredPeer(measures[RawBody], gate,
                                         "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                         "Content-Length: 100\r\n\r\n",
                                         milliseconds(2000)));
            peers.push_back(measuredPeer(measures[UploadTimeOut], gate, "", milliseconds(0)));
            // A request is judged by its own end, the final report as its caller hears it: a
            // transfer's registration ends before its end step has run.
            const auto ended = [outcomes, measures, gate](int i, bool well) {
                measures[i]->mark(&Measure::heard, gate);
                std::lock_guard<std::mutex> lock(outcomes->mutex);
                outcomes->ok[i] = well;
            };

            // Watches the clock: when each request's own time limit passed, and when a retry came due.
            const Clock::time_point sent = Clock::now();
            // How long each measured request may take, from its sending: the time-outs' 2 s, a raw
            // request's fixed 30 s.
            const std::chrono::seconds limits[kMeasured] = {std::chrono::seconds(2), std::chrono::seconds(2),
                                                            std::chrono::seconds(30), std::chrono::seconds(2),
                                                            std::chrono::seconds(0)};
            std::atomic<bool> watching{true};
            std::thread watcher([&] {
                while (watching) {
                    for (int i = 0; i < kMeasured; ++i) {
                        if (i == Retry) {
                            const Moment answered = measures[i]->get(&Measure::answered);
                            if (answered.seen() && Clock::now() >= answered.at + std::chrono::seconds(1))
                                measures[i]->mark(&Measure::due, gate);
                            continue;
                        }
                        if (Clock::now() >= sent + limits[i]) measures[i]->mark(&Measure::deadline, gate);
                    }
                    std::this_thread::sleep_for(milliseconds(1));
                }
            });
            struct Stop {
                std::atomic<bool>& watching;
                std::thread& watcher;
                ~Stop() {
                    watching = false;
                    watcher.join();
                }
            } stop{watching, watcher};

            {
                network::RestRequest request(HttpMethod::Get, peers[RestTimeOut]->origin(), "/silent",
                                             web::json::value(), {}, {});
                request.timeout = std::chrono::seconds(2);
                request.isEligibleForRetry = false;
                Calls& into = *calls[RestTimeOut];
                managers[RestTimeOut]->httpRestRequest(
                    request,
                    [&into, ended](const RestResponse& response) {
                        ended(RestTimeOut, response.errorCode() == static_cast<int>(std::errc::timed_out));
                        into.record("rest outcome", true);
                    },
                    CORLITH_LOCATION);
            }
            {
                DataTransferRequest request(peers[DownloadBody]->origin() + "/body", DataTransferRequest::DataFilter(),
                                            network::DataTransferTelemetry(), std::chrono::seconds(2));
                request.token = network::RequestToken::None;
                Calls& into = *calls[DownloadBody];
                managers[DownloadBody]->downloadContentToMemory(
                    request,
                    [&into, ended](int, network::FinishedFlag finished, const std::vector<uint8_t>&, const std::string&,
                                   const corlith::Result& result) {
                        if (finished) ended(DownloadBody, !result);
                        into.record(finished ? "download outcome" : "download progress", static_cast<bool>(finished));
                    },
                    corlith::source::location::current(__FILE__, __LINE__, kMeasuredDownload));
            }
            {
                network::RawHttpRequest request;
                request.uri = peers[RawBody]->origin() + "/body";
                Calls& into = *calls[RawBody];
                managers[RawBody]->rawHttpRequest(
                    request,
                    [&into](int, uint64_t, const network::RawHeaders&, std::vector<std::string>) {
                        into.record("raw headers");
                    },
                    [&into, ended](int progress, network::FinishedFlag finished, const std::vector<uint8_t>&) {
                        // A failure's final report says 0.
                        if (finished) ended(RawBody, progress == 0);
                        into.record(finished ? "raw outcome" : "raw data", static_cast<bool>(finished));
                    },
                    corlith::source::location::current(__FILE__, __LINE__, kMeasuredRaw));
            }
            {
                DataTransferRequest request(peers[UploadTimeOut]->origin() + "/up",
                                            std::make_shared<std::vector<uint8_t>>(bytesOf(1024)), nullptr,
                                            network::DataTransferTelemetry("tests", "upload"), std::chrono::seconds(2));
                request.token = network::RequestToken::None;
                Calls& into = *calls[UploadTimeOut];
                managers[UploadTimeOut]->uploadContentFromMemory(
                    request,
                    [&into, ended](int, bool finished, const RestResponse& response) {
                        if (finished) ended(UploadTimeOut, response.errorHappened());
                        into.record(finished ? "upload outcome" : "upload progress", finished);
                    },
                    CORLITH_LOCATION);
            }
            {
                network::RestRequest request(HttpMethod::Get, busyServer.origin(), "/busy", web::json::value(), {}, {});
                request.isEligibleForRetry = true;
                Calls& into = *calls[Retry];
                managers[Retry]->httpRestRequest(
                    request,
                    [&into, ended](const RestResponse& response) {
                        ended(Retry, response.httpStatusCode() == 200);
                        into.record("rest outcome", true);
                    },
                    CORLITH_LOCATION);
            }
            // Each step of the manager's own is over while the ordinary lane gets no thread: a REST
            // time-out or an upload's handled, the delayed retry sent again and answered, a transfer's
            // end steps run (the body's failure, then the step that reports it). Each request is on
            // a manager of its own, whose having no request left says its request was handled. A
            // step put on the ordinary lane waits behind the backlog for as long as the pause lasts,
            // so only a fault reaches the bound.
            const auto requestLeft = [&](int i) {
                return managers[i]->services().outstanding->outstandingRequestCount() != 0;
            };
            const auto transferEnded = [&](int i) {
                const char* const function = i == DownloadBody ? kMeasuredDownload : kMeasuredRaw;
                // A transfer whose request timed out before it reached its peer has no body to end.
                return !endSteps->of(function).empty() || !measures[i]->get(&Measure::received).seen();
            };
            for (int i = 0; i < kMeasured; ++i) {
                ASSERT_TRUE(testsupport::waitUntil(
                    [&] {
                        return !requestLeft(i) && (i == Retry ? measures[i]->get(&Measure::handled).seen() : true) &&
                               (i == DownloadBody || i == RawBody ? transferEnded(i) : true);
                    },
                    std::chrono::seconds(150)))
                    << "the manager never handled " << names[i]
                    << " while only work served first could get a thread: a step of it waits on the ordinary lane";
                // The peer may see the close a while after the manager handled the time-out: its
                // thread is one of thousands on a loaded machine. A request that timed out before
                // it reached its peer (its connection waited behind a thousand handshakes) came
                // due at its own time limit.
                ASSERT_TRUE(testsupport::waitUntil(
                    [&] {
                        return measures[i]->get(&Measure::due).seen() ||
                               (!measures[i]->get(&Measure::received).seen() &&
                                measures[i]->get(&Measure::deadline).seen());
                    },
                    std::chrono::seconds(150)))
                    << names[i] << " never came due";
            }
            // The callers' final reports, handed on by those steps, are heard while the backlog
            // still waits: each runs next on its step's thread, or waits at the front of the
            // ordinary lane, ahead of the backlog, for the next thread that comes free, and the
            // thread that ran a step served first comes free once it is over, so none of them
            // needs a thread added. A report left behind the backlog is heard only once all of it
            // has had threads, which none gets while growth is paused.
            for (int i = 0; i < kMeasured; ++i) {
                ASSERT_TRUE(testsupport::waitUntil([&] { return measures[i]->get(&Measure::heard).seen(); },
                                                   std::chrono::seconds(150)))
                    << "the caller of " << names[i] << " never heard its end while the ordinary lane grew no thread";
            }
            const int startedAtResume = gate.running();
            ASSERT_LT(startedAtResume, held) << "the backlog no longer waited when the reports were heard";
            growth.resume();
            for (int i = 0; i < kMeasured; ++i) {
                SCOPED_TRACE(names[i]);
                // The retry's own step (its sending again) and its caller's hearing of the end; the
                // others' end as their callers heard it.
                for (Moment Measure::*moment : {&Measure::handled, &Measure::heard}) {
                    const Moment handled = measures[i]->get(moment);
                    if (!handled.seen()) continue;
                    const double after = std::chrono::duration<double>(handled.at - sent).count();
                    EXPECT_GE(after, i == Retry ? 1.2 : 1.9)
                        << (moment == &Measure::heard ? "heard" : "handled") << " before it was due";
                }
            }
            gate.open();

            // The caller hears every end, once, after every other callback of its request, on the
            // ordinary lane of the completion threads.
            for (int i = 0; i < kMeasured; ++i) {
                SCOPED_TRACE(names[i]);
                ASSERT_TRUE(calls[i]->waitForEnd()) << "the caller never heard the end";
                {
                    std::lock_guard<std::mutex> lock(outcomes->mutex);
                    EXPECT_TRUE(outcomes->ok[i]) << "it ended otherwise than it should";
                }
                const std::vector<Calls::Call> made = calls[i]->calls();
                ASSERT_FALSE(made.empty());
                EXPECT_NE(made.back().kind.find("outcome"), std::string::npos) << made.back().kind << " came last";
                for (const Calls::Call& call : made) {
                    EXPECT_EQ(call.kernelName, kCompletionThreadName) << call.kind;
                    EXPECT_EQ(call.lane, network::transport::lane::ordinary)
                        << call.kind << " ran off the ordinary lane";
                    EXPECT_FALSE(call.overlapped) << call.kind << " ran beside another callback of its request";
                }
            }
            EXPECT_EQ(arrivals->load(), 2);
            EXPECT_GT(stepLanes.steps(), 0);
            EXPECT_EQ(stepLanes.offLane(), 0) << "steps that handle an answer ran on the ordinary lane";
            // A transfer whose body began (its caller had a piece or its head) ends in steps of its
            // own, its final report made by the last: each ran served first. Lateness alone misses
            // one moved to the ordinary lane once added threads have cleared the held callbacks.
            for (const auto& [i, function] :
                 {std::make_pair(DownloadBody, kMeasuredDownload), std::make_pair(RawBody, kMeasuredRaw)}) {
                SCOPED_TRACE(names[i]);
                const std::vector<Calls::Call> made = calls[i]->calls();
                const bool bodyBegan = std::any_of(made.begin(), made.end(), [](const Calls::Call& call) {
                    return call.kind == "download progress" || call.kind == "raw headers";
                });
                const std::vector<network::transport::lane> lanes = endSteps->of(function);
                if (bodyBegan) {
                    EXPECT_FALSE(lanes.empty()) << "no step ended the transfer";
                }
                for (const network::transport::lane lane : lanes)
                    EXPECT_EQ(lane, network::transport::lane::first)
                        << "a step that ended the transfer ran off the lane served first";
            }
        }
        // The held ones end, and their requests with them, before the next row holds its own.
        EXPECT_TRUE(gate.finishedWithin(gate.running(), std::chrono::seconds(60)));
        bed.reset();
    };
    for (const Row& row : rows) judgeRow(row);
}

// A caller that waits for its answer on its own thread (RestAnswerWait) is handed it there: the
// manager's handling of the answer and the callback run on the caller's thread, not on a
// completion thread that would then wake it, and never on an I/O thread nor on the lane served
// first. An answer that comes after a wait between sends (a delayed retry, a token refresh),
// or after a callback of the request's own that waits on the ordinary lane, may come from there.
TEST_F(HttpRequestManagerThreadsTest, AWaitingCallerIsHandedItsAnswerOnItsOwnThread) {
    struct Case {
        const char* name;
        std::string origin;
        std::string path;
        bool retried;
        bool cipher;
        bool onCallersThread;
    };
    const Case cases[] = {
        // The first request to an origin may be sent from where its client was made, and a new
        // connection may end its wait elsewhere: only a kept connection's answer must come here.
        {"rest answer, the origin's first", mServer.origin(), "/json", false, false, false},
        {"rest answer on the kept connection", mServer.origin(), "/json", false, false, false},
        {"rest failure status", mServer.origin(), "/broken", false, false, false},
        {"rest body cut short", mCutShort.origin(), "/", false, false, false},
        {"rest refused", mRefused, "/", false, false, false},
        {"rest JSON after its head", mSlow.origin(), "/late/application-json", false, false, false},
        {"rest text after its head", mSlow.origin(), "/late/text-plain", false, false, false},
        {"rest after a delayed retry", mSlow.origin(), "/busy/waited", true, false, false},
        {"rest with its own cipher callback", mServer.origin(), "/json", false, true, false},
    };
    const int caller = platform::thread::currentId();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        network::RestRequest request(HttpMethod::Get, c.origin, c.path, web::json::value(), {}, {});
        request.isEligibleForRetry = c.retried;
        if (c.cipher) request.cipherSuiteHandler = [&calls](const std::string&) { calls.record("cipher"); };
        network::RestAnswerWait wait;
        const std::function<void(const RestResponse&)> answer = wait.callback();
        mBed.manager->httpRestRequest(
            request,
            [&calls, answer](const RestResponse& response) {
                calls.record("rest outcome", true);
                answer(response);
            },
            CORLITH_LOCATION);
        ASSERT_TRUE(wait.waitFor(std::chrono::seconds(30)).has_value()) << "the answer never came";
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 0; }));
        const std::set<int> transport = testsupport::transportThreadIds();
        const std::vector<Calls::Call> made = calls.calls();
        ASSERT_FALSE(made.empty());
        EXPECT_EQ(made.back().kind, "rest outcome");
        for (const Calls::Call& call : made) {
            EXPECT_EQ(transport.count(call.threadId), 0u) << call.kind << " ran on a transport thread";
            EXPECT_NE(call.lane, network::transport::lane::first) << call.kind << " ran on the lane served first";
            EXPECT_NE(call.lane, network::transport::lane::io) << call.kind;
            EXPECT_FALSE(call.overlapped) << call.kind << " ran beside another callback of its request";
            if (call.threadId != caller) {
                EXPECT_EQ(call.lane, network::transport::lane::ordinary) << call.kind;
                EXPECT_EQ(call.kernelName, kCompletionThreadName) << call.kind;
            }
        }
        if (c.onCallersThread) {
            EXPECT_EQ(made.back().threadId, caller) << "the answer was not handed to its caller";
        }
    }
}
}  // namespace
