/*
 * Runs a connect as a state machine under one mutex. async_connect stores the handler and picks
 * the mode; connect_endpoints_unlocked orders the list, starts the first attempt and, for a race,
 * schedules a second. Completions arrive in handle_tcp_connect, which settles the winner, moves on
 * to the next endpoint or leaves the choice to continue_after_failure_unlocked. A non-empty
 * m_handler means the connect is undecided, and taking it out decides it. Handler calls are posted
 * to the strand, so a handler may call back into the connector without meeting its lock.
 */
#include "HttpTransport/FastIpv4FallbackConnector.h"

#include <algorithm>
#include <exception>

#include <boost/asio/post.hpp>

#include "Core/LogMacros.h"
#include "HttpTransport/AddressCache.h"
#include "HttpTransport/AsioClient.h"
#include "HttpTransport/AsioConnection.h"
#include "HttpTransport/TransportIo.h"

namespace network {
namespace transport {
namespace {

// Reported for a closed connector and for a client that no longer exists, so the handler cannot
// tell the two apart by the error.
boost::system::error_code cancelled() {
    return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
}

// Runs on an I/O thread, where an exception that escaped would leave the io_context's run(); it is
// logged here instead.
void invoke(const asio_connection_fast_ipv4_fallback::handler_t& handler, const boost::system::error_code& error,
            const EndpointList& endpoints) {
    try {
        handler(error, endpoints);
    } catch (const std::exception& e) {
        CORLITH_LOG_ERROR("Exception thrown by a connect handler: " << e.what());
    } catch (...) {
        CORLITH_LOG_ERROR("Unknown exception thrown by a connect handler");
    }
}

// The fallback gives m_io something to refer to when the client is already gone; a connect then
// ends as cancelled in connect_endpoints_unlocked.
boost::asio::io_context& io_of(const std::shared_ptr<asio_client>& client) {
    return client ? client->io() : transport_io();
}

}  // namespace

std::shared_ptr<asio_connection_fast_ipv4_fallback> asio_connection_fast_ipv4_fallback::create(
    std::weak_ptr<asio_client> client, std::chrono::milliseconds fallback_delay,
    std::shared_ptr<asio_connection> connection) {
    // The constructor is private, so std::make_shared cannot reach it. Shared ownership is
    // required: start_connect_unlocked calls shared_from_this().
    return std::shared_ptr<asio_connection_fast_ipv4_fallback>(
        new asio_connection_fast_ipv4_fallback(std::move(client), fallback_delay, std::move(connection)));
}

// Relies on the declaration order of the members: m_client is set before m_io locks it, m_state
// tests `connection` before m_connection moves it away, and m_io is bound before m_strand is made
// from it.
asio_connection_fast_ipv4_fallback::asio_connection_fast_ipv4_fallback(std::weak_ptr<asio_client> client,
                                                                       std::chrono::milliseconds fallback_delay,
                                                                       std::shared_ptr<asio_connection> connection)
    : m_client(std::move(client)),
      m_io(io_of(m_client.lock())),
      m_state(connection ? connector_state::connected : connector_state::idle),
      m_fallback_delay(fallback_delay),
      m_connection(std::move(connection)),
      m_strand(boost::asio::make_strand(m_io)) {}

std::shared_ptr<AddressCache> asio_connection_fast_ipv4_fallback::get_address_cache() {
    static const std::shared_ptr<AddressCache> cache = AddressCache::create(transport_io());
    return cache;
}

void asio_connection_fast_ipv4_fallback::async_connect(const EndpointList& endpoints, handler_t handler,
                                                       bool allow_fast_fallback, bool allow_pooled) {
    std::shared_ptr<asio_client> client = m_client.lock();
    const bool fast = allow_fast_fallback && client && client->client_config().fast_ipv4_fallback();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handler) {
        // One connect at a time: the one under way keeps its handler.
        boost::asio::post(m_strand, [handler = std::move(handler)] {
            invoke(handler, boost::asio::error::already_started, EndpointList());
        });
        return;
    }
    // Stored before connecting, since connect_endpoints_unlocked may report a final result at once
    // and report_final_unlocked does nothing without a handler.
    m_handler = std::move(handler);
    // Kept in a member because handle_tcp_connect comes back to connect_endpoints_unlocked for
    // later endpoints, and the same permission holds there.
    m_allow_pooled = allow_fast_fallback && allow_pooled;
    if (m_state == connector_state::connected) {
        report_final_unlocked(boost::asio::error::already_connected, EndpointList());
        return;
    }
    try {
        connect_endpoints_unlocked(fast ? connect_mode::fast_ipv4_fallback : connect_mode::sequential, endpoints);
    } catch (...) {
        // Nothing was started; the caller hears of the failure through the exception alone.
        m_handler = nullptr;
        throw;
    }
}

// Serves both the start of a connect and the step to the next endpoint after a failure. A closed
// connector, an exhausted list and a vanished client each end the connect with a final report. An
// exception from new_connection leaves before this call has started or scheduled an attempt, so
// the caller can still decide how to end.
void asio_connection_fast_ipv4_fallback::connect_endpoints_unlocked(connect_mode mode, const EndpointList& endpoints) {
    if (m_state == connector_state::closed) {
        report_final_unlocked(cancelled(), endpoints);
        return;
    }
    if (endpoints.exhausted()) {
        report_final_unlocked(boost::asio::error::host_not_found, endpoints);
        return;
    }
    // The connector's owner keeps the client alive for the whole connect.
    std::shared_ptr<asio_client> client = m_client.lock();
    if (!client) {
        report_final_unlocked(cancelled(), endpoints);
        return;
    }

    EndpointList list = endpoints;
    bool race = false;
    if (mode == connect_mode::fast_ipv4_fallback) {
        const EndpointList::Entry& first = endpoints.current();
        const boost::asio::ip::tcp::endpoint cached =
            get_address_cache()->get(AddressCache::Key(first.host_name, first.service));
        if (cached != AddressCache::absent()) {
            // The endpoint that won last goes first, but only once and still raced by the rest:
            // a remembered address that stopped answering costs the delay, not the request.
            list = createHappyEyeballsEndpointList(insertFront(cached, endpoints));
            // A remembered endpoint is raced whatever its family. With D4 remembered and A6 B6 C4
            // D4 resolved, the list becomes D4 A6 B6 C4: D4 starts now and A6 after the delay.
            race = list.remaining() > 1;
        } else {
            list = createHappyEyeballsEndpointList(endpoints);
            // After the reordering an IPv4 entry, if there is one, stands second behind an IPv6
            // first, so looking at the second is enough. A6 B6 and C4 D4 both run without a race.
            // The count is tested before next().current(), which needs a second entry.
            race = !is_ipv4(list.current()) && list.remaining() > 1 && is_ipv4(list.next().current());
        }
    }

    std::shared_ptr<asio_connection> connection = new_connection(client, m_allow_pooled);
    if (connection->is_reused()) {
        m_connection = std::move(connection);
        m_state = connector_state::connected;
        report_final_unlocked(boost::system::error_code(), endpoints);
        return;
    }
    // The delayed attempt's connection is made now, so a failure to make one ends the connect
    // before anything started.
    std::shared_ptr<asio_connection> delayed = race ? new_connection(client, false) : nullptr;
    // The delayed attempt gets its higher number now, not when it starts, which makes it the
    // newest at once. For A6 C4 D4 B6 in a new connector, attempt 1 holds the whole list and
    // attempt 2 holds C4 D4 B6; if A6 fails, attempt 1 stops there and leaves the rest to attempt
    // 2.
    start_connect_unlocked(++m_attempt_counter, std::move(connection), list);
    if (delayed) scheduleConnect_unlocked(++m_attempt_counter, std::move(delayed), list.next());
}

std::shared_ptr<asio_connection> asio_connection_fast_ipv4_fallback::new_connection(
    const std::shared_ptr<asio_client>& client, bool pooled) {
    std::shared_ptr<asio_connection> connection =
        client->acquire_connection(pooled ? acquisition_mode::pooled_or_new : acquisition_mode::new_only);
    // Applied before the connection is used, to a pooled one as well as to a new one.
    apply_nativehandle_options(client, connection);
    return connection;
}

void asio_connection_fast_ipv4_fallback::apply_nativehandle_options(
    const std::shared_ptr<asio_client>& client, const std::shared_ptr<asio_connection>& connection) {
    client->client_config().invoke_nativehandle_options(connection->native_handle_for_options());
}

void asio_connection_fast_ipv4_fallback::start_connect_unlocked(int32_t attempt,
                                                                std::shared_ptr<asio_connection> connection,
                                                                const EndpointList& endpoints) {
    if (m_state == connector_state::connected || m_state == connector_state::closed) return;
    m_state = connector_state::connecting;
    // Recorded before the connect starts, because handle_tcp_connect and close() read an empty
    // list as no attempt outstanding.
    m_pending_connections.push_back(connection);
    const boost::asio::ip::tcp::endpoint& endpoint = endpoints.current().endpoint;
    CORLITH_LOG_DEBUG("Connecting to " << endpoint << " (attempt " << attempt << ")");
    // Keeps the connector alive until the completion has run. The captured copy of `endpoints`
    // tells that completion which endpoint was tried and which ones are left.
    std::shared_ptr<asio_connection_fast_ipv4_fallback> self = shared_from_this();
    // The completion holds its connection: it reports even when the connection was dropped.
    connection->async_connect(endpoint, [self, connection, attempt, endpoints](const boost::system::error_code& error) {
        try {
            self->handle_tcp_connect(connection, attempt, error, endpoints);
        } catch (const std::exception& e) {
            CORLITH_LOG_ERROR("Exception thrown when a connection attempt ended: " << e.what());
        } catch (...) {
            CORLITH_LOG_ERROR("Unknown exception thrown when a connection attempt ended");
        }
    });
}

void asio_connection_fast_ipv4_fallback::scheduleConnect_unlocked(int32_t attempt,
                                                                  std::shared_ptr<asio_connection> connection,
                                                                  const EndpointList& endpoints) {
    // Has to come before the assignment, since it also clears m_scheduled_attempt.
    drop_scheduled_unlocked();
    m_scheduled_attempt = scheduled_attempt{attempt, std::move(connection), endpoints};
    if (!m_scheduled_connect) {
        m_scheduled_connect = std::make_unique<utils::timeout_timer>(m_io, m_fallback_delay);
        // The owner is held weakly because the connector owns the timer; a strong reference would
        // keep both alive in a cycle. The pointer comes back as void and is cast to the class it
        // was taken from.
        m_scheduled_connect->set_owner(weak_from_this(), [](const std::shared_ptr<void>& owner) {
            static_cast<asio_connection_fast_ipv4_fallback*>(owner.get())->connect();
        });
    }
    m_scheduled_connect->start();
}

void asio_connection_fast_ipv4_fallback::connect() {
    // The attempt and its timer are set together under this lock, so a present attempt implies a
    // timer and the test below may dereference it.
    std::lock_guard<std::mutex> lock(m_mutex);
    // A delay that was stopped meanwhile, or started anew for a later attempt (whose deadline
    // lies ahead: it is started under this lock), or a connect already decided.
    if (!m_scheduled_attempt || !m_scheduled_connect->due() || !m_scheduled_connect->mark_timed_out()) return;
    // Moved out first, because dropping the schedule destroys the stored attempt.
    scheduled_attempt next = std::move(*m_scheduled_attempt);
    drop_scheduled_unlocked();
    if (!m_handler) return;
    start_connect_unlocked(next.attempt, std::move(next.connection), next.endpoints);
}

// Takes the end of each attempt and acts on the state it finds under the lock. The attempt first
// leaves m_pending_connections, so from then on that list holds only the others. Connections to be
// closed are collected in `losers` and closed after the lock is released.
void asio_connection_fast_ipv4_fallback::handle_tcp_connect(const std::shared_ptr<asio_connection>& connection,
                                                            int32_t attempt, const boost::system::error_code& error,
                                                            const EndpointList& endpoints) {
    std::vector<std::shared_ptr<asio_connection>> losers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = std::find(m_pending_connections.begin(), m_pending_connections.end(), connection);
        if (found != m_pending_connections.end()) m_pending_connections.erase(found);
        if (m_state == connector_state::closed) {
            // Whatever this attempt's outcome, the connect was cancelled; the last attempt to
            // end says so.
            if (m_pending_connections.empty()) report_final_unlocked(cancelled(), endpoints);
            // An attempt may succeed just before close() takes the lock; its connection is then of
            // no use and is closed below.
            if (!error) losers.push_back(connection);
        } else if (m_state == connector_state::connected) {
            // Another attempt won; this connection goes with this completion.
            return;
        } else if (!error) {
            // Counts attempts still outstanding, not one merely scheduled. With a 300 ms delay, A6
            // connecting after 100 ms had no rival and is not remembered; C4 connecting after 340
            // ms while A6 still hangs is. Must be read before the swap below empties the list.
            const bool raced = !m_pending_connections.empty();
            m_state = connector_state::connected;
            drop_scheduled_unlocked();
            const EndpointList::Entry& winner = endpoints.current();
            if (raced) get_address_cache()->add(AddressCache::Key(winner.host_name, winner.service), winner.endpoint);
            losers.swap(m_pending_connections);
            m_connection = connection;
            report_final_unlocked(error, endpoints);
        } else {
            // Not an end state: another attempt may be outstanding, and start_connect_unlocked
            // sets it back to connecting.
            m_state = connector_state::attempt_failed;
            m_connection = connection;
            const EndpointList::Entry& failed = endpoints.current();
            get_address_cache()->remove(AddressCache::Key(failed.host_name, failed.service), failed.endpoint);
            const EndpointList rest = endpoints.next();
            // Only the newest attempt goes on: an older one's remaining endpoints are all in the
            // newer one's list.
            if (!rest.exhausted() && attempt == m_attempt_counter) {
                // Posted before the next connect, which may post the final call itself, for
                // example when it takes a pooled connection; the strand keeps that order.
                post_progress_unlocked(error, rest);
                try {
                    // Sequential, because the list already has its order and this attempt must not
                    // open a second race.
                    connect_endpoints_unlocked(connect_mode::sequential, rest);
                } catch (const std::exception& e) {
                    CORLITH_LOG_ERROR("Exception thrown while connecting to the next endpoint: " << e.what());
                    // No connection could be made for the next endpoint, so this attempt ends
                    // here, and what is passed on is its connect error, not the exception.
                    continue_after_failure_unlocked(error);
                } catch (...) {
                    CORLITH_LOG_ERROR("Unknown exception thrown while connecting to the next endpoint");
                    continue_after_failure_unlocked(error);
                }
            } else {
                // Reached when this attempt has no endpoint left or when a newer attempt already
                // covers the rest.
                continue_after_failure_unlocked(error);
            }
        }
    }
    // Ends their outstanding connects now rather than when the system gives up on them.
    for (const auto& loser : losers) loser->close();
}

void asio_connection_fast_ipv4_fallback::continue_after_failure_unlocked(const boost::system::error_code& error) {
    // The outstanding attempt's completion will carry on or report; the handler gets no call for
    // this failure.
    if (!m_pending_connections.empty()) return;
    if (m_scheduled_attempt) {
        // Nothing is being tried: waiting out the delay would only idle.
        scheduled_attempt next = std::move(*m_scheduled_attempt);
        drop_scheduled_unlocked();
        post_progress_unlocked(error, next.endpoints);
        start_connect_unlocked(next.attempt, std::move(next.connection), next.endpoints);
        return;
    }
    // The empty list is what marks the failure as final for the handler.
    report_final_unlocked(error, EndpointList());
}

// Clearing the attempt matters as much as stopping the timer: a timer callback already waiting for
// the lock in connect() then finds no attempt and returns.
void asio_connection_fast_ipv4_fallback::drop_scheduled_unlocked() {
    if (m_scheduled_connect) m_scheduled_connect->stop();
    m_scheduled_attempt.reset();
}

// Copies the handler, since further calls follow. The posted call owns all it needs and does not
// depend on the connector's lifetime.
void asio_connection_fast_ipv4_fallback::post_progress_unlocked(const boost::system::error_code& error,
                                                                const EndpointList& endpoints) {
    if (!m_handler) return;
    boost::asio::post(m_strand, [handler = m_handler, error, endpoints] { invoke(handler, error, endpoints); });
}

void asio_connection_fast_ipv4_fallback::report_final_unlocked(const boost::system::error_code& error,
                                                               const EndpointList& endpoints) {
    if (!m_handler) return;
    handler_t handler;
    // The swap leaves m_handler certainly empty, which a move from a std::function does not
    // promise. A later report then stops at the test above, which keeps the final call single, and
    // async_connect accepts a new connect.
    handler.swap(m_handler);
    boost::asio::post(m_strand,
                      [handler = std::move(handler), error, endpoints] { invoke(handler, error, endpoints); });
}

void asio_connection_fast_ipv4_fallback::close() {
    std::vector<std::shared_ptr<asio_connection>> pending;
    std::shared_ptr<asio_connection> current;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state = connector_state::closed;
        drop_scheduled_unlocked();
        // Copied, not taken: the entries must stay until their completions remove them, because
        // the completion that empties the list reports the cancellation.
        pending = m_pending_connections;
        current = m_connection;
        // With an attempt outstanding, its completion reports the cancellation.
        if (pending.empty()) report_final_unlocked(cancelled(), EndpointList());
    }
    // Outside the lock; the local copies keep the connections alive even if a completion or
    // take_connection() lets go of them meanwhile.
    for (const auto& connection : pending) connection->close();
    if (current) current->close();
}

std::shared_ptr<asio_connection> asio_connection_fast_ipv4_fallback::connection() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connection;
}

std::shared_ptr<asio_connection> asio_connection_fast_ipv4_fallback::take_connection() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A member is not moved implicitly on return; the explicit move leaves m_connection null. The
    // state stays as it was, so a connector that was connected still refuses a new connect.
    return std::move(m_connection);
}

asio_connection_fast_ipv4_fallback::connector_state asio_connection_fast_ipv4_fallback::state() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

}  // namespace transport
}  // namespace network
