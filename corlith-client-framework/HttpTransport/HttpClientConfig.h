#pragma once

#include <functional>
#include <memory>
#include <string>

#include <cpprest/http_client.h>

#include "Utilities/EncryptedString.h"

namespace network {

struct certificate_info;

namespace transport {

// The HTTP client's configuration with what the transport adds to the library's. The library's
// client keeps only a copy of its own part, so a client that runs on the transport is made by
// `make_http_client` (Transport.h), which hands the whole configuration to the transport.
//
// Defaults beyond the library's: fast IPv4 fallback on, a certificate-chain callback that
// accepts, the callback's answer combined with the transport's verdict, no cipher callback, no
// extra trust anchors.
class http_client_config : public web::http::client::http_client_config {
public:
    // The user-defaults setting (read like the service addresses: user defaults over the
    // installer bundle) that names a PEM file of extra trusted certificate authorities for every
    // HTTP client of the framework. It adds trust anchors only: pinning still judges every chain
    // that ends there.
    static constexpr const char* kExtraTrustedCAFileSettingKey = "TrustedCertificateAuthorityFile";

    // Judges a server chain after the handshake (see Verification below); runs on a completion
    // thread (CompletionScheduler.h), never on an I/O thread, so it may block: the exchange
    // waits for it, the other exchanges of its I/O thread do not.
    using certificate_chain_callback_t = std::function<bool(const std::shared_ptr<certificate_info>&)>;
    using negotiated_cipher_callback_t = std::function<void(const std::string&)>;

    http_client_config();

    // Clients of identical connection settings share their connections (AsioClient.h); at most
    // this many are open at once to their server (or proxy), more only while every one of them
    // waits on its caller (AsioConnectionPool.h), and requests beyond them wait for one within
    // their time-out. A client with a pool of its own (a caller's callback, judges_connections_alone
    // in ConnectionKey.h) is not limited. At least 1.
    static constexpr int kDefaultMaxConnectionsPerHost = 6;
    int max_connections_per_host() const { return m_max_connections_per_host; }
    void set_max_connections_per_host(int value) { m_max_connections_per_host = value < 1 ? 1 : value; }

    // Hides the library's setter to note that the client's connections get options of their
    // own: such a client shares them with no other client.
    void set_nativehandle_options(const std::function<void(web::http::client::native_handle)>& callback) {
        web::http::client::http_client_config::set_nativehandle_options(callback);
        m_has_nativehandle_options = static_cast<bool>(callback);
    }
    bool has_nativehandle_options() const { return m_has_nativehandle_options; }

    // Handed to the connector: a connect may race IPv6 against IPv4.
    bool fast_ipv4_fallback() const { return m_fast_ipv4_fallback; }
    void set_fast_ipv4_fallback(bool value) { m_fast_ipv4_fallback = value; }

    // Whether the caller would speak HTTP/2: set by the request manager from its feature flag;
    // the transport speaks HTTP/1.1 whatever it says.
    bool http2_enabled() const { return m_http2_enabled; }
    void set_http2_enabled(bool value) { m_http2_enabled = value; }
    // Whether the client may present a certificate of the device when a server asks for one.
    // The transport has none to present yet, but keeps such clients' connections apart from
    // the others' (ConnectionKey.h), as a connection that presented one would have to be.
    bool use_client_certificate() const { return m_use_client_certificate; }
    void set_use_client_certificate(bool value) { m_use_client_certificate = value; }

    // Verification. With `validate_certificates` off nothing is checked and the callback is
    // never called. Otherwise, once per TLS handshake, OpenSSL verifies the chain the server
    // sent against the context's trust store, and the certificate must name the base URI's
    // host (its IP address for an address literal). A chain OpenSSL verified goes to the
    // callback with `verified` set; a chain OpenSSL rejected is evaluated by the platform's
    // trust store instead (platform/system/TrustEvaluation.h), and the callback sees the platform's
    // chain and verdict. The handshake succeeds only when the verdict is trust and the callback
    // answers true: the callback can refuse a trusted chain, never accept a rejected one.
    //
    // The callback is asked once the handshake ended, before any byte of the request goes out;
    // a chain it refuses fails the request as the handshake's own refusal would ("certificate
    // verify failed", 0x0A000086 in the TLS library's category) and the connection is closed. A
    // chain the transport refused is told to it too (its answer then changes nothing), before
    // the request fails. The request's time-out and cancellation end the wait for its answer.
    //
    // With `callback_only_verification` the callback also hears of a chain OpenSSL verified for
    // another host (with `verified` false), so it can report it; the verdict still decides.
    bool callback_only_verification() const { return m_callback_only_verification; }
    void set_callback_only_verification(bool value) { m_callback_only_verification = value; }
    const certificate_chain_callback_t& certificate_chain_callback() const { return m_certificate_chain_callback; }
    // A caller's own callback: the client's connections pass to no other client (ConnectionKey.h).
    // An empty callback restores the default, which accepts.
    void set_certificate_chain_callback(certificate_chain_callback_t callback);
    // The framework's own check in place of a caller's callback: one whose verdict on a chain
    // follows from what `name` says alone (certificate pinning and the generation of its
    // tables), so that clients of the same name share connections and sessions, under the
    // per-host limit, as clients without a check do. An empty `name` makes it a caller's own.
    void set_certificate_chain_check(std::string name, certificate_chain_callback_t check);
    // The name of the framework's own check; empty without one, or with a caller's callback.
    const std::string& certificate_chain_check() const { return m_certificate_chain_check; }
    // A callback other than the default was set: only then is one asked.
    bool has_certificate_chain_callback() const { return m_has_certificate_chain_callback; }

    // Told the name of the negotiated cipher suite after each new TLS connection's handshake;
    // empty for none.
    const negotiated_cipher_callback_t& negotiated_cipher_callback() const { return m_negotiated_cipher_callback; }
    void set_negotiated_cipher_callback(negotiated_cipher_callback_t callback) {
        m_negotiated_cipher_callback = std::move(callback);
    }

    // A PEM file of certificate authorities trusted on top of the system's trust store; empty
    // for none. Clients with the same file (and no `ssl_context_callback`) share one TLS
    // context, so the system's store is read once per process, not per connection.
    const std::string& extra_trust_anchors_file() const { return m_extra_trust_anchors_file; }
    void set_extra_trust_anchors_file(std::string path) { m_extra_trust_anchors_file = std::move(path); }

    // The password of the proxy's user, kept enciphered: the proxy's library credentials then
    // carry the user name alone (the library keeps their password in the clear). Empty: the
    // library credentials' own password is the one.
    void set_proxy_password(corlith::encrypted_corlith_string password) { m_proxy_password = std::move(password); }
    // A copy of the proxy user's password (the enciphered one when set), wiped when released.
    corlith::secure_string proxy_password_copy() const;

private:
    bool m_fast_ipv4_fallback = true;
    int m_max_connections_per_host = kDefaultMaxConnectionsPerHost;
    bool m_has_nativehandle_options = false;
    bool m_http2_enabled = false;
    bool m_use_client_certificate = false;
    bool m_callback_only_verification = false;
    bool m_has_certificate_chain_callback = false;
    certificate_chain_callback_t m_certificate_chain_callback;
    std::string m_certificate_chain_check;
    negotiated_cipher_callback_t m_negotiated_cipher_callback;
    std::string m_extra_trust_anchors_file;
    corlith::encrypted_corlith_string m_proxy_password;
};

}  // namespace transport
}  // namespace network
