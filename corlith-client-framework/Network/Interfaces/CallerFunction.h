#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "HttpTransport/CompletionLanes.h"
#include "Network/Interfaces/NetworkHelpers.h"

namespace network {

class CallerCalls;
class CallerGate;
class CallerLane;

template <typename Signature>
class CallerFunction;

// A function of a caller's (a callback, a prompt, a waiter, a task it posts), as the network
// services accept it: made from any callable, it can be called only by the gate
// (Network/Services/ManagerEnd.h, and CallerLane below for a function of no request), which
// decides where and whether caller code runs, by the rule stated there. No other file can reach
// the caller's code, so no step of the manager's own can run it where it must not, however it
// is written.
template <typename R, typename... Args>
class CallerFunction<R(Args...)> {
public:
    CallerFunction() = default;
    CallerFunction(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): as std::function
    template <typename F, typename = std::enable_if_t<!std::is_same<std::decay_t<F>, CallerFunction>::value &&
                                                      !std::is_same<std::decay_t<F>, std::nullptr_t>::value &&
                                                      std::is_constructible<std::function<R(Args...)>, F&&>::value>>
    CallerFunction(F&& function)  // NOLINT(google-explicit-constructor): a caller hands a lambda
        : mFunction(std::forward<F>(function)) {}

    explicit operator bool() const { return static_cast<bool>(mFunction); }

private:
    friend class CallerCalls;
    friend class CallerGate;
    friend class CallerLane;

    R operator()(Args... args) const { return mFunction(std::forward<Args>(args)...); }

    std::function<R(Args...)> mFunction;
};

// Whether the calling thread may run caller code (the rule: Network/Services/ManagerEnd.h): a
// completion thread of the ordinary lane, or a thread of the caller's own; never the lane served
// first, nor a transport I/O thread.
inline bool callerCodeMayRunHere() {
    const transport::lane lane = transport::current_lane();
    return lane == transport::lane::ordinary || lane == transport::lane::other;
}

// The gate of a caller's function that belongs to no request (the proxy prompt, the
// blocked-request callback, a suspension waiter, a task a caller posts), and of a request's
// predicate asked where the request keeps its answers (answerHere), for the rooms below the
// request manager's services: called where it is made when caller code may run there, else run
// on the ordinary lane with copies of its arguments; dropped without a call once `dropped` says
// so, when given. What it throws is logged.
class CallerLane {
public:
    template <typename... Args>
    static std::function<void(Args...)> whereCallerCodeRuns(CallerFunction<void(Args...)> function,
                                                            std::function<bool()> dropped = nullptr) {
        if (!function) return nullptr;
        return [function = std::move(function), dropped = std::move(dropped)](Args... args) {
            if (callerCodeMayRunHere()) {
                if (!dropped || !dropped()) callLoggingExceptions([&] { function(args...); });
                return;
            }
            later(function, dropped, std::decay_t<Args>(args)...);
        };
    }

    // The same for a caller's function whose failure its asker meets (the proxy prompt: a prompt
    // that cannot be opened fails the request that met it): called in place, where caller code
    // may run, what it throws left to the asker; else on the ordinary lane, what it throws there
    // logged.
    template <typename... Args>
    static std::function<void(Args...)> failingWhereCallerCodeRuns(CallerFunction<void(Args...)> function) {
        if (!function) return nullptr;
        return [function = std::move(function)](Args... args) {
            if (callerCodeMayRunHere()) {
                function(args...);
                return;
            }
            later(function, nullptr, std::decay_t<Args>(args)...);
        };
    }

    // A task a caller posts, for a task runner that runs it on the ordinary lane and meets what
    // it throws (a cancel among them) itself: called in place there, else handed to that lane.
    static std::function<void()> asTask(CallerFunction<void()> function) {
        if (!function) return nullptr;
        return [function = std::move(function)] {
            if (callerCodeMayRunHere()) {
                function();
                return;
            }
            later(function, nullptr);
        };
    }

    // A caller's function that answers the manager a question (whether a URL lies in a trusted
    // domain), asked on the calling thread: its answer where caller code may run here, `otherwise`
    // when it throws (logged); none anywhere else, where nothing is asked and the asker goes where
    // caller code runs to ask again.
    template <typename R, typename... Args>
    static std::optional<R> answerHere(const CallerFunction<R(Args...)>& function, R otherwise,
                                       const std::decay_t<Args>&... args) {
        if (!callerCodeMayRunHere()) return std::nullopt;
        R answer = otherwise;
        callLoggingExceptions([&] { answer = function(args...); });
        return answer;
    }

private:
    template <typename Function, typename... Copies>
    static void later(const Function& function, const std::function<bool()>& dropped, Copies... copies) {
        transport::run_caller_code([function, dropped, held = std::make_tuple(std::move(copies)...)]() mutable {
            if (dropped && dropped()) return;
            callLoggingExceptions([&] { std::apply([&](auto&... each) { function(each...); }, held); });
        });
    }
};

}  // namespace network
