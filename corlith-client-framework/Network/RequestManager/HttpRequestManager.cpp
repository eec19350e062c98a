#include "Network/RequestManager/HttpRequestManager.h"

#include <exception>

#include <cpprest/http_client.h>

#include "Base/StringUtils.h"
#include "Certificates/CertificateContext.h"
#include "Core/ICoreFramework.h"
#include "Core/ICorlithClient.h"
#include "Core/Result.h"
#include "Core/TimeUtils.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/IMicroServices.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Proxies/ProxyAuthentication.h"
#include "Network/RequestManager/HttpTransportHooks.h"
#include "Network/Transfers/DataTransferRequest.h"
#include "Utilities/ServiceAddressSetting.h"

namespace network {

std::string HttpRequestManager::logContextOf(const corlith::handle<ICoreFramework>& coreFramework) {
    return coreFramework.lockOrThrow()->getLogContext();
}

HttpRequestManager::HttpRequestManager(std::shared_ptr<IMicroServices> microServices,
                                       std::shared_ptr<ProxyManager> proxyManager,
                                       std::shared_ptr<IAuthenticationManager> authenticationManager,
                                       std::shared_ptr<NetworkTelemetry> networkTelemetry,
                                       std::shared_ptr<corlith::ITimerManager> timerManager,
                                       const corlith::handle<ICoreFramework>& coreFramework, bool itClient,
                                       std::string userAgent)
    : ILogContext(logContextOf(coreFramework)),
      mOutstanding(
          std::make_shared<OutstandingRequests>(mLogContext,
                                                [](const corlith::guid& requestId, std::function<void()> cancel) {
                                                    overrideable::g_casablancaCancelFunc(requestId, std::move(cancel));
                                                })),
      mTokenRefreshes(std::make_shared<TokenRefreshes>(mLogContext, authenticationManager, timerManager, mOutstanding)),
      mMicroServices(std::move(microServices)),
      mProxies(std::make_shared<ProxyAuthentication>(mLogContext, std::move(proxyManager))),
      mTelemetry(std::make_shared<RequestTelemetry>(mLogContext, std::move(networkTelemetry), mMicroServices)),
      mClients(std::make_shared<SharedClients>(
          mLogContext, mMicroServices, std::move(authenticationManager), mProxies,
          [telemetry = mTelemetry](const std::shared_ptr<cert::CertificateContext>& context) {
              telemetry->reportCertificatePinning(context);
          },
          [shutdown = mShutdown]() { return shutdown->load(); })),
      mHeaders(std::make_unique<CommonHeaders>(mMicroServices, std::move(userAgent))),
      mTimerManager(std::move(timerManager)),
      mITClient(itClient),
      // Connected from the start: until the platform says otherwise, a failure is no
      // disconnection.
      mConnectedSince(TimeUtils::getNowUTC()),
      mRestAnswers(*this, mLogContext, *mOutstanding, mMicroServices),
      mRestRetries(*this, mLogContext, *mOutstanding, mTimerManager, *mTokenRefreshes),
      mRestPath(*this, mLogContext, *mOutstanding, mMicroServices, mITClient, mRestAnswers, mRestRetries) {
    const std::string limit = ServiceAddressSetting::read(kRestResponseLimitSettingKey).value_or(std::string());
    if (!limit.empty() && limit.find_first_not_of("0123456789") == std::string::npos && limit.size() < 20) {
        const uint64_t bytes = std::stoull(limit);
        if (bytes > 0) mRestResponseLimit = bytes;
    }
    std::weak_ptr<ICoreFramework> weakCore = coreFramework.weak();
    createDnsCache(weakCore);
    mHttp2Query = [weakCore]() {
        std::shared_ptr<ICoreFramework> core = weakCore.lock();
        if (!core) return false;
        try {
            std::shared_ptr<ICorlithClient> client = core->getClient();
            return client && StringUtils::toBool(client->getClientSetting("win32-http2-enabled"));
        } catch (const std::exception&) {
            return false;
        }
    };
    createTransfers();
}

HttpRequestManager::~HttpRequestManager() = default;

void HttpRequestManager::init() { initDnsCache(); }

void HttpRequestManager::setDNSCachePolicy(bool enabled, std::chrono::seconds timeToLive, bool persistencyEnabled,
                                           bool detailedLoggingEnabled) {
    HRM_LOG_DEBUG("enabled: " << StringUtils::fromBool(enabled)
                              << ", persistency enabled: " << StringUtils::fromBool(persistencyEnabled)
                              << ", detailed logging enabled: " << StringUtils::fromBool(detailedLoggingEnabled)
                              << ", ttl: " << timeToLive.count() << "s");
    applyDnsCachePolicy(enabled, timeToLive, persistencyEnabled, detailedLoggingEnabled);
}

void HttpRequestManager::setBlockedCallback(const std::function<void()>& callback) {
    std::lock_guard<std::mutex> lock(mBlockedCallbackMutex);
    mBlockedCallback = callback;
}

// --- Headers ---

void HttpRequestManager::addCustomHeaders(const std::map<std::string, std::string>& headers) {
    mHeaders->addCustomHeaders(headers);
}

void HttpRequestManager::removeCustomHeaders(const std::map<std::string, std::string>& headers) {
    mHeaders->removeCustomHeaders(headers);
}

void HttpRequestManager::clearSharedHTTPClients() { mClients->clearSharedHTTPClients(); }

// --- Network state ---

void HttpRequestManager::registerNetworkDebugger(const NetworkDebugger& debugger) {
    std::lock_guard<std::mutex> lock(mDebuggerMutex);
    mNetworkDebugger = debugger;
}

void HttpRequestManager::onNetworkEventHappened(NetworkEvent event) {
    switch (event) {
        case NetworkEvent::Disconnected: mConnectedSince.store(0); break;
        case NetworkEvent::Connected: mConnectedSince.store(TimeUtils::getNowUTC()); break;
        default: return;
    }
    notifyDnsCacheOfNetworkChange();
}

bool HttpRequestManager::wasDisconnectedSince(int64_t utcMilliseconds) {
    const int64_t connectedSince = mConnectedSince.load();
    return connectedSince == 0 || connectedSince > utcMilliseconds;
}

std::weak_ptr<IRestAnswerServices> HttpRequestManager::weakAnswerServices() { return weak_from_this(); }

std::weak_ptr<IRestRetryServices> HttpRequestManager::weakRetryServices() { return weak_from_this(); }

std::weak_ptr<IRestPathServices> HttpRequestManager::weakPathServices() { return weak_from_this(); }

corlith::guid HttpRequestManager::httpRestRequest(const RestRequest& request, const RestResponseCallback& callback,
                                                  const corlith::source::location& location) {
    return mRestPath.httpRestRequest(request, callback, location);
}

void HttpRequestManager::httpRestRequest(const HttpRequest& request, const RestResponseCallback& callback,
                                         const corlith::source::location& location) {
    mRestPath.httpRestRequest(request, callback, location);
}

void HttpRequestManager::sendRestMessage(const HttpClientPtr& client, const web::http::http_request& message,
                                         const std::shared_ptr<pplx::cancellation_token_source>& cancellation,
                                         const HttpRequest& request, ResponseContinuation continuation) {
    overrideable::g_casablancaHttpRequestFunc(client, message, cancellation, request, std::move(continuation));
}

std::function<void()> HttpRequestManager::blockedCallback() {
    std::lock_guard<std::mutex> lock(mBlockedCallbackMutex);
    return mBlockedCallback;
}

template <typename Request>
void HttpRequestManager::handleHttpSuccessResponse(const std::string& contentType,
                                                   const web::http::http_response& response, const Request& request,
                                                   RestResponseCallback callback, JsonTextCallback jsonTextCallback,
                                                   int64_t startTime, const corlith::source::location& location) {
    mRestAnswers.handleHttpSuccessResponse(contentType, response, request, std::move(callback),
                                           std::move(jsonTextCallback), startTime, location);
}

template void HttpRequestManager::handleHttpSuccessResponse<DataTransferRequest>(
    const std::string&, const web::http::http_response&, const DataTransferRequest&, RestResponseCallback,
    JsonTextCallback, int64_t, const corlith::source::location&);

bool HttpRequestManager::attemptToCancelRequest(const corlith::guid& cancellationId) {
    HRM_LOG_DEBUG("Attempting to Cancel request: " << cancellationId.toString());
    // Marked first, then the parked record taken: a request parked after the take finds the
    // mark and answers itself (see RestRetries::parkCallback). A request waiting for its retry or its token
    // refresh is answered here; one in flight hears of the cancel from the transport, and one
    // between steps at its next step.
    const bool cancelled = mOutstanding->cancelOutstandingHttpRequest(cancellationId);
    const RestResponseCallback parked = mRestRetries.takePendingCallback(cancellationId);
    if (parked) RestAnswers::invokeResponseCallback(parked, RestResponse::cancelledRequest());
    const bool refreshing = mTokenRefreshes->cancel(cancellationId);
    return static_cast<bool>(parked) || refreshing || cancelled;
}

void HttpRequestManager::shutdown() {
    mShutdown->store(true);
    mTelemetry->stop();
    mRestRetries.cancelPendingRetries();
    mTokenRefreshes->cancelAll();
    mOutstanding->cancelOutstandingHttpRequests();
    shutdownDnsCache();
}

bool HttpRequestManager::prepareForSuspension(const std::function<void(bool)>& callback) {
    return mOutstanding->prepareForSuspension(callback);
}

}  // namespace network
