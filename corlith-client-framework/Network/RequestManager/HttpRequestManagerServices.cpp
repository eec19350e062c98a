// What the request manager asks of its neighbours: the proxy manager, the network and request
// telemetry and the DNS cache. Every call is best effort: a neighbour that is missing or fails
// never changes a request's outcome.

#include <exception>

#include <cpprest/http_client.h>

#include "Certificates/CertificateContext.h"
#include "Core/Assert.h"
#include "Core/ICoreFramework.h"
#include "Core/ITelemetryService.h"
#include "Core/Result.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/IAsyncResolver.h"
#include "Network/Interfaces/IAuthTokenRequester.h"
#include "Network/Interfaces/IAuthTokenSupervisor.h"
#include "Network/Interfaces/IAuthenticationManager.h"
#include "Network/Interfaces/ICachingResolver.h"
#include "Network/Interfaces/IDNSCache.h"
#include "Network/Interfaces/IMicroServices.h"
#include "Network/Proxies/ProxyManager.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Rest/HttpRequest.h"
#include "Network/Telemetry/HttpRequestTelemetry.h"
#include "Network/Telemetry/NetworkTelemetry.h"
#include "Network/Transfers/DataTransferRequest.h"
#include "Network/Transfers/FileTransferUtils.h"

namespace network {

// Runs a neighbour's call; what it throws is logged and goes no further.
#define HRM_BEST_EFFORT(label, call)                        \
    do {                                                    \
        try {                                               \
            call;                                           \
        } catch (const std::exception& e) {                 \
            HRM_LOG_WARN(label << " failed: " << e.what()); \
        } catch (...) {                                     \
            HRM_LOG_WARN(label << " failed");               \
        }                                                   \
    } while (0)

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

void HttpRequestManager::lookUpProxy(const std::string& url, std::function<void(const std::string&)> completion,
                                     const corlith::source::location& location) {
    if (!mProxyManager) {
        completion(std::string());
        return;
    }
    mProxyManager->getWebProxyAddress(url, completion, ProxyPriority::Normal, location);
}

std::pair<std::string, corlith::encrypted_corlith_string> HttpRequestManager::proxyCredentials(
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

bool HttpRequestManager::isProxyPromptOpen(const std::string& proxyAddress) {
    if (!mProxyManager || proxyAddress.empty()) return false;
    try {
        return mProxyManager->isProxyAuthenticationBeingPrompted(proxyAddress);
    } catch (const std::exception& e) {
        HRM_LOG_WARN("Proxy prompt state not read: " << e.what());
        return false;
    }
}

void HttpRequestManager::recordProxyAuthScheme(const std::string& scheme,
                                               const web::http::client::http_client_config& config) {
    if (mProxyManager) HRM_BEST_EFFORT("Proxy scheme record", mProxyManager->addWebProxyAuthScheme(scheme, config));
}

void HttpRequestManager::resetProxyIfNeeded(const std::string& url, const std::string& proxyAddress, int errorCode) {
    if (mProxyManager) {
        HRM_BEST_EFFORT("Proxy reset", mProxyManager->resetProxyIfNeeded(url, proxyAddress, errorCode));
    }
}

void HttpRequestManager::reportCertificatePinning(const std::shared_ptr<cert::CertificateContext>& context) {
    if (mNetworkTelemetry) HRM_BEST_EFFORT("Pinning report", mNetworkTelemetry->reportCertPinningTelemetry(context));
}

void HttpRequestManager::reportRequestTelemetry(const RestRequest& request, uint64_t bytes, RequestStatus status,
                                                const corlith::Result& result) {
    if (!mNetworkTelemetry) return;
    HRM_BEST_EFFORT("Request telemetry", {
        if (std::shared_ptr<HttpRequestTelemetry> telemetry = mNetworkTelemetry->getHttpRequestTelemetry()) {
            telemetry->reportRequest(request, bytes, status, result);
        }
    });
}

void HttpRequestManager::reportRequestTelemetry(const DataTransferRequest& request, uint64_t bytes,
                                                RequestStatus status, const corlith::Result& result,
                                                HttpMethod method) {
    corlith::Result reported = result;
    reported.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers());
    if (!mNetworkTelemetry) return;
    HRM_BEST_EFFORT("Request telemetry", {
        if (std::shared_ptr<HttpRequestTelemetry> telemetry = mNetworkTelemetry->getHttpRequestTelemetry()) {
            telemetry->reportRequest(request, method, bytes, status, reported);
        }
    });
}

void HttpRequestManager::reportRequestTelemetry(const RawHttpRequest& request, RequestStatus status,
                                                const corlith::Result& result) {
    if (!mNetworkTelemetry) return;
    HRM_BEST_EFFORT("Request telemetry", {
        if (std::shared_ptr<HttpRequestTelemetry> telemetry = mNetworkTelemetry->getHttpRequestTelemetry()) {
            telemetry->reportRequest(request, status, result);
        }
    });
}

void HttpRequestManager::recordStorageTrackingId(const corlith::guid& recordGuid, const std::string& trackingSummary) {
    if (recordGuid.isNull() || !mNetworkTelemetry) return;
    // Telemetry never decides a transfer: without a service (the installer registers none) the
    // field is simply not written.
    HRM_BEST_EFFORT("Storage tracking id record", {
        const corlith::handle<ITelemetryService> service = mNetworkTelemetry->getTelemetryService();
        if (service.expired()) return;
        service.lockOrThrow()->updateRecordField(FileTransferUtils::kRecordName, recordGuid.toString(),
                                                 "storage_tracking_id", trackingSummary, 0, CORLITH_LOCATION);
    });
}

void HttpRequestManager::reportFailureTelemetry(const HttpRequest& request, int errorCode, bool force,
                                                const std::string& errorText, int endpointErrorCode,
                                                const std::string& proxyAuthenticate) {
    if (mNetworkTelemetry) {
        HRM_BEST_EFFORT("Failure report", mNetworkTelemetry->reportError(request, errorCode, force, errorText,
                                                                         endpointErrorCode, proxyAuthenticate));
    }
}

void HttpRequestManager::notifyEndpointFailure(const HttpRequest& request) {
    if (mMicroServices) {
        HRM_BEST_EFFORT("Endpoint failure notice",
                        mMicroServices->reportEndpointFailure(request.getEndpoint(), request.getBaseUri()));
    }
}

void HttpRequestManager::countProxyAuthenticationRequired(const corlith::source::location& location) {
    if (!mNetworkTelemetry) return;
    // No telemetry service (the installer has none) ends in the handle's exception: the count
    // is dropped, the 407 handled all the same.
    HRM_BEST_EFFORT(
        "Proxy authentication count",
        mNetworkTelemetry->getTelemetryService().lockOrThrow()->incrementCounter(
            NetworkTelemetry::kNetworkUpdatesRecord, std::string(), "networkProxyAuthRequiredCount", 0, location));
}

bool HttpRequestManager::askForProxyCredentials(const std::string& proxyAddress, const std::string& proxyAuthenticate,
                                                bool hadCredentials, std::function<void(bool)> answer,
                                                const corlith::source::location& location) {
    if (!mProxyManager) return false;
    try {
        return mProxyManager->proxyAuthenticationRequired(proxyAddress, proxyAuthenticate, hadCredentials, answer,
                                                          location);
    } catch (const std::exception& e) {
        HRM_LOG_WARN("Proxy credentials not asked for: " << e.what());
        return false;
    }
}

void HttpRequestManager::reportFailureTelemetry(const DataTransferRequest& request, int errorCode, bool force,
                                                const std::string& errorText) {
    if (mNetworkTelemetry) {
        HRM_BEST_EFFORT("Failure report", mNetworkTelemetry->reportError(request, errorCode, force, errorText));
    }
}

void HttpRequestManager::stopRequestTelemetry() {
    if (!mNetworkTelemetry) return;
    HRM_BEST_EFFORT("Request telemetry stop", {
        if (std::shared_ptr<HttpRequestTelemetry> telemetry = mNetworkTelemetry->getHttpRequestTelemetry()) {
            telemetry->setShuttingDown();
        }
    });
}

}  // namespace network
