#pragma once

#include <cstdint>
#include <memory>

#include "Core/ITimerManagerController.h"

namespace corlith {

class Timer;

// One timer as its handle sees it: the id and the manager that owns it, held weakly, so
// a handle that outlives its manager does nothing. Destroying it cancels the timer.
class TimerImpl {
public:
    TimerImpl(uint64_t id, std::weak_ptr<ITimerManagerController> controller);
    ~TimerImpl();

    TimerImpl(const TimerImpl&) = delete;
    TimerImpl& operator=(const TimerImpl&) = delete;

    // The manager is alive and still holds the timer.
    bool isActive() const;
    void fireNow();

    static Timer buildTimer(uint64_t id, std::weak_ptr<ITimerManagerController> controller);

private:
    uint64_t mId;
    std::weak_ptr<ITimerManagerController> mController;
};

}  // namespace corlith
