#include "Network/Interfaces/WaitingThread.h"

#include <utility>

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
    mWake.signal();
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
