#include "Network/Tasks/TokenRefreshes.h"
#include "Network/Interfaces/CallerFunction.h"

#include <exception>
#include <optional>
#include <utility>

#include "Core/Assert.h"
#include "Core/ITimerManager.h"
#include "Core/Result.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/IAuthTokenRequester.h"
#include "Network/Interfaces/IAuthTokenSupervisor.h"
#include "Network/Interfaces/IAuthenticationManager.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Interfaces/TaskContinuations.h"
#include "Network/Tasks/OutstandingRequests.h"

namespace network {

TokenRefreshes::TokenRefreshes(std::string logContext, std::shared_ptr<IAuthenticationManager> authenticationManager,
                               std::shared_ptr<corlith::ITimerManager> timerManager,
                               std::shared_ptr<OutstandingRequests> outstanding)
    : ILogContext(std::move(logContext)),
      mAuthenticationManager(std::move(authenticationManager)),
      mTimerManager(std::move(timerManager)),
      mOutstanding(std::move(outstanding)) {}

TokenRefreshes::~TokenRefreshes() = default;

bool TokenRefreshes::isCredentialed(RequestToken token) {
    if (!mAuthenticationManager) return true;
    std::shared_ptr<ICredentialBroker> broker = mAuthenticationManager->getCredentialBroker();
    const std::optional<CredentialKind> kind = credentialKindFor(token);
    if (broker && broker->isActive() && kind) {
        std::shared_ptr<ICredential> credential = broker->getCredential(*kind);
        return !credential || credential->isAvailable();
    }
    switch (token) {
        case RequestToken::HalvoBrumo: return mAuthenticationManager->isAuthenticated();
        case RequestToken::OneDrive:
        case RequestToken::SharePoint: return mAuthenticationManager->hasMicrosoftToken();
        case RequestToken::Google: return mAuthenticationManager->hasGoogleToken();
        case RequestToken::Box: return mAuthenticationManager->hasBoxToken();
        case RequestToken::Bitmoji: return mAuthenticationManager->hasBitmojiToken();
        default: return true;
    }
}

bool TokenRefreshes::invokeRefreshToken(RequestToken token, std::function<void(const corlith::Result&)> completion) {
    if (!mAuthenticationManager) return false;
    std::shared_ptr<ICredentialBroker> broker = mAuthenticationManager->getCredentialBroker();
    const std::optional<CredentialKind> kind = credentialKindFor(token);
    if (broker && broker->isActive() && kind) {
        std::shared_ptr<ICredential> credential = broker->getCredential(*kind);
        if (!credential) return false;
        credential->refresh(completion);
        return true;
    }
    switch (token) {
        case RequestToken::HalvoBrumo: mAuthenticationManager->refreshAccessToken(completion); return true;
        case RequestToken::OneDrive:
        case RequestToken::SharePoint: mAuthenticationManager->refreshMicrosoftToken(completion); return true;
        case RequestToken::Google: mAuthenticationManager->refreshGoogleToken(completion); return true;
        case RequestToken::Box: mAuthenticationManager->refreshBoxToken(completion); return true;
        case RequestToken::Bitmoji: mAuthenticationManager->refreshBitmojiToken(completion); return true;
        case RequestToken::None: break;
    }
    corlith::assertImpl(__FILE__, __LINE__, __func__, "false", "Unhandled token type handling 401 auth retry.");
    return false;
}

void TokenRefreshes::refreshAndRepeat(Attempt attempt, const corlith::source::location&) {
    const corlith::guid id = attempt.cancellationId;
    auto shared = std::make_shared<Attempt>(std::move(attempt));
    auto wait = std::make_shared<Wait>(shared);
    HRM_LOG_DEBUG("Storing cancellationId: " << id.toString());
    const bool parked = Wait::park(wait, mOutstanding, id, [](const std::shared_ptr<Attempt>& settled) {
        settled->giveUp(Ending::Cancelled, corlith::Result(), {});
    });
    // Cancelled before it could wait: given up as cancelled already.
    if (!parked) return;
    // Parked before the limit is armed, so the limit always finds the wait to end.
    bound(wait, *shared);
    if (wait->settled()) return;
    ask(wait, *shared);
}

void TokenRefreshes::bound(const std::shared_ptr<Wait>& wait, const Attempt& attempt) {
    bool bounded = false;
    if (mTimerManager) {
        // An authentication manager may never answer a refresh; the request's time-out bounds it.
        const corlith::guid id = attempt.cancellationId;
        const std::string logContext = getLogContext();
        try {
            wait->bound(
                *mTimerManager, Wait::limitFor(attempt.timeout),
                [wait, logContext]() {
                    // Settled first whatever happens: that drops the timer that holds the wait.
                    std::shared_ptr<Attempt> settled = wait->settle();
                    if (!settled) return;
                    CORLITH_LOG_CTX(corlith::RootLoggerLevel::Warn, logContext,
                                    "The " << toString(settled->token) << " token refresh did not answer in time");
                    // Nothing leaves the timer's task.
                    callLoggingExceptions([&] { settled->giveUp(Ending::NotAnswered, corlith::Result(), {}); });
                },
                CORLITH_LOCATION);
            bounded = true;
        } catch (const std::exception& e) {
            HRM_LOG_ERROR("No timer for cancellationId " << id.toString() << ": " << e.what());
        }
    }
    if (!bounded) HRM_LOG_WARN("The token refresh waits without a time-out");
}

void TokenRefreshes::ask(const std::shared_ptr<Wait>& wait, const Attempt& attempt) {
    const std::string logContext = getLogContext();
    auto answered = [wait, logContext](const corlith::Result& result) {
        std::shared_ptr<Attempt> settled = wait->settle();
        if (!settled) {
            CORLITH_LOG_CTX(corlith::RootLoggerLevel::Debug, logContext,
                            "Token refresh answered after the request had ended");
            return;
        }
        if (result) {
            settled->repeat(result);
        } else {
            settled->giveUp(Ending::Failed, result, {});
        }
    };
    // The request goes on on a completion thread served first, as after every other wait: the
    // authentication manager answers on a thread of its choosing, perhaps one of the default
    // task pool.
    auto completion = [answered](const corlith::Result& result) {
        onFirstServedThread([answered, result] { callLoggingExceptions([&] { answered(result); }); });
    };
    // The authentication manager is caller code, which may wait for its user or its network: it
    // is asked where caller code runs (the gate's rule, Network/Services/ManagerEnd.h), never on
    // the lane served first where this step may run.
    const RequestToken token = attempt.token;
    // Kept while the question waits for its thread (none for one not made shared: it asks here).
    const CallerFunction<void()> asking = [this, keep = weak_from_this().lock(), wait, token, completion] {
        // Ended meanwhile (cancelled, shut down, out of time): nothing is asked.
        if (wait->settled()) return;
        std::string failure;
        if (Wait::ask([&] { return invokeRefreshToken(token, completion); }, failure)) return;

        // Nothing will answer (unless a cancel, or the refresh itself before it threw, already did).
        std::shared_ptr<Attempt> settled = wait->settle();
        if (!settled) return;
        if (!failure.empty()) HRM_LOG_WARN("Failed to refresh " << toString(token) << " token: " << failure);
        settled->giveUp(Ending::NotAsked, corlith::Result(), failure);
    };
    CallerLane::whereCallerCodeRuns(asking)();
}

}  // namespace network
