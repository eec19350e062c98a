#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <pplx/pplx.h>

// The completion pool's two lanes, which thread runs which, and the pools' idle life; the pools
// themselves are in CompletionScheduler.h.
namespace network {
namespace transport {

// The completion pool has two lanes, each named by what runs on it, never by who calls:
//
// - served first (completion_scheduler_first()): the request manager's own steps, which call
//   no caller code: its task manager's work (proxy lookups, network telemetry), its clock (a
//   timer's firing, as of a delayed retry or a token refresh's time limit), and the handling of
//   a request's answer, failure or time-out, for REST requests, downloads, raw requests and
//   uploads alike (a transfer's body's end or failure too, also while the transfer's next step
//   waits on the ordinary lane). A thread that comes free takes this work first, in the order it
//   came; when none comes free it waits kFirstStallDelay (2 ms), not kStallDelay, for an added
//   thread, so a burst of it waits about 2 ms a piece, and the threads added for it stay in the
//   pool and then take whatever waits next, held callbacks among them;
// - ordinary (completion_scheduler()): everything else, in the order it came, and all caller
//   code (what it is and where it runs: the rule in Network/Services/ManagerEnd.h, reached
//   through run_caller_code), which may hold its thread for as long as it likes: a thread is
//   added for it when none took waiting work for 20 ms.
//   What a step served first hands this lane (its caller's callback) runs next on the same
//   thread once the step returns, unless work served first waits; then it waits at the front of
//   this lane, ahead of held callbacks, as it would have run ahead of them. However much of this
//   lane is held up, work served first does not wait behind it.
std::shared_ptr<pplx::scheduler_interface> completion_scheduler_first();

// The lane of the piece of work the calling thread runs: a thread of the completion pool says
// which of its lanes the piece came by, a transport I/O thread says so, any other thread
// (a caller's own, a task pool's) is `other`. What calls caller code asks it (see
// Network/Services/ManagerEnd.h): never on the lane served first, nor on an I/O thread.
enum class lane { other, first, ordinary, io };
lane current_lane();

// Runs `proc(param)` once, later, on the ordinary lane (run_caller_code's hand-over).
void schedule_ordinary(pplx::TaskProc_t proc, void* param);

// Runs `work`, which calls caller code, once, later, on the ordinary lane: the one way to caller
// code from where it may not run, never on an I/O thread nor on the lane served first. `work` must not throw. Held as it is, one
// allocation, and handed to the pool without a task: a caller's final callback takes this
// hop on every request. Handed on from a step served first, it runs next on the same thread.
template <typename Work>
void run_caller_code(Work&& work) {
    using Held = std::decay_t<Work>;
    auto held = std::make_unique<Held>(std::forward<Work>(work));
    schedule_ordinary(
        [](void* param) {
            std::unique_ptr<Held> taken(static_cast<Held*>(param));
            (*taken)();
        },
        held.get());
    held.release();
}

// Marks the calling thread as a transport I/O thread for its life.
void mark_io_thread();

// How long a thread of either pool lives idle before it ends, from its next idle wait on
// (kIdleLife, 30 s, until set): for tests, which make threads end, and hand them work as they
// end, far more often than a process does. Negative counts as zero.
void set_idle_life(std::chrono::steady_clock::duration life);

// For tests, which judge what runs served first by what runs while nothing else can: while
// paused, the completion pool adds no thread for ordinary work, neither at once nor when it has
// waited (the lane served first still gets one as it needs), so that work runs only on a thread
// that comes free. Resumed, it is added as before.
void pause_ordinary_growth(bool paused);

}  // namespace transport
}  // namespace network
