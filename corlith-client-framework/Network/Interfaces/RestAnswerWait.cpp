/*
 * Lets a thread wait for one REST answer through a record shared by the wait and its callback. The
 * callback claims the record, stores the response and wakes the thread; waitFor checks the state
 * and sleeps until the answer or the deadline comes. Shared ownership lets a late callback still
 * find the record after the wait has gone.
 */
#include "Network/Interfaces/RestAnswerWait.h"

#include <atomic>
#include <utility>

#include "Network/Interfaces/RestResponse.h"
#include "Network/Interfaces/TaskContinuations.h"
#include "Network/Interfaces/WaitingThread.h"

namespace network {

struct RestAnswerWait::Answer {
    // The step from Empty to Writing is a compare-exchange, so one callback wins. Ready is stored
    // last with release, so a waiter that reads it with acquire sees the whole response.
    enum State { Empty, Writing, Ready };
    std::shared_ptr<WaitingThread> thread;
    std::atomic<int> state{Empty};
    std::optional<RestResponse> response;
};

RestAnswerWait::RestAnswerWait()
    : mThread(WaitingThread::thisThread(firstServedThreads())), mAnswer(std::make_shared<Answer>()) {
    mAnswer->thread = mThread;
    mThread->expect();
}

RestAnswerWait::~RestAnswerWait() { mThread->stopExpecting(); }

std::function<void(const RestResponse&)> RestAnswerWait::callback() const {
    return [answer = mAnswer](const RestResponse& response) {
        int empty = Answer::Empty;
        if (!answer->state.compare_exchange_strong(empty, Answer::Writing)) return;
        answer->response = response;
        answer->state.store(Answer::Ready, std::memory_order_release);
        // Answered on the waiting thread itself, it finds the answer before it sleeps again.
        if (!answer->thread->isThisThread()) answer->thread->signal();
    };
}

std::optional<RestResponse> RestAnswerWait::waitFor(std::chrono::steady_clock::duration most) {
    // The deadline is fixed once, so waking without an answer does not lengthen the wait.
    const auto until = std::chrono::steady_clock::now() + most;
    while (mAnswer->state.load(std::memory_order_acquire) != Answer::Ready) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            mThread->handOverReads();
            return std::nullopt;
        }
        mThread->open();
        mThread->sleep(left);
        mThread->close();
    }
    // Another request's answer, which the thread may not wait for soon, is read elsewhere.
    mThread->handOverReads();
    return std::move(mAnswer->response);
}

}  // namespace network
