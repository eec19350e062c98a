#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <pplx/pplx.h>

#include "HttpTransport/CallerReads.h"
#include "platform/system/SocketWake.h"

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
//
// While a wait is alive (expect()), the thread also reads the answers of the requests it sent
// on kept-alive connections (transport::caller_reader): a read that would wait for the socket is
// handed here, the thread sleeps on those sockets and its wake-up at once, and when one is
// readable it reads it and runs the exchange's steps and the manager's handling itself. An answer
// then wakes this thread alone, once. A read handed here is the thread's only while it sleeps on
// it: until then, and while the thread runs what it woke for, the I/O thread takes it back when
// the answer comes or the exchange times out (transport::parked_read), so a caller that blocks
// on something else before it waits never stalls its own answer. What is handed here and not
// read when the wait returns, or when the thread waits no longer, goes to the I/O thread.
class WaitingThread final : public pplx::scheduler_interface,
                            public transport::caller_reader,
                            public std::enable_shared_from_this<WaitingThread> {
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
    // (forStepsOfThisThread()), and reads started on it are handed to it.
    void expect();
    void stopExpecting();

    // From here until close() steps are handed here.
    void open() { mHanded.store(nullptr, std::memory_order_release); }
    // Sleeps until something is handed over, signal() is called or a read handed here can go
    // on, `most` at the most; the reads that can go on run here before it returns.
    void sleep(std::chrono::steady_clock::duration most);
    // The reads handed here and still waiting go to the I/O thread.
    void handOverReads();
    // Nothing more is handed here; what was, runs now, in the order it came. A step runs with
    // the thread closed, so one that waits for another request in some other way (a future, a
    // lock) does not wait for a step handed to itself.
    void close();
    // Wakes the thread (from another thread: its answer came there).
    void signal() { mWake.signal(); }
    // Whether a step handed over now would run here (from any thread).
    bool waits() const { return mHanded.load(std::memory_order_acquire) != closedMark(); }

    // transport::caller_reader, from the thread itself.
    bool waits_for_reads() const override { return mExpecting > 0 && !mHandingOver; }
    void take_read(std::shared_ptr<transport::parked_read> read) override;

private:
    struct Handed;
    static Handed* closedMark();
    // Runs `list` (last handed first) in the order it was handed.
    static void runInOrder(Handed* list);

    const std::shared_ptr<pplx::scheduler_interface> mOtherwise;
    // What was handed and not yet run, last first; closedMark() while the thread does not wait.
    std::atomic<Handed*> mHanded;
    platform::SocketWake mWake;
    // Only the thread itself touches these.
    int mExpecting = 0;
    // Reads handed over now go to the I/O thread, not back here.
    bool mHandingOver = false;
    std::vector<std::shared_ptr<transport::parked_read>> mReads;
    // The sockets of mReads and whether each is readable, for one sleep.
    std::vector<int> mSockets;
    std::unique_ptr<bool[]> mReadable;
    size_t mReadableSize = 0;
};

}  // namespace network
