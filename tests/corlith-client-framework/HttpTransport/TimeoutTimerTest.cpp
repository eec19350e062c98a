#include "HttpTransport/TimeoutTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <pplx/threadpool.h>

#include "tests/support/WaitUntil.h"

namespace {

using network::transport::utils::timeout_timer;
using State = timeout_timer::state;
using namespace std::chrono_literals;

std::shared_ptr<timeout_timer> timerCounting(std::atomic<int>& calls, std::chrono::microseconds duration) {
    return timeout_timer::create(crossplat::threadpool::shared_instance().service(), duration,
                                 [&calls](timeout_timer*) { ++calls; });
}

TEST(TimeoutTimerTest, FiresOncePerArming) {
    std::atomic<int> calls{0};
    auto timer = timerCounting(calls, 20ms);
    EXPECT_EQ(timer->current_state(), State::idle);
    timer->start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return calls == 1; }));
    EXPECT_TRUE(timer->is_expired());

    timer->start();  // an expired timer is not armed again by start
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(calls, 1);
    timer->restart();
    ASSERT_TRUE(testsupport::waitUntil([&] { return calls == 2; }));
}

TEST(TimeoutTimerTest, AStoppedWaitEndsExpiredWithoutItsCallback) {
    std::atomic<int> calls{0};
    auto timer = timerCounting(calls, 50ms);
    timer->start();
    timer->stop();
    ASSERT_TRUE(testsupport::waitUntil([&] { return timer->is_expired(); }));
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(calls, 0);
    timer->stop();  // stopping again, or a stopped timer, is harmless
}

// A restart when most of the time has passed moves the expiry a whole duration past the
// restart, and the wait it cancelled neither fires nor ends the timer. Every check holds on a
// machine however slow: a timer never fires before its deadline, and a check that a moment
// decides is made only when the moment is known to lie before the deadline. Only an attempt
// whose restart came too late, after the first deadline, is repeated.
TEST(TimeoutTimerTest, ARestartPushesTheExpiryAndTheCancelledWaitChangesNothing) {
    using Clock = std::chrono::steady_clock;
    constexpr auto duration = 1500ms;
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::mutex mutex;
        std::vector<Clock::time_point> firings;
        auto timer =
            timeout_timer::create(crossplat::threadpool::shared_instance().service(), duration, [&](timeout_timer*) {
                std::lock_guard<std::mutex> lock(mutex);
                firings.push_back(Clock::now());
            });
        const auto started = Clock::now();
        timer->start();
        std::this_thread::sleep_for(1000ms);
        const auto restarted = Clock::now();
        timer->restart();
        if (Clock::now() - started >= duration) continue;  // the first deadline may have passed

        std::this_thread::sleep_for(300ms);
        const State state = timer->current_state();
        if (Clock::now() - restarted < duration) {
            EXPECT_EQ(state, State::running) << "the cancelled wait ended the timer";
        }
        const auto fired = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !firings.empty();
        };
        ASSERT_TRUE(testsupport::waitUntil(fired, 60s));
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto ms = [](Clock::duration d) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
            };
            EXPECT_GE(ms(firings.front() - restarted), ms(duration))
                << "fired " << ms(firings.front() - started) << " ms after the start";
        }
        std::this_thread::sleep_for(200ms);
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(firings.size(), 1u);
        return;
    }
    FAIL() << "no restart came before the first deadline in ten attempts";
}

TEST(TimeoutTimerTest, DroppingTheTimerEndsItSilently) {
    std::atomic<int> calls{0};
    {
        auto timer = timerCounting(calls, 20ms);
        timer->start();
    }
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(calls, 0);
}

}  // namespace
