#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Core/Handle.h"
#include "HttpTransport/HttpClientConfig.h"
#include "Network/Interfaces/IHttpRequestManager.h"
#include "Network/Interfaces/ILogContext.h"
#include "Network/Services/RequestServices.h"

class ICoreFramework;

namespace network {

class Downloads;
class IAuthenticationManager;
class NetworkTelemetry;
class ProxyManager;
class RawRequests;
class RestAnswers;
class RestRequestPath;
class RestRetries;
class Uploads;

// The one gateway of the framework's HTTP traffic (see IHttpRequestManager for what callers
// may rely on). It makes the services every request uses (RequestServices: the shared clients,
// common headers, proxy authentication, request telemetry, token refreshes, the outstanding-
// request table, the network's state and the DNS cache), each owning its state; then the REST
// path (RestRequestPath, holding its RestAnswers and RestRetries) and the transfers
// (RawRequests, Uploads, Downloads), each handed the services when it is made. Its calls hand
// each request to its class and hold no step of it.
//
// Every class has its own lock, held across no call into another object, the transport's
// cancel hook included: a cancelled token runs its callbacks on the cancelling thread, and
// those may end the request. A continuation holds the class it belongs to (with the services
// that class holds) until its request ends. The manager owns the end of that work: its
// destructor ends the services' ManagerEnd, through whose gate every caller's callback passes,
// shuts the network state and cancels whatever waits, so that each request ends soon after,
// calling no one.
class HttpRequestManager : public IHttpRequestManager, public ILogContext {
public:
    // The setting that names a PEM file of extra trusted certificate authorities.
    static constexpr const char* kExtraTrustedCAFileSettingKey =
        transport::http_client_config::kExtraTrustedCAFileSettingKey;
    // The setting that bounds the body of a REST answer, in bytes (read when the manager is
    // made); a larger answer fails with RestResponse::kResponseTooLargeErrorCode.
    static constexpr const char* kRestResponseLimitSettingKey = "RestResponseLimitBytes";
    static constexpr uint64_t kDefaultRestResponseLimit = 64 * 1024 * 1024;

    // Throws corlith::expired_reference_exception when the core framework is already gone.
    HttpRequestManager(std::shared_ptr<IMicroServices> microServices, std::shared_ptr<ProxyManager> proxyManager,
                       std::shared_ptr<IAuthenticationManager> authenticationManager,
                       std::shared_ptr<NetworkTelemetry> networkTelemetry,
                       std::shared_ptr<corlith::ITimerManager> timerManager,
                       const corlith::handle<ICoreFramework>& coreFramework, bool itClient, std::string userAgent);
    ~HttpRequestManager() override;
    HttpRequestManager(const HttpRequestManager&) = delete;
    HttpRequestManager& operator=(const HttpRequestManager&) = delete;

    // IHttpRequestManager.
    void init() override;
    corlith::guid httpRestRequest(const RestRequest& request, const RestResponseCallback& callback,
                                  const corlith::source::location& location) override;
    bool attemptToCancelRequest(const corlith::guid& cancellationId) override;
    void downloadContentToMemory(const DataTransferRequest& request, const TransferCallback& callback,
                                 const corlith::source::location& location) override;
    void downloadContentToFile(const DataTransferRequest& request, const TransferCallback& callback,
                               const corlith::source::location& location) override;
    void rawHttpRequest(const RawHttpRequest& request, RawHeadersCallback headersCallback, RawDataCallback dataCallback,
                        const corlith::source::location& location) override;
    void uploadContentFromMemory(const DataTransferRequest& request, const UploadCallback& callback,
                                 const corlith::source::location& location) override;
    void uploadContentFromFile(const DataTransferRequest& request, const UploadCallback& callback,
                               const corlith::source::location& location) override;
    void clearSharedHTTPClients() override;
    void shutdown() override;
    void registerNetworkDebugger(const NetworkDebugger& debugger) override;
    void onNetworkEventHappened(NetworkEvent event) override;
    bool wasDisconnectedSince(int64_t utcMilliseconds) override;
    bool prepareForSuspension(const CallerFunction<void(bool)>& callback) override;
    void addCustomHeaders(const std::map<std::string, std::string>& headers) override;
    void removeCustomHeaders(const std::map<std::string, std::string>& headers) override;
    void setDNSCachePolicy(bool enabled, std::chrono::seconds timeToLive, bool persistencyEnabled,
                           bool detailedLoggingEnabled) override;
    void setBlockedCallback(const CallerFunction<void()>& callback) override;

    // The services every request is handed, and the REST path's answers, for those who look
    // inside (the tests).
    const RequestServices& services() const { return *mServices; }
    RestAnswers& restAnswers() const { return *mRestAnswers; }

private:
    static std::string logContextOf(const corlith::handle<ICoreFramework>& coreFramework);
    static std::shared_ptr<const RequestServices> makeServices(
        const std::string& logContext, std::shared_ptr<IMicroServices> microServices,
        std::shared_ptr<ProxyManager> proxyManager, std::shared_ptr<IAuthenticationManager> authenticationManager,
        std::shared_ptr<NetworkTelemetry> networkTelemetry, std::shared_ptr<corlith::ITimerManager> timerManager,
        const corlith::handle<ICoreFramework>& coreFramework, bool itClient, std::string userAgent);
    // Make and wire the REST path's classes, then the transfers' (at construction).
    void createRest();
    void createTransfers();

    const std::shared_ptr<const RequestServices> mServices;
    std::shared_ptr<RestAnswers> mRestAnswers;
    std::shared_ptr<RestRetries> mRestRetries;
    std::shared_ptr<RestRequestPath> mRestPath;
    std::shared_ptr<RawRequests> mRawRequests;
    std::shared_ptr<Uploads> mUploads;
    std::shared_ptr<Downloads> mDownloads;
    std::mutex mDebuggerMutex;
    NetworkDebugger mNetworkDebugger;
};

}  // namespace network
