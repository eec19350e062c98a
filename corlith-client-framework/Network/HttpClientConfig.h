#pragma once

// The HTTP client configuration the request manager builds: the library's own settings plus
// the members the manager reads back (and the TLS set-up they stand for). Heavy: include it
// only in sources.

#include <functional>
#include <memory>
#include <string>

#include <cpprest/http_client.h>

namespace network {

struct certificate_info;
struct TlsClientSettings;

// `http_client(uri, config)` keeps a copy of the base class only, so everything a connection
// needs is captured by the TLS context callback that installTlsSettings sets on the base; the
// members here serve the request manager's own reads.
//
// Defaults: 30 s time-out, certificate validation on, SNI on, no redirects followed by the
// library (the request manager applies its own redirect rules), a chain check that accepts
// every chain OpenSSL verified, HTTP/2 and the client certificate off, no cipher callback.
class HttpClientConfig : public web::http::client::http_client_config {
public:
    using CertificateChainCallback = std::function<bool(const std::shared_ptr<certificate_info>&)>;
    using CipherNameCallback = std::function<void(const std::string&)>;

    HttpClientConfig();

    const CertificateChainCallback& certificateChainCallback() const { return mCertificateChainCallback; }
    void setCertificateChainCallback(CertificateChainCallback callback) {
        mCertificateChainCallback = std::move(callback);
    }
    // Kept for what the manager reads: with the library's transport every chain is first
    // verified by OpenSSL, whatever this says.
    bool certificateCallbackDecides() const { return mCertificateCallbackDecides; }
    void setCertificateCallbackDecides(bool value) { mCertificateCallbackDecides = value; }
    // Off switches the library's certificate validation off too.
    bool peerVerification() const { return validate_certificates(); }
    void setPeerVerification(bool value) { set_validate_certificates(value); }
    bool http2Enabled() const { return mHttp2Enabled; }
    void setHttp2Enabled(bool value) { mHttp2Enabled = value; }
    bool useClientCertificate() const { return mUseClientCertificate; }
    void setUseClientCertificate(bool value) { mUseClientCertificate = value; }
    const CipherNameCallback& cipherNameCallback() const { return mCipherNameCallback; }
    void setCipherNameCallback(CipherNameCallback callback) { mCipherNameCallback = std::move(callback); }
    const std::string& extraTrustedCAFile() const { return mExtraTrustedCAFile; }
    void setExtraTrustedCAFile(std::string path) { mExtraTrustedCAFile = std::move(path); }

    // Captures the TLS set-up for connections to the host of `baseUrl` from the members as they
    // are now into the library's context callback. Call it last, before a client is made.
    void installTlsSettings(const std::string& baseUrl);
    // What installTlsSettings captured; null before.
    std::shared_ptr<const TlsClientSettings> tlsSettings() const { return mTlsSettings; }

private:
    CertificateChainCallback mCertificateChainCallback;
    bool mCertificateCallbackDecides = false;
    bool mHttp2Enabled = false;
    bool mUseClientCertificate = false;
    CipherNameCallback mCipherNameCallback;
    std::string mExtraTrustedCAFile;
    std::shared_ptr<const TlsClientSettings> mTlsSettings;
};

}  // namespace network
