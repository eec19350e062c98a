#include "Core/TimerManager.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pplx/pplxtasks.h>

#include "Core/Assert.h"
#include "Core/LogMacros.h"
#include "Core/Task.h"
#include "Core/ThreadUtilities.h"
#include "Core/TimeUtils.h"
#include "Core/TimerImpl.h"
#include "platform/system/JoinedThread.h"

namespace corlith {

struct TimerManager::TimerInstance {
    uint64_t id = 0;
    int64_t due = 0;      // steady clock, nanoseconds; kNever for a time no clock reaches
    uint64_t period = 0;  // milliseconds; 0 fires once
    std::function<void()> function;
    bool destroyed = false;
    source::location location;
    std::shared_ptr<pplx::scheduler_interface> scheduler;  // null: a pool task
};

namespace {

using Instance = TimerManager::TimerInstance;

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// The longest single wait. A due time the clock can reach is never waited for in one
// piece longer than this, so that no conversion of a far deadline can overflow.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(1);

struct EarlierDue {
    bool operator()(const Instance* a, const Instance* b) const { return a->due < b->due; }
};

// A deadline that already passed comes as a negative delay: it is due now. A negative
// period is no period: the timer fires once.
uint64_t nonNegative(std::chrono::milliseconds delay) {
    return delay.count() < 0 ? 0 : static_cast<uint64_t>(delay.count());
}

// A time past what the clock can count is never reached.
int64_t addMilliseconds(int64_t base, uint64_t ms) {
    constexpr uint64_t kMaxMs = static_cast<uint64_t>(kNever / 1000000);
    if (base == kNever || ms > kMaxMs) {
        return kNever;
    }
    const int64_t ns = static_cast<int64_t>(ms) * 1000000;
    return base > kNever - ns ? kNever : base + ns;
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

// One firing, taken from the schedule under the lock and posted after it is released.
struct Firing {
    uint64_t id;
    std::function<void()> function;
    source::location location;
    std::shared_ptr<pplx::scheduler_interface> scheduler;
};

void post(Firing& firing) {
    try {
        auto run = [function = std::move(firing.function), location = firing.location] {
            runCallback(function, location);
        };
        if (firing.scheduler) {
            // runCallback lets nothing out, so the task holds no failure nobody reads.
            pplx::create_task(std::move(run), pplx::task_options(firing.scheduler));
            return;
        }
        task::create(std::move(run), firing.location, "TimerManager");
    } catch (const std::exception& e) {
        CORLITH_LOG_ERROR("Failed to post timer " << firing.id << ": " << e.what());
    } catch (...) {
        CORLITH_LOG_ERROR("Failed to post timer " << firing.id);
    }
}

}  // namespace

struct TimerManager::Context {
    std::mutex mutex;
    std::condition_variable condition;
    platform::JoinedThread thread;
    bool stop = false;
    bool paused = false;
    uint64_t nextId = 1;
    // Some scheduled instance was cancelled since the last sweep.
    bool sweepNeeded = false;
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
    // Takes every timer due at `now` off the schedule into `due`, in due-time order, and
    // schedules the repeating ones again.
    void collectDue(int64_t now, std::vector<Firing>& due, std::vector<std::function<void()>>& graveyard);
};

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

void TimerManager::Context::collectDue(int64_t now, std::vector<Firing>& due,
                                       std::vector<std::function<void()>>& graveyard) {
    while (!schedule.empty() && (*schedule.begin())->due <= now) {
        TimerInstance* next = *schedule.begin();
        schedule.erase(schedule.begin());
        if (next->destroyed) {
            erase(next, graveyard);
            continue;
        }
        if (next->period == 0) {
            due.push_back(Firing{next->id, std::move(next->function), next->location, std::move(next->scheduler)});
            timers.erase(next->id);
            continue;
        }
        due.push_back(Firing{next->id, next->function, next->location, next->scheduler});
        next->due = addMilliseconds(next->due, next->period);
        if (next->due < now) {
            // Periods missed while the thread was held up are skipped, not caught up.
            next->due = addMilliseconds(now, next->period);
        }
        schedule.insert(next);
    }
}

void TimerManager::Context::threadStart(std::shared_ptr<Context> context) {
    Context& c = *context;
    std::vector<std::function<void()>> graveyard;
    std::vector<Firing> due;

    std::unique_lock<std::mutex> lock(c.mutex);
    while (!c.stop) {
        // Cancelled timers leave before the thread sleeps, so that they do not linger
        // (and count as existing) until the next timer is due.
        c.sweep(graveyard);
        if (graveyard.empty()) {
            if (c.schedule.empty() || c.paused) {
                c.condition.wait(lock);
                continue;
            }
            const int64_t now = steadyNowNsOnTimerThread();
            const int64_t next = (*c.schedule.begin())->due;
            if (next == kNever) {
                c.condition.wait(lock);
                continue;
            }
            if (now < next) {
                // Computed from the unsigned distance: `next - now` can exceed what a
                // signed count holds when the clock reads negative.
                const uint64_t distance = static_cast<uint64_t>(next) - static_cast<uint64_t>(now);
                const uint64_t longest = static_cast<uint64_t>(kLongestWait.count());
                c.condition.wait_for(lock, std::chrono::nanoseconds(distance < longest ? distance : longest));
                continue;
            }
            c.collectDue(now, due, graveyard);
        }

        // Callbacks are posted, and the functions of ended timers destroyed, without the
        // lock: neither can then block or re-enter the manager while it is held.
        lock.unlock();
        for (Firing& firing : due) {
            post(firing);
        }
        due.clear();
        graveyard.clear();
        lock.lock();
    }
}

TimerManager::TimerManager() : mContext(std::make_shared<Context>()) {
    try {
        mContext->thread =
            platform::JoinedThread("TimerManager", [context = mContext] { Context::threadStart(context); });
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

TimerManager::~TimerManager() {
    try {
        {
            std::lock_guard<std::mutex> lock(mContext->mutex);
            mContext->stop = true;
            mContext->condition.notify_all();
        }
        // When the last reference went on the timer thread itself (a callback's capture,
        // released there), the join hands the thread to the late joiner.
        mContext->thread.join();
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
    std::weak_ptr<ITimerManagerController> controller =
        std::static_pointer_cast<ITimerManagerController>(shared_from_this());
    return TimerImpl::buildTimer(id, std::move(controller));
}

Timer TimerManager::createTimer(const std::string&, uint64_t delayMs, uint64_t periodMs,
                                std::function<void()>&& function, const source::location& location) {
    return createTimer(delayMs, periodMs, std::move(function), location);
}

Timer TimerManager::createOneShotTimer(std::chrono::milliseconds delay, const std::function<void()>& function,
                                       const source::location& location) {
    return createTimer(nonNegative(delay), 0, function, location);
}

Timer TimerManager::createOneShotTimer(std::chrono::milliseconds delay, std::function<void()>&& function,
                                       const source::location& location) {
    return createTimer(nonNegative(delay), 0, std::move(function), location);
}

Timer TimerManager::createTimer(std::chrono::milliseconds delay, std::chrono::milliseconds period,
                                const std::function<void()>& function, const source::location& location) {
    return createTimer(nonNegative(delay), nonNegative(period), function, location);
}

Timer TimerManager::createTimer(std::chrono::milliseconds delay, std::chrono::milliseconds period,
                                std::function<void()>&& function, const source::location& location) {
    return createTimer(nonNegative(delay), nonNegative(period), std::move(function), location);
}

Timer TimerManager::createOneShotTimer(std::chrono::milliseconds delay, std::function<void()>&& function,
                                       const source::location& location,
                                       std::shared_ptr<pplx::scheduler_interface> scheduler) {
    uint64_t id = schedule(nonNegative(delay), 0, std::move(function), location, std::move(scheduler));
    std::weak_ptr<ITimerManagerController> controller =
        std::static_pointer_cast<ITimerManagerController>(shared_from_this());
    return TimerImpl::buildTimer(id, std::move(controller));
}

void TimerManager::pause() {
    CORLITH_LOG_INFO("Pausing...");
    std::lock_guard<std::mutex> lock(mContext->mutex);
    mContext->paused = true;
    mContext->condition.notify_all();
}

void TimerManager::resume() {
    CORLITH_LOG_INFO("Resuming...");
    std::lock_guard<std::mutex> lock(mContext->mutex);
    mContext->paused = false;
    mContext->condition.notify_all();
}

uint64_t TimerManager::create(uint64_t delayMs, uint64_t periodMs, const std::function<void()>& function,
                              const source::location& location) {
    return create(delayMs, periodMs, std::function<void()>(function), location);
}

uint64_t TimerManager::create(uint64_t delayMs, uint64_t periodMs, std::function<void()>&& function,
                              const source::location& location) {
    return schedule(delayMs, periodMs, std::move(function), location, nullptr);
}

uint64_t TimerManager::schedule(uint64_t delayMs, uint64_t periodMs, std::function<void()>&& function,
                                const source::location& location,
                                std::shared_ptr<pplx::scheduler_interface> scheduler) {
    TimerInstance instance;
    instance.due = addMilliseconds(steadyNowNs(), delayMs);
    instance.period = periodMs;
    instance.function = std::move(function);
    instance.location = location;
    instance.scheduler = std::move(scheduler);

    Context& c = *mContext;
    std::lock_guard<std::mutex> lock(c.mutex);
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
    // cancel it. The timer thread releases callbacks only while it does not hold the lock.
    Context& c = *mContext;
    std::lock_guard<std::mutex> lock(c.mutex);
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
    std::lock_guard<std::mutex> lock(mContext->mutex);
    return mContext->timers.count(id) != 0;
}

void TimerManager::fireNow(uint64_t id) {
    std::function<void()> function;
    {
        Context& c = *mContext;
        std::lock_guard<std::mutex> lock(c.mutex);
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
    std::lock_guard<std::mutex> lock(mContext->mutex);
    return mContext->timers.size();
}

}  // namespace corlith
