#pragma once

#include <cstdint>
#include <functional>

#include "Core/SourceLocation.h"

namespace corlith {

// The side of a timer manager that timer handles talk to, by timer id. Every operation
// may be called from any thread, including the manager's own timer thread and the task
// workers that run timer callbacks.
class ITimerManagerController {
public:
    virtual ~ITimerManagerController() = default;

    // Schedules a timer due `delayMs` from now, repeating every `periodMs` (0: once);
    // returns its id (from 1 upward, never reused by this manager).
    virtual uint64_t create(uint64_t delayMs, uint64_t periodMs, const std::function<void()>& function,
                            const source::location& location) = 0;
    virtual uint64_t create(uint64_t delayMs, uint64_t periodMs, std::function<void()>&& function,
                            const source::location& location) = 0;
    // Cancels the timer: it fires no more (a callback already handed to a worker still
    // runs). Returns whether the manager held a timer with that id.
    virtual bool destroy(uint64_t id) = 0;
    // Whether the manager still holds the timer; a cancelled one counts until the timer
    // thread has let go of it.
    virtual bool exists(uint64_t id) = 0;
    // Runs the callback now on the calling thread (its exception reaches the caller); a
    // one-shot timer ends with it, a repeating one keeps its schedule.
    virtual void fireNow(uint64_t id) = 0;
};

}  // namespace corlith
