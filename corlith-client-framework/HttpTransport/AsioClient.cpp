/*
 * Turns each request into an exchange, starts it, and supplies it with connections. propagate
 * creates the context and starts it on the calling thread, unless the order is guaranteed and
 * another request is outstanding; then the context waits in a queue until finish_request passes
 * the turn on. Connections come from the pool or are made on the pool's I/O context, with TLS put
 * on at once where the client starts with it. The order state and the lazily made TLS context have
 * a mutex each.
 */
#include "HttpTransport/AsioClient.h"

#include <exception>
#include <optional>

#include <boost/asio/post.hpp>

#include "Core/LogMacros.h"
#include "HttpTransport/AsioConnection.h"
#include "HttpTransport/AsioConnectionPool.h"
#include "HttpTransport/AsioContext.h"
#include "HttpTransport/ConnectionKey.h"
#include "HttpTransport/TlsContext.h"
#include "HttpTransport/Transport.h"
#include "HttpTransport/TransportIo.h"

namespace network {
namespace transport {
namespace {

// The pool of the client's connections: shared by the clients of the same key, else its own,
// which the per-host limit of the shared pools does not bind.
std::shared_ptr<asio_connection_pool> poolFor(const web::uri& base, const http_client_config& config) {
    if (judges_connections_alone(config)) return asio_connection_pool::create(next_transport_io());
    const std::optional<connection_key> key = connection_key_of(base, config);
    if (!key) return asio_connection_pool::create(next_transport_io());
    return asio_connection_pool::shared(*key, config.max_connections_per_host());
}

}  // namespace

// The initializers depend on the members' declaration order: poolFor reads the base address and
// configuration already moved into the members, and m_io refers to the context of the pool made
// just before it.
asio_client::asio_client(web::uri base_uri, http_client_config config)
    : m_base_uri(std::move(base_uri)),
      m_config(std::move(config)),
      m_pool(poolFor(m_base_uri, m_config)),
      m_io(m_pool->io()),
      m_start_with_tls(m_base_uri.scheme() == "https" && !m_config.proxy().is_specified()) {}

asio_client::~asio_client() = default;

pplx::task<web::http::http_response> asio_client::propagate(web::http::http_request request) {
    auto self = std::static_pointer_cast<asio_client>(shared_from_this());
    std::shared_ptr<asio_context> context = asio_context::create(self, request);
    pplx::task<web::http::http_response> response = context->response_task();
    async_send_request(context);
    return response;
}

void asio_client::async_send_request(const std::shared_ptr<asio_context>& context) {
    if (m_config.guarantee_order()) {
        std::lock_guard<std::mutex> lock(m_order_mutex);
        if (m_outstanding) {
            m_waiting.push(context);
            return;
        }
        // Set under the same lock that tested it, so two simultaneous callers cannot both start.
        // The lock is released before the send, since an exchange that ends at once may call
        // finish_request, which takes it again.
        m_outstanding = true;
    }
    // Starting an exchange only prepares its head and starts its first operation, so it runs on
    // the caller's thread: a hop to another thread would cost a request more than that work.
    try {
        send_request(context);
    } catch (...) {
        // A failure to start goes to the exchange instead of being thrown out of propagate.
        context->report_exception(std::current_exception());
    }
}

void asio_client::schedule_send(const std::shared_ptr<asio_context>& context) {
    auto self = std::static_pointer_cast<asio_client>(shared_from_this());
    boost::asio::post(m_io, [self, context] {
        try {
            self->send_request(context);
        } catch (...) {
            context->report_exception(std::current_exception());
        }
    });
}

void asio_client::send_request(const std::shared_ptr<asio_context>& context) {
    report_phase(context->tracker(), request_phase::sent_to_transport);
    context->start_request();
}

void asio_client::finish_request() {
    if (!m_config.guarantee_order()) return;
    std::shared_ptr<asio_context> next;
    {
        std::lock_guard<std::mutex> lock(m_order_mutex);
        if (m_waiting.empty()) {
            m_outstanding = false;
            return;
        }
        // m_outstanding stays true while the turn passes on. If A ends with B and C waiting, B is
        // taken here and a new D still queues behind C.
        next = std::move(m_waiting.front());
        m_waiting.pop();
    }
    schedule_send(next);
}

std::shared_ptr<asio_connection> asio_client::acquire_connection(acquisition_mode mode) {
    if (mode != acquisition_mode::new_only) {
        std::shared_ptr<asio_connection> pooled = m_pool->acquire();
        // With pooled_only the result may be null, so the caller must check it; the other modes go
        // on to make a connection, which is not yet connected.
        if (pooled || mode == acquisition_mode::pooled_only) return pooled;
    }
    auto connection = std::make_shared<asio_connection>(m_io);
    if (m_start_with_tls) upgrade_to_tls(*connection);
    return connection;
}

void asio_client::upgrade_to_tls(asio_connection& connection) {
    connection.upgrade_to_tls(tls_context(), m_pool->sessions());
}

std::shared_ptr<boost::asio::ssl::context> asio_client::tls_context() {
    std::lock_guard<std::mutex> lock(m_tls_mutex);
    // Made under the lock, so concurrent first callers share one context. If making it throws, the
    // member stays empty and the next call tries again.
    if (!m_tls_context) m_tls_context = make_tls_context(m_config);
    return m_tls_context;
}

}  // namespace transport
}  // namespace network
