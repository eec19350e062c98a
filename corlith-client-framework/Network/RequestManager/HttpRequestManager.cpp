/*
 * Builds the services that HTTP requests share, sets the REST path on top of them, and then passes
 * calls on to the object that owns the work. Construction runs in dependency order: log context,
 * services, REST classes, transfers. After that the services pointer never changes, so the
 * forwarding calls take no lock of the manager's own. Work is wound down in two ways: shutdown()
 * stops the network state and cancels outstanding requests but leaves the callers' gate open,
 * while the destructor closes that gate first.
 */
#include "Network/RequestManager/HttpRequestManager.h"

#include <exception>

#include <cpprest/http_client.h>

#include "Base/StringUtils.h"
#include "Certificates/CertificateContext.h"
#include "Core/ICoreFramework.h"
#include "Core/ICorlithClient.h"
#include "Core/Result.h"
#include "Core/TimeUtils.h"
#include "Network/Clients/CommonHeaders.h"
#include "Network/Clients/SharedClients.h"
#include "Network/Dns/DnsCacheService.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/IMicroServices.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Proxies/ProxyAuthentication.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Rest/RestAnswers.h"
#include "Network/Rest/RestRequestPath.h"
#include "Network/Rest/RestRetries.h"
#include "Network/Services/HttpTransportHooks.h"
#include "Network/Services/ManagerEnd.h"
#include "Network/Services/NetworkState.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "Network/Tasks/TokenRefreshes.h"
#include "Network/Telemetry/RequestTelemetry.h"
#include "Network/Transfers/Downloads.h"
#include "Network/Transfers/RawRequests.h"
#include "Network/Transfers/Uploads.h"
#include "Utilities/ServiceAddressSetting.h"

namespace network {

namespace {

uint64_t restResponseLimitSetting() {
    const std::string limit =
        ServiceAddressSetting::read(HttpRequestManager::kRestResponseLimitSettingKey).value_or(std::string());
    // Digits only, so a sign, a space or a unit sends the value to the default: "1048576" is taken
    // as 1 MiB, "10MB" is not. At most 19 digits pass, and the largest such number,
    // 9999999999999999999, still fits in 64 bits, so stoull cannot throw here.
    if (!limit.empty() && limit.find_first_not_of("0123456789") == std::string::npos && limit.size() < 20) {
        const uint64_t bytes = std::stoull(limit);
        // Zero falls through to the default of 67108864 bytes (64 MiB); it does not mean "no
        // limit".
        if (bytes > 0) return bytes;
    }
    return HttpRequestManager::kDefaultRestResponseLimit;
}

// Returns a question, not an answer: the setting is read anew at each call, so a change reaches a
// manager already made. Only a weak reference is captured, so the services do not keep the core
// alive through it. A core that is gone, a null client and a standard exception all count as
// HTTP/2 off.
std::function<bool()> http2Query(const std::weak_ptr<ICoreFramework>& weakCore) {
    return [weakCore]() {
        std::shared_ptr<ICoreFramework> core = weakCore.lock();
        if (!core) return false;
        try {
            std::shared_ptr<ICorlithClient> client = core->getClient();
            return client && StringUtils::toBool(client->getClientSetting("win32-http2-enabled"));
        } catch (const std::exception&) {
            return false;
        }
    };
}

}  // namespace

// Static because it runs while the ILogContext base is being initialised, before any member of the
// manager exists.
std::string HttpRequestManager::logContextOf(const corlith::handle<ICoreFramework>& coreFramework) {
    return coreFramework.lockOrThrow()->getLogContext();
}

// The order of the steps matters: later services are handed earlier ones by value out of
// `services`, so moving a line above the one that fills its argument would pass on a null pointer.
// The result is returned as pointer to const, which fixes the set of services while leaving the
// objects behind the pointers usable.
std::shared_ptr<const RequestServices> HttpRequestManager::makeServices(
    const std::string& logContext, std::shared_ptr<IMicroServices> microServices,
    std::shared_ptr<ProxyManager> proxyManager, std::shared_ptr<IAuthenticationManager> authenticationManager,
    std::shared_ptr<NetworkTelemetry> networkTelemetry, std::shared_ptr<corlith::ITimerManager> timerManager,
    const corlith::handle<ICoreFramework>& coreFramework, bool itClient, std::string userAgent) {
    auto services = std::make_shared<RequestServices>();
    services->logContext = logContext;
    services->itClient = itClient;
    services->restResponseLimit = restResponseLimitSetting();
    services->end = std::make_shared<ManagerEnd>();
    services->http2Enabled = http2Query(coreFramework.weak());
    services->microServices = std::move(microServices);
    services->timerManager = std::move(timerManager);
    services->network = std::make_shared<NetworkState>();
    // Reads services->timerManager, not the parameter, which was moved from above and is now
    // empty.
    services->dns = std::make_shared<DnsCacheService>(logContext, coreFramework.weak(), services->timerManager);
    // The hook is looked up at each cancel instead of being copied here, so replacing the global
    // later also affects managers already made.
    services->outstanding = std::make_shared<OutstandingRequests>(
        logContext, [](const corlith::guid& requestId, std::function<void()> cancel) {
            overrideable::g_casablancaCancelFunc(requestId, std::move(cancel));
        });
    // The authentication manager is copied here because the shared clients below still need it and
    // take it by move.
    services->refreshes = std::make_shared<TokenRefreshes>(logContext, authenticationManager, services->timerManager,
                                                           services->outstanding);
    services->proxies =
        std::make_shared<ProxyAuthentication>(logContext, std::move(proxyManager), services->outstanding);
    services->telemetry =
        std::make_shared<RequestTelemetry>(logContext, std::move(networkTelemetry), services->microServices);
    // The callbacks capture the single services they need, never `services` itself: the clients
    // belong to `services`, and a shared pointer back to it would form a cycle that keeps them all
    // alive for good.
    services->clients = std::make_shared<SharedClients>(
        logContext, services->microServices, std::move(authenticationManager), services->proxies,
        [telemetry = services->telemetry](const std::shared_ptr<cert::CertificateContext>& context) {
            telemetry->reportCertificatePinning(context);
        },
        [network = services->network]() { return network->isShutdown(); },
        [end = services->end]() { return end->ended(); });
    services->headers = std::make_shared<CommonHeaders>(services->microServices, std::move(userAgent));
    return services;
}

// The base is initialised before the members, so mLogContext is already filled when makeServices
// reads it. The bodies of createRest() and createTransfers() run last because they hand out
// mServices.
HttpRequestManager::HttpRequestManager(std::shared_ptr<IMicroServices> microServices,
                                       std::shared_ptr<ProxyManager> proxyManager,
                                       std::shared_ptr<IAuthenticationManager> authenticationManager,
                                       std::shared_ptr<NetworkTelemetry> networkTelemetry,
                                       std::shared_ptr<corlith::ITimerManager> timerManager,
                                       const corlith::handle<ICoreFramework>& coreFramework, bool itClient,
                                       std::string userAgent)
    : ILogContext(logContextOf(coreFramework)),
      mServices(makeServices(mLogContext, std::move(microServices), std::move(proxyManager),
                             std::move(authenticationManager), std::move(networkTelemetry), std::move(timerManager),
                             coreFramework, itClient, std::move(userAgent))) {
    createRest();
    createTransfers();
}

void HttpRequestManager::createRest() {
    mRestAnswers = std::make_shared<RestAnswers>(mServices);
    mRestRetries = std::make_shared<RestRetries>(mServices);
    // Made last, since it is handed the two pointers set above, which would otherwise still be
    // null.
    mRestPath = std::make_shared<RestRequestPath>(mServices, mRestAnswers, mRestRetries);
}

HttpRequestManager::~HttpRequestManager() {
    // The work in flight holds what it needs and goes on without the manager: from here it
    // calls no one, sends nothing new, and what waits (an answer, a retry, a refresh, a proxy
    // look-up or prompt) is cancelled, so that it ends and lets go of what it holds.
    mServices->end->end();
    // Comes after the gate is ended and before the cancel: answers brought about by the cancel
    // then find the gate closed and the network already marked as shut down.
    mServices->network->shutDown();
    mServices->outstanding->cancelOutstandingHttpRequests();
}

void HttpRequestManager::init() { mServices->dns->init(); }

void HttpRequestManager::setDNSCachePolicy(bool enabled, std::chrono::seconds timeToLive, bool persistencyEnabled,
                                           bool detailedLoggingEnabled) {
    HRM_LOG_DEBUG("enabled: " << StringUtils::fromBool(enabled)
                              << ", persistency enabled: " << StringUtils::fromBool(persistencyEnabled)
                              << ", detailed logging enabled: " << StringUtils::fromBool(detailedLoggingEnabled)
                              << ", ttl: " << timeToLive.count() << "s");
    mServices->dns->applyPolicy(enabled, timeToLive, persistencyEnabled, detailedLoggingEnabled);
}

void HttpRequestManager::setBlockedCallback(const CallerFunction<void()>& callback) {
    // Met where the manager handles an answer, served first: the gate takes it to the ordinary lane.
    mServices->network->setBlockedCallback(CallerGate::onlyCallUntilManagerEnds(mServices->end, callback));
}

// --- Headers ---

void HttpRequestManager::addCustomHeaders(const std::map<std::string, std::string>& headers) {
    mServices->headers->addCustomHeaders(headers);
}

void HttpRequestManager::removeCustomHeaders(const std::map<std::string, std::string>& headers) {
    mServices->headers->removeCustomHeaders(headers);
}

void HttpRequestManager::clearSharedHTTPClients() { mServices->clients->clearSharedHTTPClients(); }

// --- Network state ---

void HttpRequestManager::registerNetworkDebugger(const NetworkDebugger& debugger) {
    std::lock_guard<std::mutex> lock(mDebuggerMutex);
    mNetworkDebugger = debugger;
}

void HttpRequestManager::onNetworkEventHappened(NetworkEvent event) {
    // The network state takes in the event first and decides whether it matters to the DNS cache;
    // when it returns false, the cache is left alone.
    if (mServices->network->onNetworkEvent(event)) mServices->dns->onNetworkChange();
}

bool HttpRequestManager::wasDisconnectedSince(int64_t utcMilliseconds) {
    return mServices->network->wasDisconnectedSince(utcMilliseconds);
}

corlith::guid HttpRequestManager::httpRestRequest(const RestRequest& request, const RestResponseCallback& callback,
                                                  const corlith::source::location& location) {
    return mRestPath->httpRestRequest(request, callback, location);
}

bool HttpRequestManager::attemptToCancelRequest(const corlith::guid& cancellationId) {
    HRM_LOG_DEBUG("Attempting to Cancel request: " << cancellationId.toString());
    // A request waiting between its sends (a retry, a token refresh, a proxy look-up or prompt)
    // is answered here; one in flight hears of the cancel from the transport, and one between
    // steps at its next step.
    return mServices->outstanding->cancelOutstandingHttpRequest(cancellationId);
}

// Unlike the destructor, this does not end ManagerEnd, so callbacks of the requests cancelled here
// can still reach their callers. The network state is shut first, so the shared clients' shutdown
// query already says true while the cancels run.
void HttpRequestManager::shutdown() {
    mServices->network->shutDown();
    mServices->telemetry->stop();
    mServices->outstanding->cancelOutstandingHttpRequests();
    mServices->dns->shutdown();
}

bool HttpRequestManager::prepareForSuspension(const CallerFunction<void(bool)>& callback) {
    // Called back where the last request ends, served first: the gate takes it to the ordinary lane.
    return mServices->outstanding->prepareForSuspension(CallerGate::onlyCallUntilManagerEnds(mServices->end, callback));
}

}  // namespace network
