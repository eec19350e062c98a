#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace network {
namespace transport {
namespace utils {

// A time-out on an I/O context, kept inside the object it guards (its owner): an exchange's
// time-out, the delay before a connector's second attempt, a cache's clearing interval.
//
// The owner's expiry function runs on a thread of the I/O context, with the owner held, at
// most once per start, and never once the owner is gone, for a wait that `stop` or `pause`
// ended, or for an earlier start that a later one replaced. The timer is only a member of its
// owner (or owned by it), so a held owner keeps it alive, and it must not outlive its I/O
// context. Moving the deadline (`reset`) touches only atomics, so it may be called at every
// step of an exchange without waking the I/O thread; the other operations may be called from
// any thread, but not at the same time as one another.
//
// The time-outs of one I/O context share one system timer (TimeoutTimer.cpp): a start or
// a stop only enters or leaves its list, and the system timer is moved only for a deadline
// sooner than the one it waits for. Arming and cancelling a timer of its own at every exchange
// ran a cancelled wait's handler on the I/O thread each time.
class deadline_clock;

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
    // Ends the wait; its expiry never runs.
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
    friend class deadline_clock;

    // The steady clock's count a whole duration from now (at most its end).
    int64_t deadline_from_now() const;
    // Sets the deadline a whole duration ahead and waits for it, as a new start.
    void arm();

    const std::chrono::microseconds m_duration;
    std::atomic<int32_t> m_state{static_cast<int32_t>(timer_state::created)};
    // When the timer expires unless reset again, in the steady clock's count.
    std::atomic<int64_t> m_deadline{0};
    // Each start gets a new number; the completion of an older one is recognised by it.
    std::atomic<uint64_t> m_start{0};
    std::weak_ptr<void> m_owner;
    expiry_t m_expired = nullptr;
    deadline_clock& m_clock;
    // The clock's list of running timers; its lock guards these.
    timeout_timer* m_previous = nullptr;
    timeout_timer* m_next = nullptr;
    bool m_listed = false;
};

}  // namespace utils
}  // namespace transport
}  // namespace network
