#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <pplx/pplx.h>

#include "platform/system/WakeSignal.h"

namespace network {

// A caller's thread while it waits for answers of requests it made (RestAnswerWait.h): the
// step that ends such a request is handed to it, and it runs the step itself, so an answer
// wakes the I/O thread and the caller and no completion thread between them. The thread is the
// caller's own, where caller code may run (ManagerEnd.h); the I/O thread that hands a step over
// only pushes it and wakes the caller (no lock, no wait), so it runs no caller code and no
// work of the answer's size.
//
// A step is handed over only while the thread sleeps in its wait (between open() and
// close()); at any other time (also while it runs what was handed to it, and once the thread
// has ended) it goes where it would go without a waiting caller (`otherwise`: the lane served
// first), so a caller that stops waiting, or never waits, delays no step of the manager's. One per thread, made on its first wait and kept for the
// thread's life (thisThread()); schedule() is callable from any thread, the rest only from the
// thread itself.
class WaitingThread final : public pplx::scheduler_interface, public std::enable_shared_from_this<WaitingThread> {
public:
    explicit WaitingThread(std::shared_ptr<pplx::scheduler_interface> otherwise);
    WaitingThread(const WaitingThread&) = delete;
    WaitingThread& operator=(const WaitingThread&) = delete;

    // The calling thread's, made with `otherwise` when it has none yet.
    static const std::shared_ptr<WaitingThread>& thisThread(
        const std::shared_ptr<pplx::scheduler_interface>& otherwise);
    // Where a step set up on the calling thread should end: this thread's, while a wait of it
    // is alive (expect()), else `otherwise`.
    static std::shared_ptr<pplx::scheduler_interface> forStepsOfThisThread(
        std::shared_ptr<pplx::scheduler_interface> otherwise);
    // Whether the calling thread is this one.
    bool isThisThread() const;

    // Hands `proc(param)` to the thread when it waits now, else to `otherwise`.
    void schedule(pplx::TaskProc_t proc, void* param) override;

    // While an expecting scope is alive (they nest), steps set up on this thread name it
    // (forStepsOfThisThread()).
    void expect() { mExpecting++; }
    void stopExpecting() { mExpecting--; }

    // From here until close() steps are handed here.
    void open() { mHanded.store(nullptr, std::memory_order_release); }
    // Sleeps until something is handed over or signal() is called, `most` at the most.
    void sleep(std::chrono::steady_clock::duration most) { mWake.waitFor(most); }
    // Nothing more is handed here; what was, runs now, in the order it came. A step runs with
    // the thread closed, so one that waits for another request in some other way (a future, a
    // lock) does not wait for a step handed to itself.
    void close();
    // Wakes the thread (from another thread: its answer came there).
    void signal() { mWake.signal(); }
    // Whether a step handed over now would run here (from any thread).
    bool waits() const { return mHanded.load(std::memory_order_acquire) != closedMark(); }

private:
    struct Handed;
    static Handed* closedMark();
    // Runs `list` (last handed first) in the order it was handed.
    static void runInOrder(Handed* list);

    const std::shared_ptr<pplx::scheduler_interface> mOtherwise;
    // What was handed and not yet run, last first; closedMark() while the thread does not wait.
    std::atomic<Handed*> mHanded;
    platform::WakeSignal mWake;
    // Only the thread itself touches it.
    int mExpecting = 0;
};

}  // namespace network
