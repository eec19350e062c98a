#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

#include "Core/ITimerManager.h"
#include "Core/SourceLocation.h"
#include "Core/Timer.h"
#include "Network/Interfaces/NetworkTypes.h"
#include "Network/Interfaces/TaskContinuations.h"

namespace network {

// A wait of a request between its sends, bounded in time: for a fresh token (TokenRefreshes)
// or for a delayed retry (RestRetries). What ends it - the refresh's answer, the time limit, a
// cancel - races: the first of them to call settle() takes what waits (`Waiting`: the attempt
// or the caller's callback, with what it holds of the request), and every later one finds
// nothing, so exactly one of them answers the request. An authentication manager that keeps an
// unanswered completion then holds nothing of the request. Callable from any thread; the
// limit's work runs on a completion thread served first (firstServedThreads), which the
// timer manager hands it to, so callers' held callbacks do not make it late.
template <typename Waiting>
class RequestWait {
public:
    explicit RequestWait(Waiting waiting) : mWaiting(std::move(waiting)) {}
    RequestWait(const RequestWait&) = delete;
    RequestWait& operator=(const RequestWait&) = delete;

    // How long a refresh for a request with `timeout` may take: that time-out (the default one
    // when it has none), held to a day, as a client's is.
    static std::chrono::seconds limitFor(std::chrono::seconds timeout) {
        return std::min<std::chrono::seconds>(timeout.count() > 0 ? timeout : DEFAULT_NETWORK_TIMEOUT,
                                              std::chrono::hours(24));
    }

    // Arms the limit: `onLimit` runs once `limit` has passed, unless the wait was settled
    // before (it should settle() and answer when it gets the waiting value). Whatever the timer
    // manager throws reaches the caller, and the wait is then unbounded.
    void bound(corlith::ITimerManager& timers, std::chrono::milliseconds limit, std::function<void()> onLimit,
               const corlith::source::location& location) {
        // Armed under the lock, so a settle() that races the arming always drops the timer.
        std::lock_guard<std::mutex> lock(mMutex);
        if (mSettled) return;
        mTimer = timers.createOneShotTimer(limit, std::move(onLimit), location, firstServedThreads());
    }

    // What waits, for the one caller that ends the wait (the timer is cancelled then); an
    // empty value for every other caller.
    Waiting settle() {
        corlith::Timer dropped;  // cancelled after the lock
        std::lock_guard<std::mutex> lock(mMutex);
        if (mSettled) return Waiting();
        mSettled = true;
        dropped = std::move(mTimer);
        return std::move(mWaiting);
    }

    bool settled() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSettled;
    }

    // Runs `asking`, which asks for the refresh and says whether its answer will come. An
    // authentication manager that throws counts as one whose answer never comes; what it threw
    // is left in `failure` for the log.
    static bool ask(const std::function<bool()>& asking, std::string& failure) {
        try {
            return asking();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        return false;
    }

private:
    mutable std::mutex mMutex;
    bool mSettled = false;
    Waiting mWaiting;
    corlith::Timer mTimer;
};

}  // namespace network
