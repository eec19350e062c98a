#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include "HttpTransport/CompletionLanes.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Interfaces/TaskContinuations.h"

namespace network {

// The end of the request manager that owns a request's work. The manager ends it first thing
// in its destructor, before it cancels what is in flight; from then on no callback of a
// caller's request starts (one already running finishes). The work itself is held by its own
// continuations until it ends, and each call of caller code meets the gate below. Callable
// from any thread.
class ManagerEnd {
public:
    ManagerEnd() = default;
    ManagerEnd(const ManagerEnd&) = delete;
    ManagerEnd& operator=(const ManagerEnd&) = delete;

    void end() { mEnded.store(true); }
    bool ended() const { return mEnded.load(); }

private:
    std::atomic<bool> mEnded{false};
};

// Whether the calling thread may run caller code: a completion thread of the ordinary lane,
// or a thread of the caller's own (the one that calls the manager, or cancels). Never the lane
// served first, where the manager's own steps must not wait behind it, nor a transport I/O
// thread, where it would stall every exchange of that thread.
inline bool callerCodeMayRunHere() {
    const transport::lane lane = transport::current_lane();
    return lane == transport::lane::ordinary || lane == transport::lane::other;
}

// The calls of one request's caller code, in the order they were made: the gate between a
// request and its caller. Every callback a caller hands the manager for a request that outlives
// the call (a REST request's final answer, a download's, an upload's and a raw request's
// reports) is reached only through one (untilManagerEnds below), or, for a request whose only
// call of caller code it is, through onlyCallUntilManagerEnds (below), which keeps the same
// rule of where, and has no order to keep. CallerCalls runs it
//
// - on the completion pool's ordinary lane, or on a thread of the caller's own (the one that
//   calls the manager, or cancels), never on the lane served first nor on a transport I/O
//   thread: a call made there is queued, and a completion thread of the ordinary lane runs it.
//   The manager's own steps, which run served first so that callers' held callbacks make no
//   time-out or retry late, can so not call caller code however they are written;
// - one at a time and in order: a call runs where it is made only while none of the request's
//   queued calls waits or runs, else after them;
// - not at all once the manager has ended (one already running finishes).
//
// The manager's own steps that pass caller code a body in place (a transfer's pieces) run in
// the order too (post()), so their calls run where they are made, and the body waits for them.
class CallerCalls : public std::enable_shared_from_this<CallerCalls> {
public:
    explicit CallerCalls(std::shared_ptr<const ManagerEnd> end) : mEnd(std::move(end)) {}
    CallerCalls(const CallerCalls&) = delete;
    CallerCalls& operator=(const CallerCalls&) = delete;

    // Calls `function` with `args` here, when this thread may run caller code and no call of
    // the request waits or runs, else queues it with copies of `args`.
    template <typename Function, typename... Args>
    void call(const Function& function, Args&&... args) {
        if (enterHere()) {
            Leave leave{*this};
            if (!mEnd->ended()) function(std::forward<Args>(args)...);
            return;
        }
        post([end = mEnd, function, copies = std::make_tuple(std::decay_t<Args>(args)...)]() mutable {
            if (!end->ended()) std::apply(function, copies);
        });
    }

    // Queues `step` behind the request's calls, on the ordinary lane; there, it and what it
    // calls through the gate run one at a time with the request's other calls. A step runs also
    // once the manager has ended (a transfer's step then ends its transfer), its calls of caller
    // code dropped.
    void post(std::function<void()> step) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mQueued.push_back(std::move(step));
            if (mRunning) return;
            mRunning = true;
        }
        scheduleRun();
    }

private:
    struct Leave {
        CallerCalls& calls;
        ~Leave() { calls.leave(); }
    };

    // The request whose calls the calling thread runs now.
    static const CallerCalls*& runningHere() {
        static thread_local const CallerCalls* running = nullptr;
        return running;
    }

    // Whether a call may run here now; if so the request's calls are this thread's until leave().
    bool enterHere() {
        if (runningHere() == this) {
            // Inside one of the request's calls already: nothing else of it runs meanwhile.
            mNested++;
            return true;
        }
        if (!callerCodeMayRunHere()) return false;
        std::lock_guard<std::mutex> lock(mMutex);
        if (mRunning) return false;
        mRunning = true;
        mOuter = runningHere();
        runningHere() = this;
        return true;
    }

    void leave() {
        if (mNested > 0) {
            mNested--;
            return;
        }
        runningHere() = mOuter;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mQueued.empty()) {
                mRunning = false;
                return;
            }
        }
        // What was queued meanwhile runs on the ordinary lane, not on the caller's thread.
        scheduleRun();
    }

    void scheduleRun() {
        transport::run_caller_code([self = shared_from_this()] { self->runQueued(); });
    }

    // On the ordinary lane: the queued calls, first to last, until none is left.
    void runQueued() {
        const CallerCalls* outer = runningHere();
        runningHere() = this;
        for (;;) {
            std::function<void()> next;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                if (mQueued.empty()) {
                    mRunning = false;
                    break;
                }
                next = std::move(mQueued.front());
                mQueued.pop_front();
            }
            // What a callback throws is logged and stops nothing else.
            callLoggingExceptions(next);
        }
        runningHere() = outer;
    }

    const std::shared_ptr<const ManagerEnd> mEnd;
    std::mutex mMutex;
    std::deque<std::function<void()>> mQueued;
    // A thread runs the request's calls (queued ones, or one where it was made).
    bool mRunning = false;
    // Only the running thread touches these.
    const CallerCalls* mOuter = nullptr;
    int mNested = 0;
};

// `callback`, reached only through the request's `calls`; dropped without a call once the
// manager has ended.
template <typename... Args>
std::function<void(Args...)> untilManagerEnds(std::shared_ptr<CallerCalls> calls,
                                              std::function<void(Args...)> callback) {
    if (!callback) return callback;
    return [calls = std::move(calls), callback = std::move(callback)](Args... args) {
        calls->call(callback, std::forward<Args>(args)...);
    };
}

// `callback`, a request's only call of caller code (a REST request without a cipher callback of
// its own: its final answer), with nothing to keep in order: called where it is made when
// caller code may run there, else run on the ordinary lane with copies of its arguments;
// dropped without a call once the manager has ended. Every REST request passes it, so it holds
// nothing a request must make for it.
template <typename... Args>
std::function<void(Args...)> onlyCallUntilManagerEnds(std::shared_ptr<const ManagerEnd> end,
                                                      std::function<void(Args...)> callback) {
    if (!callback) return callback;
    return [end = std::move(end), callback = std::move(callback)](Args... args) {
        if (callerCodeMayRunHere()) {
            if (!end->ended()) callback(std::forward<Args>(args)...);
            return;
        }
        transport::run_caller_code([end, callback, copies = std::make_tuple(std::decay_t<Args>(args)...)]() mutable {
            if (end->ended()) return;
            // What a callback throws is logged, as where it is called in place.
            callLoggingExceptions([&] { std::apply(callback, copies); });
        });
    };
}

}  // namespace network
