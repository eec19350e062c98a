#pragma once

#include <functional>
#include <memory>
#include <string>

#include <openssl/types.h>

namespace network {

struct certificate_info;

// What the TLS set-up of one HTTP client enforces on every connection it opens.
//
// The server's chain is judged in two steps, both during the handshake: OpenSSL verifies it
// (trust from the system store plus the extra CA file, validity, and the host name or IP
// address of the client's base URL); only a chain OpenSSL accepted then goes to `chainCheck`,
// built from the chain OpenSSL verified (root included, `verified` set), never from the list
// the server sent, which may carry any other certificate. A chain either step rejects fails
// the handshake, whatever the later step would have said.
struct TlsClientSettings {
    // The user-defaults setting (read like the service addresses: user defaults over the
    // installer bundle) that names a PEM file of extra trusted certificate authorities for every
    // HTTP client of the framework. It adds trust anchors only: pinning still judges every chain
    // that ends there.
    static constexpr const char* kExtraTrustedCAFileSettingKey = "TrustedCertificateAuthorityFile";

    // The host the certificate must name (a DNS name, or an IPv4 or IPv6 address).
    std::string hostName;
    // Off skips every check: the caller asked not to validate certificates.
    bool verifyPeer = true;
    // A PEM file of extra trusted certificate authorities; empty for none. An extra trust
    // anchor only: the chain check still runs on chains that end there.
    std::string extraTrustedCAFile;
    // The cipher list of TLS 1.2 and below; empty keeps OpenSSL's default.
    std::string cipherList;
    // Judges a chain OpenSSL verified; empty accepts it. Runs on the I/O thread of the
    // handshake; an exception counts as a rejection.
    std::function<bool(const std::shared_ptr<certificate_info>&)> chainCheck;
    // Told the name of the negotiated cipher after each handshake; may be empty.
    std::function<void(const std::string&)> cipherNameCallback;
};

// Applies the settings to a new OpenSSL client context, which keeps a reference to them for
// its own life. Never throws; a setting that cannot be applied is logged (and an unreadable
// extra CA file then simply adds no trust).
void configureTlsClientContext(SSL_CTX* context, const std::shared_ptr<const TlsClientSettings>& settings);

}  // namespace network
