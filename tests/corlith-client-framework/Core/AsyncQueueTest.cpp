/*
 * Drives AsyncQueue from the test thread and observes what its worker does. Many tests first queue
 * a task that blocks on a Gate, let further tasks pile up behind it, then open the gate and read
 * the run order from a Journal. They cover urgency, cancellation, exceptions, suspension, and
 * stopping from outside and from the worker itself. The last fixture points the root logger at the
 * queue under test, so that a log line written with the queue's lock held would block the worker.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/AsyncQueue.h"
#include "Core/RootLoggerWrapper.h"
#include "Core/ThreadUtilities.h"
#include "tests/corlith-client-framework/Core/CapturingSink.h"
#include "tests/support/LogCapture.h"

using corlith::testing::Gate;

namespace {

// An upper bound and not a delay: a wait ends as soon as its condition holds, and a hang becomes a
// failed check after 30 seconds.
constexpr auto kLimit = std::chrono::seconds(30);

// What ran, in order, on which thread.
class Journal {
public:
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.push_back(entry);
        mChanged.notify_all();
    }
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> lock(mMutex);
        // The copy is made under the lock, so the test can compare it while the worker goes on
        // adding entries.
        return mEntries;
    }
    bool waitForCount(std::size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        // The condition is tested before the first sleep as well, so entries added before this
        // call count too.
        return mChanged.wait_for(lock, kLimit, [&] { return mEntries.size() >= count; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mEntries;
};

// The name is copied into the task, but the journal is held by reference and must outlive every
// task recorded into it.
std::function<void()> record(Journal& journal, const std::string& name) {
    return [&journal, name] { journal.add(name); };
}

// Blocks the worker until the gate opens; tells the test when the worker is inside.
std::function<void()> hold(Gate& entered, Gate& release) {
    return [&entered, &release] {
        // Opened before the wait, so once the test gets past entered.wait() this task is in hand
        // and no longer counted among the queued ones.
        entered.open();
        // The wait has its own time limit, so a gate that is never opened does not hold the worker
        // for good.
        release.wait();
    };
}

TEST(AsyncQueueTest, RunsNormalTasksInOrderAndUrgentOnesFirst) {
    AsyncQueue queue("Order", false);
    Journal journal;
    Gate entered, release;
    queue.create_task("hold", hold(entered, release), NORMAL, DEFAULT_TASK_TYPE);
    ASSERT_TRUE(entered.wait());
    EXPECT_EQ(queue.currentTask(), "hold");
    for (const char* name : {"a", "b", "c"}) queue.create_task(name, record(journal, name), NORMAL, DEFAULT_TASK_TYPE);
    queue.create_task("urgent", record(journal, "urgent"), URGENT, DEFAULT_TASK_TYPE);
    // Any urgency other than 1 counts as normal.
    queue.create_task("odd", record(journal, "odd"), static_cast<TASK_URGENCY>(7), DEFAULT_TASK_TYPE);
    EXPECT_TRUE(queue.hasTasks());
    // The held task is not counted: a, b, c, urgent and odd make 5.
    EXPECT_EQ(queue.numberOfTasks(), 5u);
    release.open();
    ASSERT_TRUE(journal.waitForCount(5));
    // "urgent" overtakes a, b and c although it was queued after them, while "odd" keeps its place
    // at the end.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"urgent", "a", "b", "c", "odd"}));
    queue.stop();
    EXPECT_FALSE(queue.hasTasks());
    EXPECT_EQ(queue.currentTask(), "");
}

TEST(AsyncQueueTest, WorkerIsNamedAfterTheQueueAndTheTask) {
    AsyncQueue queue("Names", false);
    std::string nameInside;
    bool onWorker = false;
    Gate done;
    queue.create_task(
        "job",
        [&] {
            nameInside = ThreadUtilities::getThreadName();
            onWorker = queue.isCurrentThreadInThreadPool();
            done.open();
        },
        NORMAL, DEFAULT_TASK_TYPE);
    // The plain variables written by the task can be read after this: opening and waiting lock the
    // same mutex, which orders the writes before the reads.
    ASSERT_TRUE(done.wait());
    queue.stop();
    // Built from the queue's name and the task's: "Names" and "job" give AsyncQueue::Names[job].
    EXPECT_EQ(nameInside, "AsyncQueue::Names[job]");
    EXPECT_TRUE(onWorker);
    // The same question asked on the test thread, which is not the queue's worker.
    EXPECT_FALSE(queue.isCurrentThreadInThreadPool());
    EXPECT_NE(queue.getThreadId(), std::thread::native_handle_type{});
}

TEST(AsyncQueueTest, CancelsQueuedTasksByTypeAndKeepsTheOthersInOrder) {
    AsyncQueue queue("Cancel", false);
    Journal journal;
    Gate entered, release;
    queue.create_task("hold", hold(entered, release), NORMAL, DEFAULT_TASK_TYPE);
    ASSERT_TRUE(entered.wait());
    // The numbers serve only as two different type tags for cancellation.
    const auto kept = static_cast<TaskTypes>(1);
    const auto dropped = static_cast<TaskTypes>(2);
    queue.create_task("k1", record(journal, "k1"), NORMAL, kept);
    queue.create_task("d1", record(journal, "d1"), NORMAL, dropped);
    queue.create_task("k2", record(journal, "k2"), NORMAL, kept);
    queue.create_task("d2", record(journal, "d2"), URGENT, dropped);
    queue.create_task("k3", record(journal, "k3"), NORMAL, kept);
    queue.cancelAllTasks(dropped);
    // Cancelling reaches the urgent tasks as well as the normal ones: of five queued tasks d1 and
    // d2 go, and three remain.
    EXPECT_EQ(queue.numberOfTasks(), 3u);
    // Has the cancelled type but is queued after the cancellation, which affects only what was
    // waiting at that moment, so it runs.
    queue.create_task("end", record(journal, "end"), NORMAL, dropped);
    release.open();
    ASSERT_TRUE(journal.waitForCount(4));
    queue.stop();
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"k1", "k2", "k3", "end"}));
}

TEST(AsyncQueueTest, CancelEveryTaskEmptiesBothDequesWithoutRunningThem) {
    // No worker: the queue only stores tasks, so what it holds can be inspected.
    AsyncQueue queue(PROCESSING, "Store", true, false);
    bool ran = false;
    queue.create_task(
        "p", [&] { ran = true; }, NORMAL, DEFAULT_TASK_TYPE);
    queue.create_task(
        "q", [&] { ran = true; }, NORMAL, static_cast<TaskTypes>(5));
    EXPECT_EQ(queue.numberOfTasks(), 2u);
    // No thread was started, so the handle is still the default one.
    EXPECT_EQ(queue.getThreadId(), std::thread::native_handle_type{});
    // While processing, cancellation by type works on the pending deque.
    queue.cancelAllTasks(static_cast<TaskTypes>(5));
    // Only "q" has type 5, so the count falls from 2 to 1 and "p" is left for cancelEveryTask.
    EXPECT_EQ(queue.numberOfTasks(), 1u);
    queue.cancelEveryTask();
    EXPECT_EQ(queue.numberOfTasks(), 0u);
    EXPECT_FALSE(queue.hasTasks());
    queue.stop();
    EXPECT_TRUE(queue.isStopped());
    EXPECT_FALSE(ran);
}

TEST(AsyncQueueTest, InitialisingQueueHoldsTasksBackAndProcessingQueueSwapsToRunning) {
    testsupport::LogCapture capture;
    {
        AsyncQueue held(INITIALISING, "Held", false, false);
        bool ran = false;
        held.create_task(
            "never", [&] { ran = true; }, NORMAL, DEFAULT_TASK_TYPE);
        EXPECT_EQ(held.numberOfTasks(), 1u);
        // Stopping does not run the held task either, unlike the stop of a suspended queue, which
        // runs what is left.
        held.stop();
        EXPECT_FALSE(ran);
    }
    AsyncQueue processing(PROCESSING, "Swapper", false, false);
    Journal journal;
    // The worker may swap to running before, between or after these calls; the order 1, 2, 3 must
    // hold in each case.
    for (const char* name : {"1", "2", "3"})
        processing.create_task(name, record(journal, name), NORMAL, DEFAULT_TASK_TYPE);
    ASSERT_TRUE(journal.waitForCount(3));
    processing.stop();
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"1", "2", "3"}));
    ASSERT_TRUE(capture.sink().waitFor("Threadpool state is now running, name: Swapper"));
}

TEST(AsyncQueueTest, ExceptionsAreLoggedAndTheNextTaskRuns) {
    testsupport::LogCapture capture;
    AsyncQueue queue("Throwing", false);
    Journal journal;
    // Derives from std::exception, so its what() text can be logged together with the task's name.
    queue.create_task(
        "bad", [] { throw std::runtime_error("boom"); }, NORMAL, DEFAULT_TASK_TYPE);
    // An int is not a std::exception, so this takes the generic path, where only the task's name
    // is logged.
    queue.create_task(
        "odd", [] { throw 42; }, NORMAL, DEFAULT_TASK_TYPE);
    // Its journal entry proves that the worker outlived both exceptions.
    queue.create_task("good", record(journal, "good"), NORMAL, DEFAULT_TASK_TYPE);
    ASSERT_TRUE(journal.waitForCount(1));
    queue.stop();
    ASSERT_TRUE(capture.sink().waitFor(
        "AsyncQueue[Throwing] Encountered an exception while running a task: boom with a task name of bad"));
    ASSERT_TRUE(capture.sink().waitFor("AsyncQueue[Throwing] Encountered a generic exception while running task odd"));
}

TEST(AsyncQueueTest, DestroyedExceptionEndsTheWorker) {
    testsupport::LogCapture capture;
    AsyncQueue queue("Ending", false);
    Gate entered, release;
    bool laterRan = false;
    // Unlike other exceptions, which are logged before the worker goes on,
    // AsyncQueueDestroyedException makes the worker leave its loop.
    queue.create_task(
        "last",
        [&] {
            entered.open();
            release.wait();
            throw AsyncQueueDestroyedException();
        },
        NORMAL, DEFAULT_TASK_TYPE);
    ASSERT_TRUE(entered.wait());
    // Queued while "last" is still in hand, so it is already waiting when the exception is thrown.
    // It is neither run nor removed, which gives the count of 1 at the end.
    queue.create_task(
        "later", [&] { laterRan = true; }, NORMAL, DEFAULT_TASK_TYPE);
    release.open();
    ASSERT_TRUE(capture.sink().waitFor("AsyncQueue[Ending] Destructed running tasklast"));
    // The worker has ended; stopping only joins it and nothing further runs.
    queue.stop();
    EXPECT_FALSE(laterRan);
    EXPECT_EQ(queue.numberOfTasks(), 1u);
}

TEST(AsyncQueueTest, SuspensionOnAnIdleQueueIsImmediateAndNeverCallsBack) {
    AsyncQueue queue("IdleSuspend", false);
    bool called = false;
    // True means that the queue is suspended already, because no task is in hand. The caller can
    // go on at once, and the callback is dropped.
    EXPECT_TRUE(queue.suspendProcessingWhenFinished([&] { called = true; }));
    Journal journal;
    queue.create_task("waiting", record(journal, "waiting"), NORMAL, DEFAULT_TASK_TYPE);
    EXPECT_EQ(queue.numberOfTasks(), 1u);  // suspended: still queued
    queue.resumeProcessing();
    ASSERT_TRUE(journal.waitForCount(1));
    queue.stop();
    EXPECT_FALSE(called);
}

TEST(AsyncQueueTest, SuspendsAfterTheTaskInHandAndCallsBackOnTheWorker) {
    AsyncQueue queue("Suspend", false);
    Journal journal;
    Gate entered, release, suspended;
    queue.create_task("hold", hold(entered, release), NORMAL, DEFAULT_TASK_TYPE);
    ASSERT_TRUE(entered.wait());
    queue.create_task("a", record(journal, "a"), NORMAL, DEFAULT_TASK_TYPE);
    queue.create_task("b", record(journal, "b"), NORMAL, DEFAULT_TASK_TYPE);
    int calls = 0;
    std::string nameInCallback;
    bool onWorker = false;
    // False means that a task is still in hand: the suspension takes effect when "hold" returns,
    // and the callback then reports it.
    EXPECT_FALSE(queue.suspendProcessingWhenFinished([&] {
        ++calls;
        nameInCallback = ThreadUtilities::getThreadName();
        onWorker = queue.isCurrentThreadInThreadPool();
        suspended.open();
    }));
    release.open();
    ASSERT_TRUE(suspended.wait());
    // Suspended: the queued tasks stay where they are.
    queue.create_task("c", record(journal, "c"), NORMAL, DEFAULT_TASK_TYPE);
    // a and b were waiting before the suspension and c was added during it. All three stay queued,
    // and resuming runs them in that order.
    EXPECT_EQ(queue.numberOfTasks(), 3u);
    EXPECT_TRUE(journal.entries().empty());
    queue.resumeProcessing();
    ASSERT_TRUE(journal.waitForCount(3));
    queue.stop();
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"a", "b", "c"}));
    // Neither resuming nor stopping may call it again.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onWorker);
    // During the callback the worker's name carries "Suspension" where a task's name would stand.
    EXPECT_EQ(nameInCallback, "AsyncQueue::Suspend[Suspension]");
}

TEST(AsyncQueueTest, StopOfASuspendedQueueRunsWhatIsLeftAndReturns) {
    AsyncQueue queue("SuspendedStop", false);
    // A null callback is accepted, and since the queue is idle the suspension holds from here on.
    ASSERT_TRUE(queue.suspendProcessingWhenFinished(nullptr));
    Journal journal;
    queue.create_task("a", record(journal, "a"), NORMAL, DEFAULT_TASK_TYPE);
    queue.create_task("b", record(journal, "b"), NORMAL, DEFAULT_TASK_TYPE);
    // No resumeProcessing is needed: stop() itself gets the suspended worker going, lets it run
    // both tasks and returns when it has ended. That is why the journal can be read below without
    // waiting.
    queue.stop();
    EXPECT_TRUE(queue.isStopped());
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"a", "b"}));
}

TEST(AsyncQueueTest, StopRunsWhatIsQueuedRefusesNewTasksAndIsIdempotent) {
    auto queue = std::make_shared<AsyncQueue>("Stop", false);
    Journal journal;
    Gate entered, release;
    std::atomic<bool> probeDropped{false};
    queue->create_task("hold", hold(entered, release), NORMAL, DEFAULT_TASK_TYPE);
    ASSERT_TRUE(entered.wait());
    queue->create_task("queued", record(journal, "queued"), NORMAL, DEFAULT_TASK_TYPE);
    // stop() blocks until the worker has finished, and the worker is inside "hold". A second
    // thread makes the call so that the test can look at the queue in between.
    std::thread stopper([&] { queue->stop(); });
    // Once the stop is under way new tasks are dropped: probe until one is.
    for (int i = 0; i < 30000 && !probeDropped; ++i) {
        // The worker is held and cannot take tasks, so the count changes only through the probe:
        // one more means accepted, the same number means refused. Accepted probes run later as
        // empty tasks and leave no journal entry.
        const unsigned before = queue->numberOfTasks();
        queue->create_task(
            "probe", [] {}, NORMAL, DEFAULT_TASK_TYPE);
        if (queue->numberOfTasks() == before)
            probeDropped = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(probeDropped);
    // Being asked to stop is not being stopped: the state changes only after the worker is done,
    // and it is still held here.
    EXPECT_FALSE(queue->isStopped());
    release.open();
    stopper.join();
    EXPECT_TRUE(queue->isStopped());
    // Accepted before the stop began, so it still ran.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"queued"}));

    // After the stop a task is stored but never run; a second stop returns at once.
    queue->create_task("after", record(journal, "after"), NORMAL, DEFAULT_TASK_TYPE);
    EXPECT_EQ(queue->numberOfTasks(), 1u);
    queue->stop();
    EXPECT_TRUE(queue->isStopped());
    EXPECT_EQ(journal.entries().size(), 1u);
}

TEST(AsyncQueueTest, StopFromTheWorkerDetachesItAndItEndsAfterTheQueueIsGone) {
    auto queue = std::make_shared<AsyncQueue>("SelfStop", false);
    Journal journal;
    Gate entered, release, done;
    queue->create_task("hold", hold(entered, release), NORMAL, DEFAULT_TASK_TYPE);
    ASSERT_TRUE(entered.wait());
    // The task holds the last reference: the queue object is destroyed on its own worker
    // once the task is done with it, while the worker still has a task to run.
    queue->create_task(
        "stopper",
        [&journal, self = queue] {
            // A thread cannot join itself, so on its own worker stop() detaches the thread and
            // returns. The queue then counts as stopped although the worker still has "after" to
            // run.
            self->stop();
            journal.add(self->isStopped() ? "stopped" : "running");
        },
        NORMAL, DEFAULT_TASK_TYPE);
    // Runs when the queue object may already be gone, so the worker cannot depend on the object's
    // own members to get here.
    queue->create_task(
        "after",
        [&] {
            journal.add("after");
            done.open();
        },
        NORMAL, DEFAULT_TASK_TYPE);
    const uint64_t created = AsyncQueue::sInstanceCount.load();
    // Drops the test's reference and leaves the copy held by the "stopper" task as the last one.
    queue.reset();
    release.open();
    // The remaining task uses the journal and the gate by reference, so the test must not leave
    // before that task has run.
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"stopped", "after"}));
    EXPECT_EQ(AsyncQueue::sInstanceCount.load(), created);  // never decremented
}

// The root logger runs on the queue under test, as it does on its own queue in the
// product: the queue's log lines are then queued on that very queue.
class AsyncQueueUnderTheLoggerTest : public ::testing::Test {
protected:
    std::shared_ptr<AsyncQueue> logOn(std::shared_ptr<AsyncQueue> queue) {
        corlith::RootLoggerWrapper::configThreading(queue);
        return queue;
    }
    // Puts the logger back on a queue of its own. A queue whose worker deadlocked can
    // never be joined, so after a failure it is kept for the rest of the process.
    void restoreLogger(const std::shared_ptr<AsyncQueue>& queue) {
        corlith::RootLoggerWrapper::configThreading(std::make_shared<AsyncQueue>("RootLogger", false));
        if (HasFailure()) new std::shared_ptr<AsyncQueue>(queue);
    }
};

TEST_F(AsyncQueueUnderTheLoggerTest, SuspensionIsLoggedWithoutHoldingTheQueue) {
    testsupport::LogCapture capture;  // registered first: from then on lines are written
    auto queue = logOn(std::make_shared<AsyncQueue>("RootLogger", false));
    Gate entered, release, suspended;
    queue->create_task("hold", hold(entered, release), NORMAL, DEFAULT_TASK_TYPE);
    ASSERT_TRUE(entered.wait());
    queue->create_task(
        "queued", [] {}, NORMAL, DEFAULT_TASK_TYPE);
    EXPECT_FALSE(queue->suspendProcessingWhenFinished([&] { suspended.open(); }));
    release.open();
    // If the worker logged with the queue's lock held, queuing the log line would need that same
    // lock and would never return. The time limit turns such a block into a failed check.
    const bool reached = suspended.wait(std::chrono::seconds(10));
    EXPECT_TRUE(reached) << "the worker never reached its suspension";
    if (reached) {
        // The suspension's log line is itself a task of this suspended queue, so it can reach the
        // sink only after the queue is resumed. When the suspension was not reached this is
        // skipped, as a call on a blocked queue might not return.
        queue->resumeProcessing();
        EXPECT_TRUE(capture.sink().waitFor(
            "mHasFinishedFunc is not nil, so we are ready to suspend and notify callback: RootLogger"));
    }
    restoreLogger(queue);
}

TEST_F(AsyncQueueUnderTheLoggerTest, SwapIsLoggedWithoutHoldingTheQueue) {
    testsupport::LogCapture capture;
    // The constructor holds the queue's lock while the worker starts, so the logger takes
    // the queue before the worker's first pass, which is when it swaps.
    auto queue = logOn(std::make_shared<AsyncQueue>(PROCESSING, "RootLogger", false, false));
    // The line arrives only if the worker gets past the swap and then runs the log task it has
    // queued on itself.
    EXPECT_TRUE(capture.sink().waitFor("Threadpool state is now running, name: RootLogger", std::chrono::seconds(10)));
    restoreLogger(queue);
}

}  // namespace
