// Raw requests through the request manager against real servers on 127.0.0.1: nginx over TLS
// from the test PKI, and scripted servers for bodies that break off and peers that never
// answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base/StringUtils.h"
#include "Core/RequestManagerError.h"
#include "Network/Clients/SharedClients.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Requests/RawHttpRequest.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "tests/support/Inbox.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RequestManagerTestBed.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/WaitUntil.h"

namespace {

using network::HttpMethod;
using network::RawHttpRequest;
using network::RequestManagerError;
using network::toCode;
using testsupport::NginxServer;

// Sends its body as three chunks of the chunked encoding, without a length.
const char* const kChunkedScript = R"(
function chunks(r) {
    r.status = 200;
    r.headersOut['Content-Type'] = 'text/plain';
    r.sendHeader();
    r.send('one,');
    r.send('two,');
    r.send('three');
    r.finish();
}
export default {chunks};
)";

// Every path the tests ask nginx for is set up here. The `= /path` routes match exactly. The two
// `add_header` routes carry `always` because nginx otherwise leaves the header off statuses
// outside a fixed list, and 407 is not on that list.
NginxServer::Options rawOptions() {
    NginxServer::Options options;
    options.tls = testsupport::loopbackServerTls();
    // `js_import` below is known to nginx only once the njs module is loaded, and that has to
    // happen at the top level of the configuration, outside the http block.
    options.mainDirectives.push_back(testsupport::njsModuleDirective());
    options.files.emplace_back("chunks.js", kChunkedScript);
    options.httpDirectives.push_back("js_import chunks from chunks.js;");
    options.add(testsupport::answerRoute("= /empty", 204, "", ""))
        .add(testsupport::answerRoute("= /moved", 302, "", "", "add_header Location /elsewhere always;"))
        .add(testsupport::answerRoute("= /see-other", 303, "", "/elsewhere"))
        .add(testsupport::answerRoute("= /broken", 500, "text/plain", "server trouble"))
        .add(testsupport::answerRoute("= /elsewhere", 200, "text/plain", "the target"))
        .add(testsupport::answerRoute("= /proxy-auth", 407, "text/plain", "who are you",
                                      "add_header Proxy-Authenticate 'Basic realm=\"corp\"' always;"));
    options.locations.push_back("location = /chunked { js_content chunks.chunks; }");
    // An empty location falls back to nginx's static file handling, which sends a Content-Length,
    // so progress can be given as a percentage.
    options.locations.push_back("location /files/ { }");
    // The same files compressed on their way, as many a CDN sends them when asked.
    options.locations.push_back(
        "location /packed/ { rewrite ^/packed/(.*)$ /files/$1 break; gzip on; gzip_types *; gzip_min_length 1; }");
    return options;
}

// Everything one raw request reported.
struct RawReports {
    // A copy of what the head callback got. `status` holds either the HTTP status or, where no
    // usable answer came, a code of the request manager.
    struct Head {
        int status;
        // Zero when the answer gave no length.
        uint64_t length;
        network::RawHeaders headers;
    };
    struct Data {
        // A final report has 100 for a complete body and 0 for a failed one. Before the end it is
        // the percentage received, held at 99 at most, or 1 when the length is unknown.
        int progress;
        bool finished;
        std::vector<uint8_t> bytes;
    };

    network::RawHeadersFunction headersCallback() {
        // The callback captures the shared inbox and not `this`, so it stays valid when the
        // `RawReports` is returned by value from `send` or goes away before the request does.
        return [heads = mHeads](int status, uint64_t length, const network::RawHeaders& headers,
                                std::vector<std::string>) {
            heads->put({status, length, headers});
        };
    }
    network::RawDataFunction dataCallback() {
        return [data = mData](int progress, network::FinishedFlag finished, const std::vector<uint8_t>& bytes) {
            data->put({progress, static_cast<bool>(finished), bytes});
        };
    }
    // Waits until a report with the finished flag has arrived, and throws when none comes within
    // the bound. The throw ends the test there, so code after this call may use
    // `finals().front()`.
    void waitForEnd(std::chrono::seconds bound = std::chrono::seconds(20)) {
        if (!testsupport::waitUntil([&] { return !finals().empty(); }, bound)) {
            throw std::runtime_error("the raw request never ended");
        }
        // Anything wrongly reported after the end would come at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<Head> heads() const { return mHeads->values(); }
    // Returns all final reports and not just the first, so that a request which wrongly ends twice
    // shows up as a size of 2.
    std::vector<Data> finals() const {
        std::vector<Data> found;
        for (const Data& d : mData->values()) {
            if (d.finished) found.push_back(d);
        }
        return found;
    }
    // The progress values of the reports before the end, in order of arrival.
    std::vector<int> chunkProgress() const {
        std::vector<int> found;
        for (const Data& d : mData->values()) {
            if (!d.finished) found.push_back(d.progress);
        }
        return found;
    }
    // Joins the bytes of all data reports, the final one included. Bytes handed over with the end
    // would therefore count as body too.
    std::string body() const {
        std::string text;
        for (const Data& d : mData->values()) text.append(d.bytes.begin(), d.bytes.end());
        return text;
    }
    std::string header(const std::string& name) const {
        // The copy needs a name: looping over `heads().front().headers` directly would leave the
        // loop reading a temporary that is already destroyed.
        const std::vector<Head> all = heads();
        for (const auto& pair : all.front().headers) {
            if (pair.first == name) return pair.second;
        }
        return "<none>";
    }

    // Both inboxes are shared with the callbacks handed out. Their use count therefore tells
    // whether a request still holds on to its callbacks, which the test of a vanished manager
    // relies on.
    std::shared_ptr<testsupport::Inbox<Head>> mHeads = std::make_shared<testsupport::Inbox<Head>>();
    std::shared_ptr<testsupport::Inbox<Data>> mData = std::make_shared<testsupport::Inbox<Data>>();
};

// Pairs a request manager with a live nginx for each test. `get` builds a request for a path on
// that server, and `send` runs it to its end and returns what was reported. The counters belong to
// the bed, so a test sees the total of the requests it made through that manager.
class RawRequestsTest : public ::testing::Test {
protected:
    // Blocks until the final report, so requests sent one after another reach the server, and its
    // access log, in that order.
    RawReports send(const RawHttpRequest& request) {
        RawReports reports;
        mBed.manager->rawHttpRequest(request, reports.headersCallback(), reports.dataCallback(), CORLITH_LOCATION);
        reports.waitForEnd();
        return reports;
    }
    RawHttpRequest get(const std::string& path) const {
        RawHttpRequest request;
        request.uri = mServer.origin() + path;
        request.trackingId = "raw-test";
        return request;
    }
    int64_t counter(const std::string& name) const { return mBed.requestCounter(name); }

    testsupport::RequestManagerTestBed mBed;
    NginxServer mServer{rawOptions()};
};

// Runs one request for each kind of answer and compares status, progress and body with what the
// server sent. The server's log and the counters are checked only after the loop, against the sum
// of all requests.
TEST_F(RawRequestsTest, AnswersReachTheCallerUnprocessed) {
    std::string large(150000, 'x');
    // A repeating alphabet instead of one letter, so that blocks lost or put in the wrong order
    // change the body.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    mServer.writeFile("files/large.bin", large);
    struct Case {
        const char* path;
        int status;
        // The values follow from blocks of 64 KiB: of 150000 bytes, 65536 are 43 percent and
        // 131072 are 87 percent, rounded down. The last block completes the body but is reported
        // as 99, because 100 is kept for the final report.
        std::vector<int> progress;
        std::string body;
        network::RequestStatus telemetry;
    };
    const Case cases[] = {
        {"/files/large.bin", 200, {43, 87, 99}, large, network::RequestStatus::Sent},
        // Without a length every chunk reports 1.
        {"/chunked", 200, {1, 1, 1}, "one,two,three", network::RequestStatus::Sent},
        {"/empty", 204, {}, "", network::RequestStatus::Sent},
        // Error statuses are answers too: their bodies are streamed.
        {"/broken", 500, {99}, "server trouble", network::RequestStatus::Sent},
        {"/see-other", 303, {99}, "", network::RequestStatus::Sent},
        // Not followed: the redirect itself, its body unread.
        {"/moved", 302, {}, "", network::RequestStatus::Redirected},
    };
    for (const Case& c : cases) {
        const RawReports reports = send(get(c.path));
        ASSERT_EQ(reports.heads().size(), 1u) << c.path;
        EXPECT_EQ(reports.heads().front().status, c.status) << c.path;
        ASSERT_EQ(reports.finals().size(), 1u) << c.path;
        EXPECT_EQ(reports.finals().front().progress, 100) << c.path;
        EXPECT_TRUE(reports.finals().front().bytes.empty()) << c.path;
        // The number of chunks of an answer without a length depends on timing, so its list of
        // progress values cannot be compared as a whole.
        if (std::string(c.path) != "/chunked") {
            EXPECT_EQ(reports.chunkProgress(), c.progress) << c.path;
        } else {
            // How the chunks arrive is up to the network: each reports 1 all the same.
            for (int progress : reports.chunkProgress()) EXPECT_EQ(progress, 1);
        }
        if (c.status == 303) {
            // nginx answers a 303 with a page of its own.
            EXPECT_NE(reports.body().find("303 See Other"), std::string::npos) << reports.body();
        } else {
            EXPECT_EQ(reports.body(), c.body) << c.path;
        }
    }
    // A second request for the same path, to look at its headers. It also counts in the totals
    // below.
    const RawReports moved = send(get("/moved"));
    EXPECT_EQ(moved.header("Location"), "/elsewhere");
    // The reported length has to agree with the header, whether or not nginx sent one with the
    // redirect.
    EXPECT_EQ(moved.heads().front().length,
              moved.header("Content-Length") == "<none>" ? 0u : std::stoull(moved.header("Content-Length")));
    // Six cases and the extra `/moved` make seven entries. A redirect that was followed would add
    // an eighth, for `/elsewhere`.
    EXPECT_EQ(mServer.accessLog(std::size(cases) + 1).size(), std::size(cases) + 1) << "no redirect was followed";
    for (const auto& entry : mServer.accessLog()) {
        EXPECT_EQ(testsupport::logField(entry, "trackingId"), "") << "the tracking id names the request in logs only";
        EXPECT_EQ(testsupport::logField(entry, "date"), "");
        EXPECT_EQ(testsupport::logField(entry, "userAgent"), "HalvoBrumo");
    }
    // Counted after the final report: each is awaited.
    EXPECT_TRUE(testsupport::waitUntil([&] { return counter("count_redirectedRequests") == 2; }));
    EXPECT_TRUE(testsupport::waitUntil([&] { return counter("count_sendhttprequest") == 5; }))
        << counter("count_sendhttprequest");
    // A status of 500 is a delivered answer and no failure of the request.
    EXPECT_EQ(counter("count_failedRequests"), 0);
}

// Notes the order in which the two callbacks run, and posts a form to see that method and content
// type reach the server. The 303 page is small enough to come as a single chunk, hence exactly
// three reports.
TEST_F(RawRequestsTest, HeadersComeOnceFirstAndKeepTheLibrarysOrder) {
    RawHttpRequest request = get("/see-other");
    request.method = HttpMethod::Post;
    request.body = "name=value";
    request.contentType = "application/x-www-form-urlencoded";
    request.headers = {{"X-Custom", "1"}};
    // List and mutex are shared with the callbacks, which may run on another thread than the test.
    auto order = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    RawReports reports;
    auto heads = reports.headersCallback();
    auto data = reports.dataCallback();
    mBed.manager->rawHttpRequest(
        request,
        [=](int status, uint64_t length, const network::RawHeaders& headers, std::vector<std::string> extras) {
            EXPECT_TRUE(extras.empty());
            {
                std::lock_guard<std::mutex> lock(*mutex);
                order->push_back("head");
            }
            heads(status, length, headers, extras);
        },
        [=](int progress, network::FinishedFlag finished, const std::vector<uint8_t>& bytes) {
            {
                std::lock_guard<std::mutex> lock(*mutex);
                order->push_back(finished ? "end" : "chunk");
            }
            // Passed on only after the order was noted. Once `waitForEnd` has seen the final
            // report, the "end" is already in the list and the test can read it without the lock.
            data(progress, finished, bytes);
        },
        CORLITH_LOCATION);
    reports.waitForEnd();
    EXPECT_EQ(*order, (std::vector<std::string>{"head", "chunk", "end"}));
    std::vector<std::string> names;
    const std::vector<RawReports::Head> received = reports.heads();
    for (const auto& header : received.front().headers) names.push_back(header.first);
    // Lower case matters to the comparison: by plain byte values "B" would sort before "a", while
    // the library's header map puts "a" first.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return StringUtils::toLower(a) < StringUtils::toLower(b);
    })) << "the library's case-insensitive order";
    const auto entry = mServer.accessLog(1).back();
    EXPECT_EQ(testsupport::logField(entry, "method"), "POST");
    EXPECT_EQ(testsupport::logField(entry, "contentType"), "application/x-www-form-urlencoded");
}

// Server and caller wait for each other here: the server holds back the rest of the body until the
// callback has seen the first byte. A client that collected bytes into larger blocks would never
// release it in time.
TEST_F(RawRequestsTest, ByteModeHandsOverEachPieceAsItArrives) {
    // The second chunk is sent only once the first has reached the caller; read in 64 KiB
    // blocks it would wait for the second.
    auto firstSeen = std::make_shared<std::atomic<bool>>(false);
    testsupport::ScriptedServer server(
        [firstSeen](testsupport::ScriptedServer::Connection& connection) {
            connection.readRequest();
            // One chunk of the chunked encoding: its size in hex, a line break, then that many
            // bytes. Here that is a single "a", with no end of the body yet.
            connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n");
            // Ten seconds is longer than the eight the test waits below. If the first byte is held
            // back, the test fails on its own bound before the server gives up waiting and sends
            // the rest, which would let it pass.
            testsupport::waitUntil([&] { return firstSeen->load(); }, std::chrono::seconds(10));
            connection.write("2\r\nbc\r\n0\r\n\r\n");
            // The connection stays open, so the end of the body must be recognised by the chunk of
            // size 0 and not by a close.
            connection.hold();
        },
        testsupport::loopbackServerTls());
    RawHttpRequest request;
    request.uri = server.origin() + "/bytes";
    request.readByteByByte = true;
    RawReports reports;
    auto data = reports.dataCallback();
    mBed.manager->rawHttpRequest(
        request, reports.headersCallback(),
        [=](int progress, network::FinishedFlag finished, const std::vector<uint8_t>& bytes) {
            // True for the first piece only, as the bytes that follow are "b" and "c".
            if (!bytes.empty() && bytes.front() == 'a') *firstSeen = true;
            data(progress, finished, bytes);
        },
        CORLITH_LOCATION);
    reports.waitForEnd(std::chrono::seconds(8));
    EXPECT_EQ(reports.body(), "abc");
    // The "a" comes by itself, and "bc" may come in one piece or two.
    EXPECT_GE(reports.chunkProgress().size(), 2u);
    for (int progress : reports.chunkProgress()) EXPECT_EQ(progress, 1);
    EXPECT_EQ(reports.finals().front().progress, 100);
}

// The head of such an answer is already reported as 200 when the body breaks off, so the caller
// learns of the failure only from the final report's progress of 0.
TEST_F(RawRequestsTest, ABodyThatBreaksOffIsAFailure) {
    struct Case {
        const char* name;
        std::string answer;
    };
    // One body stops at 50000 of the 100000 bytes announced. The other stops after three of the
    // five bytes of its second chunk, where no total length says that anything is missing.
    const Case cases[] = {
        {"cut", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'z')},
        {"cut chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\nwor"},
    };
    for (const Case& c : cases) {
        const std::string answer = c.answer;
        testsupport::ScriptedServer server(
            [answer](testsupport::ScriptedServer::Connection& connection) {
                connection.readRequest();
                connection.write(answer);
                connection.closeAbruptly();
            },
            testsupport::loopbackServerTls());
        RawHttpRequest request;
        request.uri = server.origin() + "/cut";
        const RawReports reports = send(request);
        ASSERT_EQ(reports.heads().size(), 1u) << c.name;
        EXPECT_EQ(reports.heads().front().status, 200) << c.name;
        ASSERT_EQ(reports.finals().size(), 1u) << c.name;
        EXPECT_EQ(reports.finals().front().progress, 0) << c.name;
    }
    // One failure for each of the two cases. The counter is raised after the final report, so it
    // has to be awaited.
    EXPECT_TRUE(testsupport::waitUntil([&] { return counter("count_failedRequests") == 2; }));
    EXPECT_EQ(counter("count_sendhttprequest"), 0) << "never reported as sent";
}

// There is no `waitForEnd` in the loop on purpose: head and final report must both be there when
// `rawHttpRequest` returns.
TEST_F(RawRequestsTest, EarlyFailuresReportBeforeReturning) {
    testsupport::LogCapture log;
    struct Case {
        const char* uri;
        int code;
    };
    // An empty text, an address without a host and a text that is no address all give the same
    // code.
    const Case cases[] = {{"", toCode(RequestManagerError::EmptyUrl)},
                          {"https:///nohost", toCode(RequestManagerError::EmptyUrl)},
                          {"not a url at all", toCode(RequestManagerError::EmptyUrl)}};
    for (const Case& c : cases) {
        RawHttpRequest request;
        request.uri = c.uri;
        RawReports reports;
        mBed.manager->rawHttpRequest(request, reports.headersCallback(), reports.dataCallback(), CORLITH_LOCATION);
        ASSERT_EQ(reports.heads().size(), 1u) << c.uri;
        EXPECT_EQ(reports.heads().front().status, c.code) << c.uri;
        EXPECT_EQ(reports.heads().front().length, 0u);
        ASSERT_EQ(reports.finals().size(), 1u) << c.uri;
        EXPECT_EQ(reports.finals().front().progress, 0) << c.uri;
    }
    // Three requests were refused, yet this message is logged exactly once.
    EXPECT_EQ(log.messagesWith("Empty uri - not making the request").size(), 1u);

    // An empty head callback is skipped; the data still arrives.
    RawReports dataOnly;
    // `nullptr` becomes an empty `std::function`, which would throw if it were called.
    mBed.manager->rawHttpRequest(get("/broken"), nullptr, dataOnly.dataCallback(), CORLITH_LOCATION);
    dataOnly.waitForEnd();
    EXPECT_EQ(dataOnly.body(), "server trouble");
}

// The caller gets the manager's own code in place of the 407. The server's headers are kept, while
// its body "who are you" is withheld and the end counts as failed.
TEST_F(RawRequestsTest, AProxyAnswerWithoutAPromptIsFinal) {
    const RawReports reports = send(get("/proxy-auth"));
    EXPECT_EQ(reports.heads().front().status, toCode(RequestManagerError::ProxyPromptRefused));
    EXPECT_EQ(reports.header("Proxy-Authenticate"), "Basic realm=\"corp\"");
    EXPECT_EQ(reports.finals().front().progress, 0);
    EXPECT_EQ(reports.body(), "");
    // A second entry would mean that the request was tried again.
    EXPECT_EQ(mServer.accessLog(1).size(), 1u);
}

// The exception is caught and logged with its text, and the request then goes on as if the
// callback had returned: the body is streamed and the end reports 100.
TEST_F(RawRequestsTest, AThrowingHeadCallbackDoesNotStopTheBody) {
    testsupport::LogCapture log;
    RawReports reports;
    auto heads = std::make_shared<std::atomic<int>>(0);
    mBed.manager->rawHttpRequest(
        get("/broken"),
        [heads](int, uint64_t, const network::RawHeaders&, std::vector<std::string>) {
            ++*heads;
            throw std::runtime_error("head trouble");
        },
        reports.dataCallback(), CORLITH_LOCATION);
    reports.waitForEnd();
    EXPECT_EQ(heads->load(), 1);
    EXPECT_EQ(reports.body(), "server trouble");
    EXPECT_EQ(reports.finals().front().progress, 100);
    EXPECT_EQ(log.messagesWith("Exception thrown: head trouble").size(), 1u);
}

// Counts the clients created as requests with different certificate checks are sent. The expected
// numbers build on each other, so the order of the requests matters.
TEST_F(RawRequestsTest, ClientsAreSharedOnlyBetweenEqualChecks) {
    send(get("/empty"));
    // Taken after a first request, so that the client for the default checks already exists and
    // only further ones are counted.
    const uint64_t made = mBed.manager->services().clients->clientCreationCount();
    send(get("/empty"));
    EXPECT_EQ(mBed.manager->services().clients->clientCreationCount(), made) << "the same checks share the client";

    RawHttpRequest unverified = get("/empty");
    unverified.validateCertificates = false;
    send(unverified);
    EXPECT_EQ(mBed.manager->services().clients->clientCreationCount(), made + 1);

    RawHttpRequest judged = get("/empty");
    auto judgements = std::make_shared<std::atomic<int>>(0);
    // Returning true accepts the server's certificate.
    judged.certificateCallback = [judgements](const std::shared_ptr<network::certificate_info>&) {
        ++*judgements;
        return true;
    };
    send(judged);
    send(judged);
    // One client for the unverified request and one for each of the two judged ones: even the same
    // request sent twice does not share its client.
    EXPECT_EQ(mBed.manager->services().clients->clientCreationCount(), made + 3)
        << "a request's own judge gets a client of its own";
    // Each of the two requests had its certificate judged, so the second did not ride on a
    // connection the first had opened.
    EXPECT_EQ(judgements->load(), 2);
}

// Both requests ask for the same token and differ only in whether the server's certificate is
// checked. The token must go out with the first and be left off the second.
TEST_F(RawRequestsTest, NoAccessTokenGoesToAServerThatIsNotVerified) {
    mBed.authentication->setToken(network::RequestToken::Box, "box-token");
    for (bool validate : {true, false}) {
        RawHttpRequest request = get("/empty");
        request.requestToken = network::RequestToken::Box;
        request.validateCertificates = validate;
        send(request);
    }
    // Entries are in the order of the loop: first the verified request, then the unverified one.
    const auto log = mServer.accessLog(2);
    EXPECT_EQ(testsupport::logField(log[0], "authorization"), "Bearer box-token");
    EXPECT_EQ(testsupport::logField(log[1], "authorization"), "");
}

// Cancels two requests at different stages and then checks that the same manager starts nothing
// new. Neither server ever finishes its answer, so each end seen here comes from the cancel.
TEST_F(RawRequestsTest, CancelAndShutdownEndASilentPeer) {
    testsupport::ScriptedServer silent(
        [](testsupport::ScriptedServer::Connection& connection) {
            connection.readRequest();
            connection.hold();
        },
        testsupport::loopbackServerTls());
    // Silent before the head, and silent in the middle of the body.
    testsupport::ScriptedServer stalled(
        [](testsupport::ScriptedServer::Connection& connection) {
            connection.readRequest();
            connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
            connection.hold();
        },
        testsupport::loopbackServerTls());
    auto start = [&](const std::string& origin, RawReports& reports) {
        RawHttpRequest request;
        request.uri = origin + "/silent";
        // Needed for the stalled server: its three bytes do not fill a block, and without this
        // mode the wait for "abc" below could not succeed.
        request.readByteByByte = true;
        mBed.manager->rawHttpRequest(request, reports.headersCallback(), reports.dataCallback(), CORLITH_LOCATION);
    };
    RawReports beforeHead;
    RawReports midBody;
    start(silent.origin(), beforeHead);
    start(stalled.origin(), midBody);
    // Makes sure that this request is in the middle of its body before the cancel, and not still
    // waiting for its head.
    ASSERT_TRUE(testsupport::waitUntil([&] { return midBody.body() == "abc"; }));
    ASSERT_EQ(mBed.manager->services().outstanding->outstandingRequestCount(), 2u);
    mBed.manager->services().outstanding->cancelOutstandingHttpRequests();
    beforeHead.waitForEnd();
    midBody.waitForEnd();
    // No head had arrived, so the cancel itself is reported as one. The other request keeps the
    // 200 it already reported and shows the cancel only in its final progress of 0.
    EXPECT_EQ(beforeHead.heads().front().status, network::RestResponse::kCancelledErrorCode);
    EXPECT_EQ(beforeHead.finals().front().progress, 0);
    EXPECT_EQ(midBody.heads().front().status, 200);
    EXPECT_EQ(midBody.finals().size(), 1u);
    EXPECT_EQ(midBody.finals().front().progress, 0);

    // Cancelling every request is the table's end: a request after it, before the manager's
    // shutdown and after it, is answered as cancelled at its first wait and sends nothing.
    for (const bool shutDown : {false, true}) {
        if (shutDown) mBed.manager->shutdown();
        RawReports afterwards;
        start(silent.origin(), afterwards);
        afterwards.waitForEnd();
        ASSERT_EQ(afterwards.finals().size(), 1u) << "shut down " << shutDown;
        EXPECT_EQ(afterwards.heads().front().status, network::RestResponse::kCancelledErrorCode) << shutDown;
        EXPECT_EQ(mBed.manager->services().outstanding->outstandingRequestCount(), 0u) << shutDown;
    }
    // The one connection is that of the first request. The two sent after the cancel never got as
    // far as connecting.
    EXPECT_EQ(silent.connections(), 1) << "nothing sent after the cancel";
}

// The caller reads each chunk where the transport received it: the transport goes on
// receiving into other memory while the caller holds a chunk, whether the caller is slower than
// the network or cancels the request while it holds one.
TEST_F(RawRequestsTest, AChunkTheCallerHoldsStaysAsItCameWhileTheBodyGoesOn) {
    std::string large(6 * 1024 * 1024, '\0');
    // The term `i / 251` shifts the pattern as it goes, so that blocks at different places differ:
    // byte 0 is "a" and byte 65536 is "j". A chunk overwritten with later bytes of the body is
    // thereby noticed.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    mServer.writeFile("files/held.bin", large);
    struct Case {
        const char* name;
        const char* path;
        // The chunk during which the caller cancels the request; -1 never.
        int cancelAt;
    };
    // At 2 ms for each chunk this adds about 128 ms to a request.
    constexpr int kSlowChunks = 64;
    // The case that cancels has to stay last. Cancelling all outstanding requests also ends the
    // manager's use for later ones, which would be answered as cancelled.
    const Case cases[] = {
        {"slow reader", "/files/held.bin", -1},
        // An inflated body is written into the body stream, never received into it.
        {"slow reader of an inflated body", "/packed/held.bin", -1},
        {"cancel while holding a chunk", "/files/held.bin", 10},
    };
    for (const Case& c : cases) {
        RawHttpRequest request = get(c.path);
        // Without asking for compression the client would get the plain file from `/packed/` too,
        // and the inflating path would go untested.
        request.requestCompressedResponse = std::string(c.path).find("packed") != std::string::npos;
        RawReports reports;
        auto data = reports.dataCallback();
        auto chunks = std::make_shared<std::atomic<int>>(0);
        auto changed = std::make_shared<std::atomic<int>>(0);
        // The callback needs the manager to cancel the request. Its own copy of the pointer spares
        // it from reaching through the fixture.
        auto manager = mBed.manager;
        const int cancelAt = c.cancelAt;
        mBed.manager->rawHttpRequest(
            request, reports.headersCallback(),
            [=](int progress, network::FinishedFlag finished, const std::vector<uint8_t>& bytes) {
                if (!finished) {
                    // Copied before the pause and compared after it, so a difference means that
                    // the memory behind `bytes` was written to while the caller held it.
                    const std::vector<uint8_t> seen = bytes;
                    // Numbered from 0, so a `cancelAt` of 10 means the eleventh chunk, and -1
                    // matches none.
                    const int chunk = (*chunks)++;
                    // Cancelled before the pause, from inside the callback, so that the request is
                    // torn down while this chunk is still in use.
                    if (chunk == cancelAt) manager->services().outstanding->cancelOutstandingHttpRequests();
                    // Slower than the network: meanwhile the transport fills what it may. The first
                    // chunks, while the transport still has most of the body to receive, are
                    // where a reused buffer would be overwritten; a pause for each of the body's
                    // hundreds of chunks only made a loaded machine miss the wait below.
                    if (chunk < kSlowChunks || chunk == cancelAt)
                        std::this_thread::sleep_for(std::chrono::milliseconds(chunk == cancelAt ? 50 : 2));
                    if (seen != bytes) ++*changed;
                }
                // Recorded last: when `waitForEnd` sees the final report, all comparisons are done
                // and `changed` no longer moves.
                data(progress, finished, bytes);
            },
            CORLITH_LOCATION);
        reports.waitForEnd(std::chrono::seconds(60));
        EXPECT_EQ(changed->load(), 0) << c.name << ": a chunk changed while the caller held it";
        ASSERT_EQ(reports.finals().size(), 1u) << c.name;
        const std::string body = reports.body();
        if (c.cancelAt < 0) {
            EXPECT_EQ(reports.finals().front().progress, 100) << c.name;
            // Compared with `==` inside `EXPECT_TRUE`, so that a failure prints two sizes and not
            // 6 MiB of text.
            EXPECT_TRUE(body == large) << c.name << ": " << body.size() << " of " << large.size() << " bytes";
        } else {
            EXPECT_EQ(reports.finals().front().progress, 0) << c.name;
            EXPECT_LT(body.size(), large.size()) << c.name;
            // What arrived before the cancel must be an unbroken beginning of the file. How much
            // of it arrived is left open.
            EXPECT_TRUE(large.compare(0, body.size(), body) == 0) << c.name << ": the bytes before the cancel";
        }
        // The request may leave the table a little after its final report, so this is awaited too.
        EXPECT_TRUE(testsupport::waitUntil([&] {
            return mBed.manager->services().outstanding->outstandingRequestCount() == 0;
        })) << c.name;
    }
}

// A raw request whose manager goes while it waits for its answer, or in the middle of its body,
// reports nothing more and lets go of its callbacks.
TEST_F(RawRequestsTest, AManagerGoneBeforeTheAnswerOrMidBodyReportsNothing) {
    struct Case {
        const char* name;
        // What the server sends before it holds the connection.
        const char* sent;
    };
    const Case cases[] = {
        {"before the answer", ""},
        {"mid-body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A bed for each case, since its manager is destroyed on the way.
        testsupport::RequestManagerTestBed bed;
        testsupport::ScriptedServer server(
            [&c](testsupport::ScriptedServer::Connection& connection) {
                connection.readRequest();
                if (*c.sent) connection.write(c.sent);
                connection.hold();
            },
            testsupport::loopbackServerTls());
        RawReports reports;
        RawHttpRequest request;
        request.uri = server.origin() + "/held";
        request.readByteByByte = true;
        bed.manager->rawHttpRequest(request, reports.headersCallback(), reports.dataCallback(), CORLITH_LOCATION);
        // Mid-body, the arrival of "abc" shows how far the request is. Before the answer there is
        // nothing to see in the reports, so the table of outstanding requests is asked instead.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return *c.sent ? reports.body() == "abc"
                           : bed.manager->services().outstanding->outstandingRequestCount() == 1;
        }));
        // None before the answer and one mid-body. The number must still be the same at the end.
        const size_t heads = reports.heads().size();
        std::weak_ptr<network::HttpRequestManager> weak = bed.manager;
        bed.manager.reset();
        // Dropping the bed's pointer is not enough if the waiting request holds one as well. The
        // manager must really go although the server never answers.
        ASSERT_TRUE(testsupport::waitUntil([&] { return weak.expired(); }));
        // A count of 1 leaves only `reports` itself. From then on no callback exists that could
        // add a report, which makes the two checks below conclusive.
        EXPECT_TRUE(testsupport::waitUntil([&] { return reports.mData.use_count() == 1; }))
            << "the request still holds its callbacks";
        EXPECT_EQ(reports.heads().size(), heads);
        EXPECT_TRUE(reports.finals().empty());
    }
}

// Needs no server: it checks only the text made for the log. The address is replaced as a whole,
// since both its path and its query may hold secrets.
TEST(RawHttpRequestTest, LogLineNeverShowsTheUri) {
    RawHttpRequest request;
    request.uri = "https://files.example/secret?sig=abc123";
    request.method = HttpMethod::Delete;
    request.validateCertificates = false;
    request.useClientCertificate = true;
    request.trackingId = "T-1";
    const std::string line = request.toString("Making Raw HTTP request");
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("abc123"), std::string::npos) << line;
    // The method appears in its short form "DEL", and the two flags are written as quoted words.
    for (const char* part :
         {"Making Raw HTTP request", "\"uri\":\"<redacted>\"", "\"method\":\"DEL\"",
          "\"validateCertificates\":\"false\"", "\"useClientCertificate\":\"true\"", "\"trackingId\":\"T-1\""}) {
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    }
    // Comparing positions fixes the order of the fields. That they are present was checked above.
    EXPECT_LT(line.find("\"uri\""), line.find("\"method\""));
    EXPECT_LT(line.find("\"useClientCertificate\""), line.find("\"trackingId\""));
}

}  // namespace
