// The success handling of data transfers (an upload's 200 or 201): the body by content type,
// JSON parsed on a continuation, and failures of the parse or of the caller's callback, against
// nginx and a scripted server on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cpprest/http_client.h>

#include "Core/RequestManagerError.h"
#include "Core/TimeUtils.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Rest/RestAnswers.h"
#include "tests/support/Inbox.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RequestManagerTestBed.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/WaitUntil.h"

namespace {

using network::DataTransferRequest;
using network::RequestManagerError;
using network::RestResponse;
using network::toCode;
using testsupport::answerRoute;

// The "= " prefix is nginx's exact match, so each path has one fixed answer. Statuses mix 200 and
// 201 to show which content types keep the status that was sent.
testsupport::NginxServer::Options plainServer() {
    testsupport::NginxServer::Options options;
    options.add(answerRoute("= /json", 201, "application/json; charset=utf-8", R"({"id":"a1"})"))
        .add(answerRoute("= /bad-json", 200, "application/json", "{not json"))
        .add(answerRoute("= /any", 200, "*/*", "raw bytes"))
        .add(answerRoute("= /text", 201, "text/plain; charset=utf-8", "plain words"))
        .add(answerRoute("= /xml", 200, "application/xml", "<a/>"))
        .add(answerRoute("= /image", 200, "image/png", "not read"))
        .add(answerRoute("= /upper", 200, "Application/JSON", R"({"id":1})"));
    return options;
}

// Most tests fetch an answer with a plain client and hand it straight to the success handling, so
// the upload itself is not involved. Only the last test sends a real upload through the manager.
class HttpRequestManagerTransferSuccessTest : public ::testing::Test {
protected:
    // The server's answer, headers read and body not yet.
    web::http::http_response answer(const std::string& origin, const std::string& path) {
        // get() blocks until the answer's headers are in, and it throws if the request fails,
        // which ends the test there.
        web::http::client::http_client client(origin);
        return client.request(web::http::methods::GET, path).get();
    }

    // Three bytes serve as content. When the request is only passed to the success handling they
    // are not sent, and its URL is what the response is expected to report as its endpoint.
    DataTransferRequest upload(const std::string& url) const {
        return DataTransferRequest(url, std::make_shared<std::vector<uint8_t>>(3, 1), DataTransferRequest::DataFilter(),
                                   network::DataTransferTelemetry("ContentService", "Upload"),
                                   std::chrono::seconds(30));
    }

    // Hands the server's answer to the success handling and waits for the one callback.
    RestResponse handle(const std::string& path, std::vector<std::string>* jsonTexts = nullptr) {
        const web::http::http_response response = answer(mServer.origin(), path);
        // The callbacks hold the inboxes through shared pointers, because the JSON text is
        // delivered after the answer and may arrive when this function has already returned.
        auto answers = std::make_shared<testsupport::Inbox<RestResponse>>();
        auto texts = std::make_shared<testsupport::Inbox<std::string>>();
        mBed.manager->restAnswers().handleHttpSuccessResponse<DataTransferRequest>(
            response.headers().content_type(), response, upload(mServer.origin() + path),
            [answers](const RestResponse& r) { answers->put(r); },
            [texts](const std::string& text) { texts->put(text); }, TimeUtils::getNowUTC(), CORLITH_LOCATION);
        // Throwing turns a callback that never came into a test failure, and keeps front() from
        // being called on an empty list.
        if (!answers->waitFor(1)) throw std::runtime_error("no answer");
        const RestResponse result = answers->values().front();
        // The result of the wait is not checked here: a text that failed to arrive leaves the list
        // empty, and the caller's comparison reports it.
        if (jsonTexts) {
            // Only a parsed JSON body is handed on as text, after the callback.
            if (result.dataType() == RestResponse::DataType::Json) texts->waitFor(1);
            *jsonTexts = texts->values();
        }
        return result;
    }

    // An event without an error code counts as code 0, so it cannot be mistaken for one of the
    // codes asked for here.
    size_t failureEvents(int code) const {
        size_t count = 0;
        for (const auto& event : mBed.telemetryService->events()) {
            if (event.name == "Failures" && event.node->getInteger("error_code").value_or(0) == code) ++count;
        }
        return count;
    }

    // Each test gets a new fixture, so event counts start at zero. Members are destroyed in
    // reverse order, which stops the server before the manager's test bed goes.
    testsupport::RequestManagerTestBed mBed;
    testsupport::NginxServer mServer{plainServer()};
};

TEST_F(HttpRequestManagerTransferSuccessTest, BodiesAreTakenByContentType) {
    struct Case {
        const char* path;
        uint16_t status;
        RestResponse::DataType type;
        std::string body;
    };
    const Case cases[] = {
        // JSON answers are reported as 200 whatever 2xx came.
        {"/json", 200, RestResponse::DataType::Json, R"({"id":"a1"})"},
        {"/any", 200, RestResponse::DataType::Bytes, "raw bytes"},
        {"/text", 201, RestResponse::DataType::None, "plain words"},
        {"/xml", 200, RestResponse::DataType::None, "<a/>"},
        // Neither read nor parsed: an image.
        {"/image", 200, RestResponse::DataType::None, ""},
        // Media types are case-insensitive: a JSON type written in capitals is JSON.
        {"/upper", 200, RestResponse::DataType::Json, R"({"id":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> jsonTexts;
        const RestResponse response = handle(c.path, &jsonTexts);
        EXPECT_FALSE(response.errorHappened()) << response.errorText();
        EXPECT_EQ(c.status, response.httpStatusCode());
        // This has to be an ASSERT, because the type decides which accessor is used to read the
        // body below.
        ASSERT_EQ(c.type, response.dataType());
        if (c.type == RestResponse::DataType::Json) {
            EXPECT_EQ(c.body, response.json().serialize());
            // Comparing the whole list also proves that the text was handed on exactly once.
            EXPECT_EQ(std::vector<std::string>{c.body}, jsonTexts);
        } else if (c.type == RestResponse::DataType::Bytes) {
            const std::vector<uint8_t> bytes = response.bytes();
            EXPECT_EQ(c.body, std::string(bytes.begin(), bytes.end()));
            EXPECT_TRUE(jsonTexts.empty());
        } else {
            EXPECT_EQ(c.body, response.body());
            EXPECT_TRUE(jsonTexts.empty());
        }
        // The size follows what was read: 11 for the /json body, but 0 for the image, although the
        // server sends "not read".
        EXPECT_EQ(c.body.size(), response.bodySize());
        EXPECT_EQ(mServer.origin() + c.path, response.endpointUrl());
        EXPECT_FALSE(response.wasDisconnected());
    }
}

TEST_F(HttpRequestManagerTransferSuccessTest, ABodyThatIsNotJsonFailsAndIsReportedUnlessTheNetworkWasDown) {
    const RestResponse failed = handle("/bad-json");
    EXPECT_TRUE(failed.errorHappened());
    EXPECT_EQ(toCode(RequestManagerError::InvalidJson), failed.errorCode());
    // The server answered 200, yet a failed parse reports status 0.
    EXPECT_EQ(0, failed.httpStatusCode());
    // Finding the prefix at position 0 means the text starts with it.
    EXPECT_EQ(0u, failed.errorText().find("JsonException: ")) << failed.errorText();
    // The event may be recorded after the callback has run, so the count is polled rather than
    // read once.
    EXPECT_TRUE(testsupport::waitUntil([&] { return failureEvents(toCode(RequestManagerError::InvalidJson)) == 1; }));

    // From here the manager considers the network down. The same body still fails with the same
    // error code, but the response is marked as disconnected.
    mBed.manager->onNetworkEventHappened(NetworkEvent::Disconnected);
    const RestResponse whileDown = handle("/bad-json");
    EXPECT_EQ(toCode(RequestManagerError::InvalidJson), whileDown.errorCode());
    EXPECT_TRUE(whileDown.wasDisconnected());
    // The count is still 1 from the first failure, so the second was not reported.
    EXPECT_EQ(1u, failureEvents(toCode(RequestManagerError::InvalidJson)));
}

TEST_F(HttpRequestManagerTransferSuccessTest, ACallbackThatThrowsOnJsonIsCalledOnceAndReported) {
    const web::http::http_response response = answer(mServer.origin(), "/json");
    std::atomic<int> calls{0};
    // No receiver for the JSON text is passed this time. The handling has to cope with the null as
    // well as with the exception.
    mBed.manager->restAnswers().handleHttpSuccessResponse<DataTransferRequest>(
        response.headers().content_type(), response, upload(mServer.origin() + "/json"),
        [&](const RestResponse&) {
            ++calls;
            throw std::runtime_error("caller broke");
        },
        nullptr, TimeUtils::getNowUTC(), CORLITH_LOCATION);
    // Waiting for the failure event first makes the count below meaningful: by then the exception
    // has been handled, and a second call made to report it would show up.
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return failureEvents(toCode(RequestManagerError::CallbackFailed)) == 1; }));
    EXPECT_EQ(1, calls.load());
}

// An upload whose JSON answer is still arriving when the manager goes: the answer is parsed
// once it has come, and nobody is told.
TEST_F(HttpRequestManagerTransferSuccessTest, AManagerGoneBeforeTheParseCallsNoOne) {
    // The flags fix the order of events: head written, manager gone, body released, body written.
    // They are declared before the server, whose handler refers to them, so they outlive it.
    std::atomic<bool> headWritten{false};
    std::atomic<bool> release{false};
    std::atomic<bool> bodyWritten{false};
    testsupport::ScriptedServer server([&](testsupport::ScriptedServer::Connection& connection) {
        if (connection.readRequest().empty()) return;
        // The announced length is 8, while {"a":1} has 7 characters. The space written after it
        // supplies the last byte and leaves the JSON valid.
        connection.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 8\r\n\r\n");
        headWritten = true;
        testsupport::waitUntil([&] { return release.load(); });
        connection.write(R"({"a":1})"
                         " ");
        bodyWritten = true;
        connection.hold();
    });
    std::atomic<int> calls{0};
    mBed.manager->uploadContentFromMemory(
        upload(server.origin() + "/late"), [&](int, bool, const RestResponse&) { ++calls; }, CORLITH_LOCATION);
    ASSERT_TRUE(testsupport::waitUntil([&] { return headWritten.load(); }));
    // The head is handled and the parse waits for the body (a manager gone before that ends
    // the same way: the upload is cancelled and reports nothing).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Calls made while the manager still exists are allowed, so the final check compares against
    // this count instead of zero.
    const int before = calls.load();
    std::weak_ptr<network::HttpRequestManager> weak = mBed.manager;
    mBed.manager.reset();
    // Dropping the test's reference may not destroy the manager at once if running work still
    // holds one. The body is released only after the last reference has gone, so it cannot be
    // parsed while the manager is alive.
    ASSERT_TRUE(testsupport::waitUntil([&] { return weak.expired(); }));
    release = true;
    ASSERT_TRUE(testsupport::waitUntil([&] { return bodyWritten.load(); }));
    // A call that should not happen gives nothing to wait for, so a fixed pause leaves time for a
    // late one to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(before, calls.load()) << "a callback of a manager that is gone was called";
}

}  // namespace
