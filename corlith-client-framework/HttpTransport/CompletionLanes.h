#pragma once

#include <chrono>
#include <memory>

#include <pplx/pplx.h>

// The completion pool's lane for work that must not wait behind callers' callbacks, and the
// pools' idle life; the pools themselves are in CompletionScheduler.h.
namespace network {
namespace transport {

// The completion threads (completion_scheduler()), for the request manager's own clock and the steps that end a request (a
// timer's firing, as of a delayed retry or a token refresh's time limit; the handling of a
// request's answer or failure, its own time-out among them): such work is served before any
// work that waits for a thread, and waits only kFirstStallDelay (2 ms), not kStallDelay, for
// an added thread when none comes free. Work scheduled on completion_scheduler() that is held
// up, however much of it, so never delays it.
std::shared_ptr<pplx::scheduler_interface> completion_scheduler_first();

// How long a thread of either pool lives idle before it ends, from its next idle wait on
// (kIdleLife, 30 s, until set): for tests, which make threads end, and hand them work as they
// end, far more often than a process does. Negative counts as zero.
void set_idle_life(std::chrono::steady_clock::duration life);

}  // namespace transport
}  // namespace network
