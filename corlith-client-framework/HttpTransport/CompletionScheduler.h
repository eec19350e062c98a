#pragma once

#include <memory>

#include <pplx/pplx.h>

namespace network {
namespace transport {

// Where the continuations of a request's task run (the caller's handling of a response): on a
// thread of a small pool of its own, never on the transport's I/O thread, and never inside the
// call that completes the task. The thread that went idle last takes the next piece of work, so
// requests made one after another are handled on one thread that is still warm: the HTTP
// library's pool hands each piece to the thread that has waited longest, and a run of requests
// went round all of its forty threads, each waking cold, with its stack and its allocator's
// memory faulted in again.
//
// Threads are made as work needs them, up to forty at once. Beyond that, work waits in order
// for the first thread to come free, unless none takes any waiting work for a short while
// (kStallDelay, 20 ms): the threads are then held up, maybe by callers' callbacks that wait for
// an answer which is itself waiting here, and a watcher thread ("transport-watch") adds one, and
// another after each further stall, with no fixed upper bound (only the system's, when it can
// start no thread more). A thread idle for kIdleLife (30 s) ends. Made on first use and never
// destroyed (work may still be scheduled late in the process's exit). The process's exit waits
// for a busy thread up to platform::kExitWaitBound (platform/system/JoinedThread.h), then ends
// without running what is left of it.
std::shared_ptr<pplx::scheduler_interface> completion_scheduler();

// The process's default scheduler, where a task that names no scheduler runs (the HTTP
// library's own continuations among them): a pool of the same kind, its threads named
// "task-pool", made as work needs them. It takes the place of the HTTP library's pool, which
// started forty threads the first time a client was made or a task ran and joined them all at
// exit; installed before main, and when that is too late (a task asked for the default
// scheduler first) the library's pool stays the default and task_pool_is_default() is false.
// Then the library's own pool gets one thread, as only its own client stage (which the
// transport never lets a request reach) uses it directly.
std::shared_ptr<pplx::scheduler_interface> task_pool_scheduler();
bool task_pool_is_default();

}  // namespace transport
}  // namespace network
