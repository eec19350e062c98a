#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Core/SourceLocation.h"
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
// access token, certificate check, TLS switches, proxy), and kept for reuse when it validates
// certificates and verifies pinning, under its base URL, token kind and the security settings
// it was made with, so a request never rides a client made with weaker checks. Always owned by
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
    // of `waiting` answered the request.
    void createNewSharedHttpClient(const HttpRequestConfig& settings, const WaitingRequest& waiting,
                                   ClientCallback callback, const corlith::source::location& location);
    // The client kept for these settings, or null.
    HttpClientPtr lookupSharedHttpClient(const HttpRequestConfig& settings);
    void addSharedHTTPClient(const HttpRequestConfig& settings, const HttpClientPtr& client);
    // Forgets every client kept for the base URL and token kind.
    void removeSharedClient(const std::string& baseUrl, RequestToken token);
    void clearSharedHTTPClients();
    // Look-ups that found a client, and clients made, since construction.
    uint64_t sharedClientReuseCount() const { return mSharedClientReuses.load(); }
    uint64_t clientCreationCount() const { return mClientCreations.load(); }

private:
    struct Key {
        std::string baseUrl;
        RequestToken token;
        bool validateCertificates;
        bool verifyPinning;
        bool useClientCertificate;
        bool trustedDomain;
        bool compressedResponse;
        bool tokenForBaseUrl;
        size_t chunkSize;

        bool operator<(const Key& other) const;
    };

    static Key keyOf(const HttpRequestConfig& settings);
    bool managerEnded() const;
    // The client configuration steps before the proxy look-up.
    void configureAccessToken(const HttpRequestConfig& settings, HttpClientConfig& config);
    void configureCertificateCheck(const HttpRequestConfig& settings, HttpClientConfig& config);
    // The chain check a client of these settings runs on every chain OpenSSL verified.
    bool checkCertificateChain(const HttpRequestConfig& settings, const std::shared_ptr<certificate_info>& chain);
    // The configuration with the proxy found for it (none when `address` is empty).
    HttpClientConfig withProxy(const HttpClientConfig& config, const std::string& address);
    // Makes the client once its configuration is known.
    void makeClient(const HttpRequestConfig& settings, const HttpClientConfig& config, const ClientCallback& callback);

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
