/*
 * Hands requests an HTTP client that fits their settings, reusing a kept one where it can.
 * clientFor reduces the settings to a Key, reads the current Sources and looks in mClients; on a
 * miss makeConfig builds a configuration, waits for the proxy look-up and passes the result on.
 * The connection key of that configuration gives a second chance to reuse a client before
 * makeClient creates and keeps a new one. Sources must be read before the configuration is built,
 * so that a change in between causes a miss and not a stale match.
 */
#include "Network/Clients/SharedClients.h"

#include <algorithm>
#include <exception>
#include <tuple>
#include <vector>

#include <cpprest/http_client.h>
#include <cpprest/oauth2.h>

#include "Certificates/CertificateContext.h"
#include "Certificates/CertificateInfo.h"
#include "Certificates/CertificatePinning.h"
#include "Certificates/CertificateUtils.h"
#include "HttpTransport/HttpClientConfig.h"
#include "HttpTransport/OAuth2Config.h"
#include "HttpTransport/TlsContext.h"
#include "HttpTransport/Transport.h"
#include "Network/Interfaces/HttpClientConfig.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/IAuthenticationManager.h"
#include "Network/Interfaces/IMicroServices.h"
#include "Network/Interfaces/RedirectPolicy.h"
#include "Network/Proxies/ProxyAuthentication.h"
#include "Utilities/ServiceAddressSetting.h"
#include "platform/system/Bundle.h"
#include "platform/system/FileIdentity.h"
#include "platform/system/UserDefaults.h"

namespace network {
namespace {

// Whether a token meant for the settings' origin may go to their base URL.
bool tokenGoesToBaseUrl(const HttpRequestConfig& settings) {
    // No origin given means the token is not tied to one, so it may go to the base URL. Otherwise
    // a base URL without a usable origin gets no token, even when both texts are equal.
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
    // The token is set on a copy, so the configuration the authentication manager handed out stays
    // as it was.
    corlith::oauth2::oauth2_config withToken = *oauth;
    withToken.set_token(token);
    config.set_oauth2(withToken.to_library_config());
}

// Names the kind of token for the log and never its value. Kinds without a case of their own,
// RequestToken::HalvoBrumo among them, count as withheld, matching the default branch in
// configureAccessToken.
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

// Orders Keys field by field, with the same order on both sides. A field added to Key has to be
// added here and in keyOf too: one left out would make two different settings equivalent in
// mClients, and a request could get a client configured for the other.
bool SharedClients::Key::operator<(const Key& other) const {
    return std::tie(baseUrl, token, tokenForBaseUrl, trustedDomain, validateCertificates, verifyPinning,
                    useClientCertificate, compressedResponse, http2, chunkSize,
                    timeout) < std::tie(other.baseUrl, other.token, other.tokenForBaseUrl, other.trustedDomain,
                                        other.validateCertificates, other.verifyPinning, other.useClientCertificate,
                                        other.compressedResponse, other.http2, other.chunkSize, other.timeout);
}

// Compares the two generation counters first, then the trust setting. trustSetting hands out the
// same object while nothing changed, so the address test usually settles it and the values are
// compared only for different objects.
bool SharedClients::Sources::operator==(const Sources& other) const {
    return proxies == other.proxies && pinningTables == other.pinningTables &&
           (trust == other.trust || (trust && other.trust && *trust == *other.trust));
}

// Fills the Key by position, so the order here must follow the order of its fields; two
// neighbouring bools swapped would still compile. The time-out is stored as effectiveTimeout
// returns it, so settings whose time-outs come out the same share a client.
SharedClients::Key SharedClients::keyOf(const HttpRequestConfig& settings) {
    return Key{settings.baseUrl,
               settings.requestToken,
               tokenGoesToBaseUrl(settings),
               settings.isTrustedDomain,
               settings.validateCertificates,
               settings.verifySSLCertificatePinning,
               settings.useClientCertificate,
               settings.requestCompressedResponse,
               settings.http2Enabled,
               settings.chunkSize,
               effectiveTimeout(settings.timeout)};
}

// Gathers what can change between two requests with equal Keys. The proxy manager is used here
// without a null test, so it has to be set at construction.
SharedClients::Sources SharedClients::currentSources() {
    Sources sources;
    sources.proxies = mProxies->generation();
    sources.pinningTables = cert::pinningTablesGeneration();
    sources.trust = trustSetting();
    return sources;
}

SharedClients::SettingsFiles SharedClients::settingsFilesNow() {
    SettingsFiles files;
    // Finding the bundle looks at the executable's link and the bundle's layout: once a request.
    // The identity judged is the one the identifier, and so the defaults' name, was read with.
    const platform::Bundle bundle = platform::Bundle::main(files.infoListIdentity);
    files.infoList = bundle.infoListPath();
    files.defaults = platform::UserDefaults::filePath(bundle, files.infoListIdentity);
    files.defaultsIdentity = platform::FileIdentity::of(files.defaults);
    return files;
}

std::shared_ptr<const SharedClients::TrustSetting> SharedClients::trustSetting() {
    // Taken before the setting is read: a change made while it is read leaves other identities
    // than those kept, and the next request reads it again.
    SettingsFiles files = settingsFilesNow();
    std::lock_guard<std::mutex> lock(mTrustMutex);
    // Three things must hold to skip the reading: a setting was read before, both settings files
    // have the same paths and identities, and the authorities file still has its stamp. The last
    // one catches a file replaced while the setting that names it stayed the same.
    if (mTrust && files == mTrustFiles && transport::trust_anchors_stamp_of(mTrust->file) == mTrust->stamp)
        return mTrust;
    TrustSetting now;
    now.file = ServiceAddressSetting::readNoSecret(transport::http_client_config::kExtraTrustedCAFileSettingKey)
                   .value_or(std::string());
    // The stamp can only be taken once the setting has been read, as that names the file. With no
    // setting the name is empty, and the stamp is taken of that empty name.
    now.stamp = transport::trust_anchors_stamp_of(now.file);
    mTrustFiles = std::move(files);
    // The same setting keeps its object, so kept clients compare by address.
    if (!mTrust || !(*mTrust == now)) mTrust = std::make_shared<const TrustSetting>(std::move(now));
    return mTrust;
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

// An empty mEnded counts as not ended.
bool SharedClients::managerEnded() const { return mEnded && mEnded(); }

// --- Client configuration ---

void SharedClients::configureAccessToken(const Key& key, HttpClientConfig& config) {
    const bool serviceUrl = mMicroServices && mMicroServices->isServiceUrl(key.baseUrl);
    // For the system's own services and trusted domains the only token that can be attached is
    // RequestToken::HalvoBrumo. The return keeps every other kind away from these hosts, whatever
    // the settings asked for.
    if (serviceUrl || key.trustedDomain) {
        config.set_request_compressed_response(true);
        if (key.token == RequestToken::HalvoBrumo && mAuthenticationManager) {
            attachToken(config, mAuthenticationManager->getOAuth2Config(false),
                        mAuthenticationManager->getAccessToken());
        }
        return;
    }
    HRM_LOG_DEBUG(tokenLogLine(key.token));
    if (!mAuthenticationManager) return;
    IAuthenticationManager::OAuth2Config oauth;
    IAuthenticationManager::OAuth2Token token;
    // Configuration and token are fetched as a pair for one provider. A kind not listed leaves
    // through default with no token and without turning on compression; makeConfig can still turn
    // that on from the Key.
    switch (key.token) {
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
    // The origin rule was settled in keyOf and is part of the Key, so a client carrying a token
    // and one made without it are never kept under the same entry.
    if (key.tokenForBaseUrl) {
        attachToken(config, oauth, token);
    } else {
        HRM_LOG_WARN("Token kept from a URL of another origin than the request's");
    }
}

void SharedClients::configureCertificateCheck(const Key& key, const HttpRequestConfig& settings, const Sources& sources,
                                              HttpClientConfig& config) {
    // The callbacks end up in clients that mClients may hold. A strong pointer in them would let
    // this object and its clients keep each other alive.
    std::weak_ptr<SharedClients> weakSelf = weak_from_this();
    if (!settings.certificateCallback) {
        // With neither a callback nor pinning asked for, no chain check is installed here and the
        // configuration keeps its defaults.
        if (!key.verifyPinning) return;
        // The framework's own check, whose verdict follows from the pinning tables alone: named
        // after their generation, it lets pinned clients share connections under the per-host
        // limit, and keeps them off connections judged under other tables.
        config.set_certificate_chain_check("certificate pinning, tables " + std::to_string(sources.pinningTables),
                                           [weakSelf](const std::shared_ptr<certificate_info>& chain) {
                                               std::shared_ptr<SharedClients> self = weakSelf.lock();
                                               // Once the manager has ended the chain is refused unasked: its request is cancelled.
                                               return self && !self->managerEnded() && self->verifiesPinning(chain);
                                           });
        return;
    }
    // The request's callback is copied into the lambda because the handshake happens after the
    // settings reference may be gone. Unlike the pinning check above, this one has no name to
    // share connections by.
    config.setCertificateChainCallback([weakSelf, pinning = key.verifyPinning, callback = settings.certificateCallback](
                                           const std::shared_ptr<certificate_info>& chain) {
        std::shared_ptr<SharedClients> self = weakSelf.lock();
        if (!self || self->managerEnded()) return false;
        // Pinning still reports what it finds; the request's own callback decides.
        if (pinning) self->verifiesPinning(chain);
        return callback(chain);
    });
    config.setCertificateCallbackDecides(true);
}

bool SharedClients::verifiesPinning(const std::shared_ptr<certificate_info>& chain) {
    std::shared_ptr<cert::CertificateContext> context = cert::CertificateUtils::verifyCertificateChain(chain);
    // An invalid chain and one marked as intercepted are both reported, but the returned verdict
    // follows isCertificateChainValid alone. The report runs before the verdict is returned, on
    // the thread that does the check.
    if ((!context->isCertificateChainValid() || context->isMITMCertificate()) && mPinningReport) {
        mPinningReport(context);
    }
    const bool valid = context->isCertificateChainValid();
    if (!valid) HRM_LOG_ERROR("Certificate chain is invalid.");
    return valid;
}

// Builds a configuration only: no client is made, looked up or kept, and the counters stay as they
// are.
void SharedClients::createHttpConfig(const HttpRequestConfig& settings, const WaitingRequest& waiting,
                                     ConfigCallback completion, const corlith::source::location& location) {
    makeConfig(keyOf(settings), settings, currentSources(), waiting, std::move(completion), location);
}

void SharedClients::makeConfig(const Key& key, const HttpRequestConfig& settings, const Sources& sources,
                               const WaitingRequest& waiting, ConfigCallback completion,
                               const corlith::source::location& location) {
    HttpClientConfig config;
    // The Key holds whole seconds and the configuration gets microseconds, so 30 s becomes
    // 30,000,000.
    config.set_timeout(std::chrono::duration_cast<std::chrono::microseconds>(key.timeout));
    // Starts with the proxy explicitly disabled. An empty address from the look-up, or one
    // withProxy cannot use, then means a direct connection and not the library's default proxy
    // choice.
    config.set_proxy(web::web_proxy(web::web_proxy::disabled));
    configureAccessToken(key, config);
    configureCertificateCheck(key, settings, sources, config);
    if (!key.validateCertificates) config.setPeerVerification(false);
    if (settings.cipherSuiteHandler) {
        std::weak_ptr<SharedClients> weakSelf = weak_from_this();
        config.setCipherNameCallback([weakSelf, handler = settings.cipherSuiteHandler](const std::string& name) {
            // Caller code: never once the manager has ended.
            std::shared_ptr<SharedClients> self = weakSelf.lock();
            if (self && !self->managerEnded()) handler(name);
        });
    }
    // Only ever turns compression on: configureAccessToken may have done so already, and a false
    // value in the Key must not undo that.
    if (key.compressedResponse) config.set_request_compressed_response(true);
    if (key.http2) config.setHttp2Enabled(true);
    // Zero means no size was asked for and leaves the configuration's own chunk size in place.
    if (key.chunkSize > 0) config.set_chunksize(key.chunkSize);
    config.setUseClientCertificate(key.useClientCertificate);
    // Comes from the Sources and not from a fresh reading, so the client matches the Sources it
    // will be kept with. The pointer is never null, as trustSetting always returns an object.
    config.setExtraTrustedCAFile(sources.trust->file);

    std::weak_ptr<SharedClients> weakSelf = weak_from_this();
    // The answer can come after this call has returned, so the configuration and the completion
    // move into the lambda. Nothing in it may refer to the parameters of makeConfig.
    mProxies->lookUpProxy(
        key.baseUrl, waiting,
        [weakSelf, config = std::move(config), completion = std::move(completion)](const std::string& address) {
            std::shared_ptr<SharedClients> self = weakSelf.lock();
            if (!self) return;
            completion(address.empty() ? config : self->withProxy(config, address));
        },
        location);
}

// Works on a copy and sets the proxy last. If the address cannot be parsed, web::uri throws before
// anything was changed and the copy goes back with the proxy still disabled.
HttpClientConfig SharedClients::withProxy(const HttpClientConfig& config, const std::string& address) {
    HttpClientConfig proxied = config;
    try {
        web::web_proxy proxy{web::uri(address)};
        const auto credentials = mProxies->proxyCredentials(address);
        // An empty user name means the proxy has no credentials, and neither user nor password is
        // set.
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

// The common path of both public ways to a client. The callback can run inside this call, for an
// empty base URL or a kept client, so callers must not hold a lock that their callback takes.
void SharedClients::clientFor(const HttpRequestConfig& settings, const WaitingRequest& waiting, ClientCallback callback,
                              const corlith::source::location& location, bool reuseKept) {
    if (settings.baseUrl.empty()) {
        callback(nullptr);
        return;
    }
    Key key = keyOf(settings);
    // Read before anything a client is made from, so what they say now picks the client, never
    // what they said when a kept client was made.
    Sources sources = currentSources();
    // A client with a request's own callbacks is tied to that request, so it is neither looked up
    // nor kept. The callbacks are not part of the Key, and a look-up could not tell such clients
    // apart.
    const bool ownCallbacks = settings.certificateCallback || settings.cipherSuiteHandler;
    if (reuseKept && !ownCallbacks) {
        if (HttpClientPtr kept = keptClient(key, sources)) {
            callback(kept);
            return;
        }
    }
    // With reuseKept, any client without own callbacks is kept. Without it, only one that both
    // validates certificates and verifies pinning is: validation on and pinning off gives a client
    // for this request alone. A client kept this way replaces the one under the same Key.
    const bool keeps = !ownCallbacks && (reuseKept || (key.validateCertificates && key.verifyPinning));
    std::weak_ptr<SharedClients> weakSelf = weak_from_this();
    makeConfig(
        key, settings, sources, waiting,
        [weakSelf, settings, key, sources, callback, reuseKept, keeps](const HttpClientConfig& config) {
            std::shared_ptr<SharedClients> self = weakSelf.lock();
            if (!self) return;
            std::optional<Kept> kept;
            if (keeps) {
                try {
                    // Without a connection key the client is still made but not kept, since a
                    // later miss would have nothing to compare it by.
                    if (std::optional<transport::connection_key> connection =
                            transport::connection_key_of(web::uri(settings.baseUrl), config))
                        kept = Kept{sources, std::move(*connection), nullptr};
                } catch (const std::exception&) {
                    // A base URL the library refuses makes no client either.
                }
            }
            // The first look-up failed on the Key or the Sources; this one asks whether the
            // finished configuration differs at all. If the proxy generation went from 4 to 5 but
            // this URL's proxy stayed the same, the connection keys match and the old client is
            // reused. It also finds a client another request kept during the proxy look-up.
            if (reuseKept && kept) {
                if (HttpClientPtr client = self->keptClient(key, kept->connection, sources)) {
                    callback(client);
                    return;
                }
            }
            // Both arguments read kept, and their order of evaluation is not fixed. That does no
            // harm, because a std::optional that was moved from still reports that it holds a
            // value.
            self->makeClient(settings, config, kept ? std::optional<Key>(key) : std::nullopt, std::move(kept),
                             callback);
        },
        location);
}

void SharedClients::makeClient(const HttpRequestConfig& settings, const HttpClientConfig& config,
                               const std::optional<Key>& keepUnder, std::optional<Kept> kept,
                               const ClientCallback& callback) {
    // Asked here and not in clientFor, because the manager may shut down while the proxy is looked
    // up. An empty mShutDown counts as running.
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
    // Counts only clients that were really made; refusals and failures returned earlier.
    ++mClientCreations;
    // Kept before the callback runs, so a request started from within the callback can already
    // find this client.
    if (keepUnder && kept) {
        kept->client = client;
        keep(*keepUnder, std::move(*kept));
    }
    callback(client);
}

// --- Kept clients ---

SharedClients::HttpClientPtr SharedClients::keptClient(const Key& key, const Sources& sources) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mClients.find(key);
    // An entry with other Sources stays in the map: the second look-up may still take it by its
    // connection, and otherwise keep overwrites it.
    if (found == mClients.end() || !(found->second.sources == sources)) return nullptr;
    ++mSharedClientReuses;
    return found->second.client;
}

SharedClients::HttpClientPtr SharedClients::keptClient(const Key& key, const transport::connection_key& connection,
                                                       const Sources& sources) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mClients.find(key);
    // The Sources are deliberately not compared here. The connection key was made from the
    // configuration of this request, so equal keys mean the kept client fits it.
    if (found == mClients.end() || found->second.connection != connection) return nullptr;
    // A change of a source that left this client's configuration as it was (another proxy's
    // credentials, a look-up of another address): it serves the requests of the new ones too.
    found->second.sources = sources;
    ++mSharedClientReuses;
    return found->second.client;
}

void SharedClients::keep(const Key& key, Kept kept) {
    HttpClientPtr replaced;  // released after the lock
    std::lock_guard<std::mutex> lock(mMutex);
    Kept& slot = mClients[key];
    // The old client is moved out before the slot is overwritten, since the assignment would
    // otherwise drop it under the lock. Locals are destroyed in reverse order, so replaced,
    // declared before the lock, goes after it. Requests still using that client hold their own
    // pointer.
    replaced = std::move(slot.client);
    slot = std::move(kept);
}

void SharedClients::removeSharedClient(const std::string& baseUrl, RequestToken token) {
    std::vector<HttpClientPtr> removed;  // released after the lock
    std::lock_guard<std::mutex> lock(mMutex);
    // The whole map is scanned because one base URL and token kind can have several Keys, for
    // example with different time-outs or certificate checks. erase returns the next entry, so the
    // loop advances itself only when nothing was removed.
    for (auto entry = mClients.begin(); entry != mClients.end();) {
        if (entry->first.baseUrl == baseUrl && entry->first.token == token) {
            removed.push_back(std::move(entry->second.client));
            entry = mClients.erase(entry);
        } else {
            ++entry;
        }
    }
}

void SharedClients::clearSharedHTTPClients() {
    // Declared before the lock so that the swapped-out clients are destroyed after the mutex is
    // free. The swap leaves mClients empty, and each Key's next request makes a new client.
    std::map<Key, Kept> cleared;
    std::lock_guard<std::mutex> lock(mMutex);
    HRM_LOG_DEBUG("Clear all shared http clients");
    cleared.swap(mClients);
}

}  // namespace network
