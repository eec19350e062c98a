#include "HttpTransport/TimeoutTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

TEST(TimeoutTimerTest, ARestartPushesTheExpiryAndTheCancelledWaitChangesNothing) {
    std::atomic<int> calls{0};
    auto timer = timerCounting(calls, 150ms);
    timer->start();
    timer->restart();
    // The wait the restart cancelled completes at once; the timer keeps running.
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(timer->current_state(), State::running);
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return calls == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, 1);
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
