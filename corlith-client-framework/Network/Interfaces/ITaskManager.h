#pragma once

#include <functional>
#include <string>

// The cancellation types are part of the interface; the rest of the task library stays in
// the sources.
#include <pplx/pplx.h>

#include "Core/SourceLocation.h"
#include "Network/Interfaces/CallerFunction.h"

namespace network {

// A named queue of background work for the network services. It owns no thread: each piece
// of work becomes a framework task (corlith::task::create) tied to the manager's current
// cancellation token, so one call cancels everything still pending (cancelAll) and another
// stops the manager for good (stop). A task posted here is caller code: it runs on the ordinary
// lane of the transport's completion threads (Network/Services/ManagerEnd.h), never where the
// request manager's own steps are served first, so it may wait. Every operation may be called
// from any thread, a task of the manager's own included.
class ITaskManager {
public:
    using Function = CallerFunction<void()>;

    virtual ~ITaskManager() = default;

    // Cancels everything pending and refuses all later work, for good.
    virtual void stop() = 0;
    // Cancels everything posted so far; work posted afterwards runs normally.
    virtual void cancelAll() = 0;
    // Runs `body` once on a task, later, never on the calling thread before post returns.
    // When the task ends cancelled (cancelled before it started, or `body` threw
    // pplx::task_canceled) `onCancelled` runs once instead; otherwise it never runs. Other
    // exceptions of `body` are caught and logged by the task runner. Returns false, and calls
    // neither function, when the manager is stopped.
    virtual bool post(Function body, Function onCancelled, const corlith::source::location& location) = 0;
    // The same under a task name for the logs ("<UNKNOWN>" when empty).
    virtual bool post(const std::string& name, Function body, Function onCancelled,
                      const corlith::source::location& location) = 0;
    // The current generation's source and a token of it; after stop, cancelled ones.
    virtual pplx::cancellation_token_source getCancellationTokenSource() = 0;
    virtual pplx::cancellation_token getCancellationToken() = 0;
};

}  // namespace network
