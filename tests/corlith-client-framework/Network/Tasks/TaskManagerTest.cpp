/*
 * Runs the task manager on real threads and checks what becomes of each posted piece of work: it
 * runs, its cancel handler runs, or the post is refused and neither does. Where the order matters,
 * a HeldTasks object keeps posted tasks from starting until release(), so that a cancel or a stop
 * falls between the post and the run. Outcome counts the runs and cancels of one post, and the
 * tests wait until these counts settle before they compare them. The last two tests run without
 * holding: work that posts to its own manager, and work that throws.
 */
#include "Network/Tasks/TaskManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Core/Assert.h"
#include "tests/support/HeldTasks.h"
#include "tests/support/Inbox.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

using network::TaskManager;

namespace {

// What became of one posted piece of work.
struct Outcome {
    // Atomic, because the tasks raise these counts on their own threads while the test thread
    // polls them.
    std::atomic<int> ran{0};
    std::atomic<int> cancelled{0};
    std::thread::id thread;

    // Both callbacks capture this, so an Outcome must outlive its task; the tests wait for
    // settled() before it leaves scope.
    std::function<void()> body() {
        return [this] {
            // Stored before ran goes up: a reader that has seen settled() become true through the
            // atomic can then read this plain field without a race.
            thread = std::this_thread::get_id();
            ++ran;
        };
    }
    std::function<void()> onCancelled() {
        return [this] { ++cancelled; };
    }
    bool settled() const { return ran + cancelled > 0; }
};

TEST(TaskManagerTest, PostedWorkRunsOnceOnATaskNamedAfterThePost) {
    testsupport::HeldTasks held;
    TaskManager manager("Tests");
    Outcome named;
    Outcome unnamed;
    EXPECT_TRUE(manager.post("lookup", named.body(), named.onCancelled(), CORLITH_LOCATION));
    EXPECT_TRUE(manager.post(unnamed.body(), unnamed.onCancelled(), CORLITH_LOCATION));
    // Nothing runs on the posting thread.
    EXPECT_EQ(named.ran + unnamed.ran, 0);
    // Tasks are listed in the order of their posts, already while held; a post without a name gets
    // <UNKNOWN> in its place.
    EXPECT_EQ(held.created(), (std::vector<std::string>{"lookup TaskManager", "<UNKNOWN> TaskManager"}));

    held.release();
    ASSERT_TRUE(testsupport::waitUntil([&] { return named.settled() && unnamed.settled(); }));
    EXPECT_EQ(named.ran, 1);
    EXPECT_EQ(unnamed.ran, 1);
    EXPECT_EQ(named.cancelled + unnamed.cancelled, 0);
    EXPECT_NE(named.thread, std::this_thread::get_id());
}

TEST(TaskManagerTest, CancelAllCancelsPendingWorkAndLetsLaterWorkRun) {
    testsupport::HeldTasks held;
    TaskManager manager("Tests");
    Outcome before;
    Outcome after;
    manager.post(before.body(), before.onCancelled(), CORLITH_LOCATION);
    // Taken before cancelAll, which cancels this token and puts a fresh one in its place for later
    // posts.
    const pplx::cancellation_token oldToken = manager.getCancellationToken();
    manager.cancelAll();
    manager.post(after.body(), after.onCancelled(), CORLITH_LOCATION);
    // One entry for each task in post order: the first was posted under the old token, the second
    // under the new one.
    EXPECT_EQ(held.cancelled(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(oldToken.is_canceled());
    EXPECT_FALSE(manager.getCancellationToken().is_canceled());

    held.release();
    ASSERT_TRUE(testsupport::waitUntil([&] { return before.settled() && after.settled(); }));
    EXPECT_EQ(before.ran, 0);
    EXPECT_EQ(before.cancelled, 1);
    EXPECT_EQ(after.ran, 1);
    EXPECT_EQ(after.cancelled, 0);
}

TEST(TaskManagerTest, StopCancelsPendingWorkAndRefusesNewWorkForGood) {
    testsupport::LogCapture log;
    testsupport::HeldTasks held;
    TaskManager manager("Tests");
    Outcome pending;
    manager.post(pending.body(), pending.onCancelled(), CORLITH_LOCATION);

    manager.stop();
    Outcome refused;
    EXPECT_FALSE(manager.post("late", refused.body(), refused.onCancelled(), CORLITH_LOCATION));
    // A cancelAll after the stop does not bring the manager back.
    manager.cancelAll();
    EXPECT_FALSE(manager.post(refused.body(), refused.onCancelled(), CORLITH_LOCATION));
    EXPECT_TRUE(manager.getCancellationToken().is_canceled());
    // The token and the source must agree after a stop, for code that holds on to either of them.
    EXPECT_TRUE(manager.getCancellationTokenSource().get_token().is_canceled());
    manager.stop();
    // Only the first post made a task; the two refused ones made none.
    EXPECT_EQ(held.created().size(), 1u);

    held.release();
    ASSERT_TRUE(testsupport::waitUntil([&] { return pending.settled(); }));
    EXPECT_EQ(pending.ran, 0);
    EXPECT_EQ(pending.cancelled, 1);
    // A refused post calls neither callback, so its caller learns of it from the returned false
    // alone.
    EXPECT_EQ(refused.ran + refused.cancelled, 0);
    const auto lines = log.messagesWith("TaskManager: 0x");
    // One line for each refused post, the same whether or not the post had a name.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], lines[1]);
}

TEST(TaskManagerTest, WorkMayPostWorkToItsOwnManager) {
    auto manager = std::make_shared<TaskManager>("Tests");
    testsupport::Inbox<std::string> done;
    manager->post(
        "outer",
        [manager, &done] {
            // The shared pointer captured by the outer work keeps the manager alive for this inner
            // post.
            manager->post(
                "inner", [&done] { done.put("inner"); }, nullptr, CORLITH_LOCATION);
            done.put("outer");
        },
        nullptr, CORLITH_LOCATION);
    ASSERT_TRUE(done.waitFor(2));
    // The inner work may finish before or after the outer one, so the count is checked and not the
    // order.
    EXPECT_EQ(done.values().size(), 2u);
}

TEST(TaskManagerTest, ExceptionsOfWorkAreObservedAndTheManagerGoesOn) {
    testsupport::Inbox<std::string> reports;
    // The hook is global and refers to the local inbox, so it is taken out again at the end of the
    // test.
    corlith::overrideable::g_corlithAssertFunc = [&reports](const std::string&, int, const std::string&,
                                                            const std::string&,
                                                            const std::string& message) { reports.put(message); };
    TaskManager manager("Tests");
    Outcome failing;
    manager.post(
        "failing", [] { throw std::runtime_error("work failed"); }, failing.onCancelled(), CORLITH_LOCATION);
    ASSERT_TRUE(reports.waitFor(1));
    EXPECT_NE(reports.values()[0].find("work failed"), std::string::npos);

    // A body that gives up by cancelling ends as cancelled: its handler runs instead.
    Outcome givingUp;
    manager.post([] { throw pplx::task_canceled(); }, givingUp.onCancelled(), CORLITH_LOCATION);
    Outcome next;
    manager.post(next.body(), next.onCancelled(), CORLITH_LOCATION);
    ASSERT_TRUE(testsupport::waitUntil([&] { return givingUp.settled() && next.settled(); }));
    EXPECT_EQ(givingUp.cancelled, 1);
    EXPECT_EQ(next.ran, 1);
    // An exception other than a cancel goes to the assert hook and does not count as a cancel;
    // giving up by cancelling adds no report, so one report is left in all.
    EXPECT_EQ(failing.cancelled, 0);
    EXPECT_EQ(reports.values().size(), 1u);
    corlith::overrideable::g_corlithAssertFunc = nullptr;
}

}  // namespace
