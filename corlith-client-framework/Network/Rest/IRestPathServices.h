#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Core/SourceLocation.h"
#include "Network/Interfaces/HttpRequestConfig.h"
#include "Network/Interfaces/NetworkTypes.h"
#include "Network/Interfaces/RequestStatus.h"

namespace corlith {
class Result;
}

namespace web {
namespace http {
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

namespace network {

class HttpRequest;
class RestRequest;

// What the REST request path (RestRequestPath) asks of the request manager that owns it: its
// state (shut down, connected, the answer limit), the shared clients and common headers, the
// transport hook, the proxy manager, the DNS cache, telemetry and the blocked callback. Called
// on the thread of the step being taken (the caller's, the proxy manager's, the transport's).
class IRestPathServices {
public:
    using HttpClientPtr = std::shared_ptr<web::http::client::http_client>;
    using ClientCallback = std::function<void(HttpClientPtr)>;
    using ResponseContinuation = std::function<void(pplx::task<web::http::http_response>)>;

    virtual ~IRestPathServices() = default;

    // The owner, weakly: a continuation locks it before it touches the path it owns, and does
    // nothing once it is gone.
    virtual std::weak_ptr<IRestPathServices> weakPathServices() = 0;
    virtual bool isShutdown() const = 0;
    // When the network last came back (0 while it is down).
    virtual int64_t connectedSince() const = 0;
    virtual bool wasDisconnectedSince(int64_t utcMilliseconds) = 0;
    // Whether the client asks for HTTP/2.
    virtual bool http2Enabled() = 0;
    // The most a REST answer's body may hold, in bytes.
    virtual uint64_t restResponseLimit() const = 0;
    // The kept client for the settings, or null.
    virtual HttpClientPtr lookupSharedHttpClient(const HttpRequestConfig& settings) = 0;
    // A new client for the settings; `callback` gets null when none could be made, and is
    // never called once the manager is gone.
    virtual void createNewSharedHttpClient(const HttpRequestConfig& settings, ClientCallback callback,
                                           const corlith::source::location& location) = 0;
    virtual void removeSharedClient(const std::string& baseUrl, RequestToken token) = 0;
    // Whether requests of the token kind may be sent: the kind's token is there.
    virtual bool isCredentialed(RequestToken token) = 0;
    virtual bool isProxyPromptOpen(const std::string& proxyAddress) = 0;
    virtual void addCommonHeaders(web::http::http_request& request, const std::string& trackingId, bool ownService,
                                  const std::map<std::string, std::string>& requestHeaders, bool addDate) = 0;
    // Hands the message to the transport; `continuation` gets the answer's task.
    virtual void sendRestMessage(const HttpClientPtr& client, const web::http::http_request& message,
                                 const std::shared_ptr<pplx::cancellation_token_source>& cancellation,
                                 const HttpRequest& request, ResponseContinuation continuation) = 0;
    virtual void recordProxyAuthScheme(const std::string& scheme,
                                       const web::http::client::http_client_config& config) = 0;
    virtual void resetProxyIfNeeded(const std::string& url, const std::string& proxyAddress, int errorCode) = 0;
    virtual void reportHostFailure(const std::string& hostName) = 0;
    virtual void notifyEndpointFailure(const HttpRequest& request) = 0;
    virtual void reportRequestTelemetry(const RestRequest& request, uint64_t bytes, RequestStatus status,
                                        const corlith::Result& result) = 0;
    // The callback set for requests of the product's own services the network blocks; empty
    // when none.
    virtual std::function<void()> blockedCallback() = 0;
};

}  // namespace network
