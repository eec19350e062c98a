#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

// Wakes one thread that sleeps on it, as WakeSignal does, while that thread may sleep on sockets
// at the same time: one sleep ends at whichever comes first, a signal from another thread or a
// socket that can be read without waiting (bytes, the peer's end, or our own shutdown of it). A
// thread that waits for the answer on a socket it wrote to so sleeps once, in the kernel's
// poll, where a hand-off through another thread would wake two. Signals are counted: each lets
// one wait (now or later) return at once. A signal makes a system call only while the thread
// sleeps. signal() is callable from any thread; waitFor from one thread at a time.
//
// Errors: nothing here fails; a sleep that the system interrupts, or a signal whose wake-up came
// after its wait had ended, ends a wait early, reporting no signal and no socket: a caller checks
// what it waits for and waits on.
namespace platform {

class SocketWake {
public:
    SocketWake();
    ~SocketWake();
    SocketWake(const SocketWake&) = delete;
    SocketWake& operator=(const SocketWake&) = delete;

    void signal();
    // True when a signal came (one is used up). Sleeps at most `most` (not when it is not above
    // zero), and on the `count` sockets of `sockets` as well: `readable[i]` tells whether the
    // i-th may be read now.
    bool waitFor(std::chrono::steady_clock::duration most, const int* sockets = nullptr, std::size_t count = 0,
                 bool* readable = nullptr);

private:
    // Takes a signal when one is counted.
    bool takeSignal();

    // Twice the signals not yet taken, and the low bit set while the thread sleeps (or is about
    // to), when a signal must wake it through mDescriptor.
    std::atomic<std::uint32_t> mState{0};
    int mDescriptor = -1;
};

}  // namespace platform
