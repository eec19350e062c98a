/*
 * Carries the questions of requests to the proxy manager and sees to it that a waiting request
 * gets one answer. lookUpProxy and askForProxyCredentials pass their continuation through
 * parkedUntilAnswered, which puts it in a RequestWait shared by the outstanding-request table and
 * the relay given to the proxy manager; whichever side settles the wait first decides the outcome.
 * The reading calls turn an exception into an empty or false answer.
 */
#include "Network/Proxies/ProxyAuthentication.h"

#include <exception>

#include <cpprest/http_client.h>

#include "Network/Interfaces/CallerFunction.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/TaskContinuations.h"
#include "Network/Proxies/ProxyManager.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "Network/Tasks/RequestWait.h"

namespace network {

namespace {

// Parks `waiting`'s wait for `next` and returns what the proxy manager is handed in its place:
// it ends the wait and goes on with `next`, unless a cancel (or the shutdown) ended it first.
// Null when the request was cancelled already (it has been answered). A request without an id
// does not wait: `next` itself is handed over.
template <typename Answer>
std::function<void(Answer)> parkedUntilAnswered(const std::shared_ptr<OutstandingRequests>& outstanding,
                                                const WaitingRequest& waiting, std::function<void(Answer)> next,
                                                std::shared_ptr<RequestWait<std::function<void(Answer)>>>& wait) {
    using Wait = RequestWait<std::function<void(Answer)>>;
    // `wait` stays null on this path, so callers must test it before use.
    if (waiting.id.isNull() || !outstanding) return next;
    wait = std::make_shared<Wait>(std::move(next));
    // The cancel path ignores the parked continuation and calls `cancelled` instead. That function
    // is copied into the lambda because `waiting` is only a reference, which may be gone when the
    // cancel comes.
    const bool parked =
        Wait::park(wait, outstanding, waiting.id, [cancelled = waiting.cancelled](const std::function<void(Answer)>&) {
            if (cancelled) cancelled();
        });
    if (!parked) return nullptr;
    // The relay holds the wait and not the continuation. settle() gives the continuation to the
    // side that ends the wait; an empty result means it has ended already, so a late or repeated
    // answer does nothing.
    return [wait](Answer answer) {
        if (std::function<void(Answer)> taken = wait->settle()) taken(answer);
    };
}

}  // namespace

ProxyAuthentication::ProxyAuthentication(std::string logContext, std::shared_ptr<ProxyManager> proxyManager,
                                         std::shared_ptr<OutstandingRequests> outstanding)
    : ILogContext(std::move(logContext)),
      mProxyManager(std::move(proxyManager)),
      mOutstanding(std::move(outstanding)) {}

void ProxyAuthentication::lookUpProxy(const std::string& url, const WaitingRequest& waiting,
                                      std::function<void(const std::string&)> completion,
                                      const corlith::source::location& location) {
    // Without a proxy manager the completion runs in place, before this method returns.
    if (!mProxyManager) {
        completion(std::string());
        return;
    }
    std::shared_ptr<RequestWait<std::function<void(const std::string&)>>> wait;
    const std::function<void(const std::string&)> relay =
        parkedUntilAnswered<const std::string&>(mOutstanding, waiting, std::move(completion), wait);
    // A null relay means the cancel has already answered; calling the completion as well would
    // answer the request twice.
    if (!relay) return;
    mProxyManager->getWebProxyAddress(url, relay, ProxyPriority::Normal, location);
}

uint64_t ProxyAuthentication::generation() const { return mProxyManager ? mProxyManager->generation() : 0; }

std::pair<std::string, corlith::encrypted_corlith_string> ProxyAuthentication::proxyCredentials(
    const std::string& proxyAddress) {
    if (!mProxyManager) return {};
    try {
        std::pair<std::string, corlith::encrypted_corlith_string> credentials =
            mProxyManager->getProxyCredentials(proxyAddress);
        // The user name decides whether credentials exist: a pair without one is returned as
        // wholly empty, even if it holds a password.
        if (credentials.first.empty()) return {};
        return credentials;
    } catch (const std::exception& e) {
        HRM_LOG_WARN("Proxy credentials not read: " << e.what());
        return {};
    }
}

bool ProxyAuthentication::isProxyPromptOpen(const std::string& proxyAddress) {
    // An empty address means no proxy, so there can be no prompt and the proxy manager is not
    // asked.
    if (!mProxyManager || proxyAddress.empty()) return false;
    try {
        return mProxyManager->isProxyAuthenticationBeingPrompted(proxyAddress);
    } catch (const std::exception& e) {
        HRM_LOG_WARN("Proxy prompt state not read: " << e.what());
        return false;
    }
}

// Ends in one of three ways: `answer` through the relay, `refused`, or the cancel function of
// `waiting`. A request without an id has no wait, so only the first two apply to it.
void ProxyAuthentication::askForProxyCredentials(const std::string& proxyAddress, const std::string& proxyAuthenticate,
                                                 bool hadCredentials, const WaitingRequest& waiting,
                                                 std::function<void(bool)> answer, std::function<void()> refused,
                                                 const corlith::source::location& location) {
    if (!mProxyManager) {
        if (refused) refused();
        return;
    }
    std::shared_ptr<RequestWait<std::function<void(bool)>>> wait;
    std::function<void(bool)> relay = parkedUntilAnswered<bool>(mOutstanding, waiting, std::move(answer), wait);
    if (!relay) return;
    // The lambda may run on another thread after this method has returned, so it owns copies of
    // its arguments, a share of the proxy manager and the log context, and does not capture
    // `this`.
    auto ask = [logContext = getLogContext(), proxyManager = mProxyManager, proxyAddress, proxyAuthenticate,
                hadCredentials, relay = std::move(relay), wait, refused = std::move(refused), location] {
        // Cancelled while the asking waited for the ordinary lane: answered already.
        if (wait && wait->settled()) return;
        // Stays false when the call throws, so an exception ends in the same refusal as an answer
        // of false.
        bool asked = false;
        try {
            asked = proxyManager->proxyAuthenticationRequired(proxyAddress, proxyAuthenticate, hadCredentials, relay,
                                                              location);
        } catch (const std::exception& e) {
            CORLITH_LOG_CTX(corlith::RootLoggerLevel::Warn, logContext,
                            "Proxy credentials not asked for: " << e.what());
        }
        if (asked) return;
        // Refused: the request fails, unless a cancel already answered it.
        if ((!wait || wait->settle()) && refused) refused();
    };
    if (callerCodeMayRunHere()) {
        ask();
        return;
    }
    onCompletionThread(std::move(ask));
}

void ProxyAuthentication::recordProxyAuthScheme(const std::string& scheme,
                                                const web::http::client::http_client_config& config) {
    if (mProxyManager) HRM_BEST_EFFORT("Proxy scheme record", mProxyManager->addWebProxyAuthScheme(scheme, config));
}

void ProxyAuthentication::resetProxyIfNeeded(const std::string& url, const std::string& proxyAddress, int errorCode) {
    if (mProxyManager) {
        HRM_BEST_EFFORT("Proxy reset", mProxyManager->resetProxyIfNeeded(url, proxyAddress, errorCode));
    }
}

}  // namespace network
