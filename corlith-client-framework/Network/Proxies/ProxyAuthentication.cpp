#include "Network/Proxies/ProxyAuthentication.h"

#include <exception>

#include <cpprest/http_client.h>

#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Proxies/ProxyManager.h"

namespace network {

ProxyAuthentication::ProxyAuthentication(std::string logContext, std::shared_ptr<ProxyManager> proxyManager)
    : ILogContext(std::move(logContext)), mProxyManager(std::move(proxyManager)) {}

void ProxyAuthentication::lookUpProxy(const std::string& url, std::function<void(const std::string&)> completion,
                                      const corlith::source::location& location) {
    if (!mProxyManager) {
        completion(std::string());
        return;
    }
    mProxyManager->getWebProxyAddress(url, completion, ProxyPriority::Normal, location);
}

std::pair<std::string, corlith::encrypted_corlith_string> ProxyAuthentication::proxyCredentials(
    const std::string& proxyAddress) {
    if (!mProxyManager) return {};
    try {
        std::pair<std::string, corlith::encrypted_corlith_string> credentials =
            mProxyManager->getProxyCredentials(proxyAddress);
        if (credentials.first.empty()) return {};
        return credentials;
    } catch (const std::exception& e) {
        HRM_LOG_WARN("Proxy credentials not read: " << e.what());
        return {};
    }
}

bool ProxyAuthentication::isProxyPromptOpen(const std::string& proxyAddress) {
    if (!mProxyManager || proxyAddress.empty()) return false;
    try {
        return mProxyManager->isProxyAuthenticationBeingPrompted(proxyAddress);
    } catch (const std::exception& e) {
        HRM_LOG_WARN("Proxy prompt state not read: " << e.what());
        return false;
    }
}

bool ProxyAuthentication::askForProxyCredentials(const std::string& proxyAddress, const std::string& proxyAuthenticate,
                                                 bool hadCredentials, std::function<void(bool)> answer,
                                                 const corlith::source::location& location) {
    if (!mProxyManager) return false;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        id = ++mLastAnswer;
        mWaitingAnswers.emplace(id, std::move(answer));
    }
    // Weakly: these may go, with the request manager, before the prompt is answered.
    const std::function<void(bool)> relay = [weakSelf = weak_from_this(), id](bool credentialsAvailable) {
        std::shared_ptr<ProxyAuthentication> self = weakSelf.lock();
        if (!self) return;
        if (std::function<void(bool)> waiting = self->takeWaitingAnswer(id)) waiting(credentialsAvailable);
    };
    bool asked = false;
    try {
        asked = mProxyManager->proxyAuthenticationRequired(proxyAddress, proxyAuthenticate, hadCredentials, relay,
                                                           location);
    } catch (const std::exception& e) {
        HRM_LOG_WARN("Proxy credentials not asked for: " << e.what());
    }
    if (!asked) takeWaitingAnswer(id);
    return asked;
}

std::function<void(bool)> ProxyAuthentication::takeWaitingAnswer(uint64_t id) {
    std::function<void(bool)> taken;
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mWaitingAnswers.find(id);
    if (found == mWaitingAnswers.end()) return taken;
    taken = std::move(found->second);
    mWaitingAnswers.erase(found);
    return taken;
}

void ProxyAuthentication::dropWaitingAnswers() {
    std::map<uint64_t, std::function<void(bool)>> dropped;  // released after the lock
    std::lock_guard<std::mutex> lock(mMutex);
    dropped.swap(mWaitingAnswers);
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
