#pragma once

#include <cstddef>
#include <memory>

#include "Core/ITimerManager.h"
#include "Core/ITimerManagerController.h"

namespace corlith {

// Runs the process's timers on one thread of its own, named "TimerManager", which takes
// the due timers off the schedule under the manager's lock and hands each callback to a
// task worker (task name "TimerManager"), or to the scheduler the timer names, after
// releasing it; no callback runs under that
// lock. A negative delay is due at once; a delay that takes the due time past what the
// steady clock can count is never due (the timer exists, and can be fired or cancelled,
// but does not fire by itself).
// Must be owned by a std::shared_ptr (make it with std::make_shared): the handles refer
// to it weakly, and createTimer throws std::bad_weak_ptr otherwise, after scheduling the
// timer.
//
// Destroying the manager stops its thread (joining it, or detaching it when the last
// reference goes on that very thread); timers still scheduled never fire, and their
// handles then do nothing.
class TimerManager : public ITimerManager,
                     public ITimerManagerController,
                     public std::enable_shared_from_this<TimerManager> {
public:
    // Throws std::system_error ("thread constructor failed") when the thread cannot start.
    TimerManager();
    ~TimerManager() override;

    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;

    Timer createOneShotTimer(uint64_t delayMs, const std::function<void()>& function,
                             const source::location& location) override;
    Timer createOneShotTimer(uint64_t delayMs, std::function<void()>&& function,
                             const source::location& location) override;
    Timer createTimer(const std::string& name, uint64_t delayMs, uint64_t periodMs,
                      const std::function<void()>& function, const source::location& location) override;
    Timer createTimer(uint64_t delayMs, uint64_t periodMs, const std::function<void()>& function,
                      const source::location& location) override;
    Timer createTimer(uint64_t delayMs, uint64_t periodMs, std::function<void()>&& function,
                      const source::location& location) override;
    Timer createTimer(const std::string& name, uint64_t delayMs, uint64_t periodMs, std::function<void()>&& function,
                      const source::location& location) override;
    Timer createOneShotTimer(std::chrono::milliseconds delay, const std::function<void()>& function,
                             const source::location& location) override;
    Timer createOneShotTimer(std::chrono::milliseconds delay, std::function<void()>&& function,
                             const source::location& location) override;
    Timer createTimer(std::chrono::milliseconds delay, std::chrono::milliseconds period,
                      const std::function<void()>& function, const source::location& location) override;
    Timer createTimer(std::chrono::milliseconds delay, std::chrono::milliseconds period,
                      std::function<void()>&& function, const source::location& location) override;
    Timer createOneShotTimer(std::chrono::milliseconds delay, std::function<void()>&& function,
                             const source::location& location,
                             std::shared_ptr<pplx::scheduler_interface> scheduler) override;
    void pause() override;
    void resume() override;

    uint64_t create(uint64_t delayMs, uint64_t periodMs, const std::function<void()>& function,
                    const source::location& location) override;
    uint64_t create(uint64_t delayMs, uint64_t periodMs, std::function<void()>&& function,
                    const source::location& location) override;
    bool destroy(uint64_t id) override;
    bool exists(uint64_t id) override;
    void fireNow(uint64_t id) override;

    // The number of timers the manager holds, cancelled ones included until the timer
    // thread has let go of them.
    size_t numTimers() const;

    struct TimerInstance;
    struct Context;

private:
    uint64_t schedule(uint64_t delayMs, uint64_t periodMs, std::function<void()>&& function,
                      const source::location& location, std::shared_ptr<pplx::scheduler_interface> scheduler);

    std::shared_ptr<Context> mContext;
};

}  // namespace corlith
