#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Core/Guid.h"
#include "Core/Handle.h"
#include "Core/SourceLocation.h"
#include "Core/Timer.h"
#include "HttpTransport/HttpClientConfig.h"
#include "Network/Clients/CommonHeaders.h"
#include "Network/Clients/SharedClients.h"
#include "Network/Interfaces/HttpRequestConfig.h"
#include "Network/Interfaces/IHttpRequestManager.h"
#include "Network/Interfaces/ILogContext.h"
#include "Network/Interfaces/NetworkTypes.h"
#include "Network/Interfaces/RequestStatus.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Rest/IRestAnswerServices.h"
#include "Network/Rest/IRestPathServices.h"
#include "Network/Rest/IRestRetryServices.h"
#include "Network/Rest/RestAnswers.h"
#include "Network/Rest/RestRequestPath.h"
#include "Network/Rest/RestRetries.h"
#include "Network/Services/RequestServices.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "Network/Tasks/TokenRefreshes.h"
#include "Network/Telemetry/RequestTelemetry.h"
#include "Network/Transfers/ChunkLoopRunner.h"
#include "Network/Transfers/Downloads.h"
#include "Network/Transfers/RawRequests.h"
#include "Network/Transfers/Uploads.h"

class ICoreFramework;

namespace corlith {
class ITimerManager;
class Result;
}  // namespace corlith

namespace web {
namespace json {
class value;
}
namespace http {
class http_exception;
class http_headers;
class http_request;
class http_response;
namespace client {
class http_client;
class http_client_config;
}  // namespace client
}  // namespace http
}  // namespace web

namespace pplx {
template <typename T>
class task;
class cancellation_token_source;
}  // namespace pplx

namespace Concurrency {
namespace streams {
template <typename CharType>
class basic_istream;
template <typename CharType>
class basic_ostream;
}  // namespace streams
}  // namespace Concurrency

namespace cert {
class CertificateContext;
}

namespace network {

class HttpClientConfig;
class HttpRequest;
class IAuthenticationManager;
class IDNSCache;
class IMicroServices;
class NetworkTelemetry;
class ProxyAuthentication;
class ProxyManager;
class RequestContext;
class RestResponse;
struct certificate_info;

// The one gateway of the framework's HTTP traffic (see IHttpRequestManager for what callers
// may rely on). Always owned by a std::shared_ptr: every callback that outlives a call holds
// it weakly and does nothing once it is gone.
//
// The manager makes and wires the classes that do the work: the services every request uses
// (SharedClients, CommonHeaders, ProxyAuthentication, RequestTelemetry, TokenRefreshes and the
// OutstandingRequests table), each owning its state; the REST path (RestRequestPath, RestAnswers,
// RestRetries), served through IRestPathServices, IRestAnswerServices and IRestRetryServices;
// and the transfers (ChunkLoopRunner, RawRequests, Uploads, Downloads), each handed the
// services when it is made. Each class has its own lock, held across no
// call into another object, the transport's cancel hook included: a cancelled token runs its
// callbacks on the cancelling thread, and those may end the request.
class HttpRequestManager : public IHttpRequestManager,
                           public IRestAnswerServices,
                           public IRestRetryServices,
                           public IRestPathServices,
                           public ILogContext,
                           public std::enable_shared_from_this<HttpRequestManager> {
public:
    using HttpClientPtr = std::shared_ptr<web::http::client::http_client>;
    using ClientCallback = std::function<void(HttpClientPtr)>;
    using ConfigCallback = std::function<void(const HttpClientConfig&)>;
    using JsonTextCallback = std::function<void(const std::string&)>;
    // Re-sends a request in place of the attempt that got its answer (a followed redirect, a
    // proxy's 407 answered with credentials): the attempt ends without calling its callback,
    // and the new one answers the caller. At most once per attempt.
    using Resend = std::function<void(const HttpRequest&)>;
    using UploadStreamPtr = std::shared_ptr<Concurrency::streams::basic_istream<uint8_t>>;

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
    bool prepareForSuspension(const std::function<void(bool)>& callback) override;
    void addCustomHeaders(const std::map<std::string, std::string>& headers) override;
    void removeCustomHeaders(const std::map<std::string, std::string>& headers) override;
    void setDNSCachePolicy(bool enabled, std::chrono::seconds timeToLive, bool persistencyEnabled,
                           bool detailedLoggingEnabled) override;
    void setBlockedCallback(const std::function<void()>& callback) override;

    // See Uploads::uploadStream.
    void uploadStream(const DataTransferRequest& request, const UploadStreamPtr& stream, int64_t size,
                      std::chrono::seconds timeout, const corlith::guid& trackingGuid, UploadCallback callback,
                      const corlith::source::location& location);

    // The entry of every re-send (retries, redirects, the repeat after a token refresh or a
    // proxy prompt): the request keeps its ids, counters and URLs.
    void httpRestRequest(const HttpRequest& request, const RestResponseCallback& callback,
                         const corlith::source::location& location) override;

    // --- The services (see SharedClients and CommonHeaders) ---

    void createHttpConfig(const HttpRequestConfig& settings, ConfigCallback completion,
                          const corlith::source::location& location) {
        mServices->clients->createHttpConfig(settings, std::move(completion), location);
    }
    void createNewSharedHttpClient(const HttpRequestConfig& settings, ClientCallback callback,
                                   const corlith::source::location& location) override {
        mServices->clients->createNewSharedHttpClient(settings, std::move(callback), location);
    }
    HttpClientPtr lookupSharedHttpClient(const HttpRequestConfig& settings) override {
        return mServices->clients->lookupSharedHttpClient(settings);
    }
    void addSharedHTTPClient(const HttpRequestConfig& settings, const HttpClientPtr& client) {
        mServices->clients->addSharedHTTPClient(settings, client);
    }
    void removeSharedClient(const std::string& baseUrl, RequestToken token) override {
        mServices->clients->removeSharedClient(baseUrl, token);
    }
    uint64_t sharedClientReuseCount() const;
    uint64_t clientCreationCount() const;
    void addCommonHeaders(web::http::http_request& request, const std::string& trackingId, bool ownService,
                          const std::map<std::string, std::string>& requestHeaders, bool addDate) override {
        mServices->headers->addCommonHeaders(request, trackingId, ownService, requestHeaders, addDate);
    }
    static std::string extractETag(const web::http::http_headers& headers) {
        return CommonHeaders::extractETag(headers);
    }
    static std::string logCdnTrackingHeader(const web::http::http_headers& headers) {
        return CommonHeaders::logCdnTrackingHeader(headers);
    }

    // --- Outstanding requests ---

    // The table every request is registered in until its final answer.
    OutstandingRequests& outstandingRequests() { return *mServices->outstanding; }
    bool isShutdown() const override;

    // --- Responses ---

    // RestAnswers::handleHttpSuccessResponse, for the answers of uploads.
    template <typename Request>
    void handleHttpSuccessResponse(const std::string& contentType, const web::http::http_response& response,
                                   const Request& request, RestResponseCallback callback,
                                   JsonTextCallback jsonTextCallback, int64_t startTime,
                                   const corlith::source::location& location);
    // The waits of failed REST requests: delayed retries and token refreshes.
    const RestRetries& restRetries() const { return mRestRetries; }

private:
    static std::string logContextOf(const corlith::handle<ICoreFramework>& coreFramework);
    static std::shared_ptr<const RequestServices> makeServices(
        const std::string& logContext, std::shared_ptr<IMicroServices> microServices,
        std::shared_ptr<ProxyManager> proxyManager, std::shared_ptr<IAuthenticationManager> authenticationManager,
        std::shared_ptr<NetworkTelemetry> networkTelemetry, std::shared_ptr<corlith::ITimerManager> timerManager,
        const corlith::handle<ICoreFramework>& coreFramework, bool itClient, std::string userAgent);

    // IRestPathServices.
    std::weak_ptr<IRestPathServices> weakPathServices() override;
    int64_t connectedSince() const override;
    bool http2Enabled() override { return mServices->http2Enabled(); }
    uint64_t restResponseLimit() const override { return mServices->restResponseLimit; }
    bool isCredentialed(RequestToken token) override;
    void sendRestMessage(const HttpClientPtr& client, const web::http::http_request& message,
                         const std::shared_ptr<pplx::cancellation_token_source>& cancellation,
                         const HttpRequest& request, ResponseContinuation continuation) override;
    std::function<void()> blockedCallback() override;

    // IRestAnswerServices.
    std::weak_ptr<IRestAnswerServices> weakAnswerServices() override;

    // IRestRetryServices.
    std::weak_ptr<IRestRetryServices> weakRetryServices() override;

    // Makes the transfers' classes (at construction).
    void createTransfers();
    std::shared_ptr<RawRequests> mRawRequests;
    std::shared_ptr<Uploads> mUploads;
    std::shared_ptr<Downloads> mDownloads;

    // IRestPathServices and IRestAnswerServices: the proxy and telemetry services.
    bool isProxyPromptOpen(const std::string& proxyAddress) override;
    void recordProxyAuthScheme(const std::string& scheme, const web::http::client::http_client_config& config) override;
    void resetProxyIfNeeded(const std::string& url, const std::string& proxyAddress, int errorCode) override;
    void reportRequestTelemetry(const RestRequest& request, uint64_t bytes, RequestStatus status,
                                const corlith::Result& result) override;
    void reportFailureTelemetry(const HttpRequest& request, int errorCode, bool force, const std::string& errorText,
                                int endpointErrorCode = 0,
                                const std::string& proxyAuthenticate = std::string()) override;
    void notifyEndpointFailure(const HttpRequest& request) override;
    void countProxyAuthenticationRequired(const corlith::source::location& location) override;
    bool askForProxyCredentials(const std::string& proxyAddress, const std::string& proxyAuthenticate,
                                bool hadCredentials, std::function<void(bool)> answer,
                                const corlith::source::location& location) override;
    void reportFailureTelemetry(const DataTransferRequest& request, int errorCode, bool force,
                                const std::string& errorText) override;
    void reportHostFailure(const std::string& hostName) override;

    // Made before the classes below, which are handed it.
    const std::shared_ptr<const RequestServices> mServices;
    // Made after the outstanding-request table, the micro-services and the timer manager they use.
    RestAnswers mRestAnswers;
    RestRetries mRestRetries;
    RestRequestPath mRestPath;
    std::mutex mDebuggerMutex;
    NetworkDebugger mNetworkDebugger;
};

}  // namespace network
