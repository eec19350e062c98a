#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace network {
namespace transport {
namespace utils {

// A time-out on an I/O context, kept inside the object it guards (its owner): an exchange's
// time-out, the delay before a connector's second attempt, a cache's clearing interval.
//
// The owner's expiry function runs on a thread of the I/O context, with the owner held, at
// most once per start, and never once the owner is gone, for a wait that `stop` or `pause`
// cancelled, or for an earlier start that a later one replaced. The timer is only a member
// of its owner (or owned by it), so a held owner keeps it alive; its pending wait holds only
// a weak reference to the owner. Moving the deadline (`reset`) touches only atomics, so it
// may be called at every step of an exchange without waking the I/O thread; the other
// operations may be called from any thread, but not at the same time as one another.
class timeout_timer {
public:
    // `paused`: the owner waits for something of its own, not for the peer.
    enum class timer_state : int32_t { created = 0, started = 1, stopped = 2, timed_out = 3, paused = 4 };
    // Called with the owner (a plain function, so that setting it allocates nothing).
    using expiry_t = void (*)(const std::shared_ptr<void>& owner);

    // `duration` is clamped to between 0 and a year.
    timeout_timer(boost::asio::io_context& io, std::chrono::microseconds duration);
    ~timeout_timer();
    timeout_timer(const timeout_timer&) = delete;
    timeout_timer& operator=(const timeout_timer&) = delete;

    // Names the owner and what its expiry runs; before the first start.
    void set_owner(std::weak_ptr<void> owner, expiry_t expired) {
        m_owner = std::move(owner);
        m_expired = expired;
    }
    // Arms the timer for a whole duration from now, whatever its state.
    void start();
    // Pushes the expiry a whole duration ahead, unless the timer is not running.
    void reset();
    // Cancels the pending wait; its expiry never runs.
    void stop();
    // Holds a started timer while the owner waits for something of its own; `resume` runs it
    // again for a whole duration. Neither touches a timer that stopped or expired.
    void pause();
    void resume();
    // The expiry's move from started to timed out; false when the timer was not running. An
    // owner whose expiry may race with a new start decides by it.
    bool mark_timed_out();
    // Whether the deadline of the running timer has passed.
    bool due() const;
    timer_state state() const { return static_cast<timer_state>(m_state.load()); }
    std::chrono::microseconds duration() const { return m_duration; }

private:
    // The steady clock's count a whole duration from now (at most its end).
    int64_t deadline_from_now() const;
    // Sets the deadline a whole duration ahead and waits for it, as a new start.
    void arm();
    void wait(uint64_t start);

    const std::chrono::microseconds m_duration;
    std::atomic<int32_t> m_state{static_cast<int32_t>(timer_state::created)};
    // When the timer expires unless reset again, in the steady clock's count.
    std::atomic<int64_t> m_deadline{0};
    // Each start gets a new number; the completion of an older one is recognised by it.
    std::atomic<uint64_t> m_start{0};
    std::weak_ptr<void> m_owner;
    expiry_t m_expired = nullptr;
    boost::asio::steady_timer m_timer;
};

}  // namespace utils
}  // namespace transport
}  // namespace network
