// The time-limited wait of a request (a token refresh, a delayed retry), alone, on the
// framework's real timer manager.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/TimerManager.h"
#include "Network/Interfaces/NetworkTypes.h"
#include "Network/Tasks/RequestWait.h"
#include "tests/support/Inbox.h"
#include "tests/support/WaitUntil.h"

namespace {

using network::RequestWait;
using Wait = RequestWait<std::shared_ptr<std::string>>;

TEST(RequestWaitTest, TheLimitIsTheRequestsTimeOutHeldToADay) {
    struct Case {
        const char* name;
        std::chrono::seconds timeout;
        std::chrono::seconds limit;
    };
    const Case cases[] = {
        {"none", std::chrono::seconds(0), network::DEFAULT_NETWORK_TIMEOUT},
        {"negative", std::chrono::seconds(-5), network::DEFAULT_NETWORK_TIMEOUT},
        {"given", std::chrono::seconds(7), std::chrono::seconds(7)},
        {"two days", std::chrono::hours(48), std::chrono::hours(24)},
    };
    for (const Case& c : cases) EXPECT_EQ(Wait::limitFor(c.timeout), c.limit) << c.name;
}

TEST(RequestWaitTest, OfManyRacingEndsExactlyOneTakesTheRequest) {
    for (int round = 0; round < 20; ++round) {
        auto wait = std::make_shared<Wait>(std::make_shared<std::string>("request"));
        std::atomic<int> taken{0};
        std::vector<std::thread> enders;
        for (int i = 0; i < 4; ++i) {
            enders.emplace_back([&] {
                if (std::shared_ptr<std::string> request = wait->settle()) {
                    EXPECT_EQ(*request, "request");
                    ++taken;
                }
            });
        }
        for (std::thread& ender : enders) ender.join();
        EXPECT_EQ(taken.load(), 1) << "round " << round;
        EXPECT_TRUE(wait->settled());
    }
}

TEST(RequestWaitTest, AtTheLimitTheTimerTakesTheRequestAndALateAnswerFindsNothing) {
    auto timers = std::make_shared<corlith::TimerManager>();
    auto wait = std::make_shared<Wait>(std::make_shared<std::string>("request"));
    testsupport::Inbox<std::string> ended;
    wait->bound(
        *timers, std::chrono::seconds(1),
        [wait, &ended] {
            if (std::shared_ptr<std::string> request = wait->settle()) ended.put("limit: " + *request);
        },
        corlith::source::location::current(__FILE__, __LINE__, __func__));
    ASSERT_TRUE(ended.waitFor(1));
    EXPECT_EQ(ended.values()[0], "limit: request");
    EXPECT_FALSE(wait->settle()) << "the refresh's late answer has nothing to repeat";
}

TEST(RequestWaitTest, AnAnswerBeforeTheLimitLeavesTheTimerNothing) {
    // A limit far past the test: a timer left armed stays in the manager, where it shows.
    const std::chrono::seconds limit = std::chrono::hours(1);
    auto timers = std::make_shared<corlith::TimerManager>();
    auto wait = std::make_shared<Wait>(std::make_shared<std::string>("request"));
    auto fired = std::make_shared<std::atomic<bool>>(false);
    wait->bound(
        *timers, limit,
        [wait, fired] {
            fired->store(true);
            EXPECT_FALSE(wait->settle());
        },
        corlith::source::location::current(__FILE__, __LINE__, __func__));
    ASSERT_EQ(timers->numTimers(), 1u);
    std::shared_ptr<std::string> request = wait->settle();
    ASSERT_TRUE(request);
    // A wait settled before it is bounded arms no timer at all.
    auto late = std::make_shared<Wait>(std::make_shared<std::string>("other"));
    ASSERT_TRUE(late->settle());
    late->bound(
        *timers, limit, [fired] { fired->store(true); },
        corlith::source::location::current(__FILE__, __LINE__, __func__));
    EXPECT_TRUE(testsupport::waitUntil([&] { return timers->numTimers() == 0; }))
        << "settling cancels the limit's timer";
    EXPECT_FALSE(fired->load());
}

}  // namespace
