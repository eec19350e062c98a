#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "HttpTransport/TimeoutTimer.h"

namespace network {
namespace transport {

class asio_connection;

// The idle connections of one HTTP client (one base URI, direct or through a proxy). A request
// takes the connection released last (last in, first out), so a client that sends one request
// after another keeps one warm connection; an idle connection is dropped between 30 and 60
// seconds after its release unless a request takes it first, and a sweep that finds nothing
// released during its interval empties the pool and stops until the next release.
//
// Every operation may be called from any thread. The pool's lock and a connection's lock are
// never held together. At process exit, before the HTTP library's I/O threads go, every pool
// still alive drops its connections and its timer, so nothing outlives the I/O service.
class asio_connection_pool : public std::enable_shared_from_this<asio_connection_pool> {
public:
    static constexpr std::chrono::seconds kSweepInterval{30};

    static std::shared_ptr<asio_connection_pool> create(boost::asio::io_context& io,
                                                        std::chrono::milliseconds sweep_interval = kSweepInterval);
    ~asio_connection_pool();
    asio_connection_pool(const asio_connection_pool&) = delete;
    asio_connection_pool& operator=(const asio_connection_pool&) = delete;

    // The most recently released idle connection that is still alive (see
    // asio_connection::is_alive), marked reused; null when there is none. Dead ones are dropped
    // on the way.
    std::shared_ptr<asio_connection> acquire();
    // Keeps the connection when it may be kept alive; drops it otherwise (which closes it).
    void release(std::shared_ptr<asio_connection> connection);
    size_t idle_count() const;
    // Drops every idle connection and stops the sweep for good.
    void shutdown();

private:
    struct Entry {
        uint64_t stamp;
        std::shared_ptr<asio_connection> connection;
    };
    // The sweep's timer and the pool it sweeps. It is the timer's owner rather than the pool,
    // so that a sweep on its way holds the timer and shutdown can drop it at once, before the
    // I/O service goes, while the pool itself lives on.
    struct SweepTimer {
        SweepTimer(boost::asio::io_context& io, std::chrono::milliseconds interval) : timer(io, interval) {}
        std::weak_ptr<asio_connection_pool> pool;
        utils::timeout_timer timer;
    };

    asio_connection_pool(boost::asio::io_context& io, std::chrono::milliseconds sweep_interval);
    // Under mLock.
    void start_epoch_interval();
    void sweep();

    mutable std::mutex mLock;
    std::deque<Entry> mIdle;
    uint64_t mReleaseCount = 0;
    uint64_t mStaleMark = 0;
    bool mSweepRunning = false;
    bool mShutDown = false;
    std::shared_ptr<SweepTimer> mSweepTimer;
};

}  // namespace transport
}  // namespace network
