/*
 * Tests duration_timer against two clocks moved by hand: wall time, and the time the machine was
 * awake. The fixture swaps the process-wide clock functions for ones that read its own counters
 * and puts the former ones back afterwards, which makes the expected times exact. The difference
 * between the two clocks is what hasMachineSlept() judges. Only the last test reads the real
 * clocks.
 */
#include "Core/DurationTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Core/TimeUtils.h"

namespace {

// Drives both clocks the timer reads by hand.
class DurationTimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mSavedNow = TimeUtils::overrideable::g_getNowFunc;
        mSavedAwake = TimeUtils::overrideable::g_getOSActiveRunningTimeFunc;
        // Must be in place before a timer is constructed, because the timer measures from the
        // values it reads then.
        TimeUtils::overrideable::g_getNowFunc = [this] { return mWall.load(); };
        TimeUtils::overrideable::g_getOSActiveRunningTimeFunc = [this] { return mAwake.load(); };
    }

    void TearDown() override {
        TimeUtils::overrideable::g_getNowFunc = mSavedNow;
        TimeUtils::overrideable::g_getOSActiveRunningTimeFunc = mSavedAwake;
    }

    // The clocks move in two separate steps, so a reader on another thread can see the wall clock
    // ahead of the awake clock for a moment.
    void advance(int64_t wall, int64_t awake) {
        mWall += wall;
        mAwake += awake;
    }

    // Atomic because the threaded test reads the clocks on four threads while the test thread
    // advances them.
    std::atomic<int64_t> mWall{1700000000000};
    std::atomic<int64_t> mAwake{5000};

private:
    std::function<int64_t()> mSavedNow;
    std::function<int64_t()> mSavedAwake;
};

TEST_F(DurationTimerTest, MeasuresWhileRunningAndFreezesWhenFinalized) {
    corlith::duration_timer timer;
    EXPECT_EQ(timer.getElapsedTime(), 0);
    EXPECT_EQ(timer.getElapsedUpTime(), 0);
    EXPECT_FALSE(timer.hasMachineSlept());

    advance(1500, 1400);
    EXPECT_EQ(timer.getElapsedTime(), 1500);
    EXPECT_EQ(timer.getElapsedUpTime(), 1400);

    timer.finalizeTimes();
    advance(10000, 10);
    timer.finalizeTimes();  // a second call changes nothing
    EXPECT_EQ(timer.getElapsedTime(), 1500);
    EXPECT_EQ(timer.getElapsedUpTime(), 1400);
}

TEST_F(DurationTimerTest, SleepIsATenPercentGapBetweenWallAndAwakeTime) {
    struct Case {
        const char* name;
        int64_t wall;
        int64_t awake;
        bool slept;
    };
    // The gap is judged against the awake time, in either direction: 11000 against 10000 is a gap
    // of 1000, exactly a tenth, and counts, while 10999 leaves 999 and does not. With 1000 against
    // 1 the gap is large, but the span is too short to be judged.
    const Case cases[] = {
        {"slept an hour", 3600000, 60000, true},
        {"ten percent", 11000, 10000, true},
        {"just under ten percent", 10999, 10000, false},
        {"awake longer than wall (clock set back)", 2000, 4000, true},
        {"too short to tell", 1000, 0 + 1, false},
        {"no awake time", 5000, 0, false},
        {"no gap", 5000, 5000, false},
    };
    for (const auto& c : cases) {
        corlith::duration_timer timer;
        advance(c.wall, c.awake);
        EXPECT_EQ(timer.hasMachineSlept(), c.slept) << c.name;
        timer.finalizeTimes();
        EXPECT_EQ(timer.hasMachineSlept(), c.slept) << c.name;
    }
}

TEST_F(DurationTimerTest, CopiesCarryTheTimes) {
    corlith::duration_timer running;
    advance(100, 100);
    corlith::duration_timer copy(running);
    advance(100, 100);
    // The copy took over the start time: 100 before copying and 100 after it make 200.
    EXPECT_EQ(copy.getElapsedTime(), 200);  // a running copy keeps running

    running.finalizeTimes();
    corlith::duration_timer assigned;
    assigned = running;
    advance(100, 100);
    // Assignment replaces the target's own start and also carries the frozen state, so the last
    // advance is not counted.
    EXPECT_EQ(assigned.getElapsedTime(), 200);
    EXPECT_EQ(assigned.getElapsedUpTime(), 200);
}

TEST_F(DurationTimerTest, ReadsAndFinalizeFromManyThreads) {
    corlith::duration_timer timer;
    advance(3000, 3000);
    std::vector<std::thread> threads;
    std::atomic<int> inconsistent{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                // All four threads finalize halfway through, so the calls compete with each other
                // and with reads from both before and after.
                if (i == 500) {
                    timer.finalizeTimes();
                }
                // The clocks stood 3000 past the start before the threads began, so a smaller
                // value would mean that a half-finished update was read.
                if (timer.getElapsedTime() < 3000 || timer.hasMachineSlept()) {
                    ++inconsistent;
                }
            }
        });
    }
    // The readers see the two clocks at slightly different moments; keeping the whole
    // advance under a tenth of the elapsed time means no interleaving can look like sleep.
    for (int i = 0; i < 250; ++i) {
        advance(1, 1);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(inconsistent.load(), 0);
    const int64_t frozen = timer.getElapsedTime();
    advance(5000, 5000);
    EXPECT_EQ(timer.getElapsedTime(), frozen);
}

TEST(DurationTimerRealClockTest, ReadAtOnceShowsNoSleep) {
    corlith::duration_timer timer;
    EXPECT_GE(timer.getElapsedTime(), 0);
    // A generous bound of one minute, so that a slow machine does not fail the test.
    EXPECT_LT(timer.getElapsedTime(), 60000);
    EXPECT_GE(timer.getElapsedUpTime(), 0);
    EXPECT_FALSE(timer.hasMachineSlept());
}

}  // namespace
