// REST requests through the request manager against real servers on 127.0.0.1: nginx over TLS
// from the test PKI, and scripted servers for what nginx will not do.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/NetworkClientErrors.h"
#include "Core/NetworkPerformanceTimers.h"
#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "Network/Clients/SharedClients.h"
#include "Network/Interfaces/NetworkErrorClassification.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Requests/HttpRequest.h"
#include "Network/Requests/RestRequest.h"
#include "Network/Rest/LimitedResponseBody.h"
#include "Network/Services/HttpTransportHooks.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "tests/support/FreePort.h"
#include "tests/support/Inbox.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RequestManagerTestBed.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/WaitUntil.h"

namespace {

using network::HttpMethod;
using network::RequestManagerError;
using network::RestRequest;
using network::RestResponse;
using network::toCode;
using testsupport::answerRoute;
using testsupport::NginxServer;

// REST requests are sent through a real request manager, and the answers, the counters and the
// servers' own records are checked. The fixture's tests share one set of nginx routes; the
// scripted tests each write the bytes, pauses and broken connections nginx would not produce.
// Where a test must show that nothing was sent again, it counts requests at the server, because
// the answer alone cannot tell. The response limit is read when a manager is made, so tests with a
// small limit store the setting first and then replace the bed's manager. Tests that swap the
// global transport hooks put the originals back before they end.
const char* const kMissingBody =
    R"({"message":"no such thing","errorCode":4040,"errors":[{"errorCode":7,"description":"gone"}]})";

// Options for one TLS server with a route for each kind of answer the fixture's tests ask for. The
// /gzip body is 2000 letters in a JSON object, and gzip_min_length 1 lets nginx compress it
// whatever its length. /echo goes through capturingRoute, and its log entry is where a test reads
// the body that was sent.
NginxServer::Options serviceOptions() {
    NginxServer::Options options;
    options.tls = testsupport::loopbackServerTls();
    options.add(answerRoute("= /json", 200, "application/json", R"({"value":42})"))
        .add(answerRoute("= /created", 201, "application/json; charset=utf-8", R"({"id":"a1"})"))
        .add(answerRoute("= /empty", 204, "", ""))
        .add(answerRoute("= /missing", 404, "application/json", kMissingBody))
        .add(answerRoute("= /broken", 500, "text/plain", "broken"))
        .add(answerRoute("= /text", 200, "text/plain; charset=utf-8", "plain words"))
        .add(answerRoute("= /any", 200, "*/*", "raw bytes"))
        .add(answerRoute("= /image", 200, "image/png", "not read"))
        .add(answerRoute("= /upper", 200, "Application/JSON", R"({"value":1})"))
        .add(answerRoute("= /bad-json", 200, "application/json", "{not json"))
        .add(answerRoute("= /gzip", 200, "application/json",
                         std::string(R"({"padding":")") + std::string(2000, 'x') + "\"}",
                         "gzip on; gzip_types application/json; gzip_min_length 1;"))
        .add(testsupport::capturingRoute("/echo", 200, "application/json", R"({"stored":true})"));
    return options;
}

// A GET with a null JSON value for its body and no headers. Tests that need more set the fields of
// the returned request before sending it.
RestRequest get(const std::string& origin, const std::string& path) {
    return RestRequest(HttpMethod::Get, origin, path, web::json::value(), {}, {});
}

// GoogleTest makes a new fixture for every test, so the bed's counters and the server's access log
// start empty; the checks for exact counts and for an empty log depend on that.
class RestRequestPathTest : public ::testing::Test {
protected:
    std::shared_ptr<testsupport::FakeMicroServices> mMicroServices() { return mBed.microServices; }

    testsupport::RequestManagerTestBed mBed;
    // Declared after the bed and so destroyed before it.
    NginxServer mServer{serviceOptions()};
};

// One request per route, with the checks chosen by the data type: a JSON value, a text, or bytes.
TEST_F(RestRequestPathTest, SuccessfulAnswersByContentType) {
    struct Case {
        const char* path;
        uint16_t status;
        RestResponse::DataType type;
        // For JSON it is compared with the value serialized again, so it is written without
        // spaces. An empty text in a JSON row means that the body is not compared.
        std::string body;
    };
    // The type None does not mean that there is no body: /text is None and still has its words in
    // body(), while /image is None with nothing in it.
    const Case cases[] = {
        // JSON answers are reported as 200 whatever 2xx came.
        {"/json", 200, RestResponse::DataType::Json, R"({"value":42})"},
        {"/created", 200, RestResponse::DataType::Json, R"({"id":"a1"})"},
        {"/gzip", 200, RestResponse::DataType::Json, ""},
        {"/empty", 204, RestResponse::DataType::None, ""},
        {"/text", 200, RestResponse::DataType::None, "plain words"},
        {"/any", 200, RestResponse::DataType::Bytes, "raw bytes"},
        // Neither read nor parsed: an image.
        {"/image", 200, RestResponse::DataType::None, ""},
        // Media types are case-insensitive: a JSON type written in capitals is JSON.
        {"/upper", 200, RestResponse::DataType::Json, R"({"value":1})"},
    };
    for (const Case& c : cases) {
        const RestResponse response = mBed.send(get(mServer.origin(), c.path));
        EXPECT_FALSE(response.errorHappened()) << c.path << ": " << response.errorText();
        EXPECT_EQ(response.httpStatusCode(), c.status) << c.path;
        EXPECT_EQ(response.dataType(), c.type) << c.path;
        // Leaves out /gzip, whose long body has a test of its own.
        if (c.type == RestResponse::DataType::Json && !c.body.empty()) {
            EXPECT_EQ(response.json().serialize(), c.body) << c.path;
            // The served text and the serialized one are the same here, so their lengths agree: 12
            // for {"value":42}.
            EXPECT_EQ(response.bodySize(), c.body.size()) << c.path;
        }
        if (c.type == RestResponse::DataType::None) {
            EXPECT_EQ(response.body(), c.body) << c.path;
        }
        if (c.type == RestResponse::DataType::Bytes) {
            // Copied into a local first: begin() and end() must come from the same vector, not
            // from two calls.
            const std::vector<uint8_t> bytes = response.bytes();
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.body) << c.path;
            EXPECT_EQ(response.bodySize(), c.body.size()) << c.path;
        }
        EXPECT_EQ(response.method(), "GET") << c.path;
        EXPECT_EQ(response.endpointUrl(), mServer.origin() + c.path) << c.path;
        EXPECT_FALSE(response.wasDisconnected()) << c.path;
    }
}

// Checks both halves: the response's JSON is whole after unpacking, and the server's log shows
// that the request asked for gzip.
TEST_F(RestRequestPathTest, CompressedAnswersAreAskedForAndUnpacked) {
    RestRequest request = get(mServer.origin(), "/gzip");
    request.requestCompressedResponse = true;
    const RestResponse response = mBed.send(request);
    ASSERT_TRUE(response.hasJson()) << response.errorText();
    EXPECT_EQ(response.json().at("padding").as_string(), std::string(2000, 'x'));
    const auto log = mServer.accessLog(1);
    // Searched for within the header, which may list other encodings beside gzip.
    EXPECT_NE(testsupport::logField(log.back(), "acceptEncoding").find("gzip"), std::string::npos);
}

// An error body in JSON fills the code, the text and the sub-errors; a plain text one leaves the
// status to speak. The same 404 turns into a success once the request lists it as acceptable.
TEST_F(RestRequestPathTest, FailedAnswersCarryTheServersError) {
    const RestResponse missing = mBed.send(get(mServer.origin(), "/missing"));
    EXPECT_TRUE(missing.errorHappened());
    EXPECT_EQ(missing.httpStatusCode(), 404);
    EXPECT_EQ(missing.errorCode(), 4040);
    EXPECT_EQ(missing.errorText(), "no such thing");
    EXPECT_EQ(missing.cloudAppsSubErrors(), (RestResponse::SubErrors{{7, "gone"}}));
    // The server answered, so the failure is not the client's.
    EXPECT_FALSE(missing.clientError());

    const RestResponse broken = mBed.send(get(mServer.origin(), "/broken"));
    EXPECT_TRUE(broken.errorHappened());
    EXPECT_EQ(broken.httpStatusCode(), 500);
    EXPECT_FALSE(broken.hasJson());
    EXPECT_TRUE(broken.shouldRetry()) << "a server error may be tried again";
    // The Result made from the response carries the status as well.
    EXPECT_EQ(broken.result().httpStatusCode(), 500);

    RestRequest accepted = get(mServer.origin(), "/missing");
    // Changes how the status is judged, not what is reported: the response still says 404.
    accepted.acceptableStatusCodes = {404};
    const RestResponse acceptedMissing = mBed.send(accepted);
    EXPECT_FALSE(acceptedMissing.errorHappened()) << "a status the caller accepts is reported as success";
    EXPECT_EQ(acceptedMissing.httpStatusCode(), 404);
}

// A 200 declared as JSON with the body {not json. The failure is the parse's, with its own code
// and prefix, and it does not count as a client error although no error status came.
TEST_F(RestRequestPathTest, BodyThatIsNotJsonFailsAsAParseError) {
    const RestResponse response = mBed.send(get(mServer.origin(), "/bad-json"));
    EXPECT_TRUE(response.errorHappened());
    EXPECT_EQ(response.errorCode(), toCode(RequestManagerError::InvalidJson));
    EXPECT_EQ(response.errorText().rfind("JsonException: ", 0), 0u) << response.errorText();
    EXPECT_FALSE(response.clientError());
}

// Posts a small object and reads from the server's log what went over the wire, which the response
// could not show.
TEST_F(RestRequestPathTest, SendsTheCommonHeadersAndTheBody) {
    mBed.manager->addCustomHeaders({{"X-A", "1"}, {"X-Custom", "c"}});
    RestRequest request(HttpMethod::Post, mServer.origin(), "/echo", web::json::value::parse(R"({"k":"v"})"),
                        {{"X-A", "2"}}, {});
    request.verifySSLCertificatePinning = false;  // not one of our own services: the product's User-Agent
    request.compressRequest = true;               // sent uncompressed all the same
    const RestResponse response = mBed.send(request);
    ASSERT_FALSE(response.errorHappened()) << response.errorText();
    EXPECT_TRUE(response.json().at("stored").as_bool());

    const web::json::value entry = mServer.accessLog(1).back();
    EXPECT_EQ(testsupport::logField(entry, "method"), "POST");
    EXPECT_EQ(testsupport::logField(entry, "body"), R"({"k":"v"})");
    EXPECT_EQ(testsupport::logField(entry, "contentType"), "application/json");
    // Empty although compressRequest is set, which shows the body went out as it was.
    EXPECT_EQ(testsupport::logField(entry, "contentEncoding"), "");
    EXPECT_EQ(testsupport::logField(entry, "userAgent"), "HalvoBrumo");
    EXPECT_EQ(testsupport::logField(entry, "trackingId").rfind("ITCLIENT_", 0), 0u);
    // The id the server saw is the one handed back to the caller, so a log line on either side can
    // be matched to the other.
    EXPECT_EQ(testsupport::logField(entry, "trackingId"), response.trackingId());
    const std::string date = testsupport::logField(entry, "date");
    // A UTC time with milliseconds, such as 2015-10-21T07:28:00.000Z, has 24 characters and ends
    // in Z.
    EXPECT_EQ(date.size(), 24u) << date;
    EXPECT_EQ(date.back(), 'Z') << date;
}

// Tells clients and connections apart: the manager's counters say how many clients were made, the
// connection field of the access log how many connections carried the requests.
TEST_F(RestRequestPathTest, SharedClientsOnlyForPinnedRequestsAndTheyKeepTheirConnection) {
    auto connections = [&](size_t first, size_t count) {
        const auto log = mServer.accessLog(first + count);
        std::set<std::string> seen;
        for (size_t i = first; i < first + count; ++i) seen.insert(testsupport::logField(log[i], "connection"));
        return seen.size();
    };
    constexpr size_t kRequests = 5;
    RestRequest pinned = get(mServer.origin(), "/json");
    for (size_t i = 0; i < kRequests; ++i) mBed.send(pinned);
    // Five pinned requests: the first makes the client and the other four reuse it.
    EXPECT_EQ(mBed.manager->services().clients->clientCreationCount(), 1u);
    EXPECT_EQ(mBed.manager->services().clients->sharedClientReuseCount(), kRequests - 1);
    // The library hands a connection back to its pool a moment after the answer, so a request
    // that follows at once may open another; most ride the kept-alive one.
    EXPECT_LT(connections(0, kRequests), kRequests);

    RestRequest unpinned = pinned;
    unpinned.verifySSLCertificatePinning = false;
    for (size_t i = 0; i < kRequests; ++i) mBed.send(unpinned);
    // The shared client and one for each of the five unpinned requests, six in all.
    EXPECT_EQ(mBed.manager->services().clients->clientCreationCount(), 1 + kRequests)
        << "a client of its own for every unpinned request";
    // Clients of one origin and the same settings share their pool, so their own clients still
    // ride a kept-alive connection.
    EXPECT_LT(connections(kRequests, kRequests), kRequests);

    // Drops the shared client, so the next pinned request has to make another: seven, which is 2 +
    // 5.
    mBed.manager->clearSharedHTTPClients();
    mBed.send(pinned);
    EXPECT_EQ(mBed.manager->services().clients->clientCreationCount(), 2 + kRequests);
}

// Counters first, then a failure event for a request that names its service.
TEST_F(RestRequestPathTest, RequestsAreCountedAndFailuresReported) {
    mBed.send(get(mServer.origin(), "/json"));
    RestRequest posted(HttpMethod::Post, mServer.origin(), "/echo", web::json::value::parse(R"({"a":1})"), {}, {});
    mBed.send(posted);
    // A request is counted once its answer has been handed over, so the count may come a
    // moment after the answer.
    EXPECT_TRUE(testsupport::waitUntil([&] { return mBed.requestCounter("count_sendhttprequest") == 2; }));
    // {"a":1} is 7 bytes; the GET before it adds nothing.
    EXPECT_TRUE(testsupport::waitUntil([&] { return mBed.requestCounter("count_sendbytes") == 7; }))
        << "the bytes of the one body sent";

    mMicroServices()->setTelemetryName(network::MicroService::Upgrade, "upgrade");
    // The endpoint names the service as well as the address. A parse failure is no server error,
    // the kind that is reported even for a request without a service.
    RestRequest parseFailure(
        HttpMethod::Get, network::RestRequestEndpoint(network::MicroService::Upgrade, mServer.origin(), "/bad-json"),
        network::RestRequestContent(web::json::value(), {}), "checkUpgrade");
    EXPECT_EQ(mBed.send(parseFailure).errorCode(), toCode(RequestManagerError::InvalidJson));
    // Polled, because the event may be recorded after the answer has been returned.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        for (const auto& event : mBed.telemetryService->events()) {
            if (event.name == "Failures") return true;
        }
        return false;
    }));
}

// Each row has an address that cannot be sent to, and a request whose token is missing follows.
// The answers carry a code of the manager's own and count as client errors.
TEST_F(RestRequestPathTest, RefusedBeforeSending) {
    struct Case {
        const char* name;
        std::string baseUrl;
        std::string path;
        int errorCode;
        bool clientError;
    };
    const Case cases[] = {
        {"no URL", "", "/json", toCode(RequestManagerError::EmptyUrl), true},
        {"no host", "https://", "/json", toCode(RequestManagerError::EmptyUrl), true},
        {"action that is no URI", mServer.origin(), "/a b", toCode(RequestManagerError::BadUrl), true},
    };
    for (const Case& c : cases) {
        const RestResponse response = mBed.send(get(c.baseUrl, c.path));
        EXPECT_TRUE(response.errorHappened()) << c.name;
        EXPECT_EQ(response.errorCode(), c.errorCode) << c.name;
        EXPECT_EQ(response.clientError(), c.clientError) << c.name;
    }
    // Checked before the sign-out part: the third row has the server's real address, so a request
    // sent in spite of its path could have shown up here.
    EXPECT_EQ(mServer.accessLog().size(), 0u);

    // The address is good this time; what is lacking is the token of the kind the request asks
    // for.
    mBed.authentication->signOut(network::RequestToken::Google);
    RestRequest google = get(mServer.origin(), "/json");
    google.requestToken = network::RequestToken::Google;
    const RestResponse unauthenticated = mBed.send(google);
    EXPECT_EQ(unauthenticated.errorCode(), toCode(RequestManagerError::NotAuthenticated));
    EXPECT_TRUE(unauthenticated.clientError());
}

// A manager that has been shut down still answers: the callback gets a cancelled response, and the
// returned id is null because there is no request to cancel.
TEST_F(RestRequestPathTest, AfterShutdownEveryRequestEndsCancelled) {
    mBed.manager->shutdown();
    testsupport::Inbox<RestResponse> answers;
    const corlith::guid id = mBed.manager->httpRestRequest(
        get(mServer.origin(), "/json"), [&](const RestResponse& response) { answers.put(response); },
        corlith::source::location::current(__FILE__, __LINE__, __func__));
    EXPECT_TRUE(id.isNull());
    // The values are read without waiting, so the callback must have run before httpRestRequest
    // returned.
    ASSERT_EQ(answers.values().size(), 1u) << "answered at once, not left waiting";
    EXPECT_EQ(answers.values()[0].errorCode(), RestResponse::kCancelledErrorCode);
    EXPECT_EQ(mServer.accessLog().size(), 0u);
}

// Replaces the global function that sends a request by one that throws, and checks how each kind
// of exception is turned into a response.
TEST_F(RestRequestPathTest, AFailureWhileHandingOverCarriesTheTrackingIdWhateverWasThrown) {
    struct Case {
        const char* name;
        // Throws the exception of its row.
        std::function<void()> raise;
        int32_t errorCode;
        std::string errorText;
    };
    // The order from special to general matters to the expected codes: a uri_exception is a
    // std::exception too, but must give BadUrl and not the generic text. The thrown int is no
    // std::exception, so no message can be taken from it.
    const Case cases[] = {
        {"an unparsable URI", [] { throw web::uri_exception("bad"); }, toCode(RequestManagerError::BadUrl),
         "Failed to create URI object"},
        {"a std::exception", [] { throw std::runtime_error("no socket"); }, toCode(RequestManagerError::HandlingFailed),
         "GenericException: no socket"},
        {"anything else", [] { throw 7; }, toCode(RequestManagerError::HandlingFailed), "Unknown Casablanca exception"},
    };
    // The hook is global to the process; without the original put back, the tests that run later
    // would throw as well.
    const network::CasablancaHttpRequestFunc original = network::overrideable::g_casablancaHttpRequestFunc;
    for (const Case& c : cases) {
        // Takes whatever arguments the hook is called with and uses none. It holds a reference to
        // the row, which is good for as long as the table exists; the original is back before that
        // ends.
        network::overrideable::g_casablancaHttpRequestFunc = [&c](auto&&...) { c.raise(); };
        RestRequest request = get(mServer.origin(), "/json");
        // Another id for each row, so an id left over from the row before would not match.
        request.trackingId = std::string("tracking ") + c.name;
        const RestResponse response = mBed.send(request);
        EXPECT_EQ(response.errorCode(), c.errorCode) << c.name;
        EXPECT_EQ(response.errorText(), c.errorText) << c.name;
        EXPECT_EQ(response.trackingId(), request.trackingId) << c.name;
        // Present although nothing was sent, so a caller that reads timers finds them after such a
        // failure too.
        EXPECT_TRUE(response.networkPerformanceTimers()) << c.name;
    }
    network::overrideable::g_casablancaHttpRequestFunc = original;
    EXPECT_EQ(mServer.accessLog().size(), 0u);
}

// --- Scripted servers ---

const char* const kJsonHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n";

// Three ways for an exchange to break, each on a server of its own: a status line that is none, no
// status line, and a body shorter than announced.
TEST(RestRequestPathScriptedTest, BrokenExchanges) {
    testsupport::RequestManagerTestBed bed;
    struct Case {
        const char* name;
        testsupport::ScriptedServer::Script script;
        // 0 means that the code is not compared.
        int errorCode;
        bool retriable;
        // Empty means that the text is not compared.
        std::string errorText;
    };
    const Case cases[] = {
        {"malformed status line",
         [](auto& connection) {
             connection.readRequest();
             connection.write("HTTX/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
             // Keeps the connection open, so the failure comes from the malformed line and not
             // from a close.
             connection.hold();
         },
         0, false, "Invalid HTTP status line"},
        {"closed before the status line",
         [](auto& connection) {
             connection.readRequest();
             // Closed after the request was read and before a byte of the answer was written,
             // which must be reported as ECONNABORTED.
             connection.closeAbruptly();
         },
         ECONNABORTED, false, "Failed to read HTTP status line"},
        {"closed in the middle of a JSON body",
         [](auto& connection) {
             connection.readRequest();
             // kJsonHead announces 40 bytes and 7 follow, so the close falls inside the body and
             // not after it.
             connection.write(std::string(kJsonHead) + R"({"cut":)");
             connection.closeAbruptly();
         },
         toCode(RequestManagerError::HandlingFailed), false, ""},
    };
    for (const Case& c : cases) {
        testsupport::ScriptedServer server(c.script);
        const RestResponse response = bed.send(get(server.origin(), "/"));
        EXPECT_TRUE(response.errorHappened()) << c.name;
        if (c.errorCode != 0) {
            EXPECT_EQ(response.errorCode(), c.errorCode) << c.name << ": " << response.errorText();
        }
        EXPECT_EQ(response.shouldRetry(), c.retriable) << c.name;
        if (!c.errorText.empty()) {
            EXPECT_EQ(response.errorText(), c.errorText) << c.name;
        }
        EXPECT_FALSE(response.sslError()) << c.name;
    }
    // The exchange whose body broke off had its head answered: counted as sent, not failed.
    EXPECT_EQ(bed.requestCounter("count_failedRequests"), 2);
}

// A body that breaks off fails the answer whatever its content type says, or when it says none:
// 1506, as a JSON body that breaks off does, never a success with what came or with nothing.
TEST(RestRequestPathScriptedTest, ABodyThatBreaksOffFailsWhateverItsType) {
    // Whole announces the true length. Cut and Reset announce 100000 bytes for a body of 40,000
    // and end the connection in different ways. ChunkedCut sends one complete chunk but not the
    // closing one, so no length tells the client what is lacking.
    enum class End { Whole, Cut, ChunkedCut, Reset };
    struct Framing {
        const char* name;
        End end;
        // The body follows its head a moment later, so it is read after the head was answered.
        bool late;
    };
    const Framing framings[] = {
        {"whole", End::Whole, false},
        {"Content-Length cut", End::Cut, false},
        {"Content-Length cut after the head", End::Cut, true},
        {"chunked cut", End::ChunkedCut, false},
        {"chunked cut after the head", End::ChunkedCut, true},
        {"reset", End::Reset, false},
    };
    struct Type {
        // Empty means that the head has no Content-Type at all.
        const char* contentType;
        // The type a whole body is reported as; after a cut it must be None for every row.
        RestResponse::DataType whole;
    };
    const Type types[] = {
        {"application/json", RestResponse::DataType::Json},         {"text/plain", RestResponse::DataType::None},
        {"application/octet-stream", RestResponse::DataType::None}, {"*/*", RestResponse::DataType::Bytes},
        {"application/x-protobuf", RestResponse::DataType::None},   {"", RestResponse::DataType::None},
    };
    // A JSON string of 40,000 bytes: whole, every type reads it.
    const std::string body = "\"" + std::string(39998, 'x') + "\"";
    // Tell the server's script which row is being run. They are atomic because the script does not
    // run on the test's thread, and they point into the tables above, which outlive the servers.
    std::atomic<const Framing*> framing{nullptr};
    std::atomic<const Type*> type{nullptr};
    // A whole answer keeps its connection for the next request; a cut one ends it.
    const testsupport::ScriptedServer::Script script = [&](auto& connection) {
        // An empty request means that there is nothing more to read on this connection.
        while (!connection.readRequest().empty()) {
            const Framing& f = *framing.load();
            const std::string contentType = type.load()->contentType;
            std::string head = "HTTP/1.1 200 OK\r\n";
            if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
            std::string sent = body;
            if (f.end == End::ChunkedCut) {
                head += "Transfer-Encoding: chunked\r\n";
                char size[16];
                // A chunk starts with its length in hexadecimal: 40,000 is 9c40, which with the
                // line end and the closing zero fits well into the 16 characters.
                std::snprintf(size, sizeof size, "%zx\r\n", body.size());
                // The chunk ends; the last chunk never comes.
                sent = size + body + "\r\n";
            } else {
                // A cut body is 60,000 bytes short of what the head promises.
                head += "Content-Length: " + std::to_string(f.end == End::Whole ? body.size() : 100000) + "\r\n";
            }
            head += "\r\n";
            // The head goes out alone and the body 100 ms later; otherwise both are in one write
            // and can arrive together. The client may handle the two in different places, and both
            // must end in the same failure.
            if (f.late) {
                connection.write(head);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                connection.write(sent);
            } else {
                connection.write(head + sent);
            }
            // Back to reading, since the client may send the next request on the same connection.
            if (f.end == End::Whole) continue;
            // A reset and a close without warning reach the client as different errors of the
            // connection; the test expects the same answer for both.
            if (f.end == End::Reset) {
                connection.reset();
            } else {
                connection.closeAbruptly();
            }
            return;
        }
    };
    testsupport::ScriptedServer plain(script);
    // The same script over TLS, where a stream that ends early is noticed by another layer than
    // over plain TCP.
    testsupport::ScriptedServer tls(script, testsupport::loopbackServerTls());
    testsupport::RequestManagerTestBed bed;
    // Two servers, six framings and six types: 72 exchanges with one bed.
    for (const testsupport::ScriptedServer* server : {&plain, &tls}) {
        for (const Framing& f : framings) {
            for (const Type& t : types) {
                // The first character tells whether there is a type, as an empty string begins
                // with its closing zero.
                SCOPED_TRACE(server->origin() + " " + f.name + " " + (*t.contentType ? t.contentType : "(no type)"));
                // Both are set before the request goes out and stay until its answer is back, so
                // the script reads the row that belongs to the request.
                framing = &f;
                type = &t;
                const RestResponse response = bed.send(get(server->origin(), "/"));
                if (f.end == End::Whole) {
                    EXPECT_FALSE(response.errorHappened()) << response.errorText();
                    EXPECT_EQ(response.dataType(), t.whole);
                    continue;
                }
                EXPECT_TRUE(response.errorHappened());
                EXPECT_EQ(response.errorCode(), toCode(RequestManagerError::HandlingFailed)) << response.errorText();
                EXPECT_EQ(response.errorText().rfind("GenericException: ", 0), 0u) << response.errorText();
                // The head said 200, but the response must not: a caller that looks at the status
                // alone would take the cut body for a success.
                EXPECT_EQ(response.httpStatusCode(), 0);
                EXPECT_FALSE(response.shouldRetry());
                EXPECT_EQ(response.dataType(), RestResponse::DataType::None);
                EXPECT_EQ(response.endpointUrl(), server->origin() + "/");
            }
        }
    }
}

// The server puts 400 ms between head and body, so the time spent waiting can be told from the
// time spent parsing.
TEST(RestRequestPathScriptedTest, TheWaitForAJsonBodyIsReportedApartFromItsParse) {
    testsupport::RequestManagerTestBed bed;
    testsupport::ScriptedServer server([](auto& connection) {
        connection.readRequest();
        const std::string body = R"({"value":"late"})";
        connection.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n");
        // The head is answered; the body keeps the extraction waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        connection.write(body);
        connection.hold();
    });
    const RestResponse response = bed.send(get(server.origin(), "/"));
    ASSERT_TRUE(response.hasJson()) << response.errorText();
    const auto timers = response.networkPerformanceTimers();
    // Ends the test when there are no timers, as the next lines go through the pointer.
    ASSERT_TRUE(timers);
    const int64_t extraction = timers->getTimeForPhase(network::Phase::ExtractJson);
    const int64_t waited = timers->getTimeForPhase(network::Phase::WaitExtractJson);
    // A little under the 400 ms of the pause, because the client starts to count when it handles
    // the head, which may be some time after the server wrote it.
    EXPECT_GE(extraction, 350);
    // Nearly all of the extraction was the wait for the body, none of it the parse.
    EXPECT_GE(waited, 300);
    // The wait is a part of the extraction and cannot be longer than it.
    EXPECT_LE(waited, extraction);
}

// The server offers 512 MiB in pieces of 1 MiB and notes when a write fails. A client that took
// the whole answer before refusing it would let the server write to the end.
TEST(RestRequestPathScriptedTest, AnAnswerPastTheLimitFailsWithoutBeingHeldWhole) {
    // 536870912 bytes, the number written out in the Content-Length of the first row; the two have
    // to be changed together.
    constexpr uint64_t kAnswerSize = 512ull * 1024 * 1024;
    testsupport::RequestManagerTestBed bed;
    struct Case {
        const char* name;
        const char* head;
        bool chunked;
    };
    // Three ways to mark the end of a body. The first tells the size in advance, the other two
    // leave the client to find out while it reads that the limit is passed.
    const Case cases[] = {
        {"announced", "Content-Type: application/json\r\nContent-Length: 536870912\r\n", false},
        {"chunked", "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n", true},
        {"until closed", "Content-Type: application/json\r\nConnection: close\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the server whose script refers to them, so they are destroyed after it.
        std::atomic<uint64_t> sent{0};
        std::atomic<bool> refused{false};
        testsupport::ScriptedServer server([&](auto& connection) {
            connection.readRequest();
            if (!connection.write(std::string("HTTP/1.1 200 OK\r\n") + c.head + "\r\n")) return;
            const std::string piece(1024 * 1024, ' ');
            char size[32];
            // The size line of a chunk, in hexadecimal: 1 MiB is 100000.
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            while (sent.load() < kAnswerSize) {
                // A failed write means that the client is gone, which is what the test waits for.
                // With chunks, each piece goes between its size line and a line end.
                if (!connection.write(c.chunked ? size + piece + "\r\n" : piece)) {
                    refused = true;
                    return;
                }
                // Counts the pieces alone, without the size lines, so the three rows can be held
                // to the same bound.
                sent += piece.size();
            }
            if (c.chunked) connection.write("0\r\n\r\n");
            connection.hold();
        });
        // About 64 MiB cross loopback before the refusal: under ThreadSanitizer on a loaded
        // machine that alone took two minutes, so the bound only catches an answer that never comes.
        const RestResponse response = bed.send(get(server.origin(), "/"), std::chrono::seconds(600));
        EXPECT_TRUE(response.errorHappened());
        EXPECT_EQ(response.errorCode(), RestResponse::kResponseTooLargeErrorCode) << response.errorText();
        // The client dropped the connection near the limit: the rest never left the server.
        EXPECT_TRUE(testsupport::waitUntil([&] { return refused.load(); }, std::chrono::seconds(60)));
        // Twice the limit and not the limit itself: bytes the server has written may still lie in
        // socket buffers, not yet seen by the client.
        EXPECT_LT(sent.load(), 2 * network::HttpRequestManager::kDefaultRestResponseLimit);
    }
}

// An answer past the limit is final whatever its status says: not a success for a status the
// caller accepts, not sent again for a retry or with a fresh token.
TEST(RestRequestPathScriptedTest, AnAnswerOneBytePastASmallLimitFailsOnceWithItsStatus) {
    // Announced gives the length in the head, UntilClosed ends the body with the connection, and
    // Chunked ends it with an empty chunk.
    enum class Framing { Announced, UntilClosed, Chunked };
    struct Status {
        const char* name;
        uint16_t status;
        // The caller's acceptable statuses.
        std::vector<uint16_t> accepted;
        // Sent with a token that a 401 would have refreshed.
        bool token;
    };
    // Apart from the 200, each status has a path of its own that could hide the limit: a retry for
    // the 500, a success for the accepted 404, a token refresh for the 401.
    const Status statuses[] = {
        {"200", 200, {}, false},
        {"500, retried otherwise", 500, {}, false},
        {"404 accepted", 404, {404}, false},
        {"401 with a token", 401, {}, true},
    };
    struct Case {
        uint64_t limit;
        Framing framing;
        // A reference into the table above, which therefore has to outlive the list of cases.
        const Status& status;
    };
    std::vector<Case> cases;
    // Two limits, three framings and four statuses make 24 cases.
    for (uint64_t limit : {1000u, 16000u}) {
        for (Framing framing : {Framing::Announced, Framing::UntilClosed, Framing::Chunked}) {
            for (const Status& status : statuses) cases.push_back({limit, framing, status});
        }
    }
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.limit) + " framing " + std::to_string(static_cast<int>(c.framing)) +
                                 " status " + c.status.name;
        SCOPED_TRACE(name);
        // A bed for each case, so that counters, tokens and the limit setting do not carry over.
        testsupport::RequestManagerTestBed bed;
        bed.setDefault(network::HttpRequestManager::kRestResponseLimitSettingKey, std::to_string(c.limit));
        // The limit is read when a manager is made.
        bed.manager->shutdown();
        // Built from the parts of the bed, so the fakes the test sets up and asks are those the
        // new manager uses.
        bed.manager = std::make_shared<network::HttpRequestManager>(
            bed.microServices, bed.proxyManager, bed.authentication, bed.networkTelemetry, bed.timers,
            corlith::handle<ICoreFramework>(bed.core), true, std::string());
        std::atomic<int> requests{0};
        std::atomic<int> withToken{0};
        testsupport::ScriptedServer server([&](auto& connection) {
            // Goes on reading after an answer, so a request sent again on the same connection
            // would be counted.
            for (std::string head = connection.readRequest(); !head.empty(); head = connection.readRequest()) {
                ++requests;
                // Header names may be written in any letter case, so the whole head is lowered
                // before the search. The parameter is an unsigned char because tolower is
                // undefined for a negative char.
                std::transform(head.begin(), head.end(), head.begin(),
                               [](unsigned char ch) { return std::tolower(ch); });
                if (head.find("authorization: bearer first") != std::string::npos) ++withToken;
                // One byte past the limit, sent with the head in one write, so it arrives with it.
                const std::string body(c.limit + 1, 'x');
                std::string answer = "HTTP/1.1 " + std::to_string(c.status.status) +
                                     (c.status.status == 200 ? " OK" : " Oops") +
                                     "\r\nContent-Type: application/json\r\n";
                // The size that counts is that of the body, limit + 1. For a limit of 1000 that is
                // a Content-Length of 1001 or a chunk size line of 3e9.
                switch (c.framing) {
                    case Framing::Announced:
                        answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                        break;
                    case Framing::UntilClosed: answer += "Connection: close\r\n\r\n" + body; break;
                    case Framing::Chunked: {
                        char size[32];
                        std::snprintf(size, sizeof size, "%zx\r\n", body.size());
                        answer += "Transfer-Encoding: chunked\r\n\r\n" + (size + body) + "\r\n0\r\n\r\n";
                        break;
                    }
                }
                if (!connection.write(answer)) return;
                // The close is the end of the body here; without it the client could not tell that
                // the answer is complete.
                if (c.framing == Framing::UntilClosed) {
                    connection.closeAbruptly();
                    return;
                }
            }
        });
        // The token goes to the product's services, so the server is made one of them. A refresh
        // would turn "first" into "second", and withToken counts the requests that came with
        // "first".
        if (c.status.token) {
            bed.microServices->addServiceUrl(server.origin());
            bed.authentication->setToken(network::RequestToken::HalvoBrumo, "first");
            bed.authentication->setTokenAfterRefresh(network::RequestToken::HalvoBrumo, "second");
        }
        // A request that a retriable failure (or a 500) would send again.
        RestRequest request = get(server.origin(), "/");
        // Makes a second request possible: without it a single request at the server would prove
        // nothing about the limit.
        request.isEligibleForRetry = true;
        request.acceptableStatusCodes = c.status.accepted;
        const RestResponse response = bed.send(request);
        EXPECT_TRUE(response.errorHappened());
        EXPECT_EQ(response.errorCode(), RestResponse::kResponseTooLargeErrorCode) << response.errorText();
        // The status survives, unlike in an answer whose body broke off, where it is 0.
        EXPECT_EQ(response.httpStatusCode(), c.status.status);
        EXPECT_FALSE(response.shouldRetry());
        EXPECT_EQ(requests.load(), 1) << "fetched again";
        if (c.status.token) {
            EXPECT_EQ(withToken.load(), 1) << "the request went without its token";
            // The 401 must not set off a refresh, because an answer past the limit is final.
            EXPECT_EQ(bed.authentication->refreshCount(network::RequestToken::HalvoBrumo), 0);
        }
    }
}

// A REST answer's body buffer that passes its limit at a chosen step of its head's handling, as
// the transport's next write would while the head is handled: at the `refuseAt`th time the
// handling asks whether the body can be read (1: right after the check of the refusal, before
// the failure of the body is rethrown; 2: right after that, before the body is opened for
// reading; 3 and 4: as the parse takes the bytes), before it answers. Only the asks of the thread
// it was armed on count, the handling's.
class RefusingBody : public network::LimitedResponseBody {
public:
    // refuseAt counts from 1, as the first ask that counts raises mAsks to 1 before it is
    // compared.
    RefusingBody(uint64_t limit, int refuseAt) : LimitedResponseBody(limit), mRefuseAt(refuseAt) {}

    // Called on the thread that is about to handle the head, as it records the calling thread.
    // Asks made before this, or on other threads, are not counted.
    void arm() {
        std::lock_guard<std::mutex> lock(mMutex);
        mHandler = std::this_thread::get_id();
        mArmed = true;
    }
    // Tells the test that the chosen step was reached and the buffer did refuse; without it a row
    // whose step is never reached could pass unnoticed.
    bool refusedByTheTest() const { return mRefusedHere.load(); }

    // Counts the ask, passes the limit if it is the chosen one, and then lets the base answer, so
    // the answer already reflects the refusal.
    bool can_read() const override {
        bool refuseNow = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // The order of the conditions matters: mAsks is raised only when the body is armed and
            // the thread is the right one. Comparing for equality makes it happen once: with 3,
            // the third ask refuses and the fourth does not write again.
            refuseNow = mArmed && std::this_thread::get_id() == mHandler && ++mAsks == mRefuseAt;
        }
        // Done after the lock is released: an ask made during the write would otherwise lock the
        // same non-recursive mutex twice on one thread. The cast is needed because can_read() is
        // const and writing is not; the object itself is not const, so it is allowed.
        if (refuseNow) const_cast<RefusingBody*>(this)->passTheLimit();
        return LimitedResponseBody::can_read();
    }

private:
    // Bytes past the limit, written as the transport writes them: the buffer refuses them and
    // closes with its failure.
    void passTheLimit() {
        // One byte more than the limit in a single write, so it is refused whatever the buffer
        // holds already.
        const std::vector<uint8_t> bytes(limit() + 1, 'x');
        try {
            // get() waits for the write and rethrows its failure here. The bytes are not copied,
            // so the vector has to live until then.
            putn_nocopy(bytes.data(), bytes.size()).get();
        } catch (const network::response_too_large_exception&) {
            // Set only by the exception for too large a body; a write that went through leaves it
            // false, and the test then fails.
            mRefusedHere = true;
        }
    }

    const int mRefuseAt;
    // Guards the three fields that follow; mutable, like the counter, because can_read() is const.
    mutable std::mutex mMutex;
    std::thread::id mHandler;
    bool mArmed = false;
    mutable int mAsks = 0;
    // Atomic instead of guarded, as the test reads it without taking the lock.
    std::atomic<bool> mRefusedHere{false};
};

// A body that passes the limit while its head is handled ends the answer as too large with its
// status, once, whichever step of the handling it meets: never taken for a failure of another
// kind, which a retry would send again.
TEST(RestRequestPathScriptedTest, ABodyPassingTheLimitWhileItsHeadIsHandledFailsOnceAtEveryStep) {
    struct Case {
        const char* name;
        // The number of the ask at which the body passes its limit.
        int refuseAt;
    };
    const Case cases[] = {
        {"after the refusal's check, before the rethrow", 1},
        {"after the rethrow's check, before the body is opened", 2},
        {"after the body is opened, before its bytes are taken for the parse", 3},
        {"as its bytes are taken for the parse", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::RequestManagerTestBed bed;
        // The 7 bytes the server sends are far below this, so the limit is passed by RefusingBody
        // alone.
        bed.setDefault(network::HttpRequestManager::kRestResponseLimitSettingKey, "1000");
        // The limit is read when a manager is made.
        bed.manager->shutdown();
        bed.manager = std::make_shared<network::HttpRequestManager>(
            bed.microServices, bed.proxyManager, bed.authentication, bed.networkTelemetry, bed.timers,
            corlith::handle<ICoreFramework>(bed.core), true, std::string());
        std::atomic<int> requests{0};
        testsupport::ScriptedServer server([&](auto& connection) {
            // Would answer and count a second request as well, which is how a retry of the 500
            // would show.
            while (!connection.readRequest().empty()) {
                ++requests;
                // A status that is retried, with a body well within the limit.
                if (!connection.write("HTTP/1.1 500 Oops\r\nContent-Type: application/json\r\n"
                                      "Content-Length: 7\r\n\r\n{\"a\":1}"))
                    return;
            }
        });
        // Every body made for this row, in order. The first belongs to the first request; a retry
        // would add another.
        std::vector<std::shared_ptr<RefusingBody>> bodies;
        std::mutex bodiesMutex;
        // Both hooks are global, and the replacements below refer to locals of this round of the
        // loop, so they must not stay in place after it.
        const network::RestResponseBodyFunc originalBody = network::overrideable::g_restResponseBodyFunc;
        const network::CasablancaHttpRequestFunc originalSend = network::overrideable::g_casablancaHttpRequestFunc;
        // Gives the manager a RefusingBody where it would have had its usual buffer, with the
        // limit the manager passes, and keeps a pointer to it for the send hook and the checks.
        network::overrideable::g_restResponseBodyFunc = [&](uint64_t limit) {
            auto body = std::make_shared<RefusingBody>(limit, c.refuseAt);
            std::lock_guard<std::mutex> lock(bodiesMutex);
            bodies.push_back(body);
            return body;
        };
        // The head's handling starts on the thread that runs the completion.
        network::overrideable::g_casablancaHttpRequestFunc =
            [&](std::shared_ptr<web::http::client::http_client> client, const web::http::http_request& message,
                std::shared_ptr<pplx::cancellation_token_source> source, const network::HttpRequest& request,
                network::HttpResponseCompletion completion) {
                std::shared_ptr<RefusingBody> body;
                {
                    std::lock_guard<std::mutex> lock(bodiesMutex);
                    // The body made last is the one for the request now being sent. It has to
                    // exist already, as back() needs a list that is not empty.
                    body = bodies.back();
                }
                // The real transport still does the sending; the completion alone is wrapped. The
                // wrapper shares ownership of the body, so it is there whenever the completion
                // runs.
                originalSend(std::move(client), message, std::move(source), request,
                             [body, completion = std::move(completion)](pplx::task<web::http::http_response> task) {
                                 // Before the completion and on its thread: what the transport
                                 // asked earlier is left out, and the first ask of the handling is
                                 // number 1.
                                 body->arm();
                                 completion(std::move(task));
                             });
            };
        RestRequest request = get(server.origin(), "/");
        request.isEligibleForRetry = true;
        const RestResponse response = bed.send(request);
        // Put back before the checks, because a failing ASSERT returns from the test at once.
        network::overrideable::g_casablancaHttpRequestFunc = originalSend;
        network::overrideable::g_restResponseBodyFunc = originalBody;

        ASSERT_FALSE(bodies.empty());
        EXPECT_TRUE(bodies.front()->refusedByTheTest()) << "the step was not reached";
        EXPECT_TRUE(response.errorHappened());
        EXPECT_EQ(response.errorCode(), RestResponse::kResponseTooLargeErrorCode) << response.errorText();
        // Still the status of the head, though the body was refused while that head was being
        // handled.
        EXPECT_EQ(response.httpStatusCode(), 500);
        EXPECT_FALSE(response.shouldRetry());
        EXPECT_EQ(requests.load(), 1) << "fetched again";
    }
}

// A failure status is acted on (a retry, a token refresh) once its body has arrived, whatever
// its content type: a body that passes the limit after the head came ends the answer as too
// large, and nothing is sent again. The server holds the rest of the body until a second
// request comes (one sent again at once) or a while has passed.
TEST(RestRequestPathScriptedTest, AFailureStatusWhoseBodyPassesTheLimitAfterItsHeadIsNotSentAgain) {
    struct Case {
        const char* name;
        uint16_t status;
        bool token;
    };
    // The two statuses that would lead to a second request: a 500 by a retry, a 401 by a refreshed
    // token.
    const Case cases[] = {{"500, retried otherwise", 500, false}, {"401 with a token", 401, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::RequestManagerTestBed bed;
        // The first chunk has 10 bytes and the second 1000, so the body passes the limit with the
        // second one, 1010 in all, and not before.
        bed.setDefault(network::HttpRequestManager::kRestResponseLimitSettingKey, "1000");
        bed.manager->shutdown();
        bed.manager = std::make_shared<network::HttpRequestManager>(
            bed.microServices, bed.proxyManager, bed.authentication, bed.networkTelemetry, bed.timers,
            corlith::handle<ICoreFramework>(bed.core), true, std::string());
        std::atomic<int> requests{0};
        testsupport::ScriptedServer server([&](auto& connection) {
            while (!connection.readRequest().empty()) {
                ++requests;
                // The size line "a" is hexadecimal for the ten digits after it. The head and this
                // chunk are enough for a client that acts on the status too early.
                if (!connection.write("HTTP/1.1 " + std::to_string(c.status) +
                                      " Oops\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "a\r\n0123456789\r\n"))
                    return;
                // When all is well no second request comes, so each case spends the full three
                // seconds here. A shorter wait would give a request sent too early less time to
                // show up.
                testsupport::waitUntil([&] { return requests.load() > 1; }, std::chrono::seconds(3));
                char size[32];
                // 1000 in hexadecimal is 3e8.
                std::snprintf(size, sizeof size, "%x\r\n", 1000u);
                if (!connection.write(size + std::string(1000, 'x') + "\r\n0\r\n\r\n")) return;
            }
        });
        if (c.token) {
            // Without the service address the token would not be sent, and the 401 would have
            // nothing to refresh.
            bed.microServices->addServiceUrl(server.origin());
            bed.authentication->setToken(network::RequestToken::HalvoBrumo, "first");
            bed.authentication->setTokenAfterRefresh(network::RequestToken::HalvoBrumo, "second");
        }
        RestRequest request = get(server.origin(), "/");
        request.isEligibleForRetry = true;
        const RestResponse response = bed.send(request);
        EXPECT_EQ(response.errorCode(), RestResponse::kResponseTooLargeErrorCode) << response.errorText();
        EXPECT_EQ(response.httpStatusCode(), c.status);
        EXPECT_FALSE(response.shouldRetry());
        EXPECT_EQ(requests.load(), 1) << "fetched again";
        // Holds for the 500 as well, where no token is set.
        EXPECT_EQ(bed.authentication->refreshCount(network::RequestToken::HalvoBrumo), 0);
    }
}

// Cut without TLS's close before its status line, a TLS stream tells no more than a TCP
// connection closed there: the connection was aborted, as over plain TCP, never EPERM (the
// truncation's own value).
TEST(RestRequestPathScriptedTest, ATlsStreamCutBeforeItsStatusLineIsAnAbortedConnectionNotAPermissionError) {
    // Reading the request needs a finished handshake, so the cut falls on an established TLS
    // stream and not on its setup, where it would be an error of another kind.
    testsupport::RequestManagerTestBed bed;
    testsupport::ScriptedServer server(
        [](auto& connection) {
            connection.readRequest();
            connection.closeAbruptly();
        },
        testsupport::loopbackServerTls());
    const RestResponse response = bed.send(get(server.origin(), "/"));
    EXPECT_TRUE(response.errorHappened());
    EXPECT_EQ(response.errorCode(), ECONNABORTED) << response.errorText();
    // A TLS connection that was cut is not reported as a problem with TLS.
    EXPECT_FALSE(response.sslError());
    EXPECT_NE(response.errorCode(), EPERM);
}

// Its own time limit of 1 s ends the request, not the default one, which cannot end it sooner
// than its 30 s: told apart by that, not by a bound a loaded machine's delays may pass.
TEST(RestRequestPathScriptedTest, ASilentPeerTimesOut) {
    testsupport::RequestManagerTestBed bed;
    // Takes the connection and sends nothing, so a time limit is what ends the request.
    testsupport::ScriptedServer server([](auto& connection) { connection.hold(); });
    RestRequest request = get(server.origin(), "/");
    request.timeout = std::chrono::seconds(1);
    const auto started = std::chrono::steady_clock::now();
    // The test waits for twice the default limit. With a shorter wait it could give up before a
    // request that wrongly ran on the default had ended.
    const RestResponse response = bed.send(request, network::DEFAULT_NETWORK_TIMEOUT * 2);
    EXPECT_LT(std::chrono::steady_clock::now() - started, network::DEFAULT_NETWORK_TIMEOUT)
        << "the default time limit ended it";
    EXPECT_TRUE(response.errorHappened());
    EXPECT_EQ(response.errorCode(), ETIMEDOUT) << response.errorText();
    EXPECT_TRUE(response.clientError()) << "no answer came from the server";
    EXPECT_TRUE(network::isDNSOrTimeoutError(response.errorCode()));
}

// Sends the same request twice to a port that refuses connections, first as an anonymous one and
// then as one of the product's own, and counts the calls of the blocked callback.
TEST(RestRequestPathScriptedTest, AnUnreachableServiceTellsTheBlockedCallbackForTheProductsOwnRequests) {
    testsupport::RequestManagerTestBed bed;
    std::atomic<int> blocked{0};
    bed.manager->setBlockedCallback([&] { ++blocked; });
    // Kept for the whole test, so that the port goes on refusing.
    const testsupport::RefusedLoopbackPort nobodyPort;
    const std::string nobody = nobodyPort.httpsOrigin();

    RestRequest anonymous = get(nobody, "/");
    const RestResponse refused = bed.send(anonymous);
    EXPECT_TRUE(refused.errorHappened());
    EXPECT_TRUE(refused.clientError()) << refused.errorCode() << " " << refused.errorText();
    EXPECT_TRUE(network::isDNSOrTimeoutError(refused.errorCode()));
    EXPECT_EQ(blocked.load(), 0) << "a request without the product's token";

    RestRequest own = anonymous;
    // The one difference from the anonymous request, and so what makes the callback run for this
    // one. Nothing is redirected here, as no server answers.
    own.allowRedirectToTrustedDomain = [](const std::string&) { return true; };
    bed.send(own);
    // Every attempt tells it: the first and its five fail-overs after a client error. The
    // callback is caller code of no request, run on the ordinary lane, so the last may come
    // after the request's own answer.
    EXPECT_TRUE(testsupport::waitUntil([&] { return blocked.load() >= 6; }));
    // The wait above ends at six or more; this check rules out a count beyond the first attempt
    // and its five fail-overs.
    EXPECT_EQ(blocked.load(), 6);
}

// A request is cancelled while the server holds its connection. It must give one answer, leave the
// list of outstanding requests, and not be there to cancel a second time.
TEST(RestRequestPathScriptedTest, CancellingARequestInFlightAnswersOnce) {
    testsupport::RequestManagerTestBed bed;
    testsupport::ScriptedServer server([](auto& connection) { connection.hold(); });
    testsupport::Inbox<RestResponse> answers;
    const corlith::guid id = bed.manager->httpRestRequest(
        get(server.origin(), "/"), [&](const RestResponse& response) { answers.put(response); },
        corlith::source::location::current(__FILE__, __LINE__, __func__));
    // Waits for the connection, so that the request is under way and not still queued when it is
    // cancelled.
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.connections() == 1; }));
    EXPECT_EQ(bed.manager->services().outstanding->outstandingRequestCount(), 1u);

    EXPECT_TRUE(bed.manager->attemptToCancelRequest(id));
    ASSERT_TRUE(answers.waitFor(1));
    const RestResponse response = answers.values()[0];
    EXPECT_TRUE(response.errorHappened());
    // A cancelled request ends with ECANCELED, whereas one ended by a shutdown gets
    // kCancelledErrorCode.
    EXPECT_EQ(response.errorCode(), ECANCELED) << response.errorText();
    // Polled, as the request may leave the list a moment after its answer has been delivered.
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return bed.manager->services().outstanding->outstandingRequestCount() == 0; }));
    EXPECT_FALSE(bed.manager->attemptToCancelRequest(id)) << "nothing left to cancel";
    // Gives a second answer a little time to arrive before the number is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(answers.values().size(), 1u);
}

// Three requests wait on a silent server when the manager shuts down; each has to be answered, so
// that no caller is left waiting.
TEST(RestRequestPathScriptedTest, ShutdownEndsRequestsInFlightWithACancelledAnswer) {
    testsupport::RequestManagerTestBed bed;
    testsupport::ScriptedServer server([](auto& connection) { connection.hold(); });
    testsupport::Inbox<RestResponse> answers;
    for (int i = 0; i < 3; ++i) {
        bed.manager->httpRestRequest(
            get(server.origin(), "/"), [&](const RestResponse& response) { answers.put(response); },
            corlith::source::location::current(__FILE__, __LINE__, __func__));
    }
    // With fewer connections some of the requests might not yet be in flight at the shutdown.
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.connections() == 3; }));
    // Starts just before the shutdown, whose message it is to catch.
    testsupport::LogCapture log;
    bed.manager->shutdown();
    ASSERT_TRUE(answers.waitFor(3));
    for (const RestResponse& response : answers.values()) {
        EXPECT_EQ(response.errorCode(), RestResponse::kCancelledErrorCode);
    }
    // One message for all three requests, not one for each.
    EXPECT_EQ(log.messagesWith("Cancelling 3 outstanding http request(s)").size(), 1u);
    // Read without waiting: once the shutdown has returned and the answers are in, the list must
    // be empty.
    EXPECT_EQ(bed.manager->services().outstanding->outstandingRequestCount(), 0u);
}

}  // namespace
