#pragma once

#include <memory>

#include <openssl/types.h>
#include <boost/asio/ssl/context.hpp>

#include "HttpTransport/HttpClientConfig.h"

namespace network {
namespace transport {

// The cipher suites of TLS 1.2 connections (TLS 1.3 keeps OpenSSL's).
constexpr const char* kTlsCipherList =
    "ECDH+AESGCM:ECDH+AES256!SHA:ECDH+AES128:RSA+AESGCM:AES128+SHA256!DH!DSS:!aNULL!SHA:!MD5:!DSS:";

// What a connection's handshake asks of the exchange it runs for, to judge the server's chain.
class tls_verify_callback {
public:
    virtual ~tls_verify_callback() = default;
    // Judges the chain the server sent (OpenSSL's verification context, not yet verified); true
    // accepts it. Called once per handshake, inside it on its I/O thread, so it runs no caller
    // code. An exception counts as a refusal; the errors it leaves in OpenSSL's queue are
    // dropped, so a failed handshake reports its own.
    virtual bool verify(X509_STORE_CTX* context) = 0;
};

// The client TLS context for the connections of a client with `config`: TLS 1.2 at least,
// OpenSSL's workarounds, the OCSP status callback, the system's trust store (read once per
// process) with the configuration's extra anchors, and the transport's chain verification,
// which asks the callback attached to each connection (attach_verify_callback).
//
// Clients without an `ssl_context_callback` share one context per extra-anchors file (read again
// when the file changes). A client with one gets a context of its own, with its own copy of the
// trust store, on which the callback has run once. Throws what the callback throws, and
// boost::system::system_error when OpenSSL cannot make a context. Callable from any thread.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(const http_client_config& config);

// Makes `callback` the judge of the chain in the handshake of `ssl`; null makes the handshake
// accept any chain (for connections that do not validate certificates). The callback must
// outlive the handshake.
void attach_verify_callback(SSL* ssl, tls_verify_callback* callback);

}  // namespace transport
}  // namespace network
