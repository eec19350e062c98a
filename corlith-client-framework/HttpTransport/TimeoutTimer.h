#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace network {
namespace transport {
namespace utils {

// A one-shot timer on an I/O service that calls its callback when it expires.
//
// The callback runs on a thread of the I/O service, after the timer's lock was released, at
// most once per arming, and never for a wait that `stop` or `restart` cancelled. Every
// operation may be called from any thread. The timer is always owned by a shared pointer
// (`create`); its pending wait holds only a weak reference, so dropping the last owner ends
// the timer without a callback.
class timeout_timer : public std::enable_shared_from_this<timeout_timer> {
public:
    using callback_t = std::function<void(timeout_timer*)>;

    enum class state : int32_t {
        idle = 0,     // made, never armed
        running = 1,  // armed; the wait is pending
        stopped = 2,  // `stop` cancelled the wait
        expired = 3,  // the wait ended (by expiry, or a stopped wait's completion arrived)
    };

    static std::shared_ptr<timeout_timer> create(boost::asio::io_context& io, std::chrono::microseconds duration,
                                                 callback_t callback);
    ~timeout_timer();
    timeout_timer(const timeout_timer&) = delete;
    timeout_timer& operator=(const timeout_timer&) = delete;

    // Arms the timer for `duration` from now when it is idle or stopped; does nothing when it
    // is running or has expired.
    void start();
    // Cancels the pending wait, if any; the callback of that wait is never called. Never throws.
    void stop() noexcept;
    // Arms the timer for `duration` from now whatever its state, cancelling a pending wait.
    void restart();
    bool is_expired() const;
    state current_state() const;
    std::chrono::microseconds duration() const { return mDuration; }

private:
    timeout_timer(boost::asio::io_context& io, std::chrono::microseconds duration, callback_t callback);
    // Under mMutex.
    void arm();

    const std::chrono::microseconds mDuration;
    const callback_t mCallback;
    mutable std::mutex mMutex;
    state mState = state::idle;
    // Each arming gets a new number; a completion of an older arming (cancelled by a restart)
    // is recognised by it and leaves the state alone.
    uint64_t mArming = 0;
    boost::asio::steady_timer mTimer;
};

}  // namespace utils
}  // namespace transport
}  // namespace network
