/*
 * Checks the random helpers both with the real generator and with a scripted one, put in through
 * the process-wide hook g_randFunc. The helpers pass their draws to that hook, so a test can fix
 * the drawn value and record the requested range. Because the hook is shared state, the fixture
 * restores the default after a test, and the exit test changes it in a child process.
 */
#include "Base/Random.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/ExitProbe.h"

namespace {

struct HookCall {
    int low;
    int high;
    bool randomSign;
};

// Replaces the process-wide hook for one test and puts the default back.
class RandomTest : public ::testing::Test {
protected:
    // Also runs after a failed assertion. Without it the hook from answerAlways() would keep a
    // pointer to a destroyed fixture.
    void TearDown() override { corlith::overrideable::g_randFunc = &corlith::defaultRand; }

    // Installs a hook that ignores the range it is given and returns value, even outside that
    // range, while recording the arguments.
    void answerAlways(int value) {
        corlith::overrideable::g_randFunc = [this, value](int low, int high, bool randomSign) {
            mCalls.push_back({low, high, randomSign});
            return value;
        };
    }

    std::vector<HookCall> mCalls;
};

TEST_F(RandomTest, EqualBoundsGiveThatBoundWithoutASign) {
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(corlith::rand(7, 7, true), 7);
        EXPECT_EQ(corlith::defaultRand(-3, -3, true), -3);
    }
}

// Ten distinct values in 0 to 9 prove that both ends belong to the range. With 2000 draws, missing
// one by chance is practically impossible.
TEST_F(RandomTest, DrawsStayInTheClosedRangeAndReachBothEnds) {
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        const int value = corlith::rand(0, 9, false);
        ASSERT_GE(value, 0);
        ASSERT_LE(value, 9);
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), 10u);
}

TEST_F(RandomTest, RandomSignGivesBothSignsAndNeverZero) {
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        const int value = corlith::rand(1, 10, true);
        ASSERT_TRUE((value >= 1 && value <= 10) || (value >= -10 && value <= -1)) << value;
        seen.insert(value);
    }
    // Ten magnitudes times two signs.
    EXPECT_EQ(seen.size(), 20u);
}

// The hook fails the test on arguments other than (1, 2, false), so the draw from 5 to 8 must not
// pass through it. Answer 1 keeps the sign and answer 2 negates.
TEST_F(RandomTest, SignIsDecidedThroughTheHook) {
    // The default draws the magnitude from its engine and asks the hook for the sign.
    for (int answer : {1, 2}) {
        corlith::overrideable::g_randFunc = [answer](int low, int high, bool randomSign) {
            EXPECT_EQ(low, 1);
            EXPECT_EQ(high, 2);
            EXPECT_FALSE(randomSign);
            return answer;
        };
        const int value = corlith::defaultRand(5, 8, true);
        if (answer == 1) {
            EXPECT_TRUE(value >= 5 && value <= 8) << value;
        } else {
            EXPECT_TRUE(value >= -8 && value <= -5) << value;
        }
    }
}

TEST_F(RandomTest, CompanionsCallTheHookWithTheirArguments) {
    answerAlways(1);
    EXPECT_EQ(corlith::rand(3, 30, true), 1);
    EXPECT_TRUE(corlith::rand_bool());
    EXPECT_TRUE(corlith::isPercentSample(1));
    // The spread is drawn as (0, 5, true) and added to the centre: 10 + 1 = 11.
    EXPECT_EQ(corlith::uniform_rand_dist(10, 5), 11);
    ASSERT_EQ(mCalls.size(), 4u);
    const HookCall expected[] = {{3, 30, true}, {1, 2, false}, {1, 100, false}, {0, 5, true}};
    for (std::size_t i = 0; i < mCalls.size(); ++i) {
        EXPECT_EQ(mCalls[i].low, expected[i].low) << i;
        EXPECT_EQ(mCalls[i].high, expected[i].high) << i;
        EXPECT_EQ(mCalls[i].randomSign, expected[i].randomSign) << i;
    }

    answerAlways(2);
    EXPECT_FALSE(corlith::rand_bool());
}

// A draw from 1 to 100 is sampled when it does not exceed the percentage: 50 passes at 50 percent,
// 51 does not. Percentages outside 1 to 100 give false without drawing, so 101 is not treated as
// 100.
TEST_F(RandomTest, PercentSample) {
    struct Case {
        int percent;
        int draw;
        bool sampled;
        bool draws;
    };
    const Case cases[] = {
        {0, 1, false, false}, {-1, 1, false, false}, {101, 1, false, false}, {100, 100, true, true},
        {50, 50, true, true}, {50, 51, false, true}, {1, 2, false, true},
    };
    for (const Case& c : cases) {
        // Calls pile up across answerAlways(), so the record is emptied before its size is
        // checked.
        mCalls.clear();
        answerAlways(c.draw);
        EXPECT_EQ(corlith::isPercentSample(c.percent), c.sampled) << c.percent << " with draw " << c.draw;
        EXPECT_EQ(mCalls.size(), c.draws ? 1u : 0u) << c.percent;
    }
    corlith::overrideable::g_randFunc = &corlith::defaultRand;
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(corlith::isPercentSample(100));
}

TEST_F(RandomTest, UniformDistributionStaysWithinTheSpread) {
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        const int value = corlith::uniform_rand_dist(100, 3);
        ASSERT_GE(value, 97);
        ASSERT_LE(value, 103);
        seen.insert(value);
    }
    EXPECT_TRUE(seen.count(97) && seen.count(103));
}

// Calling an empty std::function throws. A percentage of 0 is decided before the hook is needed
// and so still returns.
TEST_F(RandomTest, EmptyHookThrows) {
    corlith::overrideable::g_randFunc = nullptr;
    EXPECT_THROW(corlith::rand(1, 5, false), std::bad_function_call);
    EXPECT_THROW(corlith::rand_bool(), std::bad_function_call);
    EXPECT_FALSE(corlith::isPercentSample(0));
}

TEST_F(RandomTest, ConcurrentDrawsStayInRange) {
    std::vector<std::thread> threads;
    // One counter per thread avoids a lock; they are read after the joins.
    std::vector<int> outOfRange(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&outOfRange, t] {
            for (int i = 0; i < 5000; ++i) {
                const int value = corlith::rand(-50, 50, false);
                if (value < -50 || value > 50) ++outOfRange[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(outOfRange, std::vector<int>(4, 0));
}

TEST(RandomHookTest, AHookSetByAHostIsNeverDestroyed) {
    // Workers may still draw while the process exits.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The hook is set in the child process, so the parent keeps its own. After the reset the hook
    // holds the last reference, and the probe could go only together with it.
    EXPECT_EXIT(
        {
            auto probe = testsupport::ExitProbe::make("g_randFunc");
            corlith::overrideable::g_randFunc = [probe](int low, int, bool) { return low; };
            probe.reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
