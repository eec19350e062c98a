#include "Network/Interfaces/WaitingThread.h"

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "platform/system/Thread.h"

namespace network {

struct WaitingThread::Handed {
    pplx::TaskProc_t proc = nullptr;
    void* param = nullptr;
    Handed* next = nullptr;
};

namespace {

thread_local std::shared_ptr<WaitingThread> t_thisThread;

}  // namespace

WaitingThread::WaitingThread(std::shared_ptr<pplx::scheduler_interface> otherwise)
    : mOtherwise(std::move(otherwise)), mHanded(closedMark()) {}

WaitingThread::Handed* WaitingThread::closedMark() {
    static Handed mark;
    return &mark;
}

const std::shared_ptr<WaitingThread>& WaitingThread::thisThread(
    const std::shared_ptr<pplx::scheduler_interface>& otherwise) {
    if (!t_thisThread) {
        t_thisThread = std::make_shared<WaitingThread>(otherwise);
        // The thread is the caller's: the work handed to it renames it for the framework's own
        // queries only, and the kernel's name (the caller's, which tools show) costs no two
        // system calls an answer.
        platform::thread::keepCurrentKernelName();
    }
    return t_thisThread;
}

std::shared_ptr<pplx::scheduler_interface> WaitingThread::forStepsOfThisThread(
    std::shared_ptr<pplx::scheduler_interface> otherwise) {
    const std::shared_ptr<WaitingThread>& here = t_thisThread;
    if (here && here->mExpecting > 0) return here;
    return otherwise;
}

bool WaitingThread::isThisThread() const { return t_thisThread.get() == this; }

void WaitingThread::schedule(pplx::TaskProc_t proc, void* param) {
    // Held until the wake below: the step handed over may be the last holder of this thread's
    // record once it has run.
    const std::shared_ptr<WaitingThread> self = shared_from_this();
    Handed* handed = new Handed{proc, param, nullptr};
    Handed* head = mHanded.load(std::memory_order_acquire);
    do {
        if (head == closedMark()) {
            delete handed;
            mOtherwise->schedule(proc, param);
            return;
        }
        handed->next = head;
    } while (!mHanded.compare_exchange_weak(head, handed, std::memory_order_acq_rel, std::memory_order_acquire));
    // Handed by the thread itself (a read it ran ended an exchange), it runs at close() without a
    // wake-up.
    if (!isThisThread()) mWake.signal();
}

void WaitingThread::expect() {
    if (mExpecting++ == 0) transport::set_this_thread_caller_reader(this);
}

void WaitingThread::stopExpecting() {
    if (--mExpecting > 0) return;
    transport::set_this_thread_caller_reader(nullptr);
    handOverReads();
}

void WaitingThread::take_read(std::shared_ptr<transport::parked_read> read) { mReads.push_back(std::move(read)); }

void WaitingThread::sleep(std::chrono::steady_clock::duration most) {
    // Only the reads still the caller's, now asleep on them: the I/O thread took the others back.
    size_t count = 0;
    for (std::shared_ptr<transport::parked_read>& read : mReads) {
        if (read->sleep()) mReads[count++] = std::move(read);
    }
    mReads.resize(count);
    if (count == 0) {
        mWake.waitFor(most);
        return;
    }
    mSockets.clear();
    for (const std::shared_ptr<transport::parked_read>& read : mReads) mSockets.push_back(read->socket());
    if (mReadableSize < count) {
        mReadable = std::make_unique<bool[]>(count);
        mReadableSize = count;
    }
    mWake.waitFor(most, mSockets.data(), count, mReadable.get());
    // Those that go on leave the list first: going on, a read may be handed here again. The
    // others are parked again, the I/O thread's to take while the thread does something else.
    std::vector<std::shared_ptr<transport::parked_read>> goingOn;
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        std::shared_ptr<transport::parked_read>& read = mReads[i];
        if (mReadable[i] ? read->take() : read->wake()) {
            goingOn.push_back(std::move(read));
        } else if (!mReadable[i]) {
            if (kept != i) mReads[kept] = std::move(read);
            ++kept;
        }
    }
    mReads.resize(kept);
    for (std::shared_ptr<transport::parked_read>& read : goingOn) read->run(true);
}

void WaitingThread::handOverReads() {
    if (mReads.empty()) return;
    std::vector<std::shared_ptr<transport::parked_read>> reads;
    reads.swap(mReads);
    mHandingOver = true;
    for (std::shared_ptr<transport::parked_read>& read : reads) {
        if (read->take()) read->run(false);
    }
    mHandingOver = false;
}

void WaitingThread::close() { runInOrder(mHanded.exchange(closedMark(), std::memory_order_acq_rel)); }

void WaitingThread::runInOrder(Handed* list) {
    Handed* inOrder = nullptr;
    while (list) {
        Handed* next = list->next;
        list->next = inOrder;
        inOrder = list;
        list = next;
    }
    while (inOrder) {
        Handed* next = inOrder->next;
        const pplx::TaskProc_t proc = inOrder->proc;
        void* const param = inOrder->param;
        delete inOrder;
        proc(param);
        inOrder = next;
    }
}

}  // namespace network
