#pragma once

// Where the network area's work goes on once something it waits for is done. Every
// continuation of a task in the area goes through these (scripts/check-layering.py refuses a
// `.then(` anywhere else in the area): a continuation that names no scheduler runs on the
// antecedent's, which for a task made from the HTTP library's events is the process's default
// scheduler (`task-pool`). Callers' tasks may hold its threads, and a caller's callback
// waiting for an answer would then wait behind them for its own request.
//
// Lane by lane (HttpTransport/CompletionLanes.h), all on the transport's completion threads
// (`transport-done`) but whenDoneInside:
// - served first (whenEnded, onFirstServedThread, firstServedThreads for the manager's timers
//   and its task manager's own steps): the manager's own steps, which call no caller code (what
//   reaches caller code and where it runs: the rule in Network/Services/ManagerEnd.h);
// - ordinary (whenDone, onCompletionThread): the rest (a file opened or written), and a
//   transfer's steps that hand its pieces to its callback;
// - where the awaited task ended (whenDoneInside, a transport I/O thread as a rule): only the
//   choice of the lane that goes on after a transfer's read, which runs no caller code.

#include <memory>
#include <utility>

#include <pplx/pplxtasks.h>

#include "HttpTransport/CompletionLanes.h"
#include "HttpTransport/CompletionScheduler.h"
#include "Network/Interfaces/WaitingThread.h"

namespace network {

// The scheduler of the area's own work: the transport's completion threads (`transport-done`),
// which grow while they are all held up.
inline std::shared_ptr<pplx::scheduler_interface> completionThreads() { return transport::completion_scheduler(); }

// The same threads, served first: for the manager's own clock (the firing of a timer that
// bounds a request's wait) and the step that ends a request (its answer or failure handled,
// its own time-out among them), which must not wait behind callers' callbacks that hold the
// threads.
inline std::shared_ptr<pplx::scheduler_interface> firstServedThreads() {
    return transport::completion_scheduler_first();
}

// Runs `function` with `task` once it is done, on a completion thread of the ordinary lane:
// what may run caller code, or wait for a file or a caller.
template <typename T, typename Function>
auto whenDone(const pplx::task<T>& task, Function&& function) {
    return task.then(std::forward<Function>(function), pplx::task_options(completionThreads()));
}

// Runs `function` with `task` once it is done, on a completion thread served first: the step
// that handles a request's answer, failure or time-out once its exchange (or its body's
// arrival, or a transfer's body) is done. Set up on a caller's thread that waits for its
// answers (RestAnswerWait.h), it runs on that thread instead when the thread waits as the task
// ends: the caller is woken once, by the thread that ends the task, and no completion thread
// between them.
template <typename T, typename Function>
auto whenEnded(const pplx::task<T>& task, Function&& function) {
    return task.then(std::forward<Function>(function),
                     pplx::task_options(WaitingThread::forStepsOfThisThread(firstServedThreads())));
}

namespace detail {

// Runs a continuation on the thread that completes its task, inside the completion.
class CompletingThread final : public pplx::scheduler_interface {
public:
    void schedule(pplx::TaskProc_t proc, void* param) override { proc(param); }
};

inline const std::shared_ptr<pplx::scheduler_interface>& completingThread() {
    static const std::shared_ptr<pplx::scheduler_interface> scheduler = std::make_shared<CompletingThread>();
    return scheduler;
}

}  // namespace detail

// The same inside the call that completes `task`, for a stream buffer's own bookkeeping that
// waits for nothing and runs no caller code: a hand-off to another thread would cost every
// piece of a transfer a wake-up.
template <typename T, typename Function>
auto whenDoneInside(const pplx::task<T>& task, Function&& function) {
    return task.then(std::forward<Function>(function), pplx::task_options(detail::completingThread()));
}

// Runs `function` once, later, on a completion thread of the ordinary lane. Nothing may leave
// it: its task is not looked at.
template <typename Function>
void onCompletionThread(Function&& function) {
    pplx::create_task(std::forward<Function>(function), pplx::task_options(completionThreads()));
}

// The same on a completion thread served first: a request's next step after a wait between
// its sends, or the handling of a transfer's body's end or failure.
template <typename Function>
void onFirstServedThread(Function&& function) {
    pplx::create_task(std::forward<Function>(function), pplx::task_options(firstServedThreads()));
}

}  // namespace network
