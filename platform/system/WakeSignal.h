#pragma once

#include <chrono>

// Wakes one thread that waits for it, with one system call on each side at the most: the
// waker's only when the thread sleeps, the waiter's only when nothing was signalled yet. A
// condition variable costs a third on every hand-over (the waiter takes its mutex back marked
// as contended, so its next unlock calls the kernel whether anybody waits or not), which a
// thread woken once for every answer of a run of requests pays every time. Signals are
// counted: each signal lets one wait (now or later) return at once. Callable from any thread;
// nothing throws. One thread waits at a time.
//
// Errors: nothing here fails; a wait that the system interrupts goes on waiting.
namespace platform {

class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    void signal();
    // True when a signal came (one is used up); false when `most` (none when it is not above
    // zero) passed without one, or earlier when the wall clock was set forward meanwhile: a
    // caller that must wait the whole time checks its own clock and waits on.
    bool waitFor(std::chrono::steady_clock::duration most);

private:
    // A POSIX semaphore's storage, kept opaque so that no system header leaves this folder.
    alignas(8) unsigned char mStorage[64];
};

}  // namespace platform
