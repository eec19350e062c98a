// The wait of a request between its sends (a token refresh, a delayed retry, a proxy look-up or
// prompt), alone, over the real outstanding-request table and
// the framework's real timer manager.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/Guid.h"
#include "Core/TimerManager.h"
#include "Network/Interfaces/NetworkTypes.h"
#include "Network/Interfaces/RequestContext.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "Network/Tasks/RequestWait.h"
#include "Network/Transfers/ChunkLoopRunner.h"
#include "tests/support/Inbox.h"
#include "tests/support/WaitUntil.h"

namespace {

using network::RequestWait;
using Wait = RequestWait<std::shared_ptr<std::string>>;

// One effective time-out: none set is the default, as long as a day the most; a wait's limit and
// a transfer's chunk size read it, so a time-out of 0 is the default for each of them and a
// given one is not replaced by the default (the slowest link's bytes in 7 s, 224 KiB, come down
// to whole 64 KiB pieces; in the default's 30 s, 960 KiB).
TEST(RequestWaitTest, TheLimitIsTheRequestsEffectiveTimeOut) {
    struct Case {
        const char* name;
        std::chrono::seconds timeout;
        std::chrono::seconds effective;
        size_t chunkKiB;
    };
    const Case cases[] = {
        {"none", std::chrono::seconds(0), network::DEFAULT_NETWORK_TIMEOUT, 960},
        {"negative", std::chrono::seconds(-5), network::DEFAULT_NETWORK_TIMEOUT, 960},
        {"given", std::chrono::seconds(7), std::chrono::seconds(7), 192},
        {"two days", std::chrono::hours(48), std::chrono::hours(24), 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(network::effectiveTimeout(c.timeout), c.effective);
        EXPECT_EQ(Wait::limitFor(c.timeout), c.effective);
        EXPECT_EQ(network::ChunkLoopRunner::transferClientChunkSize(c.timeout), c.chunkKiB * 1024);
    }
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

// Every kind of wait between sends parks the same way: a cancel of its id, or the shutdown, ends it
// at once through the table; an answer ends it and takes it out of the table; a request cancelled
// (or a manager shut down) before it could wait is answered at once.
TEST(RequestWaitTest, AParkedWaitEndsAtItsAnswerACancelOrTheShutdown) {
    enum class End { Answer, Cancel, Shutdown, CancelledBefore, ShutDownBefore };
    struct Case {
        const char* name;
        End end;
        bool parked;
        const char* heard;
    };
    const Case cases[] = {
        {"answered", End::Answer, true, "answer: request"},
        {"cancelled", End::Cancel, true, "cancelled: request"},
        {"shut down", End::Shutdown, true, "cancelled: request"},
        {"cancelled before", End::CancelledBefore, false, "cancelled: request"},
        {"shut down before", End::ShutDownBefore, false, "cancelled: request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = std::make_shared<network::OutstandingRequests>(
            "test", [](const corlith::guid&, const std::function<void()>& cancel) { cancel(); });
        const corlith::guid id = corlith::guid::generateGuid();
        std::shared_ptr<network::RequestContext> context = table->registerNewRequest(id);
        if (c.end == End::CancelledBefore) {
            EXPECT_TRUE(table->cancelOutstandingHttpRequest(id));
        }
        if (c.end == End::ShutDownBefore) table->cancelOutstandingHttpRequests();
        std::vector<std::string> heard;
        auto wait = std::make_shared<Wait>(std::make_shared<std::string>("request"));
        const bool parked = Wait::park(wait, table, id, [&heard](const std::shared_ptr<std::string>& request) {
            heard.push_back("cancelled: " + *request);
        });
        EXPECT_EQ(parked, c.parked);
        EXPECT_EQ(table->isWaiting(id), c.parked);
        if (c.end == End::Answer) {
            if (std::shared_ptr<std::string> request = wait->settle()) heard.push_back("answer: " + *request);
        }
        if (c.end == End::Cancel) {
            EXPECT_TRUE(table->cancelOutstandingHttpRequest(id));
        }
        if (c.end == End::Shutdown) table->cancelOutstandingHttpRequests();
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0], c.heard);
        EXPECT_FALSE(table->isWaiting(id)) << "the wait is still parked";
        EXPECT_FALSE(wait->settle()) << "a late answer finds nothing";
    }
}

}  // namespace
