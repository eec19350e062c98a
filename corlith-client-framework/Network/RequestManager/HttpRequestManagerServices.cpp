// The DNS cache the request manager owns, and the proxy and telemetry services it hands the REST
// path through its interfaces. Every call is best effort: a neighbour that is missing or fails
// never changes a request's outcome.

#include <exception>

#include <cpprest/http_client.h>

#include "Core/ICoreFramework.h"
#include "Core/Result.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/IAsyncResolver.h"
#include "Network/Interfaces/ICachingResolver.h"
#include "Network/Interfaces/IDNSCache.h"
#include "Network/Proxies/ProxyAuthentication.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Rest/HttpRequest.h"
#include "Network/Telemetry/RequestTelemetry.h"
#include "Network/Transfers/DataTransferRequest.h"

namespace network {

void HttpRequestManager::createDnsCache(const std::weak_ptr<ICoreFramework>& coreFramework) {
    corlith::handle<IDataWarehouse> dataWarehouse;
    if (std::shared_ptr<ICoreFramework> core = coreFramework.lock()) {
        try {
            dataWarehouse = corlith::handle<IDataWarehouse>(core->getDataWarehouse());
        } catch (const std::exception&) {
        }
    }
    mDnsCache = IDNSCache::create(dataWarehouse);
    // No asynchronous resolver exists on this platform (it is created null), so the factory
    // leaves every name to the transport's own resolver, whatever "async-dns-enabled" says.
    const std::shared_ptr<IAsyncResolver> asyncResolver = IAsyncResolver::create(mDnsCache);
    const ICachingResolver::ResolverFactory resolverFactory = []() {
        return std::shared_ptr<web::http::details::TCPResolver>();
    };
    const ICachingResolver::HostFilter cacheEveryHost = [](const std::string&, bool) { return true; };
    ICachingResolver::initialize(mDnsCache, mTimerManager, resolverFactory, cacheEveryHost);
}

void HttpRequestManager::initDnsCache() {
    if (mDnsCache) HRM_BEST_EFFORT("DNS cache initialisation", mDnsCache->init());
}

void HttpRequestManager::shutdownDnsCache() {
    // This platform's DNS cache keeps nothing that a shutdown would release.
}

void HttpRequestManager::reportHostFailure(const std::string& hostName) {
    if (mDnsCache) HRM_BEST_EFFORT("Host failure notice", mDnsCache->reportHostFailure(hostName));
}

void HttpRequestManager::notifyDnsCacheOfNetworkChange() {
    // This platform's DNS cache holds no addresses that a network change would invalidate.
}

void HttpRequestManager::applyDnsCachePolicy(bool enabled, std::chrono::seconds timeToLive, bool persistencyEnabled,
                                             bool detailedLoggingEnabled) {
    if (!mDnsCache) return;
    HRM_BEST_EFFORT("DNS cache policy", mDnsCache->setPolicy(enabled, persistencyEnabled, detailedLoggingEnabled));
    HRM_BEST_EFFORT("DNS cache time-to-live", mDnsCache->setTimeToLive(timeToLive));
}

bool HttpRequestManager::isProxyPromptOpen(const std::string& proxyAddress) {
    return mProxies->isProxyPromptOpen(proxyAddress);
}

void HttpRequestManager::recordProxyAuthScheme(const std::string& scheme,
                                               const web::http::client::http_client_config& config) {
    mProxies->recordProxyAuthScheme(scheme, config);
}

void HttpRequestManager::resetProxyIfNeeded(const std::string& url, const std::string& proxyAddress, int errorCode) {
    mProxies->resetProxyIfNeeded(url, proxyAddress, errorCode);
}

bool HttpRequestManager::askForProxyCredentials(const std::string& proxyAddress, const std::string& proxyAuthenticate,
                                                bool hadCredentials, std::function<void(bool)> answer,
                                                const corlith::source::location& location) {
    return mProxies->askForProxyCredentials(proxyAddress, proxyAuthenticate, hadCredentials, std::move(answer),
                                            location);
}

void HttpRequestManager::reportRequestTelemetry(const RestRequest& request, uint64_t bytes, RequestStatus status,
                                                const corlith::Result& result) {
    mTelemetry->reportRequest(request, bytes, status, result);
}

void HttpRequestManager::reportFailureTelemetry(const HttpRequest& request, int errorCode, bool force,
                                                const std::string& errorText, int endpointErrorCode,
                                                const std::string& proxyAuthenticate) {
    mTelemetry->reportFailure(request, errorCode, force, errorText, endpointErrorCode, proxyAuthenticate);
}

void HttpRequestManager::reportFailureTelemetry(const DataTransferRequest& request, int errorCode, bool force,
                                                const std::string& errorText) {
    mTelemetry->reportFailure(request, errorCode, force, errorText);
}

void HttpRequestManager::notifyEndpointFailure(const HttpRequest& request) {
    mTelemetry->notifyEndpointFailure(request);
}

void HttpRequestManager::countProxyAuthenticationRequired(const corlith::source::location& location) {
    mTelemetry->countProxyAuthenticationRequired(location);
}

}  // namespace network
