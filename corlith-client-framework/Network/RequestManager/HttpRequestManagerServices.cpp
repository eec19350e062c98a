// The proxy and telemetry services it hands the REST
// path through its interfaces. Every call is best effort: a neighbour that is missing or fails
// never changes a request's outcome.

#include <exception>

#include <cpprest/http_client.h>

#include "Core/Result.h"
#include "Network/Dns/DnsCacheService.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Proxies/ProxyAuthentication.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/HttpRequest.h"
#include "Network/Telemetry/RequestTelemetry.h"

namespace network {

// This call and those below go straight through mServices, which is set at construction and never
// reassigned, so they need no null check on it and no lock of the manager's own.
void HttpRequestManager::reportHostFailure(const std::string& hostName) { mServices->dns->reportHostFailure(hostName); }

// No lock of the manager spans the call, so the answer may be out of date by the time the caller
// acts on it.
bool HttpRequestManager::isProxyPromptOpen(const std::string& proxyAddress) {
    return mServices->proxies->isProxyPromptOpen(proxyAddress);
}

void HttpRequestManager::recordProxyAuthScheme(const std::string& scheme,
                                               const web::http::client::http_client_config& config) {
    mServices->proxies->recordProxyAuthScheme(scheme, config);
}

// Whether a reset is due is decided by the proxy service from these three values; the manager does
// not filter the error code first.
void HttpRequestManager::resetProxyIfNeeded(const std::string& url, const std::string& proxyAddress, int errorCode) {
    mServices->proxies->resetProxyIfNeeded(url, proxyAddress, errorCode);
}

// `answer` comes in by value and is moved on, so the manager keeps no copy and does not prolong
// the life of what it captured. The returned bool is separate from the one passed to `answer`.
bool HttpRequestManager::askForProxyCredentials(const std::string& proxyAddress, const std::string& proxyAuthenticate,
                                                bool hadCredentials, std::function<void(bool)> answer,
                                                const corlith::source::location& location) {
    return mServices->proxies->askForProxyCredentials(proxyAddress, proxyAuthenticate, hadCredentials,
                                                      std::move(answer), location);
}

void HttpRequestManager::reportRequestTelemetry(const RestRequest& request, uint64_t bytes, RequestStatus status,
                                                const corlith::Result& result) {
    mServices->telemetry->reportRequest(request, bytes, status, result);
}

// Ends in the same reportFailure as the transfer overload below, but also carries the endpoint's
// own error code and the proxy's authentication text, for which a transfer's report has no place.
void HttpRequestManager::reportFailureTelemetry(const HttpRequest& request, int errorCode, bool force,
                                                const std::string& errorText, int endpointErrorCode,
                                                const std::string& proxyAuthenticate) {
    mServices->telemetry->reportFailure(request, errorCode, force, errorText, endpointErrorCode, proxyAuthenticate);
}

void HttpRequestManager::reportFailureTelemetry(const DataTransferRequest& request, int errorCode, bool force,
                                                const std::string& errorText) {
    mServices->telemetry->reportFailure(request, errorCode, force, errorText);
}

void HttpRequestManager::notifyEndpointFailure(const HttpRequest& request) {
    mServices->telemetry->notifyEndpointFailure(request);
}

// Takes only the place in the code, no request, so nothing passed on here ties the count to a URL.
void HttpRequestManager::countProxyAuthenticationRequired(const corlith::source::location& location) {
    mServices->telemetry->countProxyAuthenticationRequired(location);
}

}  // namespace network
