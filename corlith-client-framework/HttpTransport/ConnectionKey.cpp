/*
 * Reduces a client's base URI and configuration to a value that can be ordered and compared, and
 * tells which clients must share with nobody. Building the key copies the origin, then the proxy's
 * facts if one is set, then the TLS settings and connection limit. Both comparisons go through one
 * tuple of fields, so ordering and equality cannot disagree. The sharing test is separate from the
 * key, so equal keys alone don't permit sharing.
 */
#include "HttpTransport/ConnectionKey.h"

#include <tuple>

#include <openssl/evp.h>

#include <cpprest/base_uri.h>

#include "HttpTransport/HttpClientConfig.h"
#include "HttpTransport/TlsContext.h"

namespace network {
namespace transport {
namespace {

// Tunnels are shared only by the same credentials: a digest that two passwords could share
// (a 64-bit hash) would hand one user's authenticated tunnel to a request made with the other.
std::string sha256Of(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Empty means failure only: even an empty text has a 32-byte digest. The bytes are raw and may
    // include zeros, hence the explicit length below.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// The tuple holds references, so it must not outlive the key. A field left out here is ignored by
// both comparisons.
auto fieldsOf(const connection_key& key) {
    return std::tie(key.scheme, key.host, key.port, key.proxy, key.proxy_user, key.proxy_password_sha256,
                    key.validate_certificates, key.server_name_indication, key.trust_anchors, key.chain_check,
                    key.client_certificate, key.max_connections_per_host);
}

}  // namespace

bool connection_key::operator<(const connection_key& other) const { return fieldsOf(*this) < fieldsOf(other); }

bool connection_key::operator==(const connection_key& other) const { return fieldsOf(*this) == fieldsOf(other); }

std::optional<connection_key> connection_key_of(const web::uri& base_uri, const http_client_config& config) {
    connection_key key;
    key.scheme = base_uri.scheme();
    key.host = base_uri.host();
    key.port = base_uri.port();
    const web::web_proxy& proxy = config.proxy();
    if (proxy.is_specified()) {
        key.proxy = proxy.address().to_string();
        key.proxy_user = proxy.credentials().username();
        const corlith::secure_string password = config.proxy_password_copy();
        key.proxy_password_sha256 = sha256Of(*password);
        // Otherwise two different passwords whose digests both failed would compare equal.
        if (key.proxy_password_sha256.empty()) return std::nullopt;
    }
    key.validate_certificates = config.validate_certificates();
    key.server_name_indication = config.is_tlsext_sni_enabled();
    key.trust_anchors = trust_anchors_identity(config.extra_trust_anchors_file());
    key.chain_check = config.certificate_chain_check();
    key.client_certificate = config.use_client_certificate();
    key.max_connections_per_host = config.max_connections_per_host();
    return key;
}

bool judges_connections_alone(const http_client_config& config) {
    // A callback accompanied by a named chain check doesn't count here, since the key already
    // carries that name.
    const bool callersOwnCheck = config.has_certificate_chain_callback() && config.certificate_chain_check().empty();
    return callersOwnCheck || config.negotiated_cipher_callback() || config.get_ssl_context_callback() ||
           config.has_nativehandle_options();
}

}  // namespace transport
}  // namespace network
