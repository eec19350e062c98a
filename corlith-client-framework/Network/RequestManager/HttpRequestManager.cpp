#include "Network/RequestManager/HttpRequestManager.h"

#include <algorithm>
#include <exception>
#include <tuple>

#include <cpprest/http_client.h>
#include <cpprest/oauth2.h>

#include "Base/StringUtils.h"
#include "Certificates/CertificateContext.h"
#include "Certificates/CertificateInfo.h"
#include "Certificates/CertificateUtils.h"
#include "Core/ICoreFramework.h"
#include "Core/ICorlithClient.h"
#include "Core/Result.h"
#include "Core/TimeUtils.h"
#include "HttpTransport/OAuth2Config.h"
#include "HttpTransport/Transport.h"
#include "Network/Interfaces/HttpClientConfig.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/IAuthenticationManager.h"
#include "Network/Interfaces/IMicroServices.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Interfaces/RedirectPolicy.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/RequestManager/HttpTransportHooks.h"
#include "Network/Transfers/DataTransferRequest.h"
#include "Utilities/ServiceAddressSetting.h"

namespace network {
namespace {

// A client's time-out stays within what the library's timer can hold and what a caller can
// mean: none or a negative one is the default, and no request waits longer than a day.
std::chrono::microseconds clientTimeout(std::chrono::seconds timeout) {
    constexpr std::chrono::seconds kLongest = std::chrono::hours(24);
    if (timeout.count() <= 0) timeout = DEFAULT_NETWORK_TIMEOUT;
    return std::chrono::duration_cast<std::chrono::microseconds>(std::min(timeout, kLongest));
}

// Whether a token meant for the settings' origin may go to their base URL.
bool tokenGoesToBaseUrl(const HttpRequestConfig& settings) {
    if (settings.tokenOrigin.empty()) return true;
    const std::string origin = RedirectPolicy::originOf(settings.baseUrl);
    // Mostly the request goes where its token's URL is: the same text has the same origin.
    if (settings.tokenOrigin == settings.baseUrl) return !origin.empty();
    return !origin.empty() && origin == RedirectPolicy::originOf(settings.tokenOrigin);
}

// The library's OAuth 2 stage adds "Authorization: Bearer " even without a token, so a
// configuration goes on the client only together with one.
void attachToken(HttpClientConfig& config, const IAuthenticationManager::OAuth2Config& oauth,
                 const IAuthenticationManager::OAuth2Token& token) {
    if (!oauth || !token.is_valid_access_token()) return;
    corlith::oauth2::oauth2_config withToken = *oauth;
    withToken.set_token(token);
    config.set_oauth2(withToken.to_library_config());
}

const char* tokenLogLine(RequestToken token) {
    switch (token) {
        case RequestToken::OneDrive: return "Using OneDrive access token";
        case RequestToken::SharePoint: return "Using Sharepoint access token";
        case RequestToken::Google: return "Using Google access token";
        case RequestToken::Box: return "Using Box access token";
        case RequestToken::Bitmoji: return "Using Bitmoji access token";
        default: return "Withholding access token";
    }
}

}  // namespace

bool HttpRequestManager::SharedClientKey::operator<(const SharedClientKey& other) const {
    return std::tie(baseUrl, token, validateCertificates, verifyPinning, useClientCertificate, trustedDomain,
                    compressedResponse, tokenForBaseUrl,
                    chunkSize) < std::tie(other.baseUrl, other.token, other.validateCertificates, other.verifyPinning,
                                          other.useClientCertificate, other.trustedDomain, other.compressedResponse,
                                          other.tokenForBaseUrl, other.chunkSize);
}

std::string HttpRequestManager::logContextOf(const corlith::handle<ICoreFramework>& coreFramework) {
    return coreFramework.lockOrThrow()->getLogContext();
}

HttpRequestManager::SharedClientKey HttpRequestManager::keyOf(const HttpRequestConfig& settings) {
    return {settings.baseUrl,
            settings.requestToken,
            settings.validateCertificates,
            settings.verifySSLCertificatePinning,
            settings.useClientCertificate,
            settings.isTrustedDomain,
            settings.requestCompressedResponse,
            tokenGoesToBaseUrl(settings),
            settings.chunkSize};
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
      mProxyManager(std::move(proxyManager)),
      mAuthenticationManager(std::move(authenticationManager)),
      mNetworkTelemetry(std::move(networkTelemetry)),
      mTimerManager(std::move(timerManager)),
      mITClient(itClient),
      mUserAgent(std::move(userAgent)),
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

// --- Client configuration ---

std::string HttpRequestManager::extraTrustedCAFile() const {
    return ServiceAddressSetting::read(kExtraTrustedCAFileSettingKey).value_or(std::string());
}

void HttpRequestManager::configureAccessToken(const HttpRequestConfig& settings, HttpClientConfig& config) {
    const bool serviceUrl = mMicroServices && mMicroServices->isServiceUrl(settings.baseUrl);
    if (serviceUrl || settings.isTrustedDomain) {
        config.set_request_compressed_response(true);
        if (settings.requestToken == RequestToken::HalvoBrumo && mAuthenticationManager) {
            attachToken(config, mAuthenticationManager->getOAuth2Config(false),
                        mAuthenticationManager->getAccessToken());
        }
        return;
    }
    HRM_LOG_DEBUG(tokenLogLine(settings.requestToken));
    if (!mAuthenticationManager) return;
    IAuthenticationManager::OAuth2Config oauth;
    IAuthenticationManager::OAuth2Token token;
    switch (settings.requestToken) {
        case RequestToken::OneDrive:
            oauth = mAuthenticationManager->getOneDriveOAuth2Config(false);
            token = mAuthenticationManager->getOneDriveToken();
            break;
        case RequestToken::SharePoint:
            oauth = mAuthenticationManager->getSharePointOAuth2Config(false);
            token = mAuthenticationManager->getSharePointToken();
            break;
        case RequestToken::Google:
            oauth = mAuthenticationManager->getGoogleOAuth2Config(false);
            token = mAuthenticationManager->getGoogleToken();
            break;
        case RequestToken::Box:
            oauth = mAuthenticationManager->getBoxOAuth2Config(false);
            token = mAuthenticationManager->getBoxToken();
            break;
        case RequestToken::Bitmoji:
            oauth = mAuthenticationManager->getBitmojiOAuth2Config(false);
            token = mAuthenticationManager->getBitmojiToken();
            break;
        default: return;
    }
    config.set_request_compressed_response(true);
    if (tokenGoesToBaseUrl(settings)) {
        attachToken(config, oauth, token);
    } else {
        HRM_LOG_WARN("Token kept from a URL of another origin than the request's");
    }
}

void HttpRequestManager::configureCertificateCheck(const HttpRequestConfig& settings, HttpClientConfig& config) {
    if (!settings.verifySSLCertificatePinning && !settings.certificateCallback) return;
    std::weak_ptr<HttpRequestManager> weakSelf = weak_from_this();
    config.setCertificateChainCallback([weakSelf, settings](const std::shared_ptr<certificate_info>& chain) {
        std::shared_ptr<HttpRequestManager> self = weakSelf.lock();
        return self && self->checkCertificateChain(settings, chain);
    });
    if (settings.certificateCallback) config.setCertificateCallbackDecides(true);
}

bool HttpRequestManager::checkCertificateChain(const HttpRequestConfig& settings,
                                               const std::shared_ptr<certificate_info>& chain) {
    bool verdict = false;
    if (settings.verifySSLCertificatePinning) {
        std::shared_ptr<cert::CertificateContext> context = cert::CertificateUtils::verifyCertificateChain(chain);
        if (!context->isCertificateChainValid() || context->isMITMCertificate()) reportCertificatePinning(context);
        verdict = context->isCertificateChainValid();
        if (!verdict) HRM_LOG_ERROR("Certificate chain is invalid.");
    }
    if (settings.certificateCallback) verdict = settings.certificateCallback(chain);
    return verdict;
}

void HttpRequestManager::createHttpConfig(const HttpRequestConfig& settings, ConfigCallback completion,
                                          const corlith::source::location& location) {
    HttpClientConfig config;
    config.set_timeout(clientTimeout(settings.timeout));
    config.set_proxy(web::web_proxy(web::web_proxy::disabled));
    configureAccessToken(settings, config);
    configureCertificateCheck(settings, config);
    if (!settings.validateCertificates) config.setPeerVerification(false);
    if (settings.cipherSuiteHandler) config.setCipherNameCallback(settings.cipherSuiteHandler);
    if (settings.requestCompressedResponse) config.set_request_compressed_response(true);
    if (settings.http2Enabled) config.setHttp2Enabled(true);
    if (settings.chunkSize > 0) config.set_chunksize(settings.chunkSize);
    config.setUseClientCertificate(settings.useClientCertificate);
    config.setExtraTrustedCAFile(extraTrustedCAFile());

    std::weak_ptr<HttpRequestManager> weakSelf = weak_from_this();
    lookUpProxy(
        settings.baseUrl,
        [weakSelf, config = std::move(config), completion = std::move(completion)](const std::string& address) {
            std::shared_ptr<HttpRequestManager> self = weakSelf.lock();
            if (!self) return;
            if (address.empty()) {
                completion(config);
                return;
            }
            HttpClientConfig proxied = config;
            try {
                web::web_proxy proxy{web::uri(address)};
                const auto credentials = self->proxyCredentials(address);
                if (!credentials.first.empty()) {
                    // The password stays enciphered until the tunnel builds its header; the
                    // library's credentials would hold it in the clear.
                    proxy.set_credentials(web::credentials(credentials.first, std::string()));
                    proxied.set_proxy_password(credentials.second);
                }
                proxied.set_proxy(std::move(proxy));
            } catch (const std::exception& e) {
                CORLITH_LOG_CTX(corlith::RootLoggerLevel::Error, self->getLogContext(),
                                "Proxy address not usable, sending without a proxy: " << e.what());
            }
            completion(proxied);
        },
        location);
}

void HttpRequestManager::createNewSharedHttpClient(const HttpRequestConfig& settings, ClientCallback callback,
                                                   const corlith::source::location& location) {
    if (settings.baseUrl.empty()) {
        callback(nullptr);
        return;
    }
    std::weak_ptr<HttpRequestManager> weakSelf = weak_from_this();
    createHttpConfig(
        settings,
        [weakSelf, settings, callback](const HttpClientConfig& config) {
            std::shared_ptr<HttpRequestManager> self = weakSelf.lock();
            if (!self) return;
            if (self->isShutdown()) {
                // No client after shutdown; the caller still hears of it.
                callback(nullptr);
                return;
            }
            HttpClientPtr client;
            try {
                client = transport::make_http_client(settings.baseUrl, config);
            } catch (const std::exception& e) {
                CORLITH_LOG_CTX(corlith::RootLoggerLevel::Error, self->getLogContext(),
                                "Failed to create http client, error code: " << e.what());
            } catch (...) {
                CORLITH_LOG_CTX(corlith::RootLoggerLevel::Error, self->getLogContext(), "Failed to create http client");
            }
            if (!client) {
                callback(nullptr);
                return;
            }
            ++self->mClientCreations;
            if (settings.validateCertificates && settings.verifySSLCertificatePinning) {
                self->addSharedHTTPClient(settings, client);
            }
            callback(client);
        },
        location);
}

// --- Shared clients ---

HttpRequestManager::HttpClientPtr HttpRequestManager::lookupSharedHttpClient(const HttpRequestConfig& settings) {
    // The key parses URLs: every request's look-up would hold the lock the whole time.
    const SharedClientKey key = keyOf(settings);
    std::lock_guard<std::mutex> lock(mHeaderAndClientMutex);
    auto found = mSharedClients.find(key);
    if (found == mSharedClients.end()) return nullptr;
    ++mSharedClientReuses;
    return found->second;
}

void HttpRequestManager::addSharedHTTPClient(const HttpRequestConfig& settings, const HttpClientPtr& client) {
    const SharedClientKey key = keyOf(settings);
    std::lock_guard<std::mutex> lock(mHeaderAndClientMutex);
    mSharedClients[key] = client;
}

void HttpRequestManager::removeSharedClient(const std::string& baseUrl, RequestToken token) {
    std::vector<HttpClientPtr> removed;  // released after the lock
    std::lock_guard<std::mutex> lock(mHeaderAndClientMutex);
    for (auto entry = mSharedClients.begin(); entry != mSharedClients.end();) {
        if (entry->first.baseUrl == baseUrl && entry->first.token == token) {
            removed.push_back(std::move(entry->second));
            entry = mSharedClients.erase(entry);
        } else {
            ++entry;
        }
    }
}

void HttpRequestManager::clearSharedHTTPClients() {
    std::map<SharedClientKey, HttpClientPtr> cleared;
    std::lock_guard<std::mutex> lock(mHeaderAndClientMutex);
    HRM_LOG_DEBUG("Clear all shared http clients");
    cleared.swap(mSharedClients);
}

// --- Headers ---

void HttpRequestManager::addCommonHeaders(web::http::http_request& request, const std::string& trackingId,
                                          bool ownService, const std::map<std::string, std::string>& requestHeaders,
                                          bool addDate) {
    web::http::http_headers& headers = request.headers();
    for (const auto& header : requestHeaders) headers.add(header.first, header.second);
    {
        std::lock_guard<std::mutex> lock(mHeaderAndClientMutex);
        for (const auto& header : mCustomHeaders) headers.add(header.first, header.second);
    }
    if (ownService) {
        const std::string deviceUrl = mMicroServices ? mMicroServices->getDeviceUrl() : std::string();
        if (!deviceUrl.empty()) headers.add("Orvan-Device-URL", deviceUrl);
        if (!headers.has(web::http::header_names::user_agent)) addCommonUserAgent(request, std::string());
    } else if (!headers.has(web::http::header_names::user_agent)) {
        addCommonUserAgent(request, "HalvoBrumo");
    }
    if (!trackingId.empty()) headers.add(kTrackingIdHeader, trackingId);
    if (addDate) headers.add(kDateHeader, TimeUtils::fromUnixEpochToZuluInWithISO8601(TimeUtils::getNowUTC()));
}

void HttpRequestManager::addCommonUserAgent(web::http::http_request& request, const std::string& userAgent) {
    request.headers().add(web::http::header_names::user_agent, userAgent.empty() ? mUserAgent : userAgent);
}

void HttpRequestManager::addCustomHeaders(const std::map<std::string, std::string>& headers) {
    std::lock_guard<std::mutex> lock(mHeaderAndClientMutex);
    for (const auto& header : headers) mCustomHeaders[header.first] = header.second;
}

void HttpRequestManager::removeCustomHeaders(const std::map<std::string, std::string>& headers) {
    std::lock_guard<std::mutex> lock(mHeaderAndClientMutex);
    for (const auto& header : headers) mCustomHeaders.erase(header.first);
}

std::string HttpRequestManager::extractETag(const web::http::http_headers& headers) {
    auto found = headers.find("ETag");
    return found == headers.end() ? std::string() : found->second;
}

std::string HttpRequestManager::logCdnTrackingHeader(const web::http::http_headers& headers) {
    static const std::vector<std::string> kNames = {"x-amz-request-id", "x-amz-id-2", "X-Trans-Id", "x-amz-cf-id"};
    std::map<std::string, std::string> values;
    for (const std::string& name : kNames) {
        auto found = headers.find(name);
        values[name] = found == headers.end() ? std::string("N/A") : found->second;
    }
    std::string joined;
    for (const auto& entry : values) {
        if (!joined.empty()) joined += " , ";
        joined += entry.first + ": " + entry.second;
    }
    CORLITH_LOG_DEBUG(joined);
    return values["X-Trans-Id"];
}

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
    mShutdown.store(true);
    stopRequestTelemetry();
    mRestRetries.cancelPendingRetries();
    mTokenRefreshes->cancelAll();
    mOutstanding->cancelOutstandingHttpRequests();
    shutdownDnsCache();
}

bool HttpRequestManager::prepareForSuspension(const std::function<void(bool)>& callback) {
    return mOutstanding->prepareForSuspension(callback);
}

}  // namespace network
