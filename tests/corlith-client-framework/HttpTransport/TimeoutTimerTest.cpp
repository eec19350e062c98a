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
using State = timeout_timer::timer_state;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a timer guards: it lives inside, and its expiry is recorded.
struct Owner {
    explicit Owner(std::chrono::microseconds duration)
        : timer(crossplat::threadpool::shared_instance().service(), duration) {}
    std::vector<Clock::time_point> firings() {
        std::lock_guard<std::mutex> lock(mutex);
        return fired;
    }

    timeout_timer timer;
    std::mutex mutex;
    std::vector<Clock::time_point> fired;
};

std::shared_ptr<Owner> makeOwner(std::chrono::microseconds duration) {
    auto owner = std::make_shared<Owner>(duration);
    owner->timer.set_owner(owner, [](const std::shared_ptr<void>& held) {
        auto* self = static_cast<Owner*>(held.get());
        std::lock_guard<std::mutex> lock(self->mutex);
        self->fired.push_back(Clock::now());
    });
    return owner;
}

TEST(TimeoutTimerTest, FiresOncePerStart) {
    auto owner = makeOwner(20ms);
    EXPECT_EQ(owner->timer.state(), State::created);
    EXPECT_FALSE(owner->timer.due());
    owner->timer.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return owner->firings().size() == 1; }));
    // The owner decides what an expiry means, once.
    EXPECT_TRUE(owner->timer.due());
    EXPECT_TRUE(owner->timer.mark_timed_out());
    EXPECT_FALSE(owner->timer.mark_timed_out());
    EXPECT_EQ(owner->timer.state(), State::timed_out);
    EXPECT_FALSE(owner->timer.due());

    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(owner->firings().size(), 1u);
    // A loaded machine may take the whole 20 ms between the start and the question: only an
    // answer that came sooner says something, and one of ten attempts does.
    bool asked = false;
    for (int attempt = 0; attempt < 10 && !asked; ++attempt) {
        const auto before = Clock::now();
        owner->timer.start();
        const bool due = owner->timer.due();
        if (Clock::now() - before < 20ms) {
            asked = true;
            EXPECT_FALSE(due) << "a new start has its whole duration ahead";
        }
        ASSERT_TRUE(
            testsupport::waitUntil([&] { return owner->firings().size() == static_cast<size_t>(attempt) + 2; }));
    }
    EXPECT_TRUE(asked) << "no answer came within 20 ms of its start in ten attempts";
}

TEST(TimeoutTimerTest, AStoppedOrPausedWaitNeverFires) {
    auto owner = makeOwner(50ms);
    owner->timer.start();
    owner->timer.stop();
    EXPECT_EQ(owner->timer.state(), State::stopped);
    owner->timer.resume();  // only a paused timer resumes
    std::this_thread::sleep_for(120ms);
    EXPECT_TRUE(owner->firings().empty());
    owner->timer.stop();  // stopping again is harmless

    owner->timer.start();
    owner->timer.pause();
    std::this_thread::sleep_for(120ms);
    EXPECT_TRUE(owner->firings().empty());
    owner->timer.resume();
    ASSERT_TRUE(testsupport::waitUntil([&] { return owner->firings().size() == 1; }));
}

// A reset when most of the time has passed moves the expiry a whole duration past the reset.
// Every check holds on a machine however slow: a timer never fires before its deadline, and
// only an attempt whose reset came too late, after the first deadline, is repeated.
TEST(TimeoutTimerTest, AResetPushesTheExpiryAWholeDuration) {
    constexpr auto duration = 1500ms;
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    for (int attempt = 0; attempt < 10; ++attempt) {
        auto owner = makeOwner(duration);
        const auto started = Clock::now();
        owner->timer.start();
        std::this_thread::sleep_for(1000ms);
        const auto reset = Clock::now();
        owner->timer.reset();
        if (Clock::now() - started >= duration) continue;  // the first deadline may have passed

        ASSERT_TRUE(testsupport::waitUntil([&] { return !owner->firings().empty(); }, 60s));
        EXPECT_GE(ms(owner->firings().front() - reset), ms(duration))
            << "fired " << ms(owner->firings().front() - started) << " ms after the start";
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(owner->firings().size(), 1u);
        return;
    }
    FAIL() << "no reset came before the first deadline in ten attempts";
}

TEST(TimeoutTimerTest, AGoneOwnerEndsItSilently) {
    auto owner = makeOwner(20ms);
    owner->timer.start();
    std::weak_ptr<Owner> gone = owner;
    // Dropped while its wait is pending; the wait's end must not touch it.
    owner.reset();
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(gone.expired());
}

// The time-outs of one I/O context share its system timer: a short one started while a long one
// runs is not kept waiting for the long one, and stopping one leaves the others as they were.
TEST(TimeoutTimerTest, TimersOfOneContextKeepTheirOwnDeadlines) {
    auto hour = makeOwner(std::chrono::hours(1));
    auto stopped = makeOwner(20ms);
    auto shortest = makeOwner(40ms);
    hour->timer.start();
    stopped->timer.start();
    shortest->timer.start();
    stopped->timer.stop();
    ASSERT_TRUE(testsupport::waitUntil([&] { return shortest->firings().size() == 1; }));
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(stopped->firings().empty());
    EXPECT_TRUE(hour->firings().empty());
    EXPECT_EQ(hour->timer.state(), State::started);

    // The shared timer still waits for the stopped hour; then for nothing at all: a start
    // arms it again each time.
    hour->timer.stop();
    for (size_t round = 1; round <= 2; ++round) {
        stopped->timer.start();
        ASSERT_TRUE(testsupport::waitUntil([&] { return stopped->firings().size() == round; }));
    }
    EXPECT_TRUE(hour->firings().empty());
}

}  // namespace
