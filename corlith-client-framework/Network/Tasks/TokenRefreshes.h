#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Core/Guid.h"
#include "Core/SourceLocation.h"
#include "Network/Interfaces/ILogContext.h"
#include "Network/Interfaces/NetworkTypes.h"
#include "Network/Tasks/RequestWait.h"

namespace corlith {
class ITimerManager;
class Result;
}  // namespace corlith

namespace network {

class IAuthenticationManager;
class OutstandingRequests;

// The tokens of requests: whether a kind has one, and the refresh-and-repeat of a request the
// server answered 401. A refresh is asked of the authentication manager (or its supervisor's
// requester for the kind), bounded by the request's time-out, and its wait parked under the
// request's cancellation id in the outstanding-request table, through which cancels and the
// shutdown end it. The refresh's answer, its limit and a cancel race; the first ends the wait
// and the request gets exactly one of its attempt's "repeat" or "give up". Callable from any
// thread; the answer's and the limit's come on a completion thread (`transport-done`), a
// cancel's on the cancelling thread.
class TokenRefreshes : public ILogContext, public std::enable_shared_from_this<TokenRefreshes> {
public:
    // Why a request gets no repeat.
    enum class Ending {
        Failed,       // the refresh answered with a failure (`result`)
        NotAnswered,  // the refresh did not answer within the request's time-out
        NotAsked,     // nothing could be asked (`failure`: what the authentication manager threw, if it threw)
        Cancelled,    // the request was cancelled, or the manager shut down, while it waited
    };
    // A request waiting for a fresh token of its kind.
    struct Attempt {
        corlith::guid cancellationId;
        RequestToken token = RequestToken::None;
        std::chrono::seconds timeout{0};
        // The refresh succeeded with `result`: the request is sent again.
        std::function<void(const corlith::Result& result)> repeat;
        // The request ends without a repeat.
        std::function<void(Ending ending, const corlith::Result& result, const std::string& failure)> giveUp;
    };

    // Without an authentication manager every kind counts as credentialed and no refresh can be
    // asked; without a timer manager a refresh waits unbounded.
    TokenRefreshes(std::string logContext, std::shared_ptr<IAuthenticationManager> authenticationManager,
                   std::shared_ptr<corlith::ITimerManager> timerManager,
                   std::shared_ptr<OutstandingRequests> outstanding);
    ~TokenRefreshes();
    TokenRefreshes(const TokenRefreshes&) = delete;
    TokenRefreshes& operator=(const TokenRefreshes&) = delete;

    // Whether requests of the kind have what they need to be sent: while the credential broker
    // is active, a kind other than the product's own passes unless its credential is not
    // available; otherwise the user must be signed in for it.
    bool isCredentialed(RequestToken token);
    // Asks for a fresh token and ends the attempt once: repeat after a successful refresh, give
    // up otherwise (Cancelled when the request is cancelled, or the manager shut down, while it
    // waits). A request already cancelled asks for nothing and gives up at once.
    void refreshAndRepeat(Attempt attempt, const corlith::source::location& location);

private:
    using Wait = RequestWait<std::shared_ptr<Attempt>>;

    // Asks the authentication manager; `completion` then gets the outcome once, on its thread,
    // possibly before this returns. False when nothing could be asked for (`completion` is
    // then never called); what it throws reaches the caller.
    bool invokeRefreshToken(RequestToken token, std::function<void(const corlith::Result&)> completion);
    // Arms the wait's limit; without a timer manager, or a timer, it waits unbounded.
    void bound(const std::shared_ptr<Wait>& wait, const Attempt& attempt);
    // Asks for the refresh; gives up at once when nothing will answer.
    void ask(const std::shared_ptr<Wait>& wait, const Attempt& attempt);

    const std::shared_ptr<IAuthenticationManager> mAuthenticationManager;
    const std::shared_ptr<corlith::ITimerManager> mTimerManager;
    const std::shared_ptr<OutstandingRequests> mOutstanding;
};

}  // namespace network
