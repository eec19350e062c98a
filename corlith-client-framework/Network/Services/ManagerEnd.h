#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace network {

// The end of the request manager that owns a request's work. The manager ends it first thing
// in its destructor, before it cancels what is in flight; from then on no callback of a
// caller's request starts (one already running finishes). The work itself is held by its own
// continuations until it ends, and each request's last step meets the gate below. Callable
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

// The one gate between a request and its caller: `callback`, dropped without a call once the
// manager has ended. Every callback a caller hands the manager for a request that outlives the
// call is reached through one (a REST request's final answer, a download's, an upload's and a
// raw request's reports).
template <typename... Args>
std::function<void(Args...)> untilManagerEnds(std::shared_ptr<const ManagerEnd> end,
                                              std::function<void(Args...)> callback) {
    if (!callback) return callback;
    return [end = std::move(end), callback = std::move(callback)](Args... args) {
        if (end->ended()) return;
        callback(std::forward<Args>(args)...);
    };
}

}  // namespace network
