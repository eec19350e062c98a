#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>

#include <cpprest/http_client.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "HttpTransport/HttpClientConfig.h"

namespace network {
namespace transport {

class asio_connection;
class asio_connection_pool;
class asio_context;

// How a connection is asked of the client.
enum class acquisition_mode : int32_t {
    pooled_only = 1,    // an idle pooled connection, or none
    pooled_or_new = 2,  // an idle pooled connection, else a new one
    new_only = 3,       // a new connection (a proxy tunnel's, which must not carry an earlier tunnel)
};

// The last stage of an HTTP client's pipeline (added by make_http_client): it never passes a
// request on. Each request becomes one exchange (asio_context) that runs on the client's I/O
// context (TransportIo.h) and completes the request's task with the response, or with an
// http_exception; the body follows through the response's body stream. The client's
// connections live in its pool between exchanges.
//
// Clients of one origin whose connections would be made and judged alike share one pool, and
// with it their I/O context, their per-host limit and their TLS session: the pool is kept by
// their connection_key (ConnectionKey.h), which names the framework's own chain check (pinning)
// among the rest. A client that judges its connections alone (a caller's certificate-chain
// callback, a negotiated-cipher callback, a TLS context callback, native-handle options) keeps a
// pool of its own, without the per-host limit: a connection or session another judge accepted
// is never offered to it, so its callbacks hear of every handshake that presents a chain.
//
// `propagate` may be called from any thread; it starts the exchange on that thread (preparing
// the head and starting the first operation, never waiting for one). With `guarantee_order` set,
// requests of the client are sent one at a time, in the order they arrived, each later one
// started on an I/O thread.
class asio_client : public web::http::http_pipeline_stage {
public:
    asio_client(web::uri base_uri, http_client_config config);
    ~asio_client() override;

    pplx::task<web::http::http_response> propagate(web::http::http_request request) override;

    // Starts an exchange: a new request (asio_context::create), or one sent again.
    void send_request(const std::shared_ptr<asio_context>& context);
    // Called once by every exchange that ends the request's life (completed or failed): lets
    // the next waiting request go when the order is guaranteed.
    void finish_request();

    std::shared_ptr<asio_connection> acquire_connection(acquisition_mode mode);

    const web::uri& base_uri() const { return m_base_uri; }
    // The I/O context of everything of this client (TransportIo.h): its pool's.
    boost::asio::io_context& io() const { return m_io; }
    const http_client_config& client_config() const { return m_config; }
    const std::shared_ptr<asio_connection_pool>& pool() const { return m_pool; }
    // The TLS context of the client's connections, made on first use (TlsContext.h).
    std::shared_ptr<boost::asio::ssl::context> tls_context();
    // Puts TLS over `connection` with the client's context and its pool's sessions: every TLS
    // connection of the client is made here.
    void upgrade_to_tls(asio_connection& connection);

private:
    void async_send_request(const std::shared_ptr<asio_context>& context);
    void schedule_send(const std::shared_ptr<asio_context>& context);

    const web::uri m_base_uri;
    const http_client_config m_config;
    const std::shared_ptr<asio_connection_pool> m_pool;
    boost::asio::io_context& m_io;
    // New connections get TLS at once: the scheme is exactly "https" and no proxy is configured.
    const bool m_start_with_tls;

    std::mutex m_tls_mutex;
    std::shared_ptr<boost::asio::ssl::context> m_tls_context;

    std::mutex m_order_mutex;
    bool m_outstanding = false;
    std::queue<std::shared_ptr<asio_context>> m_waiting;
};

}  // namespace transport
}  // namespace network
