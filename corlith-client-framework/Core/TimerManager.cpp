#include "Core/TimerManager.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/Assert.h"
#include "Core/LogMacros.h"
#include "Core/Task.h"
#include "Core/ThreadUtilities.h"
#include "Core/TimeUtils.h"
#include "Core/TimerImpl.h"

namespace corlith {

struct TimerManager::TimerInstance {
    uint64_t id = 0;
    int64_t due = 0;  // steady clock, nanoseconds
    uint64_t period = 0;  // milliseconds; 0 fires once
    std::function<void()> function;
    bool destroyed = false;
    source::location location;
};

namespace {

using Instance = TimerManager::TimerInstance;

struct EarlierDue {
    bool operator()(const Instance* a, const Instance* b) const { return a->due < b->due; }
};

// Saturates instead of wrapping for delays too long to ever come due.
int64_t addMilliseconds(int64_t base, uint64_t ms) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr uint64_t kMaxMs = static_cast<uint64_t>(kMax / 1000000);
    if (ms > kMaxMs) {
        return kMax;
    }
    int64_t ns = static_cast<int64_t>(ms) * 1000000;
    return base > kMax - ns ? kMax : base + ns;
}

int64_t steadyNowNs() { return TimeUtils::getSteadyClockNow().time_since_epoch().count(); }

// The timer thread must not die on a clock hook that a host emptied.
int64_t steadyNowNsOnTimerThread() {
    try {
        return steadyNowNs();
    } catch (...) {
        return TimeUtils::defaultGetSteadyClockNow().time_since_epoch().count();
    }
}

void reportCallbackFailure(const std::string& message) {
    try {
        assertImpl(__FILE__, __LINE__, __func__, "false", message);
    } catch (const std::exception& e) {
        CORLITH_LOG_WARN("Exception thrown: " << e.what() << ". From: timer callback");
    } catch (...) {
        CORLITH_LOG_WARN("Unknown exception thrown. From: timer callback");
    }
}

// What a task worker runs for one firing.
void runCallback(const std::function<void()>& function, const source::location& location) {
    try {
        ThreadUtilities::ScopedThreadName scope("Timer:" + location.to_string(), true);
        function();
    } catch (const std::exception& e) {
        // The scope has ended: the thread carries the enclosing task's name again.
        reportCallbackFailure(std::string(e.what()) + " : invocation_location: " + ThreadUtilities::getThreadName());
    } catch (...) {
        reportCallbackFailure("Unknown exception thrown when executing task, invocation location:" +
                              ThreadUtilities::getThreadName());
    }
}

}  // namespace

struct TimerManager::Context {
    std::mutex mutex;
    std::condition_variable condition;
    std::thread thread;
    bool stop = false;
    bool paused = false;
    bool detached = false;
    uint64_t nextId = 1;
    // Some scheduled instance was cancelled since the last sweep.
    bool sweepNeeded = false;
    // Callers waiting to take the lock (read by the timer thread without it).
    std::atomic<int> lockWaiters{0};
    // Callers that have taken the lock so far, counted while they hold it.
    uint64_t admitted = 0;
    // The timer thread waits on `handoff` until the callers it let in have had their turn.
    bool handingOff = false;
    std::condition_variable handoff;
    // The instances live in the map (its nodes never move); the schedule points at them.
    std::unordered_map<uint64_t, TimerInstance> timers;
    // multiset::insert places an element after those with an equal due time, so timers
    // due together fire in the order they were scheduled.
    std::multiset<TimerInstance*, EarlierDue> schedule;

    static void threadStart(std::shared_ptr<Context> context);

    void unschedule(TimerInstance* instance);
    // Takes the instance out of the map. Its function goes to `graveyard`, to be destroyed
    // once the lock is released: a captured handle cancels its own timer from there.
    void erase(TimerInstance* instance, std::vector<std::function<void()>>& graveyard);
    void sweep(std::vector<std::function<void()>>& graveyard);
    // On the timer thread, with `lock` held: lets every caller queueing for the lock
    // through before the next firing.
    void handOffToWaiters(std::unique_lock<std::mutex>& lock);
};

namespace {

// Set on the timer thread while it holds its context's lock. A task hook that runs
// callbacks at once runs them right there, under that lock; operations that callback
// calls on the same manager then use the held lock instead of taking it again.
thread_local const TimerManager::Context* tLockedContext = nullptr;
// Set on each manager's timer thread for its life.
thread_local const TimerManager::Context* tTimerThreadContext = nullptr;

class OperationLock {
public:
    explicit OperationLock(TimerManager::Context& context) : mLock(context.mutex, std::defer_lock) {
        if (tLockedContext != &context) {
            ++context.lockWaiters;
            mLock.lock();
            --context.lockWaiters;
            ++context.admitted;
            if (context.handingOff) {
                context.handoff.notify_all();
            }
        }
    }
    // The calling thread is the timer thread and already held the lock.
    bool reentered() const { return !mLock.owns_lock(); }

private:
    std::unique_lock<std::mutex> mLock;
};

}  // namespace

void TimerManager::Context::unschedule(TimerInstance* instance) {
    auto range = schedule.equal_range(instance);
    for (auto it = range.first; it != range.second; ++it) {
        if (*it == instance) {
            schedule.erase(it);
            return;
        }
    }
}

void TimerManager::Context::erase(TimerInstance* instance, std::vector<std::function<void()>>& graveyard) {
    graveyard.push_back(std::move(instance->function));
    timers.erase(instance->id);
}

void TimerManager::Context::sweep(std::vector<std::function<void()>>& graveyard) {
    if (!sweepNeeded) {
        return;
    }
    sweepNeeded = false;
    for (auto it = schedule.begin(); it != schedule.end();) {
        TimerInstance* instance = *it;
        if (instance->destroyed) {
            it = schedule.erase(it);
            erase(instance, graveyard);
        } else {
            ++it;
        }
    }
}

void TimerManager::Context::handOffToWaiters(std::unique_lock<std::mutex>& lock) {
    // Letting go of the lock and yielding is not enough: a mutex gives no turn to the
    // thread that waited longest, and a timer thread that is behind takes the lock back
    // before a woken caller gets to it, for as long as timers stay overdue.
    const int waiting = lockWaiters.load();
    if (waiting <= 0) {
        return;
    }
    const uint64_t goal = admitted + static_cast<uint64_t>(waiting);
    tLockedContext = nullptr;
    handingOff = true;
    handoff.wait(lock, [&] { return stop || admitted >= goal; });
    handingOff = false;
    tLockedContext = this;
}

void TimerManager::Context::threadStart(std::shared_ptr<Context> context) {
    ThreadUtilities::setThreadName("TimerManager");
    tTimerThreadContext = context.get();
    Context& c = *context;
    std::vector<std::function<void()>> graveyard;

    std::unique_lock<std::mutex> lock(c.mutex);
    tLockedContext = &c;
    auto unlocked = [&](auto&& step) {
        tLockedContext = nullptr;
        lock.unlock();
        step();
        lock.lock();
        tLockedContext = &c;
    };

    while (!c.stop) {
        // Cancelled timers leave before the thread sleeps, so that they do not linger
        // (and count as existing) until the next timer is due.
        c.sweep(graveyard);
        if (!graveyard.empty()) {
            unlocked([&] { graveyard.clear(); });
            continue;  // the stop flag may have changed meanwhile
        }
        if (c.schedule.empty() || c.paused) {
            tLockedContext = nullptr;
            c.condition.wait(lock);
            tLockedContext = &c;
            continue;
        }

        TimerInstance* next = *c.schedule.begin();
        int64_t now = steadyNowNsOnTimerThread();
        if (now < next->due) {
            tLockedContext = nullptr;
            c.condition.wait_for(lock, std::chrono::nanoseconds(next->due - now));
            tLockedContext = &c;
            continue;
        }

        c.schedule.erase(c.schedule.begin());
        if (!next->destroyed) {
            try {
                task::create([function = next->function, location = next->location] { runCallback(function, location); },
                             next->location, "TimerManager");
            } catch (const std::exception& e) {
                CORLITH_LOG_ERROR("Failed to post timer " << next->id << ": " << e.what());
            } catch (...) {
                CORLITH_LOG_ERROR("Failed to post timer " << next->id);
            }
        }
        if (c.stop) {
            break;
        }
        if (next->destroyed || next->period == 0) {
            c.erase(next, graveyard);
        } else {
            next->due = addMilliseconds(next->due, next->period);
            int64_t afterPost = steadyNowNsOnTimerThread();
            if (next->due < afterPost) {
                // Periods missed while the thread was held up are skipped, not caught up.
                next->due = addMilliseconds(afterPost, next->period);
            }
            c.schedule.insert(next);
        }
        if (!graveyard.empty()) {
            unlocked([&] { graveyard.clear(); });
        }
        // While timers are overdue the thread never sleeps; callers queueing for the lock
        // get their turn between firings, so they do not starve meanwhile.
        c.handOffToWaiters(lock);
    }

    tLockedContext = nullptr;
    lock.unlock();
    graveyard.clear();
    if (c.detached) {
        ThreadUtilities::setThreadName("Detached::TimerManager");
    }
    tTimerThreadContext = nullptr;
}

TimerManager::TimerManager() : mContext(std::make_shared<Context>()) {
    try {
        mContext->thread = std::thread(&Context::threadStart, mContext);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

TimerManager::~TimerManager() {
    try {
        bool onTimerThread = tTimerThreadContext == mContext.get();
        {
            OperationLock lock(*mContext);
            mContext->stop = true;
            mContext->condition.notify_all();
            if (onTimerThread) {
                // The last reference went on the timer thread itself (a callback's
                // capture, released there): it cannot wait for itself to end.
                mContext->thread.detach();
                mContext->detached = true;
            }
        }
        if (!onTimerThread && mContext->thread.joinable()) {
            mContext->thread.join();
        }
    } catch (const std::exception& e) {
        CORLITH_LOG_ERROR("Exception thrown while destroying TimerManager: " << e.what());
    }
}

Timer TimerManager::createOneShotTimer(uint64_t delayMs, const std::function<void()>& function,
                                       const source::location& location) {
    return createTimer(delayMs, 0, function, location);
}

Timer TimerManager::createOneShotTimer(uint64_t delayMs, std::function<void()>&& function,
                                       const source::location& location) {
    return createTimer(delayMs, 0, std::move(function), location);
}

Timer TimerManager::createTimer(const std::string&, uint64_t delayMs, uint64_t periodMs,
                                const std::function<void()>& function, const source::location& location) {
    return createTimer(delayMs, periodMs, function, location);
}

Timer TimerManager::createTimer(uint64_t delayMs, uint64_t periodMs, const std::function<void()>& function,
                                const source::location& location) {
    return createTimer(delayMs, periodMs, std::function<void()>(function), location);
}

Timer TimerManager::createTimer(uint64_t delayMs, uint64_t periodMs, std::function<void()>&& function,
                                const source::location& location) {
    uint64_t id = create(delayMs, periodMs, std::move(function), location);
    std::weak_ptr<ITimerManagerController> controller = std::static_pointer_cast<ITimerManagerController>(shared_from_this());
    return TimerImpl::buildTimer(id, std::move(controller));
}

Timer TimerManager::createTimer(const std::string&, uint64_t delayMs, uint64_t periodMs,
                                std::function<void()>&& function, const source::location& location) {
    return createTimer(delayMs, periodMs, std::move(function), location);
}

Timer TimerManager::createOneShotTimer(std::chrono::milliseconds delay, const std::function<void()>& function,
                                       const source::location& location) {
    return createTimer(static_cast<uint64_t>(delay.count()), 0, function, location);
}

Timer TimerManager::createOneShotTimer(std::chrono::milliseconds delay, std::function<void()>&& function,
                                       const source::location& location) {
    return createTimer(static_cast<uint64_t>(delay.count()), 0, std::move(function), location);
}

Timer TimerManager::createTimer(std::chrono::milliseconds delay, std::chrono::milliseconds period,
                                const std::function<void()>& function, const source::location& location) {
    return createTimer(static_cast<uint64_t>(delay.count()), static_cast<uint64_t>(period.count()), function,
                       location);
}

Timer TimerManager::createTimer(std::chrono::milliseconds delay, std::chrono::milliseconds period,
                                std::function<void()>&& function, const source::location& location) {
    return createTimer(static_cast<uint64_t>(delay.count()), static_cast<uint64_t>(period.count()),
                       std::move(function), location);
}

void TimerManager::pause() {
    CORLITH_LOG_INFO("Pausing...");
    OperationLock lock(*mContext);
    mContext->paused = true;
    mContext->condition.notify_all();
}

void TimerManager::resume() {
    CORLITH_LOG_INFO("Resuming...");
    OperationLock lock(*mContext);
    mContext->paused = false;
    mContext->condition.notify_all();
}

uint64_t TimerManager::create(uint64_t delayMs, uint64_t periodMs, const std::function<void()>& function,
                              const source::location& location) {
    return create(delayMs, periodMs, std::function<void()>(function), location);
}

uint64_t TimerManager::create(uint64_t delayMs, uint64_t periodMs, std::function<void()>&& function,
                              const source::location& location) {
    TimerInstance instance;
    instance.due = addMilliseconds(steadyNowNs(), delayMs);
    instance.period = periodMs;
    instance.function = std::move(function);
    instance.location = location;

    Context& c = *mContext;
    OperationLock lock(c);
    instance.id = c.nextId++;
    uint64_t id = instance.id;
    TimerInstance& stored = c.timers.emplace(id, std::move(instance)).first->second;
    c.schedule.insert(&stored);
    if (!c.paused) {
        c.condition.notify_all();
    }
    return id;
}

bool TimerManager::destroy(uint64_t id) {
    // Also on the timer thread itself: a handle released there (by a callback's captures)
    // must still stop its timer, or a repeating timer would run on with nobody left to
    // cancel it. The timer thread never releases callbacks while it holds the lock, and
    // when it runs one under the lock the held lock is used.
    Context& c = *mContext;
    OperationLock lock(c);
    auto it = c.timers.find(id);
    if (it == c.timers.end()) {
        return false;
    }
    it->second.destroyed = true;
    c.sweepNeeded = true;
    c.condition.notify_all();
    return true;
}

bool TimerManager::exists(uint64_t id) {
    OperationLock lock(*mContext);
    return mContext->timers.count(id) != 0;
}

void TimerManager::fireNow(uint64_t id) {
    std::function<void()> function;
    {
        Context& c = *mContext;
        OperationLock lock(c);
        if (c.stop) {
            return;
        }
        if (c.paused) {
            CORLITH_LOG_DEBUG("fireNow called while the app is suspended");
        }
        auto it = c.timers.find(id);
        if (it == c.timers.end() || it->second.destroyed) {
            return;
        }
        TimerInstance& instance = it->second;
        if (instance.period != 0) {
            function = instance.function;
        } else if (lock.reentered()) {
            // The timer thread may be holding this very instance; it removes it itself.
            function = instance.function;
            instance.destroyed = true;
            c.sweepNeeded = true;
        } else {
            // Moved out, not copied, so that the callback's captures are released here,
            // outside the lock, once it has run.
            function = std::move(instance.function);
            c.unschedule(&instance);
            c.timers.erase(it);
            c.condition.notify_all();
        }
    }
    function();
}

size_t TimerManager::numTimers() const {
    OperationLock lock(*mContext);
    return mContext->timers.size();
}

}  // namespace corlith
