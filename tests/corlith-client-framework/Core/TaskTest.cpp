/*
 * Exercises how tasks are started, measured, cancelled and reported when they fail. The fixture
 * replaces the process-wide assertion hook with one that collects reports, and puts it and both
 * creation hooks back afterwards, so a test may swap them freely. Tests that need exact numbers
 * run tasks inline on the calling thread; the others use real workers and poll for the outcome.
 * Statistics are shared by the process, so a test clears them, compares with a count read
 * beforehand, or uses a location of its own.
 */
#include "Core/Task.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pplx/pplxtasks.h>
#include "tests/support/OwnThreadScheduler.h"
#include "tests/support/WaitUntil.h"

#include "Core/Assert.h"
#include "Core/RootLoggerWrapper.h"
#include "Core/ThreadUtilities.h"
#include "Core/TimeUtils.h"
#include "tests/support/LogCapture.h"

using namespace std::chrono_literals;
using corlith::source::location;
namespace task = corlith::task;
namespace stats = corlith::task::stats;

namespace {

location makeLocation(const char* file, const char* function, int line) {
    location loc;
    loc.file = file;
    loc.function = function;
    loc.line = line;
    return loc;
}

using testsupport::waitUntil;

// Answers 0 for a missing key as well as for a stored 0; hasKey() tells the two apart.
uint64_t valueOf(const stats::Entries& entries, const std::string& key) {
    for (const auto& entry : entries) {
        if (entry.first == key) {
            return entry.second;
        }
    }
    return 0;
}

bool hasKey(const stats::Entries& entries, const std::string& key) {
    for (const auto& entry : entries) {
        if (entry.first == key) {
            return true;
        }
    }
    return false;
}

struct AssertReport {
    std::string function;
    std::string expression;
    std::string message;
};

// Collects what reaches corlith::assertImpl and restores the hooks it replaced.
class TaskTest : public ::testing::Test {
protected:
    // The old hooks are saved before the assertion hook is replaced. The new one captures this, so
    // TearDown() has to take it out before the fixture goes away.
    void SetUp() override {
        mSavedCreate = task::overrideable::g_createTask;
        mSavedCreateWithCancellation = task::overrideable::g_createTaskWithCancellation;
        mSavedAssert = corlith::overrideable::g_corlithAssertFunc;
        corlith::overrideable::g_corlithAssertFunc = [this](const std::string&, int, const std::string& function,
                                                            const std::string& expression, const std::string& message) {
            // Failing tasks call the hook from a worker, hence the lock. The report is stored and
            // the waiter woken before the optional throw, so waitForReports() also sees the report
            // of a hook that throws.
            std::lock_guard<std::mutex> lock(mMutex);
            mReports.push_back({function, expression, message});
            mChanged.notify_all();
            if (mThrowFromHook) {
                throw std::runtime_error("hook refused");
            }
        };
    }

    void TearDown() override {
        task::overrideable::g_createTask = mSavedCreate;
        task::overrideable::g_createTaskWithCancellation = mSavedCreateWithCancellation;
        corlith::overrideable::g_corlithAssertFunc = mSavedAssert;
    }

    // Waits until at least count reports are in or 20 seconds have passed, then returns a copy of
    // what there is, so callers have to check the size. A count of 0 returns at once and serves as
    // a snapshot.
    std::vector<AssertReport> waitForReports(size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, 20s, [&] { return mReports.size() >= count; });
        return mReports;
    }

    // Runs tasks on the calling thread, through the real wrapper: statistics become exact.
    static void runInline() {
        // Making the wrapper counts the task as queued and calling it counts it as started. Doing
        // both here keeps the bookkeeping but removes the change of thread, so the numbers are
        // final when create() returns.
        task::overrideable::g_createTask = [](const task::Function& f, const location& loc, const std::string& name) {
            task::wrappedFunction(f, loc, name, false)();
        };
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<AssertReport> mReports;
    // Atomic, because the test thread sets it while a worker may be reading it in the hook.
    std::atomic<bool> mThrowFromHook{false};

private:
    task::CreateTaskFunc mSavedCreate;
    task::CreateTaskWithCancellationFunc mSavedCreateWithCancellation;
    corlith::overrideable::AssertFunc mSavedAssert;
};

TEST_F(TaskTest, KeyNamesFileFunctionLineAndTaskName) {
    struct Case {
        const char* label;
        const char* file;
        const char* name;
        const char* key;
    };
    // Only the last part of the path enters the key, whichever kind of slash is used, and the
    // parentheses appear only with a task name. So x/y/Timer.cc, run, 42 and no name give
    // Timer.cc::run:42.
    const Case cases[] = {
        {"slashes", "x/y/Timer.cc", "TimerManager", "Timer.cc::run:42(TimerManager)"},
        {"no name", "x/y/Timer.cc", "", "Timer.cc::run:42"},
        {"backslashes", "c:\\src\\Timer.cc", "Q", "Timer.cc::run:42(Q)"},
        {"bare file", "Timer.cc", "", "Timer.cc::run:42"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stats::summary::flatten(makeLocation(c.file, "run", 42), c.name), c.key) << c.label;
    }
}

TEST_F(TaskTest, BodyRunsOnAWorkerNamedAfterTheTask) {
    location loc = makeLocation("dir/NamedTask.cc", "body", 7);
    struct Seen {
        std::mutex mutex;
        bool ran = false;
        std::string threadName;
        std::thread::id worker;
    };
    // Shared, so the worker may still release the mutex after the test has moved on.
    auto seen = std::make_shared<Seen>();

    task::create(
        [seen] {
            std::lock_guard<std::mutex> lock(seen->mutex);
            seen->threadName = ThreadUtilities::getThreadName();
            seen->worker = std::this_thread::get_id();
            seen->ran = true;
        },
        loc, "Named");

    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(seen->mutex);
        return seen->ran;
    }));
    {
        std::lock_guard<std::mutex> lock(seen->mutex);
        EXPECT_NE(seen->worker, std::this_thread::get_id());
        // The full name is the task name, a colon and the location; the expectation is cut to 63
        // characters because thread names are.
        EXPECT_EQ(seen->threadName, ("Named:" + loc.to_string()).substr(0, 63));
    }

    // The statistics are kept after the body returns.
    const std::string key = "NamedTask.cc::body:7(Named)";
    // The execution time is stored after the body returns, which is later than the moment ran was
    // set, so the key has to be polled for. The exact count below needs a location that no other
    // task uses.
    EXPECT_TRUE(waitUntil([&] { return hasKey(stats::get_total_task_execution_time(0), key); }));
    EXPECT_EQ(valueOf(stats::get_task_count(0), key), 1u);
}

TEST_F(TaskTest, StatisticsFollowQueueAndExecutionTimes) {
    // Awake time is what the statistics measure; drive it by hand.
    static std::atomic<int64_t> fakeAwakeMs{1000};
    auto savedAwake = TimeUtils::overrideable::g_getOSActiveRunningTimeFunc;
    TimeUtils::overrideable::g_getOSActiveRunningTimeFunc = [] { return fakeAwakeMs.load(); };
    runInline();
    stats::clear();
    // clear() leaves queued tasks counted, and earlier tests may have left some behind, so this
    // count is compared with a baseline and not with 0.
    const uint64_t queuedBefore = stats::get_current_queued_tasks();

    location outerLoc = makeLocation("a/Stats.cc", "outer", 1);
    location innerLoc = makeLocation("a/Stats.cc", "inner", 2);

    // Wrapping the function without calling it leaves the task queued, so the clock can be moved
    // between queueing and start.
    task::Function outer = task::wrappedFunction(
        [&] {
            EXPECT_EQ(stats::get_current_outstanding_tasks(), 1u);
            fakeAwakeMs += 30;
            // Runs inside the outer body because tasks are inline. Both tasks are then outstanding
            // at once, and the inner 5 ms also count towards the outer run: 30 + 5 = 35.
            task::create(
                [&] {
                    EXPECT_EQ(stats::get_current_outstanding_tasks(), 2u);
                    fakeAwakeMs += 5;
                },
                innerLoc, "");
        },
        outerLoc, "", false);
    EXPECT_EQ(stats::get_current_queued_tasks(), queuedBefore + 1);
    fakeAwakeMs += 50;  // time in the queue
    outer();
    // A second, shorter run of the same call site.
    task::create([&] { fakeAwakeMs += 10; }, outerLoc, "");

    TimeUtils::overrideable::g_getOSActiveRunningTimeFunc = savedAwake;

    EXPECT_EQ(stats::get_current_queued_tasks(), queuedBefore);
    EXPECT_EQ(stats::get_current_outstanding_tasks(), 0u);
    EXPECT_EQ(stats::get_max_outstanding_tasks(), 2u);
    // Only the first outer run had to wait: the clock moved by 50 between wrapping and calling it.
    // The other two started as soon as they were made.
    EXPECT_EQ(stats::get_max_queue_time(), 50u);
    EXPECT_EQ(stats::get_outstanding_tasks_at_max_queue_time(), 1u);
    // The outer location ran twice, for 35 and 10 ms: the count is 2, the maximum 35 and the total
    // 45.
    EXPECT_EQ(valueOf(stats::get_task_count(0), "Stats.cc::outer:1"), 2u);
    EXPECT_EQ(valueOf(stats::get_max_task_execution_time(0), "Stats.cc::outer:1"), 35u);
    EXPECT_EQ(valueOf(stats::get_total_task_execution_time(0), "Stats.cc::outer:1"), 45u);
    EXPECT_EQ(valueOf(stats::get_total_task_execution_time(0), "Stats.cc::inner:2"), 5u);
}

TEST_F(TaskTest, ListsAreSortedLargestFirstAndCut) {
    runInline();
    // Drops the entries of earlier tests, which could otherwise take a place among the top two.
    stats::clear();
    location many = makeLocation("Top.cc", "many", 1);
    location some = makeLocation("Top.cc", "some", 2);
    location few = makeLocation("Top.cc", "few", 3);
    for (int i = 0; i < 30; ++i) task::create([] {}, many, "");
    for (int i = 0; i < 20; ++i) task::create([] {}, some, "");
    for (int i = 0; i < 10; ++i) task::create([] {}, few, "");

    // A limit of 2 keeps the counts 30 and 20 and cuts off the 10.
    stats::Entries top = stats::get_task_count(2);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0], stats::Entries::value_type("Top.cc::many:1", 30));
    EXPECT_EQ(top[1], stats::Entries::value_type("Top.cc::some:2", 20));

    // A limit of 0 returns the whole list, so few is present again. The size is only a lower
    // bound, which leaves room for entries from other tasks.
    stats::Entries all = stats::get_task_count(0);
    EXPECT_GE(all.size(), 3u);
    EXPECT_EQ(valueOf(all, "Top.cc::few:3"), 10u);
}

TEST_F(TaskTest, ClearKeepsTasksThatHaveNotStarted) {
    runInline();
    task::create([] {}, makeLocation("Clear.cc", "f", 1), "");
    // Made but not called, so it is still queued when clear() runs.
    task::Function pending = task::wrappedFunction([] {}, makeLocation("Clear.cc", "g", 2), "", false);
    const uint64_t queued = stats::get_current_queued_tasks();
    ASSERT_GE(queued, 1u);

    stats::clear();
    EXPECT_EQ(stats::get_current_queued_tasks(), queued);
    EXPECT_EQ(stats::get_max_outstanding_tasks(), 0u);
    EXPECT_EQ(stats::get_max_queue_time(), 0u);
    EXPECT_FALSE(hasKey(stats::get_task_count(0), "Clear.cc::f:1"));

    // Starting the task takes one off the queued count even after clear(). Had clear() reset that
    // count to 0, this step would take away one too many.
    pending();
    EXPECT_EQ(stats::get_current_queued_tasks(), queued - 1);
}

TEST_F(TaskTest, BodyExceptionsAreReportedAndGoNoFurther) {
    struct Case {
        const char* label;
        task::Function body;
        std::string messageStart;
    };
    const std::string invocation = ", while executing task. Invocation:";
    // An empty function fails only when it is called, so it takes the same path as a throwing
    // body; its text is what the standard library's exception answers from what(). Without a
    // cancellation handler, task_canceled is reported like other exceptions.
    const std::vector<Case> cases = {
        {"std exception", [] { throw std::runtime_error("boom"); }, "Encountered exception: boom" + invocation},
        {"empty function", task::Function(), "Encountered exception: bad_function_call" + invocation},
        {"cancellation outside a cancellable task", [] { throw pplx::task_canceled("stop"); },
         "Encountered exception: stop" + invocation},
        {"unknown type", [] { throw 42; }, "Encountered unknown exception while executing task. Invocation:"},
    };

    int line = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new line number for each case, 101 to 104, gives it a statistics key of its own, so
        // the count of 1 below is not disturbed by the other cases.
        location loc = makeLocation("Throwing.cc", "body", ++line);
        const std::string key = stats::summary::flatten(loc, "");
        // Reports pile up over the loop, so the new one is counted from the present size.
        const size_t before = waitForReports(0).size();

        task::create(c.body, loc, "");

        std::vector<AssertReport> reports = waitForReports(before + 1);
        ASSERT_EQ(reports.size(), before + 1);
        EXPECT_EQ(reports.back().expression, "unhandled_exception");
        EXPECT_EQ(reports.back().message, c.messageStart + loc.to_string());
        // Started and finished all the same.
        EXPECT_TRUE(waitUntil([&] { return hasKey(stats::get_total_task_execution_time(0), key); }));
        EXPECT_EQ(valueOf(stats::get_task_count(0), key), 1u);
    }
}

TEST_F(TaskTest, AThrowingAssertionHookDoesNotEndTheProcess) {
    mThrowFromHook = true;
    // Two exceptions follow each other on the worker: the body's, and then the hook's while it
    // reports the first.
    task::create([] { throw std::runtime_error("first"); }, makeLocation("Hook.cc", "f", 1), "");
    ASSERT_EQ(waitForReports(1).size(), 1u);

    // The worker pool still serves tasks afterwards.
    std::atomic<bool> ran{false};
    task::create([&] { ran = true; }, makeLocation("Hook.cc", "g", 2), "");
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
    mThrowFromHook = false;
}

TEST_F(TaskTest, CancelledBodyRunsTheHandlerOnce) {
    const auto savedLevel = corlith::RootLoggerWrapper::getLogLevel();
    // The cancellation message is logged at Debug, so the level has to let it through before the
    // task runs.
    corlith::RootLoggerWrapper::setLogLevel(corlith::RootLoggerLevel::Debug);
    testsupport::LogCapture log;
    location loc = makeLocation("Cancel.cc", "body", 1);
    std::atomic<int> handled{0};
    std::atomic<bool> handlerOnWorker{false};
    const auto caller = std::this_thread::get_id();

    // cancel_current_task() throws pplx::task_canceled. In this form of create() that ends the
    // task as cancelled and starts the handler, where the form without a token would report a
    // failure.
    task::create(
        "cancelMe", [] { pplx::cancel_current_task(); },
        [&] {
            // Stored before the counter goes up, so that a test thread which sees handled at 1
            // also reads the final value of this flag.
            handlerOnWorker = std::this_thread::get_id() != caller;
            ++handled;
        },
        pplx::cancellation_token::none(), loc, "C");

    ASSERT_TRUE(waitUntil([&] { return handled.load() == 1; }));
    EXPECT_TRUE(handlerOnWorker.load());
    // The statistics counted it as finished, and nothing was reported as a failure.
    EXPECT_TRUE(waitUntil([&] { return hasKey(stats::get_total_task_execution_time(0), "Cancel.cc::body:1(C)"); }));
    EXPECT_TRUE(waitForReports(0).empty());
    // Gives a second, unwanted call of the handler time to show up before the count is checked
    // again.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(handled.load(), 1);

    // Logged before the handler ran.
    std::vector<corlith::LogComponents> lines;
    // Other code may log while the capture is active, so only records that mention this task are
    // kept.
    for (const auto& record : log.records()) {
        if (record.message.find("cancelMe") != std::string::npos) lines.push_back(record);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Task \"cancelMe\" cancelled");
    EXPECT_EQ(lines[0].level, "Debug");
    corlith::RootLoggerWrapper::setLogLevel(savedLevel);
}

TEST_F(TaskTest, TokenCancelledBeforeStartSkipsTheBody) {
    pplx::cancellation_token_source source;
    // Cancelled before the task is created, so the body has no chance to start, yet the handler
    // still has to run.
    source.cancel();
    const uint64_t queuedBefore = stats::get_current_queued_tasks();
    std::atomic<bool> bodyRan{false};
    std::atomic<bool> handled{false};

    task::create(
        "early", [&] { bodyRan = true; }, [&] { handled = true; }, source.get_token(),
        makeLocation("Early.cc", "body", 1), "");

    ASSERT_TRUE(waitUntil([&] { return handled.load(); }));
    EXPECT_FALSE(bodyRan.load());
    // It never started, so it stays counted as queued.
    EXPECT_EQ(stats::get_current_queued_tasks(), queuedBefore + 1);
}

TEST_F(TaskTest, ACancellableTaskAndItsHandlerRunOnTheSchedulerItNames) {
    auto scheduler = std::make_shared<testsupport::OwnThreadScheduler>();
    std::atomic<bool> bodyOnIt{false};
    std::atomic<bool> handlerOnIt{false};
    std::atomic<int> ended{0};
    // This task is not cancelled and only shows where a body runs; the second one cancels itself
    // to show where a handler runs.
    task::create(
        "there", [&] { bodyOnIt = scheduler->owns(std::this_thread::get_id()); }, [] {},
        pplx::cancellation_token::none(), makeLocation("There.cc", "body", 1), "", scheduler);
    task::create(
        "cancelled there", [] { pplx::cancel_current_task(); },
        [&] {
            // Set before ended, which is what the test waits for, so the flag is final when it is
            // read.
            handlerOnIt = scheduler->owns(std::this_thread::get_id());
            ++ended;
        },
        pplx::cancellation_token::none(), makeLocation("There.cc", "body", 2), "", scheduler);
    // Waits for both tasks, as no order between them is assumed. A body on the wrong thread leaves
    // bodyOnIt false, and the wait fails here.
    ASSERT_TRUE(waitUntil([&] { return ended.load() == 1 && bodyOnIt.load(); }));
    EXPECT_TRUE(handlerOnIt.load());
}

TEST_F(TaskTest, FailingCancellableBodyIsReportedWithoutCancelling) {
    std::atomic<bool> handled{false};
    location loc = makeLocation("CancelFail.cc", "body", 3);
    task::create(
        "failing", [] { throw std::runtime_error("bad"); }, [&] { handled = true; }, pplx::cancellation_token::none(),
        loc, "");

    // The report shows that the body has failed; only after that does the absence of a handler
    // call mean something.
    std::vector<AssertReport> reports = waitForReports(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Encountered exception: bad, while executing task. Invocation:" + loc.to_string());
    // The handler would run from the continuation right after the body; give it the chance.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(handled.load());
}

TEST_F(TaskTest, HooksDecideHowTasksStart) {
    // This hook calls the raw function without the wrapper. All of it happens on the calling
    // thread, so ran needs no atomic.
    task::overrideable::g_createTask = [](const task::Function& f, const location&, const std::string&) { f(); };
    bool ran = false;
    task::create([&] { ran = true; }, makeLocation("Hooks.cc", "f", 1), "");
    EXPECT_TRUE(ran);  // synchronous

    // create() calls the hook without a fallback, so an empty one throws in the caller. The
    // cancellable form has a hook of its own and is checked separately; TearDown() restores both.
    task::overrideable::g_createTask = nullptr;
    EXPECT_THROW(task::create([] {}, makeLocation("Hooks.cc", "f", 2), ""), std::bad_function_call);

    task::overrideable::g_createTaskWithCancellation = nullptr;
    EXPECT_THROW(task::create(
                     "t", [] {}, [] {}, pplx::cancellation_token::none(), makeLocation("Hooks.cc", "f", 3), ""),
                 std::bad_function_call);
}

}  // namespace
