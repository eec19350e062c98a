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
#include "Network/Interfaces/HttpRequestConfig.h"
#include "Network/Interfaces/IHttpRequestManager.h"
#include "Network/Interfaces/ILogContext.h"
#include "Network/Interfaces/NetworkTypes.h"
#include "Network/Interfaces/RequestStatus.h"
#include "Network/RequestManager/TransferHost.h"
#include "Network/Rest/IRestAnswerServices.h"
#include "Network/Rest/IRestPathServices.h"
#include "Network/Rest/IRestRetryServices.h"
#include "Network/Rest/RestAnswers.h"
#include "Network/Rest/RestRequestPath.h"
#include "Network/Rest/RestRetries.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "Network/Tasks/TokenRefreshes.h"
#include "Network/Transfers/ChunkLoopRunner.h"
#include "Network/Transfers/DataTransferRequest.h"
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
class ProxyManager;
class RequestContext;
class RestResponse;
struct certificate_info;

// The one gateway of the framework's HTTP traffic (see IHttpRequestManager for what callers
// may rely on). Always owned by a std::shared_ptr: every callback that outlives a call holds
// it weakly and does nothing once it is gone.
//
// REST requests take the path of RestRequestPath (its four steps and two continuations); their
// answers are RestAnswers' work and their waits before a re-send RestRetries'. The manager owns
// the three and serves them through IRestPathServices, IRestAnswerServices and
// IRestRetryServices.
//
// Locks: the outstanding-request table has its own (see OutstandingRequests); RestRetries' mutex
// guards the pending delayed retries; the header-and-client mutex guards the custom headers
// and the shared clients. None is held across a call into another object, the transport's
// cancel hook included: a cancelled token runs its callbacks on the cancelling thread, and
// those may end the request.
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

    static constexpr const char* kTrackingIdHeader = "TrackingID";
    static constexpr const char* kDateHeader = "Date";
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

    // --- Clients ---

    // Builds the client configuration for the settings (time-out, access token, certificate
    // check, TLS switches, proxy) and hands it to `completion`, possibly later and on the
    // proxy manager's thread; never once the manager is gone.
    void createHttpConfig(const HttpRequestConfig& settings, ConfigCallback completion,
                          const corlith::source::location& location);
    // A new client for the settings, kept for reuse when it validates certificates and verifies
    // pinning. `callback` gets null when the base URL is empty, the client cannot be made or
    // the manager was shut down meanwhile; it is never called once the manager is gone.
    void createNewSharedHttpClient(const HttpRequestConfig& settings, ClientCallback callback,
                                   const corlith::source::location& location) override;
    // The client kept for these settings: the base URL and token kind, and the security
    // settings it was made with, so a request never rides a client made with weaker checks.
    HttpClientPtr lookupSharedHttpClient(const HttpRequestConfig& settings) override;
    void addSharedHTTPClient(const HttpRequestConfig& settings, const HttpClientPtr& client);
    // Forgets every client kept for the base URL and token kind.
    void removeSharedClient(const std::string& baseUrl, RequestToken token) override;
    // Shared-client look-ups that found a client, and clients made, since construction.
    uint64_t sharedClientReuseCount() const { return mSharedClientReuses.load(); }
    uint64_t clientCreationCount() const { return mClientCreations.load(); }

    // --- Headers ---

    // Adds the request headers, the custom headers, for the system's own services the device
    // URL and the configured User-Agent, otherwise the User-Agent "HalvoBrumo" (a User-Agent
    // already set always wins), the TrackingID when given and, when asked, the Date. A header
    // already present gets the new value appended after ", ".
    void addCommonHeaders(web::http::http_request& request, const std::string& trackingId, bool ownService,
                          const std::map<std::string, std::string>& requestHeaders, bool addDate) override;
    // Adds `userAgent` (the configured one when empty) as "User-Agent".
    void addCommonUserAgent(web::http::http_request& request, const std::string& userAgent);
    // The value of "ETag"; empty when absent.
    static std::string extractETag(const web::http::http_headers& headers);
    // Logs the CDN tracking headers and returns the value of "X-Trans-Id", or "N/A".
    static std::string logCdnTrackingHeader(const web::http::http_headers& headers);

    // --- Outstanding requests ---

    // The table every request is registered in until its final answer.
    OutstandingRequests& outstandingRequests() { return *mOutstanding; }
    bool isShutdown() const override { return mShutdown.load(); }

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
    struct SharedClientKey {
        std::string baseUrl;
        RequestToken token;
        bool validateCertificates;
        bool verifyPinning;
        bool useClientCertificate;
        bool trustedDomain;
        bool compressedResponse;
        bool tokenForBaseUrl;
        size_t chunkSize;

        bool operator<(const SharedClientKey& other) const;
    };
    // Reaches what the transfers need.
    friend class TransferHost;

    static std::string logContextOf(const corlith::handle<ICoreFramework>& coreFramework);
    static SharedClientKey keyOf(const HttpRequestConfig& settings);
    std::string extraTrustedCAFile() const;
    // The client configuration steps before the proxy look-up.
    void configureAccessToken(const HttpRequestConfig& settings, HttpClientConfig& config);
    void configureCertificateCheck(const HttpRequestConfig& settings, HttpClientConfig& config);
    // The chain check a client of these settings runs on every chain OpenSSL verified.
    bool checkCertificateChain(const HttpRequestConfig& settings, const std::shared_ptr<certificate_info>& chain);

    // IRestPathServices.
    std::weak_ptr<IRestPathServices> weakPathServices() override;
    int64_t connectedSince() const override { return mConnectedSince.load(); }
    bool http2Enabled() override { return mHttp2Query ? mHttp2Query() : false; }
    uint64_t restResponseLimit() const override { return mRestResponseLimit; }
    bool isCredentialed(RequestToken token) override { return mTokenRefreshes->isCredentialed(token); }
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
    std::unique_ptr<TransferHost> mTransferHost;
    std::unique_ptr<ChunkLoopRunner> mChunkLoops;
    std::unique_ptr<RawRequests> mRawRequests;
    std::unique_ptr<Uploads> mUploads;
    std::unique_ptr<Downloads> mDownloads;

    // What the manager asks of the proxy manager, the telemetry and the DNS cache. Each is
    // best effort: a collaborator that is missing or throws changes no request's outcome.
    void lookUpProxy(const std::string& url, std::function<void(const std::string&)> completion,
                     const corlith::source::location& location);
    // The user name and the enciphered password the proxy manager holds for the proxy; empty
    // when it holds none (or cannot be asked).
    std::pair<std::string, corlith::encrypted_corlith_string> proxyCredentials(const std::string& proxyAddress);
    bool isProxyPromptOpen(const std::string& proxyAddress) override;
    void recordProxyAuthScheme(const std::string& scheme, const web::http::client::http_client_config& config) override;
    void resetProxyIfNeeded(const std::string& url, const std::string& proxyAddress, int errorCode) override;
    void reportCertificatePinning(const std::shared_ptr<cert::CertificateContext>& context);
    void reportRequestTelemetry(const RestRequest& request, uint64_t bytes, RequestStatus status,
                                const corlith::Result& result) override;
    // A transfer exchange (a GET unless `method` says otherwise), with the request's timers
    // attached to the result.
    void reportRequestTelemetry(const DataTransferRequest& request, uint64_t bytes, RequestStatus status,
                                const corlith::Result& result, HttpMethod method = HttpMethod::Get);
    void reportRequestTelemetry(const RawHttpRequest& request, RequestStatus status, const corlith::Result& result);
    // Writes "storage_tracking_id" into the transfer record `recordGuid` names, unless null.
    void recordStorageTrackingId(const corlith::guid& recordGuid, const std::string& trackingSummary);
    void reportFailureTelemetry(const HttpRequest& request, int errorCode, bool force, const std::string& errorText,
                                int endpointErrorCode = 0,
                                const std::string& proxyAuthenticate = std::string()) override;
    // Tells the catalogue that the request's endpoint failed.
    void notifyEndpointFailure(const HttpRequest& request) override;
    // Counts a 407 that may lead to a credential prompt in "network_updates_record".
    void countProxyAuthenticationRequired(const corlith::source::location& location) override;
    // The proxy manager's proxyAuthenticationRequired; false (refused) when there is none or it
    // throws.
    bool askForProxyCredentials(const std::string& proxyAddress, const std::string& proxyAuthenticate,
                                bool hadCredentials, std::function<void(bool)> answer,
                                const corlith::source::location& location) override;
    void reportFailureTelemetry(const DataTransferRequest& request, int errorCode, bool force,
                                const std::string& errorText) override;
    void stopRequestTelemetry();
    void createDnsCache(const std::weak_ptr<ICoreFramework>& coreFramework);
    void initDnsCache();
    void shutdownDnsCache();
    void reportHostFailure(const std::string& hostName) override;
    void notifyDnsCacheOfNetworkChange();
    void applyDnsCachePolicy(bool enabled, std::chrono::seconds timeToLive, bool persistencyEnabled,
                             bool detailedLoggingEnabled);

    const std::shared_ptr<OutstandingRequests> mOutstanding;
    const std::shared_ptr<TokenRefreshes> mTokenRefreshes;
    std::function<bool()> mHttp2Query;
    uint64_t mRestResponseLimit = kDefaultRestResponseLimit;
    std::shared_ptr<IMicroServices> mMicroServices;
    std::shared_ptr<ProxyManager> mProxyManager;
    std::shared_ptr<IAuthenticationManager> mAuthenticationManager;
    std::shared_ptr<NetworkTelemetry> mNetworkTelemetry;
    std::shared_ptr<corlith::ITimerManager> mTimerManager;
    const bool mITClient;
    const std::string mUserAgent;
    std::map<std::string, std::string> mCustomHeaders;
    std::shared_ptr<IDNSCache> mDnsCache;
    std::atomic<bool> mShutdown{false};
    std::map<SharedClientKey, HttpClientPtr> mSharedClients;
    std::atomic<uint64_t> mSharedClientReuses{0};
    std::atomic<uint64_t> mClientCreations{0};
    mutable std::mutex mHeaderAndClientMutex;
    std::atomic<int64_t> mConnectedSince;
    // Made after the outstanding-request table, the micro-services and the timer manager they use.
    RestAnswers mRestAnswers;
    RestRetries mRestRetries;
    RestRequestPath mRestPath;
    std::mutex mDebuggerMutex;
    NetworkDebugger mNetworkDebugger;
    std::mutex mBlockedCallbackMutex;
    std::function<void()> mBlockedCallback;
};

}  // namespace network
