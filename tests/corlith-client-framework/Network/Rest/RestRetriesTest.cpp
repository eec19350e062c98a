// The waits of failed REST requests against nginx on 127.0.0.1: the waits servers ask for,
// retries and their cancellation, and the token refresh after a 401.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "Network/Interfaces/IAuthTokenRequester.h"
#include "Network/Interfaces/IAuthTokenSupervisor.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Requests/RestRequest.h"
#include "Network/Rest/RestRetries.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "tests/support/FreePort.h"
#include "tests/support/HeldTokenRefreshes.h"
#include "tests/support/Inbox.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RequestManagerTestBed.h"
#include "tests/support/RestExchangeTest.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/WaitUntil.h"

namespace {

using network::HttpMethod;
using network::RequestToken;
using network::RestRequest;
using network::RestResponse;
using testsupport::answerRoute;
using testsupport::logField;
using testsupport::NginxRoute;
using testsupport::NginxServer;
using testsupport::redirectRoute;

// Answers `status` (with "Retry-After: `retryAfter`") the first time, then 200: nginx's request
// limit lets one request a minute through to the inner server, and the next goes to @recovered.
NginxRoute onceThenRecovered(const std::string& path, const std::string& zone, int status, int retryAfter = 1) {
    const std::string inner = "/__sink" + path;
    NginxRoute route;
    route.location = "location = " + path + " { limit_req zone=" + zone +
                     " nodelay; limit_req_status 503; error_page 503 = @recovered; proxy_pass http://{{SINK}}" + inner +
                     "; }";
    route.sinkLocation = "location = " + inner + " { add_header Retry-After " + std::to_string(retryAfter) +
                         " always; return " + std::to_string(status) + "; }";
    return route;
}

double secondsOf(const web::json::value& entry) { return std::stod(logField(entry, "time")); }

class RestRetriesTest : public testsupport::RestExchangeTest {};

TEST_F(RestRetriesTest, WaitsTheServerAsksForAndThenSucceeds) {
    NginxServer::Options options = testsupport::restTlsOptions();
    options.httpDirectives = {"limit_req_zone $server_port zone=z429:1m rate=1r/m;",
                              "limit_req_zone $server_port zone=z503:1m rate=1r/m;"};
    options.add(onceThenRecovered("/slow-down", "z429", 429))
        .add(onceThenRecovered("/unavailable", "z503", 503))
        .add({"location @recovered { default_type application/json; return 200 '{\"recovered\":true}'; }", ""});
    NginxServer server(options);
    for (const char* path : {"/slow-down", "/unavailable"}) {
        SCOPED_TRACE(path);
        RestRequest request = testsupport::restGet(server.origin(), path);
        request.isEligibleForRetry = true;
        const size_t before = server.accessLog().size();
        const RestResponse response = mBed.send(request);
        ASSERT_TRUE(response.hasJson()) << response.errorText();
        EXPECT_TRUE(response.json().at("recovered").as_bool());
        const auto log = server.accessLog(before + 2);
        ASSERT_EQ(log.size(), before + 2);
        const double waited = secondsOf(log[before + 1]) - secondsOf(log[before]);
        // The server asked for one second; the upper bound only tells that wait from a
        // misread one (minutes, or the default back-off) and leaves room for a loaded machine.
        EXPECT_GE(waited, 0.95);
        EXPECT_LT(waited, 15.0);
        EXPECT_EQ(logField(log[before], "trackingId"), logField(log[before + 1], "trackingId"));
    }
    EXPECT_TRUE(mBed.microServices->endpointFailures().empty()) << "the 503 named its wait";
}

TEST_F(RestRetriesTest, ARetryAfterACrossOriginRedirectGoesWhereTheFailedAttemptWent) {
    NginxServer::Options targetOptions = testsupport::restTlsOptions();
    targetOptions.httpDirectives = {"limit_req_zone $server_port zone=z503:1m rate=1r/m;"};
    targetOptions.add(onceThenRecovered("/cdn/blob", "z503", 503))
        .add({"location @recovered { default_type application/json; return 200 '{\"recovered\":true}'; }", ""});
    NginxServer target(targetOptions);
    const testsupport::RefusedLoopbackPort refusedPort;
    const std::string refused = refusedPort.httpsOrigin();
    NginxServer::Options apiOptions = testsupport::restTlsOptions();
    apiOptions.add(redirectRoute("/api/unavailable", 302, target.origin() + "/cdn/blob?sig=abc"))
        .add(redirectRoute("/api/refused", 302, refused + "/cdn/blob?sig=abc"));
    NginxServer api(apiOptions);

    struct Case {
        const char* path;
        bool eligible;
        bool succeeds;
    };
    const Case cases[] = {
        {"/api/unavailable", true, true},
        {"/api/refused", true, false},
        // Nothing at all is sent again for a request that may not be retried.
        {"/api/refused", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.eligible ? " eligible" : " not eligible"));
        const size_t apiBefore = api.accessLog().size();
        RestRequest request = testsupport::restGet(api.origin(), c.path);
        request.isEligibleForRetry = c.eligible;
        const RestResponse response = mBed.send(request, std::chrono::seconds(60));
        EXPECT_EQ(response.hasJson(), c.succeeds) << response.errorText();
        // The first host saw the request once; the retry never came back to it.
        const auto apiLog = api.accessLog();
        ASSERT_EQ(apiLog.size(), apiBefore + 1);
        EXPECT_EQ(logField(apiLog.back(), "uri"), c.path);
    }
    const auto targetLog = target.accessLog(2);
    ASSERT_EQ(targetLog.size(), 2u);
    for (const auto& entry : targetLog) EXPECT_EQ(logField(entry, "uri"), "/cdn/blob?sig=abc");
}

TEST_F(RestRetriesTest, APostIsNotSentAgain) {
    NginxServer::Options options = testsupport::restTlsOptions();
    options.add(answerRoute("= /busy", 503, "text/plain", "busy", "add_header Retry-After 1 always;"));
    NginxServer server(options);
    RestRequest request(HttpMethod::Post, server.origin(), "/busy", web::json::value::parse(R"({"a":1})"), {}, {});
    request.isEligibleForRetry = true;
    start(request);
    EXPECT_EQ(onlyAnswer().httpStatusCode(), 503);
    EXPECT_EQ(server.accessLog(1).size(), 1u);
}

TEST_F(RestRetriesTest, ARequestWaitingForItsRetryEndsOnceWhenCancelledOrShutDown) {
    NginxServer::Options options = testsupport::restTlsOptions();
    options.add(answerRoute("= /busy", 503, "text/plain", "busy", "add_header Retry-After 1 always;"));
    NginxServer server(options);
    RestRequest request = testsupport::restGet(server.origin(), "/busy");
    request.isEligibleForRetry = true;
    // Retries keep it: it picks this request's lines out of the server's log.
    request.trackingId = "TRACK-WAITING";

    const corlith::guid id = start(request);
    // Sent, and waiting for its retry (the look-up of its proxy was a wait too).
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return mBed.manager->services().outstanding->isWaiting(id) && !server.accessLog().empty(); }));
    EXPECT_EQ(mBed.manager->services().outstanding->outstandingRequestCount(), 1u)
        << "a waiting request stays registered";
    EXPECT_TRUE(mBed.manager->attemptToCancelRequest(id));
    EXPECT_EQ(onlyAnswer().errorCode(), RestResponse::kCancelledErrorCode);
    EXPECT_FALSE(mBed.manager->services().outstanding->isWaiting(id));
    // Past the wait: the timer never sent the retry. Only this request's lines count: another
    // process can reach this server (a parallel test once sent two requests to a port it held
    // for refused, which this server had taken), and those are no retry of this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    size_t sent = 0;
    std::string sentLines;
    for (const auto& entry : server.accessLog(1)) {
        sentLines += entry.serialize() + "\n";
        if (logField(entry, "trackingId") == request.trackingId) ++sent;
    }
    EXPECT_EQ(sent, 1u) << sentLines;
    EXPECT_EQ(mAnswers.values().size(), 1u);
    EXPECT_EQ(mBed.manager->services().outstanding->outstandingRequestCount(), 0u);

    testsupport::Inbox<RestResponse> late;
    const corlith::guid second = start(request, late);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return mBed.manager->services().outstanding->isWaiting(second) && server.accessLog().size() >= 2; }));
    mBed.manager->shutdown();
    ASSERT_TRUE(late.waitFor(1));
    EXPECT_EQ(late.values().front().errorCode(), RestResponse::kCancelledErrorCode);
    EXPECT_FALSE(mBed.manager->services().outstanding->isWaiting(second));
}

TEST_F(RestRetriesTest, A401IsRefreshedOnceAndRepeatedWithTheNewToken) {
    NginxServer::Options options = testsupport::restTlsOptions();
    options.add(answerRoute("= /private", 401, "text/plain", "who are you"))
        .add(redirectRoute("/to-private", 302, "/private"));
    NginxServer server(options);
    mBed.microServices->addServiceUrl(server.origin());
    mBed.authentication->setToken(RequestToken::HalvoBrumo, "first");
    mBed.authentication->setTokenAfterRefresh(RequestToken::HalvoBrumo, "second");
    testsupport::LogCapture log;

    start(testsupport::restGet(server.origin(), "/private"));
    const RestResponse response = onlyAnswer();
    EXPECT_EQ(response.httpStatusCode(), 401);
    EXPECT_EQ(mBed.authentication->refreshCount(RequestToken::HalvoBrumo), 1);
    const auto entries = server.accessLog(2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(logField(entries[0], "authorization"), "Bearer first");
    EXPECT_EQ(logField(entries[1], "authorization"), "Bearer second");
    EXPECT_EQ(log.messagesWith("Giving up, 401 resulting in a 401 after token refresh.").size(), 1u);

    // Reached through a redirect: the completion policy still runs once, so one refresh and
    // one repeat.
    EXPECT_EQ(mBed.send(testsupport::restGet(server.origin(), "/to-private")).httpStatusCode(), 401);
    EXPECT_EQ(mBed.authentication->refreshCount(RequestToken::HalvoBrumo), 2);
    const auto all = server.accessLog(5);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(logField(all[2], "uri"), "/to-private");
    EXPECT_EQ(logField(all[3], "uri"), "/private");
    EXPECT_EQ(logField(all[4], "uri"), "/private");
}

TEST_F(RestRetriesTest, A401WithoutATokenOrWithoutARepeatIsTheAnswer) {
    NginxServer::Options options = testsupport::restTlsOptions();
    options.add(answerRoute("= /private", 401, "text/plain", "who are you"));
    NginxServer server(options);
    testsupport::LogCapture log;

    // Not one of the product's services: no token was sent, none is refreshed.
    start(testsupport::restGet(server.origin(), "/private"));
    EXPECT_EQ(onlyAnswer().httpStatusCode(), 401);
    EXPECT_EQ(mBed.authentication->refreshCount(RequestToken::HalvoBrumo), 0);
    EXPECT_EQ(log.messagesWith("Giving up, 401 with no credentials available.").size(), 1u);

    mBed.microServices->addServiceUrl(server.origin());
    RestRequest once = testsupport::restGet(server.origin(), "/private");
    once.automaticRetryAfterBearerRefresh = false;
    once.trackingId = "TRACK-401";
    const RestResponse refreshed = mBed.send(once);
    EXPECT_EQ(refreshed.httpStatusCode(), 401);
    EXPECT_EQ(refreshed.trackingId(), "TRACK-401");
    EXPECT_EQ(mBed.authentication->refreshCount(RequestToken::HalvoBrumo), 1);
    EXPECT_EQ(server.accessLog(2).size(), 2u) << "refreshed, but not sent again";
}

// A token supervisor whose requesters the test chooses.
class Supervisor : public network::IAuthTokenSupervisor {
public:
    class SilentRequester : public network::IAuthTokenRequester {
    public:
        bool hasToken() override { return true; }
        // Keeps the completion and never calls it.
        void refreshToken(const std::function<void(const corlith::Result&)>& completion) override {
            mKept.push_back(completion);
        }

    private:
        std::vector<std::function<void(const corlith::Result&)>> mKept;
    };

    class ThrowingRequester : public network::IAuthTokenRequester {
    public:
        bool hasToken() override { return true; }
        void refreshToken(const std::function<void(const corlith::Result&)>&) override {
            throw std::runtime_error("the keyring is locked");
        }
    };

    bool isActive() override { return true; }
    std::shared_ptr<network::IAuthTokenRequester> getTokenRequester(network::CredentialKind kind) override {
        if (kind == network::CredentialKind::Bitmoji) return mThrowing;
        return kind == network::CredentialKind::Google ? mSilent : nullptr;
    }

    std::shared_ptr<SilentRequester> mSilent = std::make_shared<SilentRequester>();
    std::shared_ptr<ThrowingRequester> mThrowing = std::make_shared<ThrowingRequester>();
};

TEST_F(RestRetriesTest, A401WhoseRefreshCannotStartOrNeverAnswersStillEnds) {
    NginxServer::Options options = testsupport::restTlsOptions();
    options.add(answerRoute("= /private", 401, "text/plain", "who are you"));
    NginxServer server(options);
    mBed.authentication->setSupervisor(std::make_shared<Supervisor>());

    // No requester for the kind: the 401 at once.
    RestRequest box = testsupport::restGet(server.origin(), "/private");
    box.requestToken = RequestToken::Box;
    const RestResponse unrefreshable = mBed.send(box);
    EXPECT_EQ(unrefreshable.httpStatusCode(), 401);
    EXPECT_EQ(unrefreshable.errorCode(), 0);

    // A refresh that throws as it is asked for: the 401 at once, with the kind's error and
    // what was thrown.
    RestRequest bitmoji = testsupport::restGet(server.origin(), "/private");
    bitmoji.requestToken = RequestToken::Bitmoji;
    const RestResponse thrown = mBed.send(bitmoji);
    EXPECT_EQ(thrown.httpStatusCode(), 401);
    EXPECT_NE(thrown.errorCode(), 0);
    EXPECT_NE(thrown.errorText().find("the keyring is locked"), std::string::npos) << thrown.errorText();

    // A refresh that never answers ends with the request's time-out and the kind's error.
    RestRequest google = testsupport::restGet(server.origin(), "/private");
    google.requestToken = RequestToken::Google;
    google.timeout = std::chrono::seconds(1);
    const corlith::guid id = start(google);
    ASSERT_TRUE(testsupport::waitUntil([&] { return mBed.manager->services().outstanding->isWaiting(id); }));
    const RestResponse abandoned = onlyAnswer();
    EXPECT_EQ(abandoned.httpStatusCode(), 401);
    EXPECT_EQ(abandoned.errorCode(), network::toCode(network::RequestManagerError::GoogleRefreshFailed));
    EXPECT_FALSE(mBed.manager->services().outstanding->isWaiting(id));

    // Cancelled while the refresh runs: the cancelled answer, once.
    testsupport::Inbox<RestResponse> cancelled;
    google.timeout = std::chrono::seconds(30);
    const corlith::guid waiting = start(google, cancelled);
    ASSERT_TRUE(testsupport::waitUntil([&] { return mBed.manager->services().outstanding->isWaiting(waiting); }));
    EXPECT_TRUE(mBed.manager->attemptToCancelRequest(waiting));
    ASSERT_TRUE(cancelled.waitFor(1));
    EXPECT_EQ(cancelled.values().front().errorCode(), RestResponse::kCancelledErrorCode);
    EXPECT_EQ(server.accessLog(4).size(), 4u);

    // Shut down while the refresh runs: the cancelled answer, once, and the refresh's wait is
    // gone with it.
    testsupport::Inbox<RestResponse> shutDown;
    const corlith::guid last = start(google, shutDown);
    ASSERT_TRUE(testsupport::waitUntil([&] { return mBed.manager->services().outstanding->isWaiting(last); }));
    mBed.manager->shutdown();
    ASSERT_TRUE(shutDown.waitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(shutDown.values().size(), 1u);
    EXPECT_EQ(shutDown.values().front().errorCode(), RestResponse::kCancelledErrorCode);
    EXPECT_FALSE(mBed.manager->services().outstanding->isWaiting(last));
}

// Two requests wait for one refresh of their kind's token; cancelling one ends that one alone.
// The other still waits, and is answered once, by its repeat, when the refresh succeeds.
TEST_F(RestRetriesTest, CancellingOneOfTwoRequestsWaitingForARefreshLeavesTheOtherWaiting) {
    NginxServer::Options options = testsupport::restTlsOptions();
    options.add(answerRoute("= /private", 401, "text/plain", "who are you"));
    NginxServer server(options);
    auto supervisor = std::make_shared<testsupport::HeldTokenRefreshes>();
    mBed.authentication->setSupervisor(supervisor);

    RestRequest request = testsupport::restGet(server.origin(), "/private");
    request.requestToken = RequestToken::Google;
    testsupport::Inbox<RestResponse> cancelled;
    testsupport::Inbox<RestResponse> kept;
    const corlith::guid first = start(request, cancelled);
    const corlith::guid second = start(request, kept);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return mBed.manager->services().outstanding->isWaiting(first) &&
               mBed.manager->services().outstanding->isWaiting(second) && supervisor->requester->kept() == 2;
    }));

    EXPECT_TRUE(mBed.manager->attemptToCancelRequest(first));
    ASSERT_TRUE(cancelled.waitFor(1));
    EXPECT_EQ(cancelled.values().front().errorCode(), RestResponse::kCancelledErrorCode);
    EXPECT_FALSE(mBed.manager->services().outstanding->isWaiting(first));
    EXPECT_TRUE(mBed.manager->services().outstanding->isWaiting(second)) << "the other request's wait ended too";
    EXPECT_TRUE(kept.values().empty()) << "the other request was answered by the cancel";

    supervisor->requester->succeed();
    ASSERT_TRUE(kept.waitFor(1));
    // A second answer would come right behind the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(kept.values().size(), 1u);
    EXPECT_EQ(kept.values().front().httpStatusCode(), 401) << "the repeat's answer";
    EXPECT_NE(kept.values().front().errorCode(), RestResponse::kCancelledErrorCode);
    EXPECT_EQ(cancelled.values().size(), 1u);
    // Both were sent, and the one still waiting sent again after the refresh.
    EXPECT_EQ(server.accessLog(3).size(), 3u);
}

// Two requests wait under their own ids, one for its delayed retry and one for its token's
// refresh. Cancelling either ends that one alone: the other still waits, and is answered once
// when its wait is over (the retry by the recovered server, the refresh by its repeat).
TEST_F(RestRetriesTest, CancellingARequestWaitingForARetryLeavesOneWaitingForARefreshAndTheOtherWayRound) {
    NginxServer::Options options = testsupport::restTlsOptions();
    options.httpDirectives = {"limit_req_zone $server_port zone=za:1m rate=1r/m;",
                              "limit_req_zone $server_port zone=zb:1m rate=1r/m;"};
    // The retry waits three seconds: long enough to be cancelled, or seen waiting, first.
    options.add(onceThenRecovered("/busy-a", "za", 503, 3))
        .add(onceThenRecovered("/busy-b", "zb", 503, 3))
        .add({"location @recovered { default_type application/json; return 200 '{\"recovered\":true}'; }", ""})
        .add(answerRoute("= /private", 401, "text/plain", "who are you"));
    NginxServer server(options);
    auto supervisor = std::make_shared<testsupport::HeldTokenRefreshes>();
    mBed.authentication->setSupervisor(supervisor);

    struct Case {
        const char* name;
        const char* retryPath;
        bool cancelTheRetry;
    };
    const Case cases[] = {{"the retry cancelled", "/busy-a", true}, {"the refresh cancelled", "/busy-b", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestRequest retried = testsupport::restGet(server.origin(), c.retryPath);
        retried.isEligibleForRetry = true;
        RestRequest refreshed = testsupport::restGet(server.origin(), "/private");
        refreshed.requestToken = RequestToken::Google;
        testsupport::Inbox<RestResponse> retryAnswers;
        testsupport::Inbox<RestResponse> refreshAnswers;
        const auto& waits = *mBed.manager->services().outstanding;
        const corlith::guid retry = start(retried, retryAnswers);
        const corlith::guid refresh = start(refreshed, refreshAnswers);
        // The refresh is asked for after its wait is parked.
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return waits.isWaiting(retry) && waits.isWaiting(refresh) && supervisor->requester->kept() == 1; }));

        const corlith::guid cancelled = c.cancelTheRetry ? retry : refresh;
        const corlith::guid kept = c.cancelTheRetry ? refresh : retry;
        testsupport::Inbox<RestResponse>& cancelledAnswers = c.cancelTheRetry ? retryAnswers : refreshAnswers;
        testsupport::Inbox<RestResponse>& keptAnswers = c.cancelTheRetry ? refreshAnswers : retryAnswers;
        EXPECT_TRUE(mBed.manager->attemptToCancelRequest(cancelled));
        ASSERT_TRUE(cancelledAnswers.waitFor(1));
        EXPECT_EQ(cancelledAnswers.values().front().errorCode(), RestResponse::kCancelledErrorCode);
        EXPECT_FALSE(waits.isWaiting(cancelled));
        EXPECT_TRUE(waits.isWaiting(kept)) << "the other request's wait ended too";
        EXPECT_TRUE(keptAnswers.values().empty()) << "the other request was answered by the cancel";

        supervisor->requester->succeed();
        ASSERT_TRUE(keptAnswers.waitFor(1, std::chrono::seconds(30)));
        // A second answer would come right behind the first.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(keptAnswers.values().size(), 1u);
        const RestResponse answer = keptAnswers.values().front();
        if (c.cancelTheRetry) {
            EXPECT_EQ(answer.httpStatusCode(), 401) << "the repeat's answer";
            EXPECT_NE(answer.errorCode(), RestResponse::kCancelledErrorCode);
        } else {
            ASSERT_TRUE(answer.hasJson()) << answer.errorText();
            EXPECT_TRUE(answer.json().at("recovered").as_bool());
        }
        EXPECT_EQ(cancelledAnswers.values().size(), 1u);
        EXPECT_FALSE(waits.isWaiting(kept));
    }
}

// The request path and its retries go with the manager, and may go before a request's wait is
// over: what then ends the wait (the retry's timer, the refresh's answer, the cancel of an
// answer that never came) calls no one, sends nothing and lets go of the request.
TEST_F(RestRetriesTest, AManagerGoneWhileARequestWaitsCallsNoOneWhenTheWaitEnds) {
    NginxServer::Options options = testsupport::restTlsOptions();
    options.add(answerRoute("= /busy", 503, "text/plain", "busy", "add_header Retry-After 1 always;"))
        .add(answerRoute("= /private", 401, "text/plain", "who are you"));
    NginxServer server(options);
    std::atomic<size_t> silentReceived{0};
    testsupport::ScriptedServer silent(
        [&silentReceived](testsupport::ScriptedServer::Connection& connection) {
            if (connection.readRequest().empty()) return;
            ++silentReceived;
            connection.hold();
        },
        testsupport::loopbackServerTls());
    const auto sent = [&] { return server.accessLog().size() + silentReceived.load(); };
    struct Case {
        const char* name;
        const std::string& origin;
        const char* path;
        // Parked in the outstanding requests (a retry's or a refresh's wait), not in flight.
        bool parked;
        size_t refreshesAsked;
    };
    const std::string silentOrigin = silent.origin();
    const Case cases[] = {
        {"waiting for its answer", silentOrigin, "/silent", false, 0},
        {"waiting for its retry", server.origin(), "/busy", true, 0},
        {"waiting for its token", server.origin(), "/private", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t sentBefore = sent();
        testsupport::RequestManagerTestBed bed;
        auto supervisor = std::make_shared<testsupport::HeldTokenRefreshes>();
        bed.authentication->setSupervisor(supervisor);
        RestRequest request = testsupport::restGet(c.origin, c.path);
        request.isEligibleForRetry = true;
        request.requestToken = RequestToken::Google;
        testsupport::Inbox<RestResponse> answers;
        // Held by the callback: whatever keeps the callback keeps it.
        auto held = std::make_shared<int>(0);
        const corlith::guid id = bed.manager->httpRestRequest(
            request, [&answers, held](const RestResponse& response) { answers.put(response); },
            corlith::source::location::current(__FILE__, __LINE__, __func__));
        ASSERT_TRUE(testsupport::waitUntil([&] {
            // Sent, and (when parked) waiting for its retry or its token, past the look-up of its proxy.
            const bool waiting =
                sent() > sentBefore && (!c.parked || bed.manager->services().outstanding->isWaiting(id));
            return waiting && supervisor->requester->kept() == c.refreshesAsked;
        }));
        std::weak_ptr<network::HttpRequestManager> weak = bed.manager;
        bed.manager.reset();
        ASSERT_TRUE(testsupport::waitUntil([&] { return weak.expired(); }));

        // The refresh fails after all; the retry's wait of a second passes.
        for (const auto& completion : supervisor->requester->take())
            completion(corlith::Result::FailedResult(1, "refused", std::string()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_TRUE(answers.values().empty()) << "a callback of a manager that is gone was called";
        EXPECT_TRUE(testsupport::waitUntil([&] { return held.use_count() == 1; }))
            << "the callback is still held once its wait has ended";
        EXPECT_EQ(sent(), sentBefore + 1) << "sent again";
    }
}

}  // namespace
