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
// destroyed (work may still be scheduled late in the process's exit).
std::shared_ptr<pplx::scheduler_interface> completion_scheduler();

}  // namespace transport
}  // namespace network
