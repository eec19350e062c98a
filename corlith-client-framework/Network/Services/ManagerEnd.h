#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "HttpTransport/CompletionLanes.h"
#include "Network/Interfaces/CallerFunction.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Interfaces/RequestContext.h"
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

// Where caller code runs: the rule, stated here once (the lanes, the continuation helpers and the
// README point here). Caller code is every function a caller hands the network services, each
// accepted at the API's boundary as a CallerFunction (Network/Interfaces/CallerFunction.h), which
// only this file (and, for a function of no request, CallerLane beside CallerFunction) can call:
// a request's callbacks (the final callbacks of every kind of request,
// progress, headers, data, certificate and cipher callbacks), a transfer's data filter, the
// trusted-domain predicate, the
// proxy prompt and change test's callback, the blocked-request callback, the suspension waiters
// and the tasks a caller posts to a task manager; and the calls into a caller's objects the
// manager makes (a token refresh), which go through the same gate.
// It runs
//
// - on the completion pool's ordinary lane, or on a thread of the caller's own (the one that
//   calls the manager, or cancels), never on the lane served first nor on a transport I/O
//   thread: a call made there is queued, and a completion thread of the ordinary lane runs it.
//   The manager's own steps, which run served first so that callers' held callbacks make no
//   time-out or retry late, can so not call caller code however they are written;
// - for a request, one call at a time and in order (CallerCalls), never after the request's final
//   report nor after a cancel of it was answered true (but the final report itself);
// - not at all once the manager has ended (one already running finishes).
//
// callerCodeMayRunHere (CallerFunction.h) tells where it may run.

// The calls of one request's caller code, in the order they were made: the gate between a
// request and its caller (see the rule above). Every callback of a request that outlives the
// call (a REST request's final answer, a download's, an upload's and a raw request's reports)
// is reached only through one (CallerGate::untilManagerEnds), or, for a request whose only call
// of caller code it is, through CallerGate::onlyCallUntilManagerEnds, which keeps the same rule of
// where, and has no order to keep. A call runs where it is made only while none of the request's
// queued calls waits or runs, else after them. The manager's own steps that pass caller code a
// body in place (a transfer's pieces) run in the order too (post()), so their calls run where
// they are made, and the body waits for them.
class CallerCalls : public std::enable_shared_from_this<CallerCalls> {
public:
    explicit CallerCalls(std::shared_ptr<const ManagerEnd> end) : mEnd(std::move(end)) {}
    CallerCalls(const CallerCalls&) = delete;
    CallerCalls& operator=(const CallerCalls&) = delete;

    // The request's cancel, once answered true, stops every call but the final report: a call
    // made or still queued then is dropped. Set when the request is registered (again).
    void stopAtCancelOf(std::weak_ptr<const RequestContext> context) {
        std::lock_guard<std::mutex> lock(mMutex);
        mContext = std::move(context);
    }
    // Whether a cancel of the request was answered true.
    bool cancelled() const {
        std::shared_ptr<const RequestContext> context;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            context = mContext.lock();
        }
        return context && context->isCancelled();
    }

private:
    friend class CallerGate;

    // Calls `function` with `args` here, when this thread may run caller code and no call of
    // the request waits or runs, else queues it with copies of `args`. A call that is not the
    // request's final report is dropped once the final report was made or a cancel answered true;
    // the final report goes once.
    template <typename Function, typename... Args>
    void call(bool final, const Function& function, Args&&... args) {
        if (final) {
            if (mFinalMade.exchange(true)) return;
        } else if (mFinalMade.load()) {
            return;
        }
        if (enterHere()) {
            Leave leave{*this};
            if (wanted(final)) function(std::forward<Args>(args)...);
            return;
        }
        queue(
            [self = shared_from_this(), final, function,
             copies = std::make_tuple(std::decay_t<Args>(args)...)]() mutable {
                // Called here, not by std::apply, which may not call a CallerFunction.
                if (self->wanted(final)) std::apply([&](auto&... held) { function(held...); }, copies);
            },
            final);
    }

    bool wanted(bool final) const { return !mEnd->ended() && (final || !cancelled()); }

public:
    // Queues `step` behind the request's calls, on the ordinary lane; there, it and what it
    // calls through the gate run one at a time with the request's other calls. A step runs also
    // once the manager has ended (a transfer's step then ends its transfer), its calls of caller
    // code dropped.
    void post(std::function<void()> step) { queue(std::move(step), false); }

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
        if (mRunning || !mQueued.empty()) return false;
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
            mRunning = false;
            if (mQueued.empty()) return;
            // A run still handed to the pool may be one the final report overtook, queued behind
            // held callbacks: what was queued meanwhile gets a run of its own.
            ++mHanded;
        }
        // What was queued meanwhile runs on the ordinary lane, not on the caller's thread.
        handOverRun();
    }

    // Queues `step` and hands the pool a run of the queue, unless a thread runs it now or, for
    // any step but the final report, a run handed over earlier will take it. The final report
    // goes out as a request's only call does: handed on by the step that made it (served first,
    // as a rule), which the same thread then runs next, taking the request's queued calls before
    // it in their order. A run handed over earlier may wait at the back of the ordinary lane,
    // behind every held callback; it finds the queue empty once its turn comes. So a request's
    // end reaches its caller when the manager ends it, whatever its kind and whatever calls of
    // it were still queued.
    void queue(std::function<void()> step, bool final) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mQueued.push_back(std::move(step));
            if (mRunning || (mHanded > 0 && !final)) return;
            ++mHanded;
        }
        handOverRun();
    }

    void handOverRun() {
        transport::run_caller_code([self = shared_from_this()] { self->runQueued(); });
    }

    // On the ordinary lane: the queued calls, first to last, until none is left; nothing when
    // another thread runs them, or another run took them all already.
    void runQueued() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            --mHanded;
            if (mRunning || mQueued.empty()) return;
            mRunning = true;
        }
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
    mutable std::mutex mMutex;
    std::weak_ptr<const RequestContext> mContext;
    std::atomic<bool> mFinalMade{false};
    std::deque<std::function<void()>> mQueued;
    // A thread runs the request's calls (queued ones, or one where it was made).
    bool mRunning = false;
    // Runs of the queue handed to the pool and not yet begun.
    int mHanded = 0;
    // Only the running thread touches these.
    const CallerCalls* mOuter = nullptr;
    int mNested = 0;
};

// The one caller of caller code: a CallerFunction is called here and nowhere else, under the rule
// above.
class CallerGate {
public:
    // A request's callback, reached only through the request's `calls`; `isFinal` tells its final
    // report by its arguments (none is, when absent).
    template <typename... Args>
    static std::function<void(Args...)> untilManagerEnds(std::shared_ptr<CallerCalls> calls,
                                                         CallerFunction<void(Args...)> callback,
                                                         bool (*isFinal)(const std::decay_t<Args>&...) = nullptr) {
        if (!callback) return nullptr;
        return [calls = std::move(calls), callback = std::move(callback), isFinal](Args... args) {
            const bool final = isFinal != nullptr && isFinal(args...);
            calls->call(final, callback, std::forward<Args>(args)...);
        };
    }

    // A request's only call of caller code (a REST request without a cipher callback of its own:
    // its final answer), with nothing to keep in order, or a caller's function of no request (a
    // prompt, the blocked-request callback, a suspension waiter, a posted task): called where it
    // is made when caller code may run there, else run on the ordinary lane with copies of its
    // arguments; dropped without a call once the manager has ended (never, without `end`). Every
    // REST request passes it, so it holds nothing a request must make for it.
    template <typename... Args>
    static std::function<void(Args...)> onlyCallUntilManagerEnds(std::shared_ptr<const ManagerEnd> end,
                                                                 CallerFunction<void(Args...)> callback) {
        if (!callback) return nullptr;
        return [end = std::move(end), callback = std::move(callback)](Args... args) {
            if (callerCodeMayRunHere()) {
                if (!end || !end->ended()) callback(std::forward<Args>(args)...);
                return;
            }
            transport::run_caller_code(
                [end, callback, copies = std::make_tuple(std::decay_t<Args>(args)...)]() mutable {
                    if (end && end->ended()) return;
                    // What a callback throws is logged, as where it is called in place.
                    callLoggingExceptions([&] { std::apply([&](auto&... held) { callback(held...); }, copies); });
                });
        };
    }

    // A caller's function that answers among a request's calls (a transfer's data filter): asked
    // where it is asked only when the request's calls may run there (in a step posted among them,
    // or on the caller's own thread while none of them waits or runs), so never at the same time as
    // one of the request's callbacks; what it throws is left to the asker, which fails its transfer.
    // No answer, and nothing asked, anywhere else, nor once the request's final report was made, a
    // cancel of it was answered true or the manager has ended: the asker then stops its transfer.
    template <typename R, typename... Args>
    static std::function<std::optional<R>(Args...)> answerAmongCalls(std::shared_ptr<CallerCalls> calls,
                                                                     CallerFunction<R(Args...)> function) {
        if (!function) return nullptr;
        return [calls = std::move(calls), function = std::move(function)](Args... args) -> std::optional<R> {
            if (calls->mFinalMade.load() || !calls->enterHere()) return std::nullopt;
            CallerCalls::Leave leave{*calls};
            if (!calls->wanted(false)) return std::nullopt;
            return function(std::forward<Args>(args)...);
        };
    }

    // A caller's function that answers (a certificate check), asked where caller code may run (the
    // transport asks it through run_caller_code, on the ordinary lane): `otherwise` once the
    // manager has ended, or the request's final report was made, or when asked anywhere else.
    template <typename R, typename... Args>
    static std::function<R(Args...)> answerUntilManagerEnds(std::shared_ptr<CallerCalls> calls,
                                                            CallerFunction<R(Args...)> function, R otherwise) {
        if (!function) return nullptr;
        return [calls = std::move(calls), function = std::move(function), otherwise](Args... args) -> R {
            if (!callerCodeMayRunHere() || calls->mFinalMade.load() || calls->mEnd->ended()) return otherwise;
            return function(std::forward<Args>(args)...);
        };
    }
};

// The request's gates under their short names.
template <typename... Args>
std::function<void(Args...)> untilManagerEnds(std::shared_ptr<CallerCalls> calls,
                                              CallerFunction<void(Args...)> callback) {
    return CallerGate::untilManagerEnds(std::move(calls), std::move(callback));
}

template <typename... Args>
std::function<void(Args...)> onlyCallUntilManagerEnds(std::shared_ptr<const ManagerEnd> end,
                                                      CallerFunction<void(Args...)> callback) {
    return CallerGate::onlyCallUntilManagerEnds(std::move(end), std::move(callback));
}

}  // namespace network
