#include "platform/system/WakeSignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

// Signals are counted and kept for a wait that comes later; a wait without one ends when its
// time is up, a time not above zero included.
TEST(WakeSignalTest, SignalsAreCountedAndWaitsEndWithoutOne) {
    platform::WakeSignal wake;
    EXPECT_FALSE(wake.waitFor(0s));
    EXPECT_FALSE(wake.waitFor(-5s));
    EXPECT_FALSE(wake.waitFor(20ms));
    wake.signal();
    wake.signal();
    EXPECT_TRUE(wake.waitFor(0s));
    EXPECT_TRUE(wake.waitFor(-1s));
    EXPECT_FALSE(wake.waitFor(0s));
}

// A thread asleep in a wait wakes at another's signal, long before its time is up, and sees
// what was written before the signal.
TEST(WakeSignalTest, ASignalWakesTheSleepingWaiter) {
    platform::WakeSignal wake;
    std::atomic<bool> waiting{false};
    int handed = 0;
    bool woken = false;
    int seen = 0;
    std::thread waiter([&] {
        waiting = true;
        woken = wake.waitFor(10min);
        seen = handed;
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // most likely asleep by now; either way the signal counts
    handed = 42;
    wake.signal();
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(seen, 42);
}
