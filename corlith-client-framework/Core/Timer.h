#pragma once

#include <memory>
#include <mutex>

namespace corlith {

class TimerImpl;

// The move-only handle of one timer. Destroying, resetting or moving over a handle cancels
// its timer; a timer whose handle was dropped at once never fires. All operations may be
// called from any thread and are safe against each other on one handle.
class Timer {
public:
    Timer();
    explicit Timer(std::unique_ptr<TimerImpl> impl);
    Timer(Timer&& other) noexcept;
    // Cancels the timer this handle held before.
    Timer& operator=(Timer&& other) noexcept;
    ~Timer();

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Holds a timer that its manager still runs.
    explicit operator bool() const;
    // Cancels the timer; the handle becomes empty.
    void reset();
    // Runs the callback once now on the calling thread, then cancels the timer, repeating
    // or not; the handle becomes empty. An exception of the callback reaches the caller
    // (the timer is cancelled all the same).
    void fireNow();

private:
    std::unique_ptr<TimerImpl> mImpl;
    mutable std::mutex mMutex;
};

}  // namespace corlith
