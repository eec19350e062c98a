#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <openssl/types.h>
#include <boost/asio/ssl/context.hpp>

#include "HttpTransport/ConnectionKey.h"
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
// OpenSSL's workarounds, the OCSP status callback, the sessions servers give handed to the
// connection's tls_session_sink, the system's trust store (read once per
// process) with the configuration's extra anchors, and the transport's chain verification,
// which asks the callback attached to each connection (attach_verify_callback).
//
// Clients without an `ssl_context_callback` share one context per extra-anchors file (read again
// when the file changes). A client with one gets a context of its own, with its own copy of the
// trust store, on which the callback has run once. Throws what the callback throws, and
// boost::system::system_error when OpenSSL cannot make a context. Callable from any thread.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(const http_client_config& config);

// What tells one extra-anchors file (`path`, empty for none) from another, and from itself once
// edited or replaced: its path, inode, size and time of status change (which no copy that keeps
// times can set back).
std::string trust_anchors_identity(const std::string& path);

// Makes `callback` the judge of the chain in the handshake of `ssl`; null makes the handshake
// accept any chain (for connections that do not validate certificates). The callback must
// outlive the handshake.
void attach_verify_callback(SSL* ssl, tls_verify_callback* callback);

// The TLS session the connections of one pool offer to resume: the latest one a server gave a
// connection of the pool after the pool's judging settings had accepted that connection's chain
// (or the session it resumed). A resumed handshake presents no chain, so a session is offered
// only where the same settings would judge a chain for the same host: the pool's key holds both.
class tls_session_cache {
public:
    tls_session_cache() = default;
    ~tls_session_cache();
    tls_session_cache(const tls_session_cache&) = delete;
    tls_session_cache& operator=(const tls_session_cache&) = delete;

    // The session to offer, with a reference of the caller's own; null when there is none.
    SSL_SESSION* take_reference();
    // Keeps `session`, whose reference it takes, in place of the one before; drops one that
    // cannot be resumed.
    void keep(SSL_SESSION* session);

private:
    std::mutex m_mutex;
    SSL_SESSION* m_session = nullptr;
};

// The sessions the server of one TLS connection gives it (TLS 1.3 sends them after the
// handshake, TLS 1.2 at its end, before the chain's judge may have answered): held until the
// connection's chain is accepted, then kept in its pool's cache. Callable from any thread.
class tls_session_sink {
public:
    explicit tls_session_sink(std::shared_ptr<tls_session_cache> cache) : m_cache(std::move(cache)) {}
    ~tls_session_sink();
    tls_session_sink(const tls_session_sink&) = delete;
    tls_session_sink& operator=(const tls_session_sink&) = delete;

    // Before `ssl`'s handshake: offers the cache's session and makes this the receiver of the
    // sessions `ssl` gets. The sink must outlive `ssl`.
    void attach(SSL* ssl);
    // The chain was accepted: the sessions of the connection go to the cache from now on.
    void accept();
    // A session the server gave; takes its reference.
    void received(SSL_SESSION* session);

private:
    const std::shared_ptr<tls_session_cache> m_cache;
    std::mutex m_mutex;
    bool m_accepted = false;
    SSL_SESSION* m_pending = nullptr;
};

}  // namespace transport
}  // namespace network
