#include "Network/Clients/SharedClients.h"

#include <algorithm>
#include <exception>
#include <tuple>
#include <vector>

#include <cpprest/http_client.h>
#include <cpprest/oauth2.h>

#include "Certificates/CertificateContext.h"
#include "Certificates/CertificateInfo.h"
#include "Certificates/CertificateUtils.h"
#include "HttpTransport/HttpClientConfig.h"
#include "HttpTransport/OAuth2Config.h"
#include "HttpTransport/Transport.h"
#include "Network/Interfaces/HttpClientConfig.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/IAuthenticationManager.h"
#include "Network/Interfaces/IMicroServices.h"
#include "Network/Interfaces/RedirectPolicy.h"
#include "Network/Proxies/ProxyAuthentication.h"
#include "Utilities/ServiceAddressSetting.h"

namespace network {
namespace {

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

bool SharedClients::Key::sameRequestSide(const Key& other) const {
    return std::tie(baseUrl, token, tokenForBaseUrl, trustedDomain, verifyPinning, compressedResponse, http2, chunkSize,
                    timeoutSeconds) == std::tie(other.baseUrl, other.token, other.tokenForBaseUrl, other.trustedDomain,
                                                other.verifyPinning, other.compressedResponse, other.http2,
                                                other.chunkSize, other.timeoutSeconds);
}

bool SharedClients::Key::operator<(const Key& other) const {
    return std::tie(baseUrl, token, tokenForBaseUrl, trustedDomain, verifyPinning, compressedResponse, http2, chunkSize,
                    timeoutSeconds, connection) <
           std::tie(other.baseUrl, other.token, other.tokenForBaseUrl, other.trustedDomain, other.verifyPinning,
                    other.compressedResponse, other.http2, other.chunkSize, other.timeoutSeconds, other.connection);
}

std::optional<SharedClients::Key> SharedClients::keyOf(const HttpRequestConfig& settings,
                                                       const HttpClientConfig& config) {
    if (settings.certificateCallback || settings.cipherSuiteHandler) return std::nullopt;
    std::optional<transport::connection_key> connection;
    try {
        connection = transport::connection_key_of(web::uri(settings.baseUrl), config);
    } catch (const std::exception&) {
        return std::nullopt;  // a base URL the library refuses makes no client either
    }
    if (!connection) return std::nullopt;
    return Key{settings.baseUrl,
               settings.requestToken,
               tokenGoesToBaseUrl(settings),
               settings.isTrustedDomain,
               settings.verifySSLCertificatePinning,
               settings.requestCompressedResponse,
               settings.http2Enabled,
               settings.chunkSize,
               static_cast<int64_t>(settings.timeout.count()),
               std::move(*connection)};
}

SharedClients::SharedClients(std::string logContext, std::shared_ptr<IMicroServices> microServices,
                             std::shared_ptr<IAuthenticationManager> authenticationManager,
                             std::shared_ptr<ProxyAuthentication> proxies, PinningReport pinningReport,
                             std::function<bool()> shutDown, std::function<bool()> ended)
    : ILogContext(std::move(logContext)),
      mMicroServices(std::move(microServices)),
      mAuthenticationManager(std::move(authenticationManager)),
      mProxies(std::move(proxies)),
      mPinningReport(std::move(pinningReport)),
      mShutDown(std::move(shutDown)),
      mEnded(std::move(ended)) {}

bool SharedClients::managerEnded() const { return mEnded && mEnded(); }

// --- Client configuration ---

void SharedClients::configureAccessToken(const HttpRequestConfig& settings, HttpClientConfig& config) {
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

void SharedClients::configureCertificateCheck(const HttpRequestConfig& settings, HttpClientConfig& config) {
    if (!settings.verifySSLCertificatePinning && !settings.certificateCallback) return;
    std::weak_ptr<SharedClients> weakSelf = weak_from_this();
    config.setCertificateChainCallback([weakSelf, settings](const std::shared_ptr<certificate_info>& chain) {
        std::shared_ptr<SharedClients> self = weakSelf.lock();
        // Once the manager has ended the chain is refused unasked: its request is cancelled.
        return self && !self->managerEnded() && self->checkCertificateChain(settings, chain);
    });
    if (settings.certificateCallback) config.setCertificateCallbackDecides(true);
}

bool SharedClients::checkCertificateChain(const HttpRequestConfig& settings,
                                          const std::shared_ptr<certificate_info>& chain) {
    bool verdict = false;
    if (settings.verifySSLCertificatePinning) {
        std::shared_ptr<cert::CertificateContext> context = cert::CertificateUtils::verifyCertificateChain(chain);
        if ((!context->isCertificateChainValid() || context->isMITMCertificate()) && mPinningReport) {
            mPinningReport(context);
        }
        verdict = context->isCertificateChainValid();
        if (!verdict) HRM_LOG_ERROR("Certificate chain is invalid.");
    }
    if (settings.certificateCallback) verdict = settings.certificateCallback(chain);
    return verdict;
}

void SharedClients::createHttpConfig(const HttpRequestConfig& settings, const WaitingRequest& waiting,
                                     ConfigCallback completion, const corlith::source::location& location) {
    HttpClientConfig config;
    config.set_timeout(std::chrono::duration_cast<std::chrono::microseconds>(effectiveTimeout(settings.timeout)));
    config.set_proxy(web::web_proxy(web::web_proxy::disabled));
    configureAccessToken(settings, config);
    configureCertificateCheck(settings, config);
    if (!settings.validateCertificates) config.setPeerVerification(false);
    if (settings.cipherSuiteHandler) {
        std::weak_ptr<SharedClients> weakSelf = weak_from_this();
        config.setCipherNameCallback([weakSelf, handler = settings.cipherSuiteHandler](const std::string& name) {
            // Caller code: never once the manager has ended.
            std::shared_ptr<SharedClients> self = weakSelf.lock();
            if (self && !self->managerEnded()) handler(name);
        });
    }
    if (settings.requestCompressedResponse) config.set_request_compressed_response(true);
    if (settings.http2Enabled) config.setHttp2Enabled(true);
    if (settings.chunkSize > 0) config.set_chunksize(settings.chunkSize);
    config.setUseClientCertificate(settings.useClientCertificate);
    config.setExtraTrustedCAFile(
        ServiceAddressSetting::readNoSecret(transport::http_client_config::kExtraTrustedCAFileSettingKey)
            .value_or(std::string()));

    std::weak_ptr<SharedClients> weakSelf = weak_from_this();
    mProxies->lookUpProxy(
        settings.baseUrl, waiting,
        [weakSelf, config = std::move(config), completion = std::move(completion)](const std::string& address) {
            std::shared_ptr<SharedClients> self = weakSelf.lock();
            if (!self) return;
            completion(address.empty() ? config : self->withProxy(config, address));
        },
        location);
}

HttpClientConfig SharedClients::withProxy(const HttpClientConfig& config, const std::string& address) {
    HttpClientConfig proxied = config;
    try {
        web::web_proxy proxy{web::uri(address)};
        const auto credentials = mProxies->proxyCredentials(address);
        if (!credentials.first.empty()) {
            // The password stays enciphered until the tunnel builds its header; the library's
            // credentials would hold it in the clear.
            proxy.set_credentials(web::credentials(credentials.first, std::string()));
            proxied.set_proxy_password(credentials.second);
        }
        proxied.set_proxy(std::move(proxy));
    } catch (const std::exception& e) {
        HRM_LOG_ERROR("Proxy address not usable, sending without a proxy: " << e.what());
    }
    return proxied;
}

void SharedClients::createNewSharedHttpClient(const HttpRequestConfig& settings, const WaitingRequest& waiting,
                                              ClientCallback callback, const corlith::source::location& location) {
    clientFor(settings, waiting, std::move(callback), location, false);
}

void SharedClients::sharedHttpClient(const HttpRequestConfig& settings, const WaitingRequest& waiting,
                                     ClientCallback callback, const corlith::source::location& location) {
    clientFor(settings, waiting, std::move(callback), location, true);
}

void SharedClients::clientFor(const HttpRequestConfig& settings, const WaitingRequest& waiting, ClientCallback callback,
                              const corlith::source::location& location, bool reuseKept) {
    if (settings.baseUrl.empty()) {
        callback(nullptr);
        return;
    }
    // The configuration is made for every request, the proxy looked up and the trusted
    // authorities setting read: what it says now picks the client, never what it said when a
    // kept client was made.
    std::weak_ptr<SharedClients> weakSelf = weak_from_this();
    createHttpConfig(
        settings, waiting,
        [weakSelf, settings, callback, reuseKept](const HttpClientConfig& config) {
            std::shared_ptr<SharedClients> self = weakSelf.lock();
            if (!self) return;
            std::optional<Key> key;
            if (reuseKept || (settings.validateCertificates && settings.verifySSLCertificatePinning))
                key = keyOf(settings, config);
            if (reuseKept && key) {
                if (HttpClientPtr kept = self->keptClient(*key)) {
                    callback(kept);
                    return;
                }
            }
            self->makeClient(settings, config, key, callback);
        },
        location);
}

void SharedClients::makeClient(const HttpRequestConfig& settings, const HttpClientConfig& config,
                               const std::optional<Key>& keepUnder, const ClientCallback& callback) {
    if (mShutDown && mShutDown()) {
        // No client after shutdown; the caller still hears of it.
        callback(nullptr);
        return;
    }
    HttpClientPtr client;
    try {
        client = transport::make_http_client(settings.baseUrl, config);
    } catch (const std::exception& e) {
        HRM_LOG_ERROR("Failed to create http client, error code: " << e.what());
    } catch (...) {
        HRM_LOG_ERROR("Failed to create http client");
    }
    if (!client) {
        callback(nullptr);
        return;
    }
    ++mClientCreations;
    if (keepUnder) keep(*keepUnder, client);
    callback(client);
}

// --- Kept clients ---

SharedClients::HttpClientPtr SharedClients::keptClient(const Key& key) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mClients.find(key);
    if (found == mClients.end()) return nullptr;
    ++mSharedClientReuses;
    return found->second;
}

void SharedClients::keep(const Key& key, const HttpClientPtr& client) {
    std::vector<HttpClientPtr> replaced;  // released after the lock
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto entry = mClients.begin(); entry != mClients.end();) {
        if (entry->first.sameRequestSide(key) && entry->first.connection != key.connection) {
            replaced.push_back(std::move(entry->second));
            entry = mClients.erase(entry);
        } else {
            ++entry;
        }
    }
    HttpClientPtr& slot = mClients[key];
    replaced.push_back(std::move(slot));
    slot = client;
}

void SharedClients::removeSharedClient(const std::string& baseUrl, RequestToken token) {
    std::vector<HttpClientPtr> removed;  // released after the lock
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto entry = mClients.begin(); entry != mClients.end();) {
        if (entry->first.baseUrl == baseUrl && entry->first.token == token) {
            removed.push_back(std::move(entry->second));
            entry = mClients.erase(entry);
        } else {
            ++entry;
        }
    }
}

void SharedClients::clearSharedHTTPClients() {
    std::map<Key, HttpClientPtr> cleared;
    std::lock_guard<std::mutex> lock(mMutex);
    HRM_LOG_DEBUG("Clear all shared http clients");
    cleared.swap(mClients);
}

}  // namespace network
