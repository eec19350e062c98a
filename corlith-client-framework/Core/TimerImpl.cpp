/*
 * Forwards a handle's query, early firing and cancellation to the manager by id, each call locking
 * the weak reference first so the manager cannot be destroyed midway.
 */
#include "Core/TimerImpl.h"

#include <utility>

#include "Core/LogMacros.h"
#include "Core/Timer.h"

namespace corlith {

TimerImpl::TimerImpl(uint64_t id, std::weak_ptr<ITimerManagerController> controller)
    : mId(id), mController(std::move(controller)) {}

TimerImpl::~TimerImpl() {
    if (auto controller = mController.lock()) {
        // A destructor is noexcept by default, so an exception leaving it would terminate the
        // process.
        try {
            controller->destroy(mId);
        } catch (const std::exception& e) {
            CORLITH_LOG_ERROR("Exception thrown while cancelling timer " << mId << ": " << e.what());
        } catch (...) {
            CORLITH_LOG_ERROR("Unknown exception thrown while cancelling timer " << mId);
        }
    }
}

bool TimerImpl::isActive() const {
    auto controller = mController.lock();
    return controller && controller->exists(mId);
}

void TimerImpl::fireNow() {
    if (auto controller = mController.lock()) {
        // A callback's exception passes through; Timer::fireNow's local pointer then destroys this
        // object, which cancels a repeating timer.
        controller->fireNow(mId);
    }
}

Timer TimerImpl::buildTimer(uint64_t id, std::weak_ptr<ITimerManagerController> controller) {
    return Timer(std::make_unique<TimerImpl>(id, std::move(controller)));
}

}  // namespace corlith
