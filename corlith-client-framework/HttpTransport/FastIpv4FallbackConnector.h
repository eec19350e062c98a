#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "HttpTransport/EndpointList.h"
#include "HttpTransport/TimeoutTimer.h"

namespace network {
namespace transport {

class AddressCache;
class asio_client;
class asio_connection;

// Turns the resolver's endpoints into one connected connection for one exchange, and holds it
// for the exchange. A request context owns one connector at a time; it is never used for
// another request.
//
// In the fast mode the first endpoint is tried at once and, when it is not IPv4, the first IPv4
// endpoint 300 ms later (at once when the first attempt fails before): the first attempt to
// connect wins, the other is dropped, and when both were outstanding the winner is remembered
// in the process-wide address cache, so the next connect to the same host and service tries it
// first, still raced by the rest 300 ms later. In the sequential mode one endpoint is tried
// after the other. At most two attempts are outstanding at a time; each failure moves its
// attempt on to the next endpoint of its list with a new connection.
//
// The handler of a connect is called on an I/O thread, one call at a time and in order, never
// inside the call that starts the connect and never while the connector's lock is held:
// - success: `connection()` is connected and ready;
// - operation aborted (ECANCELED): the connector was closed; this is the last call;
// - any other error with an exhausted endpoint list: every endpoint failed; the last call;
// - an error with endpoints left: one endpoint failed and the next is being tried.
// Exactly one final call (success, operation aborted or an exhausted list) comes for every
// connect, even when `close` races with it, and only once every attempt it started has ended.
//
// Lock order: the connector's lock before the address cache's, never the reverse.
class asio_connection_fast_ipv4_fallback : public std::enable_shared_from_this<asio_connection_fast_ipv4_fallback> {
public:
    using handler_t = std::function<void(const boost::system::error_code&, const EndpointList&)>;

    enum class connect_mode : int32_t {
        sequential = 0,          // one attempt at a time, each failure moving on to the next endpoint
        fast_ipv4_fallback = 1,  // an IPv6 first attempt raced by a delayed IPv4 one
    };

    enum class connector_state : int32_t {
        idle = 0,            // made without a connection; nothing started
        connecting = 1,      // an attempt is outstanding and none has won
        connected = 2,       // an attempt connected, or a reused connection was taken
        attempt_failed = 3,  // the latest completion was a failure
        closed = 4,          // `close` ran; final
    };

    // Made by a request context with the pooled connection it was given (then connected), or
    // without one (idle).
    static std::shared_ptr<asio_connection_fast_ipv4_fallback> create(std::weak_ptr<asio_client> client,
                                                                      std::chrono::milliseconds fallback_delay,
                                                                      std::shared_ptr<asio_connection> connection);
    asio_connection_fast_ipv4_fallback(const asio_connection_fast_ipv4_fallback&) = delete;
    asio_connection_fast_ipv4_fallback& operator=(const asio_connection_fast_ipv4_fallback&) = delete;

    // Connects to `endpoints`. With `allow_fast_fallback` (a request context's connect) the
    // client's `fast_ipv4_fallback` setting chooses the mode and, with `allow_pooled` too, an
    // idle pooled connection is taken instead of connecting when the pool has one; without it
    // (a proxy tunnel's connect) the connect is sequential. Every attempt uses a new connection
    // unless a pooled one is taken. Throws when no connection can be made (the client's TLS
    // context cannot be set up); the handler is then never called.
    void async_connect(const EndpointList& endpoints, handler_t handler, bool allow_fast_fallback,
                       bool allow_pooled = true);
    // Ends everything: pending attempts fail, the delayed one never starts, the current
    // connection is closed, nothing starts any more. Callable from any thread, any number of
    // times.
    void close();
    // The current connection: the pooled one given at creation, the winning one, or after a
    // failure the last one that failed; may be null.
    std::shared_ptr<asio_connection> connection() const;
    // Hands the current connection over (to the pool, at the end of a successful exchange); the
    // connector holds none afterwards.
    std::shared_ptr<asio_connection> take_connection();
    connector_state state() const;

    // The process-wide cache of winning endpoints, made on first use on the HTTP library's I/O
    // service and kept until the process exits.
    static std::shared_ptr<AddressCache> get_address_cache();

private:
    // The delayed attempt, prepared when it is scheduled: its id, its new connection and its
    // endpoints (those the first attempt has left after its first endpoint).
    struct scheduled_attempt {
        int32_t attempt;
        std::shared_ptr<asio_connection> connection;
        EndpointList endpoints;
    };

    asio_connection_fast_ipv4_fallback(std::weak_ptr<asio_client> client, std::chrono::milliseconds fallback_delay,
                                       std::shared_ptr<asio_connection> connection);

    // The caller holds mMutex in every `_unlocked` function.
    void connect_endpoints_unlocked(connect_mode mode, const EndpointList& endpoints);
    void start_connect_unlocked(int32_t attempt, std::shared_ptr<asio_connection> connection,
                                const EndpointList& endpoints);
    void scheduleConnect_unlocked(int32_t attempt, std::shared_ptr<asio_connection> connection,
                                  const EndpointList& endpoints);
    // What the delayed attempt's timer runs: starts the attempt when its delay is still running
    // out (not stopped, nor started anew since) and the connect is still undecided.
    void connect();
    void handle_tcp_connect(const std::shared_ptr<asio_connection>& connection, int32_t attempt,
                            const boost::system::error_code& error, const EndpointList& endpoints);
    // After a failed attempt that does not go on: starts the delayed attempt at once when no
    // other attempt is outstanding, waits for the outstanding one, or, with nothing left, gives
    // the final failure.
    void continue_after_failure_unlocked(const boost::system::error_code& error);
    // Stops the delayed attempt's timer and forgets the attempt.
    void drop_scheduled_unlocked();
    // Posts one call of the handler; a final one ends the connect, and nothing is posted after it.
    void post_progress_unlocked(const boost::system::error_code& error, const EndpointList& endpoints);
    void report_final_unlocked(const boost::system::error_code& error, const EndpointList& endpoints);
    std::shared_ptr<asio_connection> new_connection(const std::shared_ptr<asio_client>& client, bool pooled);
    void apply_nativehandle_options(const std::shared_ptr<asio_client>& client,
                                    const std::shared_ptr<asio_connection>& connection);

    const std::weak_ptr<asio_client> m_client;
    // The client's I/O context (TransportIo.h), where its connections and timers run.
    boost::asio::io_context& m_io;
    std::atomic<int32_t> m_attempt_counter{0};
    mutable std::mutex m_mutex;
    connector_state m_state;
    const std::chrono::microseconds m_fallback_delay;
    // Made with the first delayed attempt (most connectors never have one), and started
    // under m_mutex for each.
    std::unique_ptr<utils::timeout_timer> m_scheduled_connect;
    std::vector<std::shared_ptr<asio_connection>> m_pending_connections;
    std::shared_ptr<asio_connection> m_connection;

    std::optional<scheduled_attempt> m_scheduled_attempt;
    // The current connect's handler; empty when no connect is undecided.
    handler_t m_handler;
    // The current connect may take an idle pooled connection.
    bool m_allow_pooled = true;
    // Runs the handler's calls one at a time, in the order they were posted.
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
};

}  // namespace transport
}  // namespace network
