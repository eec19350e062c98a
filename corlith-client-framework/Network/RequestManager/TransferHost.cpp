/*
 * Passes what a transfer asks of its host on to the request manager, or to the client store,
 * headers, proxies and telemetry that the manager holds in mServices. The host keeps no state
 * besides its reference to the manager, so a transfer sees the same shared clients and shutdown
 * flag as the manager itself. Sending goes through global hooks, and the header readers are static
 * helpers that need no manager. Work that may outlast a call holds the pointer from weakHost and
 * locks it before each use; the other methods assume that the manager and its mServices are alive.
 */
#include "Network/RequestManager/TransferHost.h"

#include <cpprest/http_client.h>

#include "Core/Result.h"
#include "Network/Interfaces/HttpClientConfig.h"
#include "Network/Interfaces/IMicroServices.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Proxies/ProxyAuthentication.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/HttpRequest.h"
#include "Network/Services/HttpTransportHooks.h"
#include "Network/Tasks/TokenRefreshes.h"
#include "Network/Telemetry/RequestTelemetry.h"

namespace network {

// Gives out a pointer that can be kept across asynchronous work without keeping the manager alive.
// The shared pointer made here dies on return, so the weak pointer can be locked just as long as
// somebody else owns the manager.
std::weak_ptr<ITransferHost> TransferHost::weakHost() {
    // Shares the manager's ownership: the host lives exactly as long as its manager.
    std::shared_ptr<HttpRequestManager> manager = mManager.weak_from_this().lock();
    // weak_from_this gives nothing before a shared_ptr owns the manager, as in its constructor, or
    // once the last owner has let go, as in its destructor. The caller then gets an empty weak
    // pointer that can never be locked, not an exception.
    if (!manager) return {};
    // The aliasing constructor pairs the manager's reference count with the address of this host.
    // Releasing such a pointer can destroy the manager but never deletes the host by itself, so
    // the host has to live inside the manager.
    return std::shared_ptr<ITransferHost>(manager, this);
}

bool TransferHost::isShutdown() const { return mManager.isShutdown(); }

bool TransferHost::http2Enabled() const { return mManager.http2Enabled(); }

bool TransferHost::itClient() const { return mManager.mServices->itClient; }

bool TransferHost::isCredentialed(RequestToken token) { return mManager.mServices->refreshes->isCredentialed(token); }

// Without a microServices object the URL comes back unchanged.
std::string TransferHost::resolveUrl(const std::string& url) {
    return mManager.mServices->microServices ? mManager.mServices->microServices->resolveUrl(url) : url;
}

// Compares by base URL, so path and query play no part. A URL from which no base can be taken, or
// a manager without microServices, counts as not belonging to a service, which is the answer that
// grants less.
bool TransferHost::isServiceBaseUrl(const std::string& url) {
    const std::string base = HttpRequest::extractBaseUri(url);
    return mManager.mServices->microServices && !base.empty() && mManager.mServices->microServices->isServiceUrl(base);
}

TransferHost::HttpClientPtr TransferHost::lookupSharedHttpClient(const HttpRequestConfig& settings) {
    return mManager.mServices->clients->lookupSharedHttpClient(settings);
}

void TransferHost::createNewSharedHttpClient(const HttpRequestConfig& settings, ClientCallback callback,
                                             const corlith::source::location& location) {
    mManager.mServices->clients->createNewSharedHttpClient(settings, std::move(callback), location);
}

void TransferHost::addSharedHTTPClient(const HttpRequestConfig& settings, const HttpClientPtr& client) {
    mManager.mServices->clients->addSharedHTTPClient(settings, client);
}

// Acts on the client store in the manager's mServices, not on one kept for transfers, so whatever
// else draws on that store loses its shared clients too.
void TransferHost::clearSharedHTTPClients() { mManager.mServices->clients->clearSharedHTTPClients(); }

void TransferHost::removeSharedClient(const std::string& baseUrl, RequestToken token) {
    mManager.mServices->clients->removeSharedClient(baseUrl, token);
}

void TransferHost::createHttpConfig(const HttpRequestConfig& settings, ConfigCallback completion,
                                    const corlith::source::location& location) {
    mManager.mServices->clients->createHttpConfig(settings, std::move(completion), location);
}

// Returned by reference: what a transfer changes through it is changed for the manager as well.
OutstandingRequests& TransferHost::outstandingRequests() { return mManager.outstandingRequests(); }

bool TransferHost::wasDisconnectedSince(int64_t utcMilliseconds) {
    return mManager.wasDisconnectedSince(utcMilliseconds);
}

// Changes the request in place, so it has to come before sendDownloadRequest or sendRawRequest for
// the headers to go out.
void TransferHost::addCommonHeaders(web::http::http_request& request, const std::string& trackingId, bool ownService,
                                    const std::map<std::string, std::string>& requestHeaders, bool addDate) {
    mManager.mServices->headers->addCommonHeaders(request, trackingId, ownService, requestHeaders, addDate);
}

// The same handling that uploads get from the function set up in createTransfers, but reached
// through the manager, which must therefore still be alive.
void TransferHost::handleTransferSuccessResponse(const web::http::http_response& response,
                                                 const DataTransferRequest& request, RestResponseCallback callback,
                                                 int64_t startTime, const corlith::source::location& location) {
    mManager.handleHttpSuccessResponse<DataTransferRequest>(response.headers().content_type(), response, request,
                                                            std::move(callback), nullptr, startTime, location);
}

std::string TransferHost::logCdnTrackingHeader(const web::http::http_headers& headers) {
    return CommonHeaders::logCdnTrackingHeader(headers);
}

std::string TransferHost::extractETag(const web::http::http_headers& headers) {
    return CommonHeaders::extractETag(headers);
}

// Sends through the global hook and not through the client directly, so whatever the hook holds at
// the moment of the call does the sending. The cancellation source is moved along and the host
// keeps none: a caller that wants to cancel later has to hold its own shared pointer to it.
void TransferHost::sendDownloadRequest(const HttpClientPtr& client, const web::http::http_request& message,
                                       std::shared_ptr<pplx::cancellation_token_source> source,
                                       const DataTransferRequest& request, ResponseCompletion completion) {
    overrideable::g_casablancaDownloadFunc(client, message, std::move(source), request, std::move(completion));
}

// Works as sendDownloadRequest does, but the hook gets no request record, so everything it needs
// must be in message or in completion.
void TransferHost::sendRawRequest(const HttpClientPtr& client, const web::http::http_request& message,
                                  std::shared_ptr<pplx::cancellation_token_source> source,
                                  ResponseCompletion completion) {
    overrideable::g_casablancaRawHttpRequestFunc(client, message, std::move(source), std::move(completion));
}

bool TransferHost::isProxyPromptOpen(const std::string& proxyAddress) {
    return mManager.mServices->proxies->isProxyPromptOpen(proxyAddress);
}

bool TransferHost::askForProxyCredentials(const std::string& proxyAddress, const std::string& proxyAuthenticate,
                                          bool hadCredentials, std::function<void(bool)> answer,
                                          const corlith::source::location& location) {
    return mManager.mServices->proxies->askForProxyCredentials(proxyAddress, proxyAuthenticate, hadCredentials,
                                                               std::move(answer), location);
}

void TransferHost::recordProxyAuthScheme(const std::string& scheme,
                                         const web::http::client::http_client_config& config) {
    mManager.mServices->proxies->recordProxyAuthScheme(scheme, config);
}

void TransferHost::resetProxyIfNeeded(const std::string& url, const std::string& proxyAddress, int errorCode) {
    mManager.mServices->proxies->resetProxyIfNeeded(url, proxyAddress, errorCode);
}

void TransferHost::reportHostFailure(const std::string& hostName) { mManager.reportHostFailure(hostName); }

void TransferHost::reportRequestTelemetry(const RawHttpRequest& request, RequestStatus status,
                                          const corlith::Result& result) {
    mManager.mServices->telemetry->reportRequest(request, status, result);
}

// Unlike the overload for raw requests, this one takes the byte count and the method as arguments,
// because a DataTransferRequest has no field for either.
void TransferHost::reportRequestTelemetry(const DataTransferRequest& request, uint64_t bytes, RequestStatus status,
                                          const corlith::Result& result, HttpMethod method) {
    mManager.mServices->telemetry->reportRequest(request, bytes, status, result, method);
}

void TransferHost::reportFailureTelemetry(const DataTransferRequest& request, int errorCode, bool force,
                                          const std::string& errorText) {
    mManager.mServices->telemetry->reportFailure(request, errorCode, force, errorText);
}

void TransferHost::recordStorageTrackingId(const corlith::guid& recordGuid, const std::string& trackingSummary) {
    mManager.mServices->telemetry->recordStorageTrackingId(recordGuid, trackingSummary);
}

}  // namespace network
