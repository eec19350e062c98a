#include "Core/Task.h"

#include <exception>
#include <utility>

#include <pplx/pplxtasks.h>

#include "Core/Assert.h"
#include "Core/DurationTimer.h"
#include "Core/LogMacros.h"
#include "Core/ThreadUtilities.h"

namespace corlith {
namespace task {

namespace {

// Made on first use and never destroyed (see the declarations).
CreateTaskFunc& createHook() {
    static auto* hook = new CreateTaskFunc(&defaultCreate);
    return *hook;
}

CreateTaskWithCancellationFunc& createWithCancellationHook() {
    static auto* hook = new CreateTaskWithCancellationFunc(&defaultCreateWithCancellation);
    return *hook;
}

}  // namespace

namespace overrideable {

CreateTaskFunc& g_createTask = createHook();
CreateTaskWithCancellationFunc& g_createTaskWithCancellation = createWithCancellationHook();

}  // namespace overrideable

namespace {

uint64_t elapsedMs(const duration_timer& timer) {
    int64_t elapsed = timer.getElapsedUpTime();
    return elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
}

// Statistics and reports must never cost the task its body or its thread.
template <typename Step>
void runLoggingFailure(const source::location& location, Step&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        CORLITH_LOG_WARN("Exception thrown: " << e.what() << ". From: " << location.to_string());
    } catch (...) {
        CORLITH_LOG_WARN("Unknown exception thrown. From: " << location.to_string());
    }
}

void reportUnhandled(const source::location& location, const std::string& message) {
    // An assertion hook may throw; that must not leave the worker either.
    runLoggingFailure(location, [&] { assertImpl(__FILE__, __LINE__, __func__, "unhandled_exception", message); });
}

struct WrappedBody {
    Function function;
    source::location location;
    duration_timer queueTimer;
    std::string name;
    bool cancellable = false;

    void operator()() const {
        stats::summary& summary = stats::summary::instance();
        runLoggingFailure(location, [&] { summary.task_started(location, elapsedMs(queueTimer), name); });

        duration_timer executionTimer;
        auto finished = [&] {
            runLoggingFailure(location, [&] { summary.task_finished(location, elapsedMs(executionTimer), name); });
        };
        try {
            // The task name form saves no hint: the worker is left without one afterwards.
            ThreadUtilities::ScopedThreadName scope(name + ":" + location.to_string(), true);
            function();
        } catch (const pplx::task_canceled& e) {
            if (cancellable) {
                finished();
                throw pplx::task_canceled(e.what());
            }
            reportUnhandled(location, std::string("Encountered exception: ") + e.what() +
                                          ", while executing task. Invocation:" + location.to_string());
        } catch (const std::exception& e) {
            reportUnhandled(location, std::string("Encountered exception: ") + e.what() +
                                          ", while executing task. Invocation:" + location.to_string());
        } catch (...) {
            reportUnhandled(location,
                            "Encountered unknown exception while executing task. Invocation:" + location.to_string());
        }
        finished();
    }
};

// Runs after a cancellable task whatever its outcome, and is the one place that observes
// it: an exception left unobserved in a task ends the process with this task library.
void reportOutcome(const pplx::task<void>& outcome, const std::string& taskName, const Function& onCancelled,
                   const source::location& location) {
    ThreadUtilities::ScopedThreadName scope(location);
    try {
        outcome.get();
    } catch (const pplx::task_canceled&) {
        CORLITH_LOG_DEBUG("Task \"" << taskName << "\" cancelled");
        if (onCancelled) {
            runLoggingFailure(location, [&] { onCancelled(); });
        }
    } catch (const std::exception& e) {
        reportUnhandled(location, "Exception thrown when executing task: " + taskName + ", " + e.what() +
                                      "   ThreadName:" + ThreadUtilities::getThreadName() +
                                      " Invocation: " + location.to_string());
    } catch (...) {
        reportUnhandled(location, "Unknown exception thrown when executing task: " + taskName + "   ThreadName:" +
                                      ThreadUtilities::getThreadName() + " Invocation: " + location.to_string());
    }
}

}  // namespace

void create(const Function& function, const source::location& location, const std::string& name) {
    createHook()(function, location, name);
}

void create(const Function&& function, const source::location& location, const std::string& name) {
    createHook()(function, location, name);
}

void create(const std::string& taskName, Function&& body, Function&& onCancelled, pplx::cancellation_token token,
            const source::location& location, const std::string& name, const Scheduler& scheduler) {
    createWithCancellationHook()(taskName, std::move(body), std::move(onCancelled), std::move(token), location, name,
                                 scheduler);
}

Function wrappedFunction(Function function, const source::location& location, const std::string& name,
                         bool cancellable) {
    stats::summary::instance().task_queued();
    return WrappedBody{std::move(function), location, duration_timer(), name, cancellable};
}

void defaultCreate(const Function& function, const source::location& location, const std::string& name) {
    Function body = wrappedFunction(function, location, name, false);
    // The wrapped body catches everything its function throws; this last guard keeps a
    // failure in the wrapper itself from being stored in the task, where nobody would
    // observe it.
    pplx::create_task(
        [body = std::move(body)] {
            try {
                body();
            } catch (...) {
            }
        },
        pplx::task_options(pplx::get_ambient_scheduler()));
}

void defaultCreateWithCancellation(const std::string& taskName, Function&& body, Function&& onCancelled,
                                   pplx::cancellation_token token, const source::location& location,
                                   const std::string& name, const Scheduler& scheduler) {
    Function wrapped = wrappedFunction(std::move(body), location, name, true);
    const Scheduler where = scheduler ? scheduler : pplx::get_ambient_scheduler();
    pplx::task_options options(where);
    options.set_cancellation_token(std::move(token));
    pplx::task<void> task = pplx::create_task(std::move(wrapped), options);

    // Task-based, on the same scheduler and without the token, so it runs whatever the outcome.
    task.then(
        [taskName, onCancelled = std::move(onCancelled), location](pplx::task<void> outcome) {
            try {
                reportOutcome(outcome, taskName, onCancelled, location);
            } catch (...) {
                // Nothing may leave a continuation: its own task would hold it unobserved.
            }
        },
        pplx::task_options(where));
}

}  // namespace task
}  // namespace corlith
