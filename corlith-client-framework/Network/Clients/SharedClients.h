#pragma once

#include <atomic>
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
// access token, certificate check, TLS switches, proxy), and kept for reuse under a Key of
// everything that makes two clients different, taken from the configuration made for each
// request: a request never rides a client made with weaker checks, another proxy, proxy user
// or password, or another trusted authorities setting or file. Always owned by
// a std::shared_ptr: a callback that outlives a call holds it weakly and is never called once it
// is gone. Callable from any thread; the mutex guards the kept clients and is held across no
// call into another object.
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
    // The client kept under the Key of the settings and the configuration made for them now,
    // else a new one, kept for the next request of that Key. Settings with a callback of the
    // request's own (a certificate callback, a cipher-suite handler) get a new client that is
    // never kept: another request would run its callback, or go without one. `callback` is
    // called as createNewSharedHttpClient's is.
    void sharedHttpClient(const HttpRequestConfig& settings, const WaitingRequest& waiting, ClientCallback callback,
                          const corlith::source::location& location);
    // Forgets every client kept for the base URL and token kind.
    void removeSharedClient(const std::string& baseUrl, RequestToken token);
    void clearSharedHTTPClients();
    // Requests that found a kept client, and clients made, since construction.
    uint64_t sharedClientReuseCount() const { return mSharedClientReuses.load(); }
    uint64_t clientCreationCount() const { return mClientCreations.load(); }

private:
    // Which settings make two kept clients different: the transport's key of their connections
    // (origin, proxy, its user and password, validation, trusted authorities, client
    // certificate, ...), taken from the configuration made for the request, and what the
    // client adds to every request of its own (the base URL, the token and whether it goes
    // there, pinning, compression, HTTP/2, chunk size, time-out).
    struct Key {
        std::string baseUrl;
        RequestToken token;
        bool tokenForBaseUrl;
        bool trustedDomain;
        bool verifyPinning;
        bool compressedResponse;
        bool http2;
        size_t chunkSize;
        int64_t timeoutSeconds;
        transport::connection_key connection;

        // Everything but the connection: a client of the same fields and another connection
        // key was made before a setting changed, and no request will ask for it again.
        bool sameRequestSide(const Key& other) const;
        bool operator<(const Key& other) const;
    };

    // Null when the settings hold a callback of the request's own, or the connection key
    // cannot be made: such a client is never kept.
    static std::optional<Key> keyOf(const HttpRequestConfig& settings, const HttpClientConfig& config);
    bool managerEnded() const;
    HttpClientPtr keptClient(const Key& key);
    void keep(const Key& key, const HttpClientPtr& client);
    // The client configuration steps before the proxy look-up.
    void configureAccessToken(const HttpRequestConfig& settings, HttpClientConfig& config);
    void configureCertificateCheck(const HttpRequestConfig& settings, HttpClientConfig& config);
    // The chain check a client of these settings runs on every chain OpenSSL verified.
    bool checkCertificateChain(const HttpRequestConfig& settings, const std::shared_ptr<certificate_info>& chain);
    // The configuration with the proxy found for it (none when `address` is empty).
    HttpClientConfig withProxy(const HttpClientConfig& config, const std::string& address);
    // Makes the client once its configuration is known, and keeps it under `keepUnder`.
    // Both ways to a client: `reuseKept` takes one kept under the settings' Key when there is one.
    void clientFor(const HttpRequestConfig& settings, const WaitingRequest& waiting, ClientCallback callback,
                   const corlith::source::location& location, bool reuseKept);
    void makeClient(const HttpRequestConfig& settings, const HttpClientConfig& config,
                    const std::optional<Key>& keepUnder, const ClientCallback& callback);

    const std::shared_ptr<IMicroServices> mMicroServices;
    const std::shared_ptr<IAuthenticationManager> mAuthenticationManager;
    const std::shared_ptr<ProxyAuthentication> mProxies;
    const PinningReport mPinningReport;
    const std::function<bool()> mShutDown;
    const std::function<bool()> mEnded;
    std::mutex mMutex;
    std::map<Key, HttpClientPtr> mClients;
    std::atomic<uint64_t> mSharedClientReuses{0};
    std::atomic<uint64_t> mClientCreations{0};
};

}  // namespace network
