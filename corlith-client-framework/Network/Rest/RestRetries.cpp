// What a failed REST request waits for before it is sent again: the delay of an automatic
// retry, and a token refresh after a 401. A retry parks its wait in the outstanding-request
// table under the request's cancellation id; the wait holds the caller's callback and its
// timer, and whoever settles it (the timer, a cancel, the shutdown) alone answers the caller.
// A refresh is TokenRefreshes' sequence, given what a REST request does to repeat and to give
// up. A request cancelled while it waits is answered once and never sent again.

#include <algorithm>
#include <exception>

#include "Base/StringUtils.h"
#include "Core/Assert.h"
#include "Core/ITimerManager.h"
#include "Core/NetworkPerformanceTimers.h"
#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "Core/ThreadUtilities.h"
#include "Core/TimeUtils.h"
#include "Network/Clients/SharedClients.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Interfaces/TaskContinuations.h"
#include "Network/Requests/HttpRequest.h"
#include "Network/Rest/RestAnswers.h"
#include "Network/Rest/RestRetries.h"
#include "Network/Rest/TrustedDomains.h"
#include "Network/Services/NetworkState.h"
#include "Network/Services/RequestServices.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "Network/Tasks/RequestWait.h"
#include "Network/Tasks/TokenRefreshes.h"

namespace network {

namespace {

using RetryWait = RequestWait<RestResponseFunction>;

}  // namespace

// The base class is initialized before the members, so `services->logContext` is read while
// `services` still holds its pointer; only then does mServices take it over.
RestRetries::RestRetries(std::shared_ptr<const RequestServices> services)
    : ILogContext(services->logContext), mServices(std::move(services)) {}

// --- 401 ---

void RestRetries::handleUnauthorizedResponse(const HttpRequest& request, const RestResponseFunction& callback,
                                             const RestResponse& response, const corlith::source::location& location,
                                             Resend resend) {
    // This test has to come before the token test: the repeat still carries its token kind, so a
    // server that goes on answering 401 would otherwise start one refresh after another.
    if (request.is401Retry()) {
        HRM_LOG_DEBUG(request.toString("Giving up, 401 resulting in a 401 after token refresh."));
        RestAnswers::invokeResponseCallback(callback, response);
        return;
    }
    // With a token kind there is something to renew, and the answer now depends on how the refresh
    // ends. Without one the 401 goes to the caller as it came.
    if (request.requestToken() != RequestToken::None) {
        refreshTokenAndRetry(request, callback, response, location, std::move(resend));
        return;
    }
    HRM_LOG_DEBUG(request.toString("Giving up, 401 with no credentials available."));
    RestAnswers::invokeResponseCallback(callback, response);
}

// Describes the refresh as an Attempt with two outcomes, `repeat` and `giveUp`, and hands it to
// the shared TokenRefreshes. Both callbacks own copies of the request, the 401 response and the
// caller's callback, because they may run after this call has returned and its references are
// gone.
void RestRetries::refreshTokenAndRetry(const HttpRequest& request, const RestResponseFunction& callback,
                                       const RestResponse& response, const corlith::source::location& location,
                                       Resend resend) {
    request.getNetworkPerformanceTimers()->setTime(TimeUtils::getSteadyClockNowInMilliSeconds(),
                                                   PhasePoint::TokenRefreshStart);
    // Taken before the refresh starts, so that a connection lost at any point during it counts
    // when giveUpRefresh asks about disconnection.
    const int64_t startTime = TimeUtils::getNowUTC();
    std::shared_ptr<RestRetries> self = shared_from_this();
    TokenRefreshes::Attempt attempt;
    attempt.cancellationId = request.cancellationId();
    attempt.token = request.requestToken();
    attempt.timeout = request.getTimeout();
    // The refresh's result isn't needed here: the repeat relies on the request's token kind, not
    // on anything in the result.
    attempt.repeat = [self, request, response, callback, location, resend](const corlith::Result&) {
        self->repeatAfterRefresh(request, response, callback, location, resend);
    };
    attempt.giveUp = [self, request, response, callback, startTime](
                         TokenRefreshes::Ending ending, const corlith::Result& result, const std::string& failure) {
        // A cancel is answered here and replaces the 401, so giveUpRefresh handles only the other
        // endings.
        if (ending == TokenRefreshes::Ending::Cancelled) {
            RestAnswers::invokeResponseCallback(callback, RestResponse::cancelledRequest());
            return;
        }
        self->giveUpRefresh(ending, result, failure, request, response, callback, startTime);
    };
    mServices->refreshes->refreshAndRepeat(std::move(attempt), location);
}

void RestRetries::repeatAfterRefresh(const HttpRequest& request, const RestResponse& response,
                                     const RestResponseFunction& callback, const corlith::source::location& location,
                                     const Resend& resend) {
    // Recorded before the branch, so the timers handed on show the refresh's end whether the
    // request is repeated or the caller is answered.
    request.getNetworkPerformanceTimers()->setTime(TimeUtils::getSteadyClockNowInMilliSeconds(),
                                                   PhasePoint::TokenRefreshEnd);
    if (request.automaticRetryAfterBearerRefresh()) {
        // A kept client holds the token it was made with: the repeat needs one made with the
        // fresh token.
        mServices->clients->removeSharedClient(request.getBaseUri(), request.requestToken());
        // The arguments mark the repeat as one that follows a refresh, keep it on the same URL and
        // give it no wait. The old client must be gone by now, or the repeat could pick it up
        // again.
        resend(request.buildRetry(true, false, std::chrono::seconds(0)), callback, location);
        return;
    }
    HRM_LOG_DEBUG("No automatic retry after bearer refresh");
    // A request that opted out of the automatic repeat gets a fresh answer carrying only the
    // status of the first response, with the tracking id and timers taken from the request.
    RestResponse answer = RestResponse::httpError(response.httpStatusCode());
    answer.setTrackingId(StringUtils::toCorlithString(request.getTrackingId()));
    answer.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers());
    RestAnswers::invokeResponseCallback(callback, answer);
}

// Turns an ending into the caller's answer. Failed gives the refresh's own error, NotAsked without
// a failure text gives the original response, and anything else gives the original status with an
// error code for the token kind. Each branch answers exactly once.
void RestRetries::giveUpRefresh(TokenRefreshes::Ending ending, const corlith::Result& result,
                                const std::string& failure, const HttpRequest& request, const RestResponse& response,
                                const RestResponseFunction& callback, int64_t startTime) {
    const RequestToken token = request.requestToken();
    if (ending == TokenRefreshes::Ending::Failed) {
        request.getNetworkPerformanceTimers()->setTime(TimeUtils::getSteadyClockNowInMilliSeconds(),
                                                       PhasePoint::TokenRefreshEnd);
        HRM_LOG_DEBUG("Failed to refresh " << toString(token) << " token.");
        RestResponse failed = RestResponse::buildFromResult(result);
        // Lets the caller tell a refresh that failed while the network was down from one that
        // failed while connected.
        failed.setDisconnected(mServices->network->wasDisconnectedSince(startTime));
        RestAnswers::invokeResponseCallback(callback, failed);
        return;
    }
    // Both conditions matter: NotAsked with a failure text isn't the plain "no way to refresh"
    // case and falls through to the error below, which reports that text.
    if (ending == TokenRefreshes::Ending::NotAsked && failure.empty()) {
        // Nothing can refresh the kind: the 401 stands.
        HRM_LOG_DEBUG(request.toString("Giving up, 401 without a way to refresh the " + toString(token) + " token."));
        RestAnswers::invokeResponseCallback(callback, response);
        return;
    }
    const bool unanswered = ending == TokenRefreshes::Ending::NotAnswered;
    // The status stays that of the server's answer, while the error code names the token kind that
    // could not be renewed. A failure text "x" reads "Token refresh failed: x".
    RestResponse failed = RestResponse::httpError(response.httpStatusCode(), getTokenErrorCode(token));
    failed.setErrorText(unanswered ? std::string("Token refresh did not answer") : "Token refresh failed: " + failure)
        .setTrackingId(request.getTrackingId());
    failed.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers()).setEndpointInfo(request);
    RestAnswers::invokeResponseCallback(callback, failed);
}

// --- Retries ---

void RestRetries::handleRetry(const RestResponse& response, const HttpRequest& request,
                              const RestResponseFunction& callback, const corlith::source::location& location,
                              Resend resend) {
    // After a client error the retry moves to the next URL at once; a server's wait is for
    // the server that named it.
    const std::chrono::seconds retryAfter =
        response.clientError() ? std::chrono::seconds(0) : response.retryAfterSeconds();
    // A server answer naming 30 seconds gives (false, false, 30s): same URL, after the wait. A
    // client error naming the same 30 seconds gives (false, true, 0s): next URL, no wait.
    HttpRequest retry = request.buildRetry(false, response.clientError(), retryAfter);
    if (!retry.trustedDomainsAnswered(retry.getBaseUri())) {
        // Another URL: the token the retry carries there, and the kept client it drops, are the
        // caller's predicate's to say, asked where caller code runs.
        TrustedDomains::answerThen(mServices->end, retry, retry.getBaseUri(), std::string(),
                                   [self = shared_from_this(), response, callback, location,
                                    resend](const std::shared_ptr<const HttpRequest>& answered) {
                                       // The continuation may run later, so it owns all it uses.
                                       // `answered` is const and shared; retryAnswered takes its
                                       // own copy, which it may change.
                                       self->retryAnswered(response, *answered, callback, location, resend);
                                   });
        // The continuation carries the retry on from here; falling through would send it twice.
        return;
    }
    retryAnswered(response, retry, callback, location, std::move(resend));
}

void RestRetries::retryAnswered(const RestResponse& response, HttpRequest retry, const RestResponseFunction& callback,
                                const corlith::source::location& location, Resend resend) {
    if (response.clientError()) {
        // Such a retry is sent at once: no wait is parked and no timer is made.
        if (!retry.isEligibleForDelayedRetryOnClientError()) {
            resend(retry, callback, location);
            return;
        }
        // Set before the retry is copied into the wait's timer function, since that copy is the
        // one sent.
        retry.setWasDelayedRetryOnClientError(true);
    }
    retryRequest(retry, callback, location, std::move(resend));
}

// Parks the caller's callback in a wait, then sets a timer to send the retry. From then on the
// callback is reached only through the wait, so a cancel and the timer can't both answer.
void RestRetries::retryRequest(const HttpRequest& retry, const RestResponseFunction& callback,
                               const corlith::source::location& location, Resend resend) {
    HRM_LOG_DEBUG(retry.toString("Initiating automatic retry"));
    // A negative time counts as none, and the product is computed in 64 bits: 3 gives 3000, -1
    // gives 0. A zero wait still goes through the parking and the timer.
    const int64_t waitMs = std::max<int64_t>(0, retry.getRetrySleepTimeSeconds()) * 1000;
    HRM_LOG_INFO("As part of the reconnection logic we are going to retry after " << waitMs << " milliseconds.");
    // The retry waits under the request's own cancellation id, so a cancel of the request finds
    // the wait.
    const corlith::guid id = retry.cancellationId();
    auto wait = std::make_shared<RetryWait>(callback);
    const bool parked = RetryWait::park(wait, mServices->outstanding, id, [](const RestResponseFunction& taken) {
        RestAnswers::invokeResponseCallback(taken, RestResponse::cancelledRequest());
    });
    // Cancelled before it could wait: answered as cancelled already.
    if (!parked) return;
    std::shared_ptr<RestRetries> self = shared_from_this();
    auto fire = [wait, self, retry, location, resend = std::move(resend)]() {
        callLoggingExceptions([&] {
            // Settled first whatever happens: that drops the timer that holds the wait (and,
            // with it, this).
            RestResponseFunction taken = wait->settle();
            // An empty callback means someone else settled the wait first.
            if (taken) {
                self->fireRetry(retry, taken, location, resend);
            } else {
                // A cancel ended the wait as the timer fired; the caller has its answer already.
                CORLITH_LOG_CTX(corlith::RootLoggerLevel::Debug, self->getLogContext(),
                                retry.toString("The retry was cancelled while it waited; it is not sent"));
            }
        });
    };
    if (mServices->timerManager) {
        try {
            // `fire` is passed without being moved, so it can still be called below if making the
            // timer throws.
            wait->bound(*mServices->timerManager, std::chrono::milliseconds(waitMs), fire, CORLITH_LOCATION);
            return;
        } catch (const std::exception& e) {
            HRM_LOG_ERROR("No timer for cancellationId " << id.toString() << ": " << e.what());
        }
    }
    HRM_LOG_WARN(retry.toString("No timer for the retry's wait; retrying now"));
    // Runs on the calling thread but still settles the wait first, so a cancel arriving meanwhile
    // is decided just as with a timer.
    fire();
}

// The callback has already left the wait, so no cancel of the wait can answer any more: this
// method must either pass it to the re-send or call it.
void RestRetries::fireRetry(const HttpRequest& retry, const RestResponseFunction& callback,
                            const corlith::source::location& location, const Resend& resend) {
    ThreadUtilities::ScopedThreadName threadName(location);
    HRM_LOG_DEBUG("Retry after period has elapsed. Retrying now.");
    const std::string baseUri = retry.getBaseUri();
    if (!baseUri.empty()) {
        // Dropped before the re-send, so that the retry doesn't reuse the client kept for this URL
        // and token kind.
        mServices->clients->removeSharedClient(baseUri, retry.requestToken());
        resend(retry, callback, location);
        return;
    }
    HRM_LOG_DEBUG("No more endpoints to retry on, giving up! TrackingId: " << retry.getTrackingId());
    // The response that led to the retry was not carried through the wait, so the caller gets
    // HandlingFailed here instead of the earlier status.
    RestResponse failed = RestResponse::systemError(toCode(RequestManagerError::HandlingFailed), false);
    failed.setErrorText("No more endpoints to retry on")
        .setTrackingId(StringUtils::toCorlithString(retry.getTrackingId()))
        .setNetworkPerformanceTimers(retry.getNetworkPerformanceTimers());
    RestAnswers::invokeResponseCallback(callback, failed);
}

}  // namespace network
