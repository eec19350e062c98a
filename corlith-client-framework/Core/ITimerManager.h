#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <pplx/pplx.h>

#include "Core/SourceLocation.h"
#include "Core/Timer.h"

namespace corlith {

// One-shot and repeating timers. A callback never runs on the manager's own thread
// ("TimerManager"): each firing is handed to a task of the default task pool (or to the
// scheduler the timer names), so a slow callback delays no other timer, and
// callbacks of one repeating timer may overlap when they are slower than its period. Each
// firing runs the callback once; its exceptions are reported through corlith::assertImpl
// and go no further. The returned handle cancels the timer when it is dropped: keep it
// as long as the timer should run. Every operation may be called from any thread.
class ITimerManager {
public:
    virtual ~ITimerManager() = default;

    virtual Timer createOneShotTimer(uint64_t delayMs, const std::function<void()>& function,
                                     const source::location& location) = 0;
    virtual Timer createOneShotTimer(uint64_t delayMs, std::function<void()>&& function,
                                     const source::location& location) = 0;
    // The name is not used.
    virtual Timer createTimer(const std::string& name, uint64_t delayMs, uint64_t periodMs,
                              const std::function<void()>& function, const source::location& location) = 0;
    // First due after `delayMs`, then every `periodMs` (0: once). Periods that pass while
    // the callback cannot be handed over (a paused manager, a busy machine) are skipped,
    // not caught up. A delay or period too long for the clock to count to is never due;
    // in the chrono forms a negative delay is due at once and a negative period means once.
    virtual Timer createTimer(uint64_t delayMs, uint64_t periodMs, const std::function<void()>& function,
                              const source::location& location) = 0;
    virtual Timer createTimer(uint64_t delayMs, uint64_t periodMs, std::function<void()>&& function,
                              const source::location& location) = 0;
    virtual Timer createTimer(const std::string& name, uint64_t delayMs, uint64_t periodMs,
                              std::function<void()>&& function, const source::location& location) = 0;
    virtual Timer createOneShotTimer(std::chrono::milliseconds delay, const std::function<void()>& function,
                                     const source::location& location) = 0;
    virtual Timer createOneShotTimer(std::chrono::milliseconds delay, std::function<void()>&& function,
                                     const source::location& location) = 0;
    virtual Timer createTimer(std::chrono::milliseconds delay, std::chrono::milliseconds period,
                              const std::function<void()>& function, const source::location& location) = 0;
    virtual Timer createTimer(std::chrono::milliseconds delay, std::chrono::milliseconds period,
                              std::function<void()>&& function, const source::location& location) = 0;
    // A one-shot timer whose firing is handed to `scheduler` instead of a pool task: for work
    // that must not wait behind tasks of the pool (a request's delayed retry or time-out, when
    // callers' tasks hold every thread of it). A null scheduler is the pool.
    virtual Timer createOneShotTimer(std::chrono::milliseconds delay, std::function<void()>&& function,
                                     const source::location& location,
                                     std::shared_ptr<pplx::scheduler_interface> scheduler) = 0;

    // While paused no timer fires; due times are kept, so on resume every overdue timer
    // fires at once, in due-time order.
    virtual void pause() = 0;
    virtual void resume() = 0;
};

}  // namespace corlith
