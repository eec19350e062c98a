#pragma once

// The HTTP client configuration the request manager builds: the transport's configuration with
// the request manager's names for what it reads back. Heavy: include it only in sources.

#include <functional>
#include <memory>
#include <string>

#include "HttpTransport/HttpClientConfig.h"

namespace network {

struct certificate_info;

// Defaults: 30 s time-out, certificate validation on, SNI on, no redirects followed by the
// library (the request manager applies its own redirect rules), a chain check that accepts
// every chain the transport verified, HTTP/2 and the client certificate off, no cipher
// callback, no extra trust anchors.
class HttpClientConfig : public transport::http_client_config {
public:
    using CertificateChainCallback = std::function<bool(const std::shared_ptr<certificate_info>&)>;
    using CipherNameCallback = std::function<void(const std::string&)>;

    HttpClientConfig();

    const CertificateChainCallback& certificateChainCallback() const { return certificate_chain_callback(); }
    void setCertificateChainCallback(CertificateChainCallback callback) {
        set_certificate_chain_callback(std::move(callback));
    }
    // The callback also hears of chains for another host (the transport's verdict decides all
    // the same).
    bool certificateCallbackDecides() const { return callback_only_verification(); }
    void setCertificateCallbackDecides(bool value) { set_callback_only_verification(value); }
    // Off switches every certificate check off.
    bool peerVerification() const { return validate_certificates(); }
    void setPeerVerification(bool value) { set_validate_certificates(value); }
    bool http2Enabled() const { return http2_enabled(); }
    void setHttp2Enabled(bool value) { set_http2_enabled(value); }
    bool useClientCertificate() const { return use_client_certificate(); }
    void setUseClientCertificate(bool value) { set_use_client_certificate(value); }
    const CipherNameCallback& cipherNameCallback() const { return negotiated_cipher_callback(); }
    void setCipherNameCallback(CipherNameCallback callback) { set_negotiated_cipher_callback(std::move(callback)); }
    // A PEM file of certificate authorities trusted on top of the system's store; certificate
    // pinning still judges every chain that ends there.
    void setExtraTrustedCAFile(std::string path) { set_extra_trust_anchors_file(std::move(path)); }
};

}  // namespace network
