#include "Core/Timer.h"

#include <utility>

#include "Core/TimerImpl.h"

namespace corlith {

// A TimerImpl is always destroyed after the handle's mutex is released: cancelling takes
// the manager's lock, and the handle's mutex is never held while waiting for another.

Timer::Timer() = default;

Timer::Timer(std::unique_ptr<TimerImpl> impl) : mImpl(std::move(impl)) {}

Timer::Timer(Timer&& other) noexcept {
    std::lock_guard<std::mutex> lock(other.mMutex);
    mImpl = std::move(other.mImpl);
}

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    std::unique_ptr<TimerImpl> previous;
    {
        // std::lock takes one, tries the other and backs off, so two handles moved onto
        // each other from two threads cannot deadlock.
        std::unique_lock<std::mutex> mine(mMutex, std::defer_lock);
        std::unique_lock<std::mutex> theirs(other.mMutex, std::defer_lock);
        std::lock(mine, theirs);
        previous = std::move(mImpl);
        mImpl = std::move(other.mImpl);
    }
    return *this;
}

Timer::~Timer() { reset(); }

Timer::operator bool() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mImpl && mImpl->isActive();
}

void Timer::reset() {
    std::unique_ptr<TimerImpl> previous;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        previous = std::move(mImpl);
    }
}

void Timer::fireNow() {
    std::unique_ptr<TimerImpl> impl;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        impl = std::move(mImpl);
    }
    if (impl) {
        impl->fireNow();
    }
}

}  // namespace corlith
