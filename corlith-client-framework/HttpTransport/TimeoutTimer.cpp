#include "HttpTransport/TimeoutTimer.h"

#include <algorithm>
#include <exception>

#include "Core/LogMacros.h"

namespace network {
namespace transport {
namespace utils {
namespace {

// A time-out beyond this is taken as this: the steady clock cannot hold much more.
constexpr std::chrono::hours kLongestTimeout{24 * 365};

}  // namespace

timeout_timer::timeout_timer(boost::asio::io_context& io, std::chrono::microseconds duration)
    : m_duration(std::clamp<std::chrono::microseconds>(duration, std::chrono::microseconds(0), kLongestTimeout)),
      m_timer(io) {}

timeout_timer::~timeout_timer() { stop(); }

void timeout_timer::start() {
    m_state = static_cast<int32_t>(timer_state::started);
    arm();
}

void timeout_timer::reset() {
    // Only the deadline moves: the expiry that comes first finds it later and waits again. A
    // reset is made at every step of an exchange, and moving the system's timer each time
    // would cancel its wait, whose completion wakes the I/O thread when the step ran elsewhere.
    if (state() == timer_state::started) m_deadline = deadline_from_now();
}

void timeout_timer::stop() {
    int32_t started = static_cast<int32_t>(timer_state::started);
    if (!m_state.compare_exchange_strong(started, static_cast<int32_t>(timer_state::stopped))) {
        int32_t paused = static_cast<int32_t>(timer_state::paused);
        m_state.compare_exchange_strong(paused, static_cast<int32_t>(timer_state::stopped));
    }
    boost::system::error_code ignored;
    m_timer.cancel(ignored);
}

void timeout_timer::pause() {
    int32_t started = static_cast<int32_t>(timer_state::started);
    if (!m_state.compare_exchange_strong(started, static_cast<int32_t>(timer_state::paused))) return;
    // An expiry already on its way finds the timer paused and does nothing.
    boost::system::error_code ignored;
    m_timer.cancel(ignored);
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
    m_timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(deadline)));
    wait(++m_start);
}

void timeout_timer::wait(uint64_t start) {
    m_timer.async_wait([this, owner = m_owner, start](const boost::system::error_code& error) {
        if (error) return;
        const std::shared_ptr<void> held = owner.lock();
        // The timer lives inside its owner: held, the owner keeps it.
        if (!held || start != m_start || state() != timer_state::started) return;
        // Reset since this wait began: wait for the deadline as it stands now.
        const std::chrono::steady_clock::time_point deadline{std::chrono::steady_clock::duration(m_deadline)};
        if (std::chrono::steady_clock::now() < deadline) {
            m_timer.expires_at(deadline);
            wait(start);
            return;
        }
        if (!m_expired) return;
        try {
            m_expired(held);
        } catch (const std::exception& e) {
            CORLITH_LOG_ERROR("Exception thrown when a time-out expired: " << e.what());
        } catch (...) {
            CORLITH_LOG_ERROR("Unknown exception thrown when a time-out expired");
        }
    });
}

}  // namespace utils
}  // namespace transport
}  // namespace network
