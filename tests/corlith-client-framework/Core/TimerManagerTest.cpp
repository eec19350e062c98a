/*
 * Checks when timers fire, in which order, on which thread, and how handles and the manager end
 * them. One fixture replaces the steady clock and the task hook, so time moves by hand and
 * callbacks run in place; a probe timer then marks the point up to which the recorded events are
 * complete. A second fixture leaves the real workers in place and collects assertion reports. The
 * last test stands alone and slows the task hook down to keep the manager behind. Hooks are read
 * on the manager's thread, so they are set before a manager exists and put back after it is gone.
 */
#include "Core/TimerManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/OwnThreadScheduler.h"
#include "tests/support/WaitUntil.h"

#include "Core/Assert.h"
#include "Core/RootLoggerWrapper.h"
#include "Core/Task.h"
#include "Core/ThreadUtilities.h"
#include "Core/TimeUtils.h"
#include "tests/corlith-client-framework/Core/CapturingSink.h"

using namespace std::chrono_literals;
using corlith::Timer;
using corlith::TimerManager;
using corlith::source::location;

namespace {

using testsupport::waitUntil;

// File and function are fixed texts and just the line varies, so a test can work out the task or
// thread name that a timer gets from its location.
location here(int line) {
    location loc;
    loc.file = "tests/corlith-client-framework/Core/TimerManagerTest.cpp";
    loc.function = "timerCallback";
    loc.line = line;
    return loc;
}

// The order in which callbacks ran.
class Recorder {
public:
    // The callback holds a pointer to this recorder and a copy of the name, so the recorder must
    // outlive the timers that use it.
    std::function<void()> record(std::string event) {
        return [this, event] {
            std::lock_guard<std::mutex> lock(mMutex);
            mEvents.push_back(event);
            mChanged.notify_all();
        };
    }
    // Gives up after 20 s and returns what there is, so a missing event ends in a failed
    // comparison that shows the list, not in a hang.
    std::vector<std::string> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        // The condition is checked before sleeping as well, so an event recorded before this call
        // is not missed.
        mChanged.wait_for(lock, 20s, [&] { return mEvents.size() >= count; });
        return mEvents;
    }
    // Waits until `event` was recorded, then returns everything recorded so far.
    std::vector<std::string> waitForEvent(const std::string& event) {
        std::unique_lock<std::mutex> lock(mMutex);
        // Looks for the name and not for a count, so surplus events recorded before it appear in
        // the returned list and fail the comparison.
        mChanged.wait_for(lock, 20s, [&] { return std::find(mEvents.begin(), mEvents.end(), event) != mEvents.end(); });
        return mEvents;
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
};

// A steady clock that moves only when the test moves it, and tasks that run on the timer
// thread the moment they are posted: the order of firings becomes exact.
class TimerManagerTest : public ::testing::Test {
protected:
    // Static, so that the clock hook can read it without a fixture object, and atomic, because the
    // test thread moves it while the timer thread reads it.
    static std::atomic<int64_t> sNowNs;

    void SetUp() override {
        mSavedClock = TimeUtils::overrideable::g_getSteadyClockNowFunc;
        mSavedCreate = corlith::task::overrideable::g_createTask;
        // The value survives from one test to the next, so every test starts again from the same
        // instant. Times named in the tests are relative to it.
        sNowNs = 1'000'000'000;
        TimeUtils::overrideable::g_getSteadyClockNowFunc = [] {
            return TimeUtils::SteadyTimePoint(std::chrono::nanoseconds(sNowNs.load()));
        };
        // Runs the callback inside the call that posts it, so a callback has finished before the
        // timer thread goes on to the next timer.
        corlith::task::overrideable::g_createTask = [](const std::function<void()>& f, const location&,
                                                       const std::string&) { f(); };
        // Comes last, so that the thread of the manager cannot read a hook while it is being
        // replaced.
        mManager = std::make_shared<TimerManager>();
    }

    void TearDown() override {
        // The manager goes first, while the hooks and the recorder that its callbacks use are
        // still in place.
        mManager.reset();
        corlith::task::overrideable::g_createTask = mSavedCreate;
        TimeUtils::overrideable::g_getSteadyClockNowFunc = mSavedClock;
    }

    // Changes just the number that the clock hook returns; it wakes nobody by itself.
    static void advance(std::chrono::milliseconds by) { sNowNs += std::chrono::nanoseconds(by).count(); }

    // A one-shot timer due now: once it has fired, every timer due before it has fired.
    void probe(Timer& handle, const std::string& name) {
        // The caller keeps the handle, because releasing it would cancel the probe. With equal due
        // times the older timer goes first, so timers already due at this very instant also fire
        // ahead of the probe.
        handle = mManager->createOneShotTimer(0, mRecorder.record(name), here(__LINE__));
    }

    // Shared ownership is required: a manager not held by a shared pointer throws when it is asked
    // for a handle, as a test below shows.
    std::shared_ptr<TimerManager> mManager;
    Recorder mRecorder;

private:
    std::function<TimeUtils::SteadyTimePoint()> mSavedClock;
    corlith::task::CreateTaskFunc mSavedCreate;
};

std::atomic<int64_t> TimerManagerTest::sNowNs{0};

using Events = std::vector<std::string>;

TEST_F(TimerManagerTest, EqualDueTimesFireInCreationOrder) {
    std::vector<Timer> timers;
    for (const char* name : {"a", "b", "c", "d"}) {
        // The handles are kept in the vector because a timer ends with its handle.
        timers.push_back(mManager->createOneShotTimer(10, mRecorder.record(name), here(__LINE__)));
    }
    // Created last but due at 5, so it goes ahead of the four that are due at 10. The due time
    // decides first and the order of creation only breaks ties.
    timers.push_back(mManager->createOneShotTimer(5, mRecorder.record("earlier"), here(__LINE__)));
    advance(10ms);
    EXPECT_EQ(mRecorder.waitFor(5), (Events{"earlier", "a", "b", "c", "d"}));
}

TEST_F(TimerManagerTest, MissedPeriodsAreSkippedNotCaughtUp) {
    // Due at 100 and then every 100.
    Timer repeating = mManager->createTimer(100, 100, mRecorder.record("tick"), here(__LINE__));
    Timer p1, p2, p3;

    advance(450ms);  // the timer thread was held up for three and a half periods
    probe(p1, "p1");
    // The due times 100, 200, 300 and 400 have all passed, yet there is one tick and not four.
    EXPECT_EQ(mRecorder.waitForEvent("p1"), (Events{"tick", "p1"}));

    // Next due one period after it fired, at 550.
    advance(99ms);
    // It is 549 now, one millisecond short of the next tick, so just the probe fires.
    probe(p2, "p2");
    EXPECT_EQ(mRecorder.waitForEvent("p2"), (Events{"tick", "p1", "p2"}));
    advance(1ms);
    // At 550 both the tick and this probe are due, and the older repeating timer comes first.
    probe(p3, "p3");
    EXPECT_EQ(mRecorder.waitForEvent("p3"), (Events{"tick", "p1", "p2", "tick", "p3"}));
}

TEST_F(TimerManagerTest, OneShotWithoutDelayFiresAndEnds) {
    Timer once = mManager->createOneShotTimer(0, mRecorder.record("once"), here(__LINE__));
    EXPECT_EQ(mRecorder.waitFor(1), Events{"once"});
    // The event is recorded while the callback runs, and the timer is removed after that, so the
    // handle may stay true for a moment.
    EXPECT_TRUE(waitUntil([&] { return !once; }));
    EXPECT_EQ(mManager->numTimers(), 0u);
}

TEST_F(TimerManagerTest, DelaysBeforeNowFireAtOnceAndDelaysBeyondTheClockNever) {
    // A deadline that already passed arrives as a negative delay; a delay no clock can
    // reach means "never". Neither may keep the timer thread from sleeping or from serving.
    using ms = std::chrono::milliseconds;
    std::vector<Timer> timers;
    timers.push_back(mManager->createOneShotTimer(ms(-5), mRecorder.record("negative"), here(__LINE__)));
    // Turning this into nanoseconds would overflow, so it has to be limited before it is added to
    // the clock.
    timers.push_back(mManager->createOneShotTimer(ms::min(), mRecorder.record("most negative"), here(__LINE__)));
    // A negative period is no period: the timer fires once.
    timers.push_back(mManager->createTimer(ms(-5), ms(-1), mRecorder.record("negative period"), here(__LINE__)));
    // Fires at once, and its next due time lies out of reach. It does not fire again but still
    // counts as a timer.
    timers.push_back(mManager->createTimer(0, UINT64_MAX, mRecorder.record("endless period"), here(__LINE__)));
    Timer never = mManager->createOneShotTimer(UINT64_MAX, mRecorder.record("largest unsigned"), here(__LINE__));
    Timer neverChrono = mManager->createOneShotTimer(ms::max(), mRecorder.record("largest chrono"), here(__LINE__));
    // The first whole number of milliseconds that no longer fits into 64-bit signed nanoseconds.
    Timer pastInt64 = mManager->createOneShotTimer(static_cast<uint64_t>(INT64_MAX / 1'000'000) + 1,
                                                   mRecorder.record("past int64 nanoseconds"), here(__LINE__));

    Timer p1, p2;
    probe(p1, "p1");
    EXPECT_EQ(mRecorder.waitForEvent("p1"),
              (Events{"negative", "most negative", "negative period", "endless period", "p1"}));

    // About 6.3e18 ns, which still fits the clock's 64-bit count. Even 200 years on, the timers
    // that mean "never" must not fire.
    advance(std::chrono::hours(24 * 365 * 200));
    probe(p2, "p2");
    EXPECT_EQ(mRecorder.waitForEvent("p2"),
              (Events{"negative", "most negative", "negative period", "endless period", "p1", "p2"}));
    EXPECT_TRUE(never);
    EXPECT_TRUE(neverChrono);
    EXPECT_TRUE(pastInt64);
    // The one-shot timers and the probes have left. The count is polled because the last probe is
    // removed only after its callback has recorded its name.
    EXPECT_TRUE(waitUntil([&] { return mManager->numTimers() == 4; }));  // the three above and "endless period"
}

TEST_F(TimerManagerTest, ResetBeforeDueNeverFires) {
    Timer cancelled = mManager->createOneShotTimer(10, mRecorder.record("cancelled"), here(__LINE__));
    // Due at the same instant as the cancelled timer and created after it: once this one has
    // fired, the other has missed its turn for certain.
    Timer kept = mManager->createOneShotTimer(10, mRecorder.record("kept"), here(__LINE__));
    cancelled.reset();
    EXPECT_FALSE(cancelled);
    EXPECT_TRUE(kept);

    advance(10ms);
    Timer p;
    probe(p, "probe");
    EXPECT_EQ(mRecorder.waitForEvent("probe"), (Events{"kept", "probe"}));
    EXPECT_TRUE(waitUntil([&] { return mManager->numTimers() == 0; }));
}

TEST_F(TimerManagerTest, FireNowRunsOnTheCallerAndEndsTheTimer) {
    std::atomic<int> runs{0};
    std::thread::id ranOn;
    Timer repeating = mManager->createTimer(
        1000, 1000,
        [&] {
            ranOn = std::this_thread::get_id();
            ++runs;
        },
        here(__LINE__));

    // Runs the callback inside this call, so the results below can be read without waiting.
    repeating.fireNow();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // Firing by hand ends the timer even though it has a period.
    EXPECT_FALSE(repeating);
    // The handle is empty at once, but a repeating timer may stay in the manager's count a little
    // longer, unlike the one-shot timer below.
    EXPECT_TRUE(waitUntil([&] { return mManager->numTimers() == 0; }));

    Timer once = mManager->createOneShotTimer(
        1000, [&] { ++runs; }, here(__LINE__));
    once.fireNow();
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(mManager->numTimers(), 0u);  // a one-shot timer leaves at once

    // Neither fires again when its time comes.
    advance(5000ms);
    Timer p;
    probe(p, "probe");
    mRecorder.waitForEvent("probe");
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(TimerManagerTest, FireNowLetsTheCallbackExceptionThroughAndStillCancels) {
    Timer repeating = mManager->createTimer(
        1000, 1000, [] { throw std::runtime_error("now"); }, here(__LINE__));
    // On the timer's normal path an exception becomes a report, but here it reaches the caller.
    // The timer must be cancelled all the same, or it would fire again later.
    EXPECT_THROW(repeating.fireNow(), std::runtime_error);
    EXPECT_FALSE(repeating);
    EXPECT_TRUE(waitUntil([&] { return mManager->numTimers() == 0; }));
}

TEST_F(TimerManagerTest, PauseHoldsTimersAndResumeFiresOverdueInOrder) {
    auto sink = std::make_shared<corlith::testing::CapturingSink>();
    // The logger is shared by the whole process, so its level is saved here and put back before
    // the test goes on.
    const auto savedLevel = corlith::RootLoggerWrapper::getLogLevel();
    corlith::RootLoggerWrapper::setLogLevel(corlith::RootLoggerLevel::Debug);
    corlith::RootLoggerWrapper::registerLogger(sink);
    corlith::RootLoggerWrapper::flush();

    // Paused before the timers exist, so timers created during a pause are held back as well.
    mManager->pause();
    Timer once = mManager->createOneShotTimer(10, mRecorder.record("once"), here(__LINE__));
    Timer repeating = mManager->createTimer(20, 50, mRecorder.record("tick"), here(__LINE__));
    Timer forced = mManager->createOneShotTimer(30, mRecorder.record("forced"), here(__LINE__));
    // Due at 10, 20 and 30, so all three are overdue when the pause ends.
    advance(100ms);
    std::this_thread::sleep_for(50ms);  // room for a wrong firing to show
    EXPECT_TRUE(mRecorder.events().empty());

    // fireNow works while paused, and says so.
    forced.fireNow();
    EXPECT_EQ(mRecorder.events(), Events{"forced"});
    // Hands over whatever is still queued, so that the counts below see all the messages logged so
    // far.
    corlith::RootLoggerWrapper::flush();
    // One message mentions fireNow, and the next check shows that it is the one about being
    // suspended.
    EXPECT_EQ(sink->messagesWith("fireNow").size(), 1u);
    EXPECT_EQ(sink->messagesWith("fireNow called while the app is suspended").size(), 1u);
    EXPECT_EQ(sink->messagesWith("Pausing...").size(), 1u);
    corlith::RootLoggerWrapper::unregisterLogger(sink);
    corlith::RootLoggerWrapper::setLogLevel(savedLevel);

    mManager->resume();
    Timer p1, p2;
    probe(p1, "p1");
    // The overdue timers fire in order of their due times, 10 before 20, and the probe, due at
    // 100, comes after them. "forced" does not fire a second time.
    EXPECT_EQ(mRecorder.waitForEvent("p1"), (Events{"forced", "once", "tick", "p1"}));

    // The repeating timer went on from the resume: due at 150, not caught up.
    advance(50ms);
    probe(p2, "p2");
    // At 150 there is one more tick, 50 after the tick at 100. Counting from the original due time
    // of 20 would have put ticks at 120 and 170.
    EXPECT_EQ(mRecorder.waitForEvent("p2"), (Events{"forced", "once", "tick", "p1", "tick", "p2"}));
}

TEST_F(TimerManagerTest, HandleReleasedOnTheTimerThreadStopsItsTimer) {
    // The repeating timer's only handle lives in a one-shot timer's callback; the timer
    // thread releases it when that one-shot timer ends.
    auto tickHandle = std::make_shared<Timer>(mManager->createTimer(10, 10, mRecorder.record("tick"), here(__LINE__)));
    // The callback holds its own reference to the handle, so the repeating timer lives for as long
    // as this callback does.
    Timer owner = mManager->createOneShotTimer(
        15, [tickHandle] {}, here(__LINE__));
    // Drops the test's reference; from here on the callback's copy is the last one.
    tickHandle.reset();
    ASSERT_EQ(mManager->numTimers(), 2u);

    advance(15ms);  // tick at 10, the owner at 15
    // The end of the one-shot timer destroys its callback, and with it the handle, on the timer
    // thread. Cancelling there has to work while that thread is busy firing.
    EXPECT_TRUE(waitUntil([&] { return mManager->numTimers() == 0; }));

    advance(1000ms);
    Timer p;
    probe(p, "probe");
    // One tick, from before the release; a hundred more periods have passed without another.
    EXPECT_EQ(mRecorder.waitForEvent("probe"), (Events{"tick", "probe"}));
}

TEST_F(TimerManagerTest, CallbackMayCancelItselfWhileRunningOnTheTimerThread) {
    // With tasks run at once the callback runs on the timer thread, under its lock.
    auto self = std::make_shared<Timer>();
    // The clock stands still until the advance below, so the callback cannot run before the handle
    // has been stored in self.
    std::atomic<int> runs{0};
    *self = mManager->createTimer(
        10, 10,
        [&runs, self] {
            ++runs;
            // Cancels the timer from inside its own callback. A cancel that waited for the running
            // callback to finish would wait for itself here.
            self->reset();
        },
        here(__LINE__));
    advance(10ms);
    EXPECT_TRUE(waitUntil([&] { return mManager->numTimers() == 0; }));
    advance(100ms);
    Timer p;
    probe(p, "probe");
    mRecorder.waitForEvent("probe");
    EXPECT_EQ(runs.load(), 1);
    // The handle is already empty; releasing it again must do no harm.
    self->reset();
}

TEST_F(TimerManagerTest, MoveAssignmentCancelsTheTimerItReplaces) {
    Timer a = mManager->createOneShotTimer(10, mRecorder.record("a"), here(__LINE__));
    Timer b = mManager->createOneShotTimer(10, mRecorder.record("b"), here(__LINE__));
    // The timer that a held is cancelled, and a takes over the one from b, whose own handle is
    // left empty.
    a = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_TRUE(a);
    // Moving into a new handle passes the timer on without cancelling it, so "b" still fires
    // below.
    Timer c(std::move(a));
    EXPECT_FALSE(a);

    advance(10ms);
    Timer p;
    probe(p, "probe");
    EXPECT_EQ(mRecorder.waitForEvent("probe"), (Events{"b", "probe"}));
}

TEST_F(TimerManagerTest, IdsStartAtOneForEachManager) {
    // Returns the bare id without a handle, so the timer does not depend on the result being kept.
    // A period of 0 means that it fires once.
    EXPECT_EQ(mManager->create(
                  1000, 0, [] {}, here(__LINE__)),
              1u);
    EXPECT_EQ(mManager->create(
                  1000, 0, [] {}, here(__LINE__)),
              2u);
    EXPECT_TRUE(mManager->exists(2));
    EXPECT_TRUE(mManager->destroy(2));
    // An id that was never given out is refused with false.
    EXPECT_FALSE(mManager->destroy(99));
    // The count belongs to the manager and not to the process, so a second manager starts again at
    // 1.
    auto other = std::make_shared<TimerManager>();
    EXPECT_EQ(other->create(
                  1000, 0, [] {}, here(__LINE__)),
              1u);
}

TEST_F(TimerManagerTest, HandlesOutlivingTheirManagerDoNothing) {
    std::atomic<int> runs{0};
    Timer timer = mManager->createTimer(
        10, 10, [&] { ++runs; }, here(__LINE__));
    mManager.reset();
    // A handle does not keep the manager alive, and it turns false as soon as the manager is gone.
    EXPECT_FALSE(timer);
    // With no manager left there is no callback to run: the call returns quietly and the count
    // stays at 0.
    timer.fireNow();
    timer.reset();
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(TimerManagerTest, ManagerReleasedByItsOwnCallbackStopsItsThread) {
    // Says, with a release the test thread acquires, when the timer thread has destroyed
    // the manager: the fixture's tear-down then swaps hooks that thread has read.
    struct LastHolder {
        std::shared_ptr<TimerManager> keep;
        std::shared_ptr<std::atomic<bool>> gone;
        // Declared because a destructor of one's own suppresses the implicit move, and
        // std::function needs its target to be copyable.
        LastHolder(const LastHolder&) = default;
        LastHolder(LastHolder&&) = default;
        LastHolder(std::shared_ptr<TimerManager> manager, std::shared_ptr<std::atomic<bool>> flag)
            : keep(std::move(manager)), gone(std::move(flag)) {}
        // Copies of the holder come and go while the timer is created. A moved-from one has no
        // manager and returns early, and the others raise the flag only if their release was the
        // last.
        ~LastHolder() {
            if (!keep) {
                return;
            }
            // Watches the manager past the reset below; whether it has expired afterwards tells if
            // this was the last owner.
            std::weak_ptr<TimerManager> watch = keep;
            keep.reset();
            if (watch.expired()) {
                gone->store(true, std::memory_order_release);
            }
        }
        void operator()() const {}
    };
    std::weak_ptr<TimerManager> watch = mManager;
    auto gone = std::make_shared<std::atomic<bool>>(false);
    Timer last = mManager->createOneShotTimer(10, LastHolder(mManager, gone), here(__LINE__));
    // Only the callback holds the manager now; the timer thread lets go of it after firing.
    mManager.reset();
    // The manager owns the timer, the timer owns the callback, and the callback owns the manager.
    // This ring keeps it alive until the one-shot timer fires and drops its callback.
    ASSERT_FALSE(watch.expired());
    advance(10ms);
    // The acquire pairs with the release in the destructor, so the manager's destruction on the
    // other thread is complete before the test goes on.
    EXPECT_TRUE(waitUntil([&] { return gone->load(std::memory_order_acquire); }));
    EXPECT_TRUE(watch.expired());
}

TEST_F(TimerManagerTest, NotOwnedBySharedPointerThrowsAfterScheduling) {
    // Lives on the stack, so there is no shared pointer from which a handle could get its weak
    // one.
    TimerManager bare;
    EXPECT_THROW(bare.createOneShotTimer(
                     1000, [] {}, here(__LINE__)),
                 std::bad_weak_ptr);
    // The timer was added before the handle failed, so it stays in the count although the caller
    // got nothing to cancel it with.
    EXPECT_EQ(bare.numTimers(), 1u);
}

// Callbacks on real task workers, as in production.
class TimerManagerWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mSavedAssert = corlith::overrideable::g_corlithAssertFunc;
        // Called on whichever thread reports, hence the lock. It keeps the expression and the
        // message, joined by a bar, and replaces the default handling of an assertion.
        corlith::overrideable::g_corlithAssertFunc = [this](const std::string&, int, const std::string&,
                                                            const std::string& expression, const std::string& message) {
            std::lock_guard<std::mutex> lock(mMutex);
            mReports.push_back(expression + "|" + message);
        };
        mManager = std::make_shared<TimerManager>();
    }
    void TearDown() override {
        mManager.reset();
        corlith::overrideable::g_corlithAssertFunc = mSavedAssert;
    }
    std::vector<std::string> reports() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReports;
    }

    std::shared_ptr<TimerManager> mManager;
    std::mutex mMutex;
    std::vector<std::string> mReports;

private:
    corlith::overrideable::AssertFunc mSavedAssert;
};

TEST_F(TimerManagerWorkerTest, CallbackRunsOnAWorkerNamedAfterTheTimer) {
    location loc = here(__LINE__);
    struct Seen {
        std::mutex mutex;
        bool ran = false;
        std::string name;
        std::thread::id worker;
    };
    // Shared with the callback, so that a callback running late still has valid memory after a
    // failed wait has ended the test.
    auto seen = std::make_shared<Seen>();
    Timer timer = mManager->createOneShotTimer(
        1ms,
        [seen] {
            std::lock_guard<std::mutex> lock(seen->mutex);
            seen->name = ThreadUtilities::getThreadName();
            seen->worker = std::this_thread::get_id();
            // Set last and under the lock, so whoever sees it true also sees the name and the
            // thread id.
            seen->ran = true;
        },
        loc);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(seen->mutex);
        return seen->ran;
    }));
    std::lock_guard<std::mutex> lock(seen->mutex);
    // The thread name is "Timer:" and the location, cut to 63 characters.
    EXPECT_EQ(seen->name, ("Timer:" + loc.to_string()).substr(0, 63));
    EXPECT_NE(seen->worker, std::this_thread::get_id());
}

// Work that must not wait behind the pool's tasks names a scheduler of its own.
TEST_F(TimerManagerWorkerTest, AOneShotTimerThatNamesASchedulerFiresOnIt) {
    auto scheduler = std::make_shared<testsupport::OwnThreadScheduler>();
    location loc = here(__LINE__);
    struct Seen {
        std::mutex mutex;
        bool ran = false;
        std::thread::id worker;
        std::string name;
    };
    auto seen = std::make_shared<Seen>();
    Timer timer = mManager->createOneShotTimer(
        1ms,
        [seen] {
            std::lock_guard<std::mutex> lock(seen->mutex);
            seen->worker = std::this_thread::get_id();
            seen->name = ThreadUtilities::getThreadName();
            seen->ran = true;
        },
        loc, scheduler);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(seen->mutex);
        return seen->ran;
    }));
    std::lock_guard<std::mutex> lock(seen->mutex);
    // The worker's id, noted inside the callback, must belong to the scheduler's own thread and
    // not to the pool.
    EXPECT_TRUE(scheduler->owns(seen->worker)) << "fired elsewhere";
    // The timer went through the scheduler exactly once.
    EXPECT_EQ(scheduler->scheduled(), 1u);
    EXPECT_EQ(seen->name, ("Timer:" + loc.to_string()).substr(0, 63));
}

TEST_F(TimerManagerWorkerTest, CallbackExceptionIsReportedWithTheTaskName) {
    location loc = here(__LINE__);
    Timer timer = mManager->createOneShotTimer(
        0, [] { throw std::runtime_error("tick failed"); }, loc);
    ASSERT_TRUE(waitUntil([&] { return !reports().empty(); }));
    // The report names the task, which begins with "TimerManager:", and not the thread, which
    // begins with "Timer:". Both are cut to 63 characters.
    const std::string taskName = ("TimerManager:" + loc.to_string()).substr(0, 63);
    EXPECT_EQ(reports().front(), "false|tick failed : invocation_location: " + taskName);
}

TEST_F(TimerManagerWorkerTest, TimerThreadSleepsUntilADistantOrPassedDueTime) {
    auto fired = std::make_shared<std::atomic<bool>>(false);
    Timer never = mManager->createOneShotTimer(
        UINT64_MAX, [] {}, here(__LINE__));
    Timer passed = mManager->createOneShotTimer(
        std::chrono::milliseconds(-5), [fired] { *fired = true; }, here(__LINE__));
    ASSERT_TRUE(waitUntil([&] { return fired->load(); }));

    // Only the distant timer is left: the process must be idle, not spinning on a wait
    // that returns at once.
    const std::clock_t before = std::clock();
    std::this_thread::sleep_for(300ms);
    const double cpuSeconds = static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
    EXPECT_LT(cpuSeconds, 0.1);
    // Ids start at 1, so this is the distant timer, which was created first and is still waiting.
    EXPECT_TRUE(mManager->exists(1));
}

TEST_F(TimerManagerWorkerTest, ManyThreadsCreatingFiringAndCancelling) {
    // Callbacks already handed to workers may run after the test: they share the counter.
    auto fired = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, fired, t] {
            std::vector<Timer> timers;
            for (int i = 0; i < 100; ++i) {
                // Even rounds create one-shot timers. Odd rounds repeat every 1 to 5 ms: i = 7
                // gives 1 + 2 = 3.
                const uint64_t period = i % 2 == 0 ? 0 : 1 + static_cast<uint64_t>(i % 5);
                timers.push_back(mManager->createTimer(
                    static_cast<uint64_t>(i % 3), period, [fired] { ++*fired; }, here(__LINE__)));
                if (i % 5 == 0) timers.back().fireNow();
                // This timer may have fired, been cancelled or been moved away already, so the
                // release has to cope with an empty handle.
                if (i % 7 == 0) timers[i / 2].reset();
                if (i % 11 == 0) {
                    // Pause and resume affect the one manager that the four threads share, so they
                    // cut into the work of the other threads too.
                    mManager->pause();
                    mManager->resume();
                }
                // Cancels whatever slot i / 3 holds and leaves the last slot empty: i = 26 moves
                // the newest timer into slot 8.
                if (i % 13 == 0 && t % 2 == 0) timers[i / 3] = std::move(timers.back());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Every thread's vector is gone after the joins, and with it the last handles, so even the
    // repeating timers must leave the manager.
    EXPECT_TRUE(waitUntil([&] { return mManager->numTimers() == 0; }));
    EXPECT_GT(fired->load(), 0);
}

// Posting slower than the timers come due keeps the timer thread from ever sleeping;
// callers queueing for the manager's lock must still get their turn between firings.
TEST(TimerManagerBehindTest, CallersAreServedWhileEveryTimerIsOverdue) {
    const corlith::task::CreateTaskFunc savedCreate = corlith::task::overrideable::g_createTask;
    auto slow = std::make_shared<std::atomic<bool>>(true);
    corlith::task::overrideable::g_createTask = [slow](const std::function<void()>&, const location&,
                                                       const std::string&) {
        // Keeps the timer thread busy for 200 us per posting. With 200 timers one round takes at
        // least 40 ms against a period of 1 ms, so there is always an overdue timer left.
        const auto end = std::chrono::steady_clock::now() + 200us;
        while (slow->load() && std::chrono::steady_clock::now() < end) {
        }
    };
    auto manager = std::make_shared<TimerManager>();
    {
        std::vector<Timer> overdue;
        for (int i = 0; i < 200; ++i)
            overdue.push_back(manager->createTimer(
                0, 1, [] {}, here(__LINE__)));

        std::atomic<int> served{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t) {
            callers.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    // Needs the manager's lock; the id does not matter, and neither does the
                    // answer.
                    manager->exists(1);
                    if (i % 20 == 0)
                        manager
                            ->createOneShotTimer(
                                60'000, [] {}, here(__LINE__))
                            .reset();
                    ++served;
                }
            });
        }
        // 4 callers with 200 rounds each make 800. The limit is far above what is needed, so just
        // real starvation runs into it.
        const bool allServed = waitUntil([&] { return served.load() == 800; }, 60s);
        // Lets a starved caller through, so that a failure ends instead of hanging.
        *slow = false;
        // The callers use served and the manager by reference, so they must be finished before
        // this scope ends.
        for (auto& caller : callers) caller.join();
        EXPECT_TRUE(allServed) << served.load() << " of 800 callers got the lock";
    }
    // The timer thread must be gone before the hook it calls is put back.
    manager.reset();
    corlith::task::overrideable::g_createTask = savedCreate;
}

}  // namespace
