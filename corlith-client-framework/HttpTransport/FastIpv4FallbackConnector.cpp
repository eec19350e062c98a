#include "HttpTransport/FastIpv4FallbackConnector.h"

#include <algorithm>
#include <exception>

#include <boost/asio/post.hpp>
#include <pplx/threadpool.h>

#include "Core/LogMacros.h"
#include "HttpTransport/AddressCache.h"
#include "HttpTransport/AsioClient.h"
#include "HttpTransport/AsioConnection.h"

namespace network {
namespace transport {
namespace {

boost::system::error_code cancelled() {
    return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
}

}  // namespace

std::shared_ptr<asio_connection_fast_ipv4_fallback> asio_connection_fast_ipv4_fallback::create(
    std::weak_ptr<asio_client> client, std::chrono::milliseconds fallback_delay,
    std::shared_ptr<asio_connection> connection) {
    return std::shared_ptr<asio_connection_fast_ipv4_fallback>(
        new asio_connection_fast_ipv4_fallback(std::move(client), fallback_delay, std::move(connection)));
}

asio_connection_fast_ipv4_fallback::asio_connection_fast_ipv4_fallback(std::weak_ptr<asio_client> client,
                                                                       std::chrono::milliseconds fallback_delay,
                                                                       std::shared_ptr<asio_connection> connection)
    : m_client(std::move(client)),
      m_state(connection ? connector_state::connected : connector_state::idle),
      m_fallback_delay(fallback_delay),
      m_connection(std::move(connection)) {}

std::shared_ptr<AddressCache> asio_connection_fast_ipv4_fallback::get_address_cache() {
    static const std::shared_ptr<AddressCache> cache =
        AddressCache::create(crossplat::threadpool::shared_instance().service());
    return cache;
}

void asio_connection_fast_ipv4_fallback::async_connect(const EndpointList& endpoints, handler_t handler,
                                                       bool allow_fast_fallback) {
    std::shared_ptr<asio_client> client = m_client.lock();
    const bool fast = allow_fast_fallback && client && client->client_config().fast_ipv4_fallback();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reported = false;
    }
    connect_endpoints(fast ? connect_mode::fast_ipv4_fallback : connect_mode::sequential, endpoints,
                      std::move(handler), allow_fast_fallback);
}

// The race of the fast mode is not run here: every connect tries one endpoint at a time.
void asio_connection_fast_ipv4_fallback::connect_endpoints(connect_mode, const EndpointList& endpoints,
                                                           handler_t handler, bool pooled) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == connector_state::closed) {
        report_final_unlocked(std::move(handler), cancelled(), endpoints);
        return;
    }
    if (endpoints.exhausted()) {
        report_final_unlocked(std::move(handler), boost::asio::error::host_not_found, endpoints);
        return;
    }
    std::shared_ptr<asio_connection> connection = new_connection(pooled);
    if (!connection) {
        report_final_unlocked(std::move(handler), cancelled(), endpoints);
        return;
    }
    if (connection->is_reused()) {
        m_connection = std::move(connection);
        m_state = connector_state::connected;
        report_final_unlocked(std::move(handler), boost::system::error_code(), endpoints);
        return;
    }
    start_connect_unlocked(++m_attempt_counter, std::move(connection), endpoints, std::move(handler), pooled);
}

std::shared_ptr<asio_connection> asio_connection_fast_ipv4_fallback::new_connection(bool pooled) {
    std::shared_ptr<asio_client> client = m_client.lock();
    if (!client) return nullptr;
    std::shared_ptr<asio_connection> connection =
        client->acquire_connection(pooled ? acquisition_mode::pooled_or_new : acquisition_mode::new_only);
    client->client_config().invoke_nativehandle_options(connection->native_handle_for_options());
    return connection;
}

void asio_connection_fast_ipv4_fallback::start_connect_unlocked(int32_t attempt,
                                                                std::shared_ptr<asio_connection> connection,
                                                                const EndpointList& endpoints, handler_t handler,
                                                                bool pooled) {
    if (m_state == connector_state::closed) {
        report_final_unlocked(std::move(handler), cancelled(), endpoints);
        return;
    }
    if (m_state == connector_state::connected) return;
    m_state = connector_state::connecting;
    m_pending_connections.push_back(connection);
    std::shared_ptr<asio_connection_fast_ipv4_fallback> self = shared_from_this();
    // The completion holds its connection: it must report even when `close` dropped it.
    connection->async_connect(endpoints.current().endpoint,
                              [self, connection, attempt, endpoints, handler = std::move(handler),
                               pooled](const boost::system::error_code& error) {
                                  self->handle_tcp_connect(connection, attempt, error, endpoints, handler, pooled);
                              });
}

void asio_connection_fast_ipv4_fallback::handle_tcp_connect(const std::shared_ptr<asio_connection>& connection,
                                                            int32_t, const boost::system::error_code& error,
                                                            const EndpointList& endpoints, handler_t handler,
                                                            bool pooled) {
    EndpointList rest = endpoints.next();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = std::find(m_pending_connections.begin(), m_pending_connections.end(), connection);
        if (found != m_pending_connections.end()) m_pending_connections.erase(found);
        if (m_state == connector_state::closed) {
            // A connect that succeeded just before `close` is not kept either.
            connection->close();
            report_final_unlocked(std::move(handler), cancelled(), endpoints);
            return;
        }
        if (!error) {
            if (m_state == connector_state::connected) return;
            m_state = connector_state::connected;
            if (m_scheduled_connect) {
                m_scheduled_connect->stop();
                m_scheduled_connect.reset();
            }
            m_connection = connection;
            report_final_unlocked(std::move(handler), error, endpoints);
            return;
        }
        m_state = connector_state::attempt_failed;
        m_connection = connection;
        if (rest.exhausted()) {
            report_final_unlocked(std::move(handler), error, rest);
            return;
        }
    }
    handler(error, rest);
    try {
        connect_endpoints(connect_mode::sequential, rest, handler, pooled);
    } catch (const std::exception& e) {
        CORLITH_LOG_ERROR("Exception thrown while connecting to the next endpoint: " << e.what());
        std::lock_guard<std::mutex> lock(m_mutex);
        report_final_unlocked(std::move(handler), error, EndpointList());
    } catch (...) {
        CORLITH_LOG_ERROR("Unknown exception thrown while connecting to the next endpoint");
        std::lock_guard<std::mutex> lock(m_mutex);
        report_final_unlocked(std::move(handler), error, EndpointList());
    }
}

void asio_connection_fast_ipv4_fallback::report_final_unlocked(handler_t handler, const boost::system::error_code& error,
                                                               const EndpointList& endpoints) {
    if (m_reported) return;
    m_reported = true;
    boost::asio::post(crossplat::threadpool::shared_instance().service(),
                      [handler = std::move(handler), error, endpoints] { handler(error, endpoints); });
}

void asio_connection_fast_ipv4_fallback::close() {
    std::vector<std::shared_ptr<asio_connection>> pending;
    std::shared_ptr<utils::timeout_timer> scheduled;
    std::shared_ptr<asio_connection> current;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        scheduled = std::move(m_scheduled_connect);
        pending = m_pending_connections;
        m_state = connector_state::closed;
        current = m_connection;
    }
    if (scheduled) scheduled->stop();
    for (const auto& connection : pending) connection->close();
    if (current) current->close();
}

std::shared_ptr<asio_connection> asio_connection_fast_ipv4_fallback::connection() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connection;
}

std::shared_ptr<asio_connection> asio_connection_fast_ipv4_fallback::take_connection() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::move(m_connection);
}

asio_connection_fast_ipv4_fallback::connector_state asio_connection_fast_ipv4_fallback::state() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

}  // namespace transport
}  // namespace network
