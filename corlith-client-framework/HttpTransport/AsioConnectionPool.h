#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "HttpTransport/TimeoutTimer.h"

namespace network {
namespace transport {

class asio_connection;
class asio_connection_pool;
class tls_session_cache;
struct connection_key;

// One of the connections a pool lets be open at once. An exchange holds it while it opens a
// connection, and hands it to that connection, which holds it for its life; when the last holder
// lets go, the pool's longest-waiting request gets it. Any thread may let go.
class connection_slot {
public:
    ~connection_slot();
    connection_slot(const connection_slot&) = delete;
    connection_slot& operator=(const connection_slot&) = delete;

    // The exchange on the slot's connection waits on its caller from now on (the caller's body
    // stream does not yet take the response body, or give the request body's next bytes: see
    // asio_context::when_caller_done), or no longer. A caller's certificate callback that waits
    // holds a connection of its client's own pool, which has no limit; the framework's own check
    // (ConnectionKey.h) waits on no caller. Any thread; touches only an atomic.
    void waits_on_caller(bool waiting);

private:
    friend class asio_connection_pool;
    explicit connection_slot(std::weak_ptr<asio_connection_pool> pool) : m_pool(std::move(pool)) {}
    // Whether the exchange has waited on its caller since before `before` (steady clock ticks).
    bool stalled_since(int64_t before) const;

    const std::weak_ptr<asio_connection_pool> m_pool;
    // When the wait on the caller began, in steady clock ticks; 0 while there is none.
    std::atomic<int64_t> m_caller_wait_since{0};
};

// What a request gets of a pool: an idle connection (marked reused), or a slot to open one.
struct connection_grant {
    std::shared_ptr<asio_connection> connection;
    std::shared_ptr<connection_slot> slot;
};

// The connections of one origin and one set of connection settings, shared by every client of
// those (see asio_client), and the TLS session they resume. At most `max_open` count at once,
// idle ones included; a request past that waits, in the order of arrival, for a connection
// another exchange releases or for a slot, until its own time-out ends the wait.
//
// A connection whose exchange waits on its caller (connection_slot::waits_on_caller) cannot go
// on until the caller does, and the caller may be waiting for a request that waits for a
// connection: a callback that waits for another request to the same host while its body is
// held, a caller that stopped reading. So once every connection of the pool has waited on its
// caller for over kStallGrace, and requests wait, up to `max_open` more open for them; those
// stalled stop counting until their caller lets them go on, and a connection that then ends its
// exchange while the pool counts more than its limit without them is closed instead of kept.
// The grace keeps the limit for readers merely a step behind (every download's body waits for
// its reader many times a second, for longer on a loaded machine), and asking it of all of them
// keeps the limit while any connection still moves, since that one serves the waiting requests.
// While requests wait, a check runs every kStallCheck.
//
// A request takes the connection released last (last in, first out), so requests one after
// another keep one warm connection; an idle connection is dropped between 30 and 60 seconds
// after its release unless a request takes it first, and a sweep that finds nothing released
// during its interval empties the pool and stops until the next release.
//
// Every operation may be called from any thread. The pool's lock and a connection's lock are
// never held together, and nothing is called under the pool's lock. At process exit, before the
// transport's I/O threads go, every pool still alive drops its connections, its waiting requests
// and its timer, so nothing outlives the I/O service.
class asio_connection_pool : public std::enable_shared_from_this<asio_connection_pool> {
public:
    static constexpr std::chrono::seconds kSweepInterval{30};
    static constexpr std::chrono::milliseconds kStallGrace{2000};
    static constexpr std::chrono::milliseconds kStallCheck{250};
    // A request that waits for a grant. `wants` says whether it still does (false once it was
    // cancelled; the grant then goes to the next); `take` gets the grant on the thread that freed
    // it, so it must hand it on (post it) rather than run the exchange there. `owner` names it
    // to `forget`.
    struct waiter {
        std::function<bool()> wants;
        std::function<void(connection_grant)> take;
        const void* owner = nullptr;
    };

    static std::shared_ptr<asio_connection_pool> create(boost::asio::io_context& io,
                                                        std::chrono::milliseconds sweep_interval = kSweepInterval,
                                                        int max_open = INT32_MAX);
    // The pool of `key`, made on the next transport I/O context when there is none; kept while
    // it holds connections, so that the clients of one download after another find the one
    // before's connection.
    static std::shared_ptr<asio_connection_pool> shared(const connection_key& key, int max_open);
    ~asio_connection_pool();
    asio_connection_pool(const asio_connection_pool&) = delete;
    asio_connection_pool& operator=(const asio_connection_pool&) = delete;

    // The I/O context of the pool's connections and of the exchanges that use them.
    boost::asio::io_context& io() const { return m_io; }
    // The session the pool's TLS connections offer to resume (TlsContext.h).
    const std::shared_ptr<tls_session_cache>& sessions() const { return m_sessions; }

    // The most recently released idle connection that is still alive (see
    // asio_connection::is_alive), marked reused; null when there is none. Dead ones are dropped
    // on the way.
    std::shared_ptr<asio_connection> acquire();
    // An idle connection or a free slot in `granted`, and true; otherwise false, and `later` is
    // handed the first connection released or slot freed after the requests that waited before.
    bool acquire_or_wait(connection_grant& granted, waiter later);
    // Drops the waiting request of `owner` (one that ended while it waited: its time-out, its
    // cancellation), so the pool holds nothing of it.
    void forget(const void* owner);
    // Keeps the connection (or hands it to the first waiting request) when it may be kept
    // alive; drops it otherwise (which closes it).
    void release(std::shared_ptr<asio_connection> connection);
    size_t idle_count() const;
    // Slots held: connections open or being opened, stalled ones too.
    int open_count() const;
    // Drops every idle connection and waiting request and stops the sweep and the stall check
    // for good.
    void shutdown();

private:
    friend class connection_slot;
    struct Entry {
        uint64_t stamp;
        std::shared_ptr<asio_connection> connection;
    };
    // A timer of the pool (the sweep's, the stall check's) and the pool it works for. It is the
    // timer's owner rather than the pool, so that an expiry on its way holds the timer and
    // shutdown can drop it at once, before the I/O service goes, while the pool itself lives on.
    struct PoolTimer {
        PoolTimer(boost::asio::io_context& io, std::chrono::milliseconds interval) : timer(io, interval) {}
        std::weak_ptr<asio_connection_pool> pool;
        utils::timeout_timer timer;
    };

    asio_connection_pool(boost::asio::io_context& io, std::chrono::milliseconds sweep_interval, int max_open);
    // Under mLock.
    void start_epoch_interval();
    std::shared_ptr<connection_slot> new_slot();
    // Every slot counts, and each has waited on its caller for over kStallGrace.
    bool all_stalled(int64_t now) const;
    // More slots count than the limit allows, stalled ones aside.
    bool over_limit(int64_t now) const;
    void start_stall_check();

    void sweep();
    void slot_freed(connection_slot* slot);
    // Hands free slots to the waiting requests while fewer than the limit are open.
    void serve_waiters();
    // While requests wait: when every connection has stalled, up to the limit more open.
    void check_stalls();

    boost::asio::io_context& m_io;
    const int m_max_open;
    const std::shared_ptr<tls_session_cache> m_sessions;
    mutable std::mutex mLock;
    std::deque<Entry> mIdle;
    std::deque<waiter> mWaiting;
    // The slots held; mOpen is their count.
    std::vector<connection_slot*> mSlots;
    int mOpen = 0;
    uint64_t mReleaseCount = 0;
    uint64_t mStaleMark = 0;
    bool mSweepRunning = false;
    bool mStallCheckRunning = false;
    bool mShutDown = false;
    std::shared_ptr<PoolTimer> mSweepTimer;
    std::shared_ptr<PoolTimer> mStallTimer;
};

}  // namespace transport
}  // namespace network
