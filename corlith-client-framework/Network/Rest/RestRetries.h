#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Core/Guid.h"
#include "Core/SourceLocation.h"
#include "Core/Timer.h"
#include "Network/Interfaces/ILogContext.h"
#include "Network/Interfaces/NetworkCallbacks.h"
#include "Network/Tasks/TokenRefreshWait.h"

namespace corlith {
class ITimerManager;
class Result;
}  // namespace corlith

namespace network {

class HttpRequest;
class IRestRetryServices;
class OutstandingRequests;
class RequestContext;
class RestResponse;

// What a failed REST request waits for before it is sent again: a token refresh after a 401,
// and the delay of an automatic retry. Both park a record in the delayed-retry map under the
// request's cancellation id, so a cancel or the shutdown finds it there. Owned by the request
// manager, which it reaches only through IRestRetryServices; its timers and refresh answers
// lock the manager first and do nothing once it is gone. Callable from any thread; its mutex
// guards the map and is held across no call into another object.
class RestRetries : public ILogContext {
public:
    RestRetries(IRestRetryServices& services, std::string logContext, OutstandingRequests& outstanding,
                std::shared_ptr<corlith::ITimerManager> timerManager);
    RestRetries(const RestRetries&) = delete;
    RestRetries& operator=(const RestRetries&) = delete;

    // A 401 is given up when it answers the repeat after a refresh or a request without a
    // token; otherwise the token is refreshed once and the request repeated.
    void handleUnauthorizedResponse(const HttpRequest& request, const RestResponseCallback& callback,
                                    const RestResponse& response, const corlith::source::location& location);
    // A retriable failure: after a client error the retry moves to the next URL (at once
    // unless the request waits on client errors), otherwise it waits what the server named.
    void handleRetry(const RestResponse& response, const HttpRequest& request, const RestResponseCallback& callback,
                     const corlith::source::location& location);
    // Takes the parked callback of the id out of the delayed-retry map (settling a token
    // refresh's wait); empty when none, or when the refresh's wait was settled already.
    RestResponseCallback takePendingCallback(const corlith::guid& cancellationId);
    // Answers every parked request with the cancelled response (at shutdown).
    void cancelPendingRetries();
    // A request of that cancellation id waits for a delayed retry or a token refresh.
    bool hasPendingRetry(const corlith::guid& cancellationId) const;

private:
    using RestRefreshWait = TokenRefreshWait<RestResponseCallback>;
    // A request waiting before it is sent again: on a timer for a delayed retry, or on a token
    // refresh. A retry's record holds the caller's callback and the timer, and whoever takes it
    // out of the map (the timer, a cancel, the shutdown) alone answers the caller. A refresh's
    // holds its wait instead: the callback is what settling the wait gives, and the wait's own
    // timer bounds it.
    struct PendingRetry {
        RestResponseCallback callback;
        corlith::Timer timer;
        std::shared_ptr<RestRefreshWait> refresh;
    };

    // Refreshes the request's token and repeats the request. The wait is bounded by the
    // request's time-out and can be cancelled like a delayed retry; a kind that cannot be
    // refreshed ends with the 401 at once.
    void refreshTokenAndRetry(const HttpRequest& request, const RestResponseCallback& callback,
                              const RestResponse& response, const corlith::source::location& location);
    // The refresh's answer, with the callback settling the wait gave (empty when a cancel or
    // the time limit settled it first: the answer is then dropped).
    void finishTokenRefresh(const corlith::Result& result, const HttpRequest& request, const RestResponse& response,
                            const RestResponseCallback& callback, int64_t startTime,
                            const corlith::source::location& location);
    // The 401's answer when the refresh did not answer within the request's time-out.
    void abandonTokenRefresh(const HttpRequest& request, const RestResponse& response,
                             const RestResponseCallback& callback);
    // Parks the wait under the id, as a delayed retry is parked: a cancel or the shutdown that
    // takes the record settles the wait.
    void parkTokenRefresh(const corlith::guid& cancellationId, const std::shared_ptr<RestRefreshWait>& wait);
    // Drops the record of the wait, once settled, unless another record has replaced it.
    void forgetTokenRefresh(const corlith::guid& cancellationId, const RestRefreshWait& wait);
    // Parks the caller's callback under the request's cancellation id and sends `retry` when
    // its wait is over, unless a cancel took the callback first.
    void retryRequest(const HttpRequest& retry, const RestResponseCallback& callback,
                      const corlith::source::location& location);
    void fireRetry(const HttpRequest& retry, const corlith::source::location& location);
    // Parks the caller's callback under the id, replacing a record parked there before, with a
    // timer that runs `onTimer` after `delay`. False when no timer could be made: the record is
    // parked all the same, without one.
    bool parkCallback(const corlith::guid& cancellationId, const RestResponseCallback& callback,
                      std::chrono::milliseconds delay, std::function<void()> onTimer,
                      const corlith::source::location& location);
    // After parking: a request cancelled by then gets the cancelled answer from its parked
    // record (unless the cancel took it first); true when it was cancelled.
    bool answerParkedIfCancelled(const std::shared_ptr<RequestContext>& context, const corlith::guid& cancellationId);

    IRestRetryServices& mServices;
    OutstandingRequests& mOutstanding;
    const std::shared_ptr<corlith::ITimerManager> mTimerManager;
    // Guards the pending delayed retries.
    mutable std::mutex mRetryMutex;
    std::map<corlith::guid, PendingRetry> mDelayedRetries;
};

}  // namespace network
