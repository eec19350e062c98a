#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace web {
class uri;
}

namespace network {
namespace transport {

class http_client_config;

// Every setting that makes two clients' connections differ: where they go (the origin and the
// proxy with its user and password), and what decides whether a chain is accepted or what a
// connection presents. Connections and TLS sessions pass only between clients of equal keys;
// the transport's shared pools are kept by it (AsioClient.h) and the request manager's kept
// clients hold it in theirs (SharedClients.h), so a client whose key changed is never handed a
// connection, or a kept client, made under the old one. A setting that makes connections
// differ goes here, in one field, and both compare it.
struct connection_key {
    std::string scheme;
    std::string host;
    int port = 0;
    // The proxy's address, empty for none; its user and the SHA-256 of its password (empty
    // without a proxy). A digest, not the password: keys live as long as their pools.
    std::string proxy;
    std::string proxy_user;
    std::string proxy_password_sha256;
    bool validate_certificates = true;
    bool server_name_indication = true;
    // trust_anchors_identity() of the extra trust anchors file (TlsContext.h): the setting
    // removed, or the file replaced or edited, makes another key.
    std::string trust_anchors;
    // The framework's own chain check the connections passed (http_client_config::
    // certificate_chain_check), empty for none: a connection judged by no check, or by tables
    // since changed, never serves a request that asks for the check.
    std::string chain_check;
    bool client_certificate = false;
    int max_connections_per_host = 0;

    // Compare every field above, and only those.
    bool operator<(const connection_key& other) const;
    bool operator==(const connection_key& other) const;
    bool operator!=(const connection_key& other) const { return !(*this == other); }
};

// The facts of the extra trust anchors file at `path` that trust_anchors_identity (TlsContext.h)
// names besides its path, for a caller that compares them on every request and holds the path
// already: nothing is formatted. What the path names now (platform::FileIdentity's facts):
// all zero when it names nothing. Defined with the TLS context.
struct trust_anchors_stamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified = 0;
    int64_t changed = 0;

    bool operator==(const trust_anchors_stamp& other) const {
        return device == other.device && inode == other.inode && size == other.size && modified == other.modified &&
               changed == other.changed;
    }
};
trust_anchors_stamp trust_anchors_stamp_of(const std::string& path);

// The key of the connections a client of `config` for `base_uri` makes; nullopt when the
// proxy password's digest cannot be made, which keeps such a client to connections of its own.
std::optional<connection_key> connection_key_of(const web::uri& base_uri, const http_client_config& config);

// A client whose chains are judged by a callback of its caller's own (a certificate-chain,
// negotiated cipher or TLS context callback; not the framework's own check, which the key names)
// or whose connections get options of its own: it shares connections and sessions with no
// other client, whatever its key, so its callbacks hear of every handshake that presents a
// chain.
bool judges_connections_alone(const http_client_config& config);

}  // namespace transport
}  // namespace network
