/*
 * Sets the client defaults and turns the TLS members into a callback with which the HTTP library
 * prepares its SSL context.
 */
#include "Network/HttpClientConfig.h"

#include <boost/asio/ssl/context.hpp>

#include "Certificates/CertificateInfo.h"
#include "Network/NetworkTypes.h"
#include "HttpTransport/TlsClientSettings.h"

namespace network {

HttpClientConfig::HttpClientConfig()
    : mCertificateChainCallback([](const std::shared_ptr<certificate_info>&) { return true; }) {
    set_timeout(std::chrono::duration_cast<std::chrono::microseconds>(DEFAULT_NETWORK_TIMEOUT));
    set_max_redirects(0);
}

// The callback and mTlsSettings share one settings object filled here, so a setter called
// afterwards changes neither until this runs again. The callback holds the object itself, not this
// configuration, and so remains valid when the configuration is destroyed.
void HttpClientConfig::installTlsSettings(const std::string& baseUrl) {
    auto settings = std::make_shared<TlsClientSettings>();
    try {
        settings->hostName = web::uri(baseUrl).host();
    } catch (const std::exception&) {
        // A base URL that does not parse makes no client either.
    }
    settings->verifyPeer = validate_certificates();
    settings->extraTrustedCAFile = mExtraTrustedCAFile;
    settings->cipherList = DEFAULT_TLS_CIPHER_LIST;
    settings->chainCheck = mCertificateChainCallback;
    settings->cipherNameCallback = mCipherNameCallback;
    mTlsSettings = settings;
    set_ssl_context_callback(
        [settings](boost::asio::ssl::context& context) { configureTlsClientContext(context.native_handle(), settings); });
}

}  // namespace network
