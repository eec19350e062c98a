#pragma once

#include <functional>
#include <memory>
#include <string>

// The cancellation token is part of the cancellable form's signature; the rest of the
// task library stays in Task.cpp.
#include <pplx/pplx.h>

#include "Core/SourceLocation.h"
#include "Core/TaskStatistics.h"

namespace corlith {
namespace task {

using Function = std::function<void()>;
// Where a task runs; null for the process's default task scheduler.
using Scheduler = std::shared_ptr<pplx::scheduler_interface>;
using CreateTaskFunc =
    std::function<void(const Function& function, const source::location& location, const std::string& name)>;
using CreateTaskWithCancellationFunc = std::function<void(
    const std::string& taskName, Function&& body, Function&& onCancelled, pplx::cancellation_token token,
    const source::location& location, const std::string& name, const Scheduler& scheduler)>;

namespace overrideable {

// How tasks are started. A host or a test may replace them (for instance with a function
// that runs the body at once) while no task is being created; they are read without a
// lock on every create. Never destroyed: workers still create tasks while the process exits.
extern CreateTaskFunc& g_createTask;
extern CreateTaskWithCancellationFunc& g_createTaskWithCancellation;

}  // namespace overrideable

// Runs `function` once, asynchronously, through g_createTask. The task cannot be awaited.
// With the default hook the body runs on a worker of the task library's scheduler, under
// a thread name made of `name` and `location`; its exceptions never leave the worker (they
// go to corlith::assertImpl). An empty hook throws std::bad_function_call to the caller.
void create(const Function& function, const source::location& location, const std::string& name);
void create(const Function&& function, const source::location& location, const std::string& name);

// Runs `body` once under `token`, through g_createTaskWithCancellation. When the task ends
// cancelled (the token was cancelled before it started, or the body threw
// pplx::task_canceled) `onCancelled` runs once on a worker; otherwise it never runs.
// `taskName` names the task in the cancellation log line. With the default hook both run on
// `scheduler`'s threads (the process's default task scheduler when it is null).
void create(const std::string& taskName, Function&& body, Function&& onCancelled, pplx::cancellation_token token,
            const source::location& location, const std::string& name, const Scheduler& scheduler = nullptr);

// The default hooks.
void defaultCreate(const Function& function, const source::location& location, const std::string& name);
void defaultCreateWithCancellation(const std::string& taskName, Function&& body, Function&& onCancelled,
                                   pplx::cancellation_token token, const source::location& location,
                                   const std::string& name, const Scheduler& scheduler);

// Counts the task as queued and returns the body that the scheduler runs: it keeps the
// statistics, names the thread and catches every exception of `function`. A cancellable
// body lets pplx::task_canceled through so that its task ends as cancelled.
Function wrappedFunction(Function function, const source::location& location, const std::string& name,
                         bool cancellable);

}  // namespace task
}  // namespace corlith
