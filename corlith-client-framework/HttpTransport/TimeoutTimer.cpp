#include "HttpTransport/TimeoutTimer.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "Core/LogMacros.h"

namespace network {
namespace transport {
namespace utils {
namespace {

// A time-out beyond this is taken as this: the steady clock cannot hold much more.
constexpr std::chrono::hours kLongestTimeout{24 * 365};

}  // namespace

// The one system timer of an I/O context, waiting for the soonest deadline of the time-outs
// that run on it, or for an earlier one that has since moved on: a wait that finds nothing
// due waits again for the soonest deadline that remains, and one that finds no timer running
// ends, to be armed again by the next start.
class deadline_clock final : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    explicit deadline_clock(boost::asio::io_context& io) : service(io), m_timer(std::in_place, io) {}

    void enlist(timeout_timer* timer, int64_t deadline) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!timer->m_listed) {
            timer->m_listed = true;
            timer->m_previous = nullptr;
            timer->m_next = m_first;
            if (m_first) m_first->m_previous = timer;
            m_first = timer;
        }
        // Each exchange's deadline comes after the one the clock waits for: nothing to move.
        if (m_waiting && m_armed <= deadline) return;
        wait_until(deadline);
    }

    void delist(timeout_timer* timer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        unlink(timer);
    }

private:
    struct due_timer {
        std::shared_ptr<void> owner;
        timeout_timer* timer;
        uint64_t start;
    };

    void shutdown() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_timer.reset();
        m_waiting = false;
    }

    void unlink(timeout_timer* timer) {
        if (!timer->m_listed) return;
        if (timer->m_previous) {
            timer->m_previous->m_next = timer->m_next;
        } else {
            m_first = timer->m_next;
        }
        if (timer->m_next) timer->m_next->m_previous = timer->m_previous;
        timer->m_previous = timer->m_next = nullptr;
        timer->m_listed = false;
    }

    // Under the lock. A wait replaced here ends aborted and does nothing.
    void wait_until(int64_t deadline) {
        if (!m_timer) return;
        m_armed = deadline;
        m_waiting = true;
        m_timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(deadline)));
        m_timer->async_wait([this](const boost::system::error_code& error) {
            if (!error) expire();
        });
    }

    void expire() {
        std::vector<due_timer> due;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_waiting = false;
            const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
            int64_t soonest = std::numeric_limits<int64_t>::max();
            for (timeout_timer* timer = m_first; timer;) {
                timeout_timer* next = timer->m_next;
                const int64_t deadline = timer->m_deadline;
                if (timer->state() != timeout_timer::timer_state::started) {
                    unlink(timer);
                } else if (deadline <= now) {
                    unlink(timer);
                    // A timer whose owner is going is being stopped by it: skip it. The timer
                    // lives inside its owner, so a held owner keeps it.
                    if (std::shared_ptr<void> owner = timer->m_owner.lock()) {
                        due.push_back({std::move(owner), timer, timer->m_start});
                    }
                } else {
                    soonest = std::min(soonest, deadline);
                }
                timer = next;
            }
            if (soonest != std::numeric_limits<int64_t>::max()) wait_until(soonest);
        }
        for (const due_timer& entry : due) {
            timeout_timer& timer = *entry.timer;
            // Stopped or started anew since it was found due.
            if (entry.start != timer.m_start || timer.state() != timeout_timer::timer_state::started ||
                !timer.m_expired) {
                continue;
            }
            // Reset since it was found due: back in the list for its new deadline.
            if (!timer.due()) {
                enlist(&timer, timer.m_deadline);
                continue;
            }
            try {
                timer.m_expired(entry.owner);
            } catch (const std::exception& e) {
                CORLITH_LOG_ERROR("Exception thrown when a time-out expired: " << e.what());
            } catch (...) {
                CORLITH_LOG_ERROR("Unknown exception thrown when a time-out expired");
            }
        }
    }

    std::mutex m_mutex;
    timeout_timer* m_first = nullptr;
    // Whether a wait is pending, and for which deadline (the steady clock's count).
    bool m_waiting = false;
    int64_t m_armed = 0;
    std::optional<boost::asio::steady_timer> m_timer;
};

boost::asio::execution_context::id deadline_clock::id;

timeout_timer::timeout_timer(boost::asio::io_context& io, std::chrono::microseconds duration)
    : m_duration(std::clamp<std::chrono::microseconds>(duration, std::chrono::microseconds(0), kLongestTimeout)),
      m_clock(boost::asio::use_service<deadline_clock>(io)) {}

timeout_timer::~timeout_timer() { stop(); }

void timeout_timer::start() {
    m_state = static_cast<int32_t>(timer_state::started);
    arm();
}

void timeout_timer::reset() {
    // Only the deadline moves: the clock's wait that comes first finds it later and waits again.
    if (state() == timer_state::started) m_deadline = deadline_from_now();
}

void timeout_timer::stop() {
    int32_t started = static_cast<int32_t>(timer_state::started);
    if (!m_state.compare_exchange_strong(started, static_cast<int32_t>(timer_state::stopped))) {
        int32_t paused = static_cast<int32_t>(timer_state::paused);
        m_state.compare_exchange_strong(paused, static_cast<int32_t>(timer_state::stopped));
    }
    m_clock.delist(this);
}

void timeout_timer::pause() {
    int32_t started = static_cast<int32_t>(timer_state::started);
    if (!m_state.compare_exchange_strong(started, static_cast<int32_t>(timer_state::paused))) return;
    // An expiry already on its way finds the timer paused and does nothing.
    m_clock.delist(this);
}

void timeout_timer::resume() {
    int32_t paused = static_cast<int32_t>(timer_state::paused);
    if (!m_state.compare_exchange_strong(paused, static_cast<int32_t>(timer_state::started))) return;
    arm();
}

bool timeout_timer::mark_timed_out() {
    int32_t started = static_cast<int32_t>(timer_state::started);
    return m_state.compare_exchange_strong(started, static_cast<int32_t>(timer_state::timed_out));
}

bool timeout_timer::due() const {
    return state() == timer_state::started && std::chrono::steady_clock::now().time_since_epoch().count() >= m_deadline;
}

int64_t timeout_timer::deadline_from_now() const {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto most = std::chrono::steady_clock::duration::max() - now;
    return (now + std::min<std::chrono::steady_clock::duration>(m_duration, most)).count();
}

void timeout_timer::arm() {
    const int64_t deadline = deadline_from_now();
    m_deadline = deadline;
    ++m_start;
    m_clock.enlist(this, deadline);
}

}  // namespace utils
}  // namespace transport
}  // namespace network
