/*
 * Lets transfer code work against the ITransferHost interface while the manager stays a forward
 * declaration, so including this header does not pull in the manager's own. The object is a thin
 * adapter: it stores one reference and forwards, and callbacks given to it are handed on, not
 * kept. Code that continues after a call returns should hold the result of weakHost and lock it
 * again, since a plain reference to the host says nothing about whether the manager still exists.
 */
#pragma once

#include <memory>

#include "Network/Transfers/ITransferHost.h"

namespace network {

class HttpRequestManager;

// What the transfers need of the request manager, taken from the manager that owns this.
class TransferHost final : public ITransferHost {
public:
    // Just binds the reference and calls nothing on the manager, so it can run while the manager
    // is still being constructed. The other methods have to wait until the manager's mServices is
    // set.
    explicit TransferHost(HttpRequestManager& manager) : mManager(manager) {}

    // Empty when no shared_ptr owns the manager, so a caller must check the result of lock() each
    // time.
    std::weak_ptr<ITransferHost> weakHost() override;
    bool isShutdown() const override;
    bool http2Enabled() const override;
    bool itClient() const override;
    bool isCredentialed(RequestToken token) override;
    std::string resolveUrl(const std::string& url) override;
    bool isServiceBaseUrl(const std::string& url) override;
    HttpClientPtr lookupSharedHttpClient(const HttpRequestConfig& settings) override;
    void createNewSharedHttpClient(const HttpRequestConfig& settings, ClientCallback callback,
                                   const corlith::source::location& location) override;
    void addSharedHTTPClient(const HttpRequestConfig& settings, const HttpClientPtr& client) override;
    void clearSharedHTTPClients() override;
    void removeSharedClient(const std::string& baseUrl, RequestToken token) override;
    void createHttpConfig(const HttpRequestConfig& settings, ConfigCallback completion,
                          const corlith::source::location& location) override;
    // The reference is valid no longer than the manager; do not store it in work that can outlast
    // a lock of weakHost.
    OutstandingRequests& outstandingRequests() override;
    bool wasDisconnectedSince(int64_t utcMilliseconds) override;
    void addCommonHeaders(web::http::http_request& request, const std::string& trackingId, bool ownService,
                          const std::map<std::string, std::string>& requestHeaders, bool addDate) override;
    void handleTransferSuccessResponse(const web::http::http_response& response, const DataTransferRequest& request,
                                       RestResponseCallback callback, int64_t startTime,
                                       const corlith::source::location& location) override;
    std::string logCdnTrackingHeader(const web::http::http_headers& headers) override;
    std::string extractETag(const web::http::http_headers& headers) override;
    void sendDownloadRequest(const HttpClientPtr& client, const web::http::http_request& message,
                             std::shared_ptr<pplx::cancellation_token_source> source,
                             const DataTransferRequest& request, ResponseCompletion completion) override;
    void sendRawRequest(const HttpClientPtr& client, const web::http::http_request& message,
                        std::shared_ptr<pplx::cancellation_token_source> source,
                        ResponseCompletion completion) override;
    bool isProxyPromptOpen(const std::string& proxyAddress) override;
    bool askForProxyCredentials(const std::string& proxyAddress, const std::string& proxyAuthenticate,
                                bool hadCredentials, std::function<void(bool)> answer,
                                const corlith::source::location& location) override;
    void recordProxyAuthScheme(const std::string& scheme, const web::http::client::http_client_config& config) override;
    void resetProxyIfNeeded(const std::string& url, const std::string& proxyAddress, int errorCode) override;
    void reportHostFailure(const std::string& hostName) override;
    void reportRequestTelemetry(const RawHttpRequest& request, RequestStatus status,
                                const corlith::Result& result) override;
    void reportRequestTelemetry(const DataTransferRequest& request, uint64_t bytes, RequestStatus status,
                                const corlith::Result& result, HttpMethod method) override;
    void reportFailureTelemetry(const DataTransferRequest& request, int errorCode, bool force,
                                const std::string& errorText) override;
    void recordStorageTrackingId(const corlith::guid& recordGuid, const std::string& trackingSummary) override;

private:
    // Not owned, and never null or rebound. Keep this object inside the manager it refers to: a
    // copy held elsewhere would still give out weak pointers tied to the manager's lifetime, which
    // could then be locked after the copy itself was gone.
    HttpRequestManager& mManager;
};

}  // namespace network
