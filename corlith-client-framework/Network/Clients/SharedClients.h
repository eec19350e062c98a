#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Core/SourceLocation.h"
#include "HttpTransport/ConnectionKey.h"
#include "Network/Interfaces/HttpRequestConfig.h"
#include "Network/Interfaces/ILogContext.h"
#include "Network/Interfaces/NetworkTypes.h"
#include "platform/system/FileIdentity.h"

namespace cert {
class CertificateContext;
}

namespace web {
namespace http {
namespace client {
class http_client;
}
}  // namespace http
}  // namespace web

namespace network {

class HttpClientConfig;
class IAuthenticationManager;
class IMicroServices;
class ProxyAuthentication;
struct WaitingRequest;
struct certificate_info;

// The HTTP clients of requests: each made with the configuration its settings call for (time-out,
// access token, certificate check, TLS switches, proxy), and kept for reuse under the Key of its
// settings, with the Sources it was made from besides them: a request never rides a client made
// with weaker checks, another proxy, proxy user or password, another trusted authorities setting
// or file, or other pinning tables. A kept client is handed over while the Sources read for the
// request are those it was made from, without making a configuration or looking up the proxy;
// only a miss does. Always owned by a std::shared_ptr: a callback that outlives a call holds it
// weakly and is never called once it is gone. Callable from any thread; the mutex guards the
// kept clients and is held across no call into another object.
class SharedClients : public ILogContext, public std::enable_shared_from_this<SharedClients> {
public:
    using HttpClientPtr = std::shared_ptr<web::http::client::http_client>;
    using ClientCallback = std::function<void(HttpClientPtr)>;
    using ConfigCallback = std::function<void(const HttpClientConfig&)>;
    // Told of a chain that pinning found invalid or intercepted.
    using PinningReport = std::function<void(const std::shared_ptr<cert::CertificateContext>&)>;

    // `shutDown` says whether the manager was shut down: no client is made after that. `ended`
    // says whether the manager has ended (its end gate): no caller's callback a client carries
    // (a certificate callback, a cipher name handler) starts after that.
    SharedClients(std::string logContext, std::shared_ptr<IMicroServices> microServices,
                  std::shared_ptr<IAuthenticationManager> authenticationManager,
                  std::shared_ptr<ProxyAuthentication> proxies, PinningReport pinningReport,
                  std::function<bool()> shutDown, std::function<bool()> ended);
    SharedClients(const SharedClients&) = delete;
    SharedClients& operator=(const SharedClients&) = delete;

    // Builds the client configuration for the settings and hands it to `completion`, possibly
    // later and on the proxy manager's thread; never once this is gone, nor once a cancel of
    // `waiting` (or the shutdown) answered the request while its proxy was looked up.
    void createHttpConfig(const HttpRequestConfig& settings, const WaitingRequest& waiting, ConfigCallback completion,
                          const corlith::source::location& location);
    // A new client for the settings, kept for reuse when it validates certificates and verifies
    // pinning. `callback` gets null when the base URL is empty, the client cannot be made or the
    // manager was shut down meanwhile; it is never called once this is gone, nor once a cancel
    // of `waiting` answered the request. Called at once, or later on the proxy manager's thread.
    void createNewSharedHttpClient(const HttpRequestConfig& settings, const WaitingRequest& waiting,
                                   ClientCallback callback, const corlith::source::location& location);
    // The client kept under the Key of the settings and made from the Sources read now (at once,
    // on the calling thread), else a new one, kept for the next request of that Key. Settings
    // with a callback of the request's own (a certificate callback, a cipher-suite handler) get
    // a new client that is never kept: another request would run its callback, or go without
    // one. `callback` is called as createNewSharedHttpClient's is.
    void sharedHttpClient(const HttpRequestConfig& settings, const WaitingRequest& waiting, ClientCallback callback,
                          const corlith::source::location& location);
    // Forgets every client kept for the base URL and token kind.
    void removeSharedClient(const std::string& baseUrl, RequestToken token);
    void clearSharedHTTPClients();
    // Requests that found a kept client, and clients made, since construction.
    uint64_t sharedClientReuseCount() const { return mSharedClientReuses.load(); }
    uint64_t clientCreationCount() const { return mClientCreations.load(); }

private:
    // The settings a client's configuration is made from, as it reads them (the effective
    // time-out, whether a token may go to the base URL): the configuration reads them from here
    // alone, besides a request's own callbacks, so requests of equal Keys get equal clients.
    struct Key {
        std::string baseUrl;
        RequestToken token;
        bool tokenForBaseUrl;
        bool trustedDomain;
        bool validateCertificates;
        bool verifyPinning;
        bool useClientCertificate;
        bool compressedResponse;
        bool http2;
        size_t chunkSize;
        std::chrono::seconds timeout;

        bool operator<(const Key& other) const;
    };
    // The trusted authorities setting, and the facts of its file (trust_anchors_stamp_of): with
    // its path, the file's identity (trust_anchors_identity).
    struct TrustSetting {
        std::string file;
        transport::trust_anchors_stamp stamp;
        bool operator==(const TrustSetting& other) const { return stamp == other.stamp && file == other.file; }
    };
    // What a configuration is made from besides its Key, read for a request before anything
    // else: a client made after they said these values is the client a configuration made now
    // would give, while they still say them. A change met while one is made only costs the next
    // request a miss.
    struct Sources {
        // The proxy manager's generation (ProxyAuthentication::generation).
        uint64_t proxies = 0;
        // cert::pinningTablesGeneration(), the generation the pinning check is named after.
        uint64_t pinningTables = 0;
        // The trusted authorities setting (never null).
        std::shared_ptr<const TrustSetting> trust;

        bool operator==(const Sources& other) const;
    };
    // A kept client, the Sources read before it was (last) handed over, and the transport's key
    // of its connections, made from its configuration: a miss whose configuration gives the same
    // connection key takes the client again, as it would be made anew.
    struct Kept {
        Sources sources;
        transport::connection_key connection;
        HttpClientPtr client;
    };

    static Key keyOf(const HttpRequestConfig& settings);
    Sources currentSources();
    // The files the trusted authorities setting is read from, as the environment and the
    // bundle name them now, and what each path names (FileIdentity).
    struct SettingsFiles {
        std::string defaults;
        std::string infoList;
        platform::FileIdentity defaultsIdentity;
        platform::FileIdentity infoListIdentity;

        bool operator==(const SettingsFiles& other) const {
            return defaultsIdentity == other.defaultsIdentity && infoListIdentity == other.infoListIdentity &&
                   defaults == other.defaults && infoList == other.infoList;
        }
    };
    static SettingsFiles settingsFilesNow();
    // The trusted authorities setting as it is now: read again whenever a settings file's path,
    // or what it or the authorities file's path names, is not what it was at the last reading,
    // however it changed (a write through any link, a rename or link re-pointed above it, a
    // mount, the environment naming another folder). A request that finds them all as they
    // were pays their paths and a status of each of the three files; nothing is read.
    std::shared_ptr<const TrustSetting> trustSetting();
    bool managerEnded() const;
    // The client kept under `key` when it was made from `sources`, or from a configuration of
    // `connection` (it is then kept under `sources`); null otherwise.
    HttpClientPtr keptClient(const Key& key, const Sources& sources);
    HttpClientPtr keptClient(const Key& key, const transport::connection_key& connection, const Sources& sources);
    void keep(const Key& key, Kept kept);
    // The client configuration for the Key and Sources, with the settings' own callbacks, and
    // the proxy found for it handed to `completion` (see createHttpConfig).
    void makeConfig(const Key& key, const HttpRequestConfig& settings, const Sources& sources,
                    const WaitingRequest& waiting, ConfigCallback completion,
                    const corlith::source::location& location);
    void configureAccessToken(const Key& key, HttpClientConfig& config);
    void configureCertificateCheck(const Key& key, const HttpRequestConfig& settings, const Sources& sources,
                                   HttpClientConfig& config);
    // The manager's pinning check of a chain OpenSSL verified, reported when found invalid or
    // intercepted.
    bool verifiesPinning(const std::shared_ptr<certificate_info>& chain);
    // The configuration with the proxy found for it (none when `address` is empty).
    HttpClientConfig withProxy(const HttpClientConfig& config, const std::string& address);
    // Both ways to a client: `reuseKept` takes one kept under the settings' Key when there is one.
    void clientFor(const HttpRequestConfig& settings, const WaitingRequest& waiting, ClientCallback callback,
                   const corlith::source::location& location, bool reuseKept);
    // Makes the client once its configuration is known, and keeps it under `keepUnder` with
    // `kept` (whose client it fills in).
    void makeClient(const HttpRequestConfig& settings, const HttpClientConfig& config,
                    const std::optional<Key>& keepUnder, std::optional<Kept> kept, const ClientCallback& callback);

    const std::shared_ptr<IMicroServices> mMicroServices;
    const std::shared_ptr<IAuthenticationManager> mAuthenticationManager;
    const std::shared_ptr<ProxyAuthentication> mProxies;
    const PinningReport mPinningReport;
    const std::function<bool()> mShutDown;
    const std::function<bool()> mEnded;
    std::mutex mMutex;
    std::map<Key, Kept> mClients;
    // Guards the trust setting last read and the files it was read from, held across its reading.
    std::mutex mTrustMutex;
    SettingsFiles mTrustFiles;
    std::shared_ptr<const TrustSetting> mTrust;
    std::atomic<uint64_t> mSharedClientReuses{0};
    std::atomic<uint64_t> mClientCreations{0};
};

}  // namespace network
