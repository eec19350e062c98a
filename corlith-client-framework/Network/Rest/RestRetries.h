#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Core/Guid.h"
#include "Core/SourceLocation.h"
#include "Network/Interfaces/ILogContext.h"
#include "Network/Interfaces/NetworkCallbacks.h"
#include "Network/Tasks/TokenRefreshes.h"

namespace corlith {
class Result;
}

namespace network {

class HttpRequest;
class RestResponse;
struct RequestServices;

// What a failed REST request waits for before it is sent again: the delay of an automatic
// retry, parked under the request's cancellation id in the outstanding-request table so a
// cancel or the shutdown finds it there, and a token refresh after a 401, which is
// TokenRefreshes' sequence. Made with the request services it calls; always owned by a
// std::shared_ptr (the request path's, the manager's): its timers and refresh answers hold it
// until the wait ends, which a cancel or the manager's end brings about. The request goes out
// again through the re-send its request path hands each call (the path holds these retries).
// Callable from any thread; it keeps no state of its own.
class RestRetries : public ILogContext, public std::enable_shared_from_this<RestRetries> {
public:
    // Sends the request again; it keeps its ids, counters and URLs.
    using Resend = std::function<void(const HttpRequest& request, const RestResponseFunction& callback,
                                      const corlith::source::location& location)>;

    explicit RestRetries(std::shared_ptr<const RequestServices> services);
    RestRetries(const RestRetries&) = delete;
    RestRetries& operator=(const RestRetries&) = delete;

    // A 401 is given up when it answers the repeat after a refresh or a request without a
    // token; otherwise the token is refreshed once and the request repeated through `resend`.
    void handleUnauthorizedResponse(const HttpRequest& request, const RestResponseFunction& callback,
                                    const RestResponse& response, const corlith::source::location& location,
                                    Resend resend);
    // A retriable failure: after a client error the retry moves to the next URL (at once
    // unless the request waits on client errors), otherwise it waits what the server named;
    // then it goes out through `resend`.
    void handleRetry(const RestResponse& response, const HttpRequest& request, const RestResponseFunction& callback,
                     const corlith::source::location& location, Resend resend);

private:
    // Refreshes the request's token and repeats the request (see TokenRefreshes); a kind that
    // cannot be refreshed ends with the 401 at once.
    void refreshTokenAndRetry(const HttpRequest& request, const RestResponseFunction& callback,
                              const RestResponse& response, const corlith::source::location& location, Resend resend);
    // The refresh succeeded: the request again with a client made with the fresh token, or the
    // 401's status when it asked for no automatic repeat.
    void repeatAfterRefresh(const HttpRequest& request, const RestResponse& response,
                            const RestResponseFunction& callback, const corlith::source::location& location,
                            const Resend& resend);
    // The refresh ended without a repeat (a cancel aside): the 401, or the kind's token error.
    void giveUpRefresh(TokenRefreshes::Ending ending, const corlith::Result& result, const std::string& failure,
                       const HttpRequest& request, const RestResponse& response, const RestResponseFunction& callback,
                       int64_t startTime);
    // Parks the request's wait under its cancellation id and sends `retry` when the wait is
    // over (at once without a timer), unless a cancel ended it first.
    // handleRetry's rest, once the caller's predicate answered for the retry's URL.
    void retryAnswered(const RestResponse& response, HttpRequest retry, const RestResponseFunction& callback,
                       const corlith::source::location& location, Resend resend);
    void retryRequest(const HttpRequest& retry, const RestResponseFunction& callback,
                      const corlith::source::location& location, Resend resend);
    // The wait is over: `retry` goes out with the caller's `callback`, or fails when no endpoint
    // is left.
    void fireRetry(const HttpRequest& retry, const RestResponseFunction& callback,
                   const corlith::source::location& location, const Resend& resend);

    const std::shared_ptr<const RequestServices> mServices;
};

}  // namespace network
