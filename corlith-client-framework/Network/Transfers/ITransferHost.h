#pragma once

// What the transfers (raw requests, uploads, downloads) need of the request manager that owns
// them: its state, its shared HTTP clients, its proxy and telemetry services and the transport
// hooks. TransferHost implements it for the manager; the transfers reach the manager through
// nothing else.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Core/SourceLocation.h"
#include "Network/Interfaces/NetworkCallbacks.h"
#include "Network/Interfaces/NetworkTypes.h"
#include "Network/Interfaces/RequestStatus.h"

namespace corlith {
class ITimerManager;
class Result;
class guid;
}  // namespace corlith

namespace pplx {
template <typename T>
class task;
class cancellation_token_source;
}  // namespace pplx

namespace web {
namespace http {
class http_headers;
class http_request;
class http_response;
namespace client {
class http_client;
class http_client_config;
}  // namespace client
}  // namespace http
}  // namespace web

namespace network {

class HttpClientConfig;
class OutstandingRequests;
struct DataTransferRequest;
struct HttpRequestConfig;
struct RawHttpRequest;

class ITransferHost {
public:
    using HttpClientPtr = std::shared_ptr<web::http::client::http_client>;
    using ClientCallback = std::function<void(HttpClientPtr)>;
    using ConfigCallback = std::function<void(const HttpClientConfig&)>;
    using ResponseCompletion = std::function<void(pplx::task<web::http::http_response>)>;

    virtual ~ITransferHost() = default;

    // The host, held weakly: a continuation that outlives a call locks it and does nothing
    // once it is gone. The transfers the host owns live as long as it does.
    virtual std::weak_ptr<ITransferHost> weakHost() = 0;
    virtual bool isShutdown() const = 0;
    // Whether a new client may speak HTTP/2.
    virtual bool http2Enabled() const = 0;
    // Whether the host is the system's own test client (its tracking ids say so).
    virtual bool itClient() const = 0;
    // Whether requests of the kind have what they need to be sent (a signed-in user).
    virtual bool isCredentialed(RequestToken token) = 0;
    // The URL the system's services resolve `url` to (itself when none does).
    virtual std::string resolveUrl(const std::string& url) = 0;
    // Whether the base URL of `url` is one of the system's own services.
    virtual bool isServiceBaseUrl(const std::string& url) = 0;

    // The shared clients (see the request manager). `callback` may run later, on the proxy
    // manager's thread; never once the host is gone.
    virtual HttpClientPtr lookupSharedHttpClient(const HttpRequestConfig& settings) = 0;
    virtual void createNewSharedHttpClient(const HttpRequestConfig& settings, ClientCallback callback,
                                           const corlith::source::location& location) = 0;
    virtual void addSharedHTTPClient(const HttpRequestConfig& settings, const HttpClientPtr& client) = 0;
    virtual void clearSharedHTTPClients() = 0;
    // Forgets every client kept for the base URL and token kind.
    virtual void removeSharedClient(const std::string& baseUrl, RequestToken token) = 0;
    // The client configuration for the settings, handed to `completion` possibly later and on
    // the proxy manager's thread; never once the host is gone.
    virtual void createHttpConfig(const HttpRequestConfig& settings, ConfigCallback completion,
                                  const corlith::source::location& location) = 0;

    // The table every request is registered in until its final answer.
    virtual OutstandingRequests& outstandingRequests() = 0;
    virtual bool wasDisconnectedSince(int64_t utcMilliseconds) = 0;
    virtual void addCommonHeaders(web::http::http_request& request, const std::string& trackingId, bool ownService,
                                  const std::map<std::string, std::string>& requestHeaders, bool addDate) = 0;
    // Turns a transfer's 2xx answer into the response `callback` gets, as a REST request's
    // (see the request manager's handleHttpSuccessResponse): called exactly once, on this
    // thread or on a continuation of the body's arrival.
    virtual void handleTransferSuccessResponse(const web::http::http_response& response,
                                               const DataTransferRequest& request, RestResponseCallback callback,
                                               int64_t startTime, const corlith::source::location& location) = 0;
    // Logs the CDN tracking headers and returns the value of "X-Trans-Id", or "N/A".
    virtual std::string logCdnTrackingHeader(const web::http::http_headers& headers) = 0;
    // The value of "ETag"; empty when absent.
    virtual std::string extractETag(const web::http::http_headers& headers) = 0;
    // Hands a download's GET to the transport; `completion` gets the finished task, as a
    // continuation on the HTTP library's scheduler.
    virtual void sendDownloadRequest(const HttpClientPtr& client, const web::http::http_request& message,
                                     std::shared_ptr<pplx::cancellation_token_source> source,
                                     const DataTransferRequest& request, ResponseCompletion completion) = 0;
    // Hands a raw request to the transport; `completion` gets the finished task, as a
    // continuation on the HTTP library's scheduler.
    virtual void sendRawRequest(const HttpClientPtr& client, const web::http::http_request& message,
                                std::shared_ptr<pplx::cancellation_token_source> source,
                                ResponseCompletion completion) = 0;

    // The proxy manager and the telemetry, best effort. `answer` runs on the thread the proxy
    // manager chooses, never once the host is gone.
    virtual bool isProxyPromptOpen(const std::string& proxyAddress) = 0;
    virtual bool askForProxyCredentials(const std::string& proxyAddress, const std::string& proxyAuthenticate,
                                        bool hadCredentials, std::function<void(bool)> answer,
                                        const corlith::source::location& location) = 0;
    virtual void recordProxyAuthScheme(const std::string& scheme,
                                       const web::http::client::http_client_config& config) = 0;
    virtual void resetProxyIfNeeded(const std::string& url, const std::string& proxyAddress, int errorCode) = 0;
    virtual void reportHostFailure(const std::string& hostName) = 0;
    virtual void reportRequestTelemetry(const RawHttpRequest& request, RequestStatus status,
                                        const corlith::Result& result) = 0;
    // A transfer exchange (a GET unless `method` says otherwise).
    virtual void reportRequestTelemetry(const DataTransferRequest& request, uint64_t bytes, RequestStatus status,
                                        const corlith::Result& result, HttpMethod method = HttpMethod::Get) = 0;
    virtual void reportFailureTelemetry(const DataTransferRequest& request, int errorCode, bool force,
                                        const std::string& errorText) = 0;
    // Writes "storage_tracking_id" into the transfer record `recordGuid` names, unless null.
    virtual void recordStorageTrackingId(const corlith::guid& recordGuid, const std::string& trackingSummary) = 0;
};

}  // namespace network
