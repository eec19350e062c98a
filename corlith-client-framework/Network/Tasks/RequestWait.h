#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Core/Guid.h"
#include "Core/ITimerManager.h"
#include "Core/SourceLocation.h"
#include "Core/Timer.h"
#include "Network/Interfaces/NetworkTypes.h"
#include "Network/Interfaces/TaskContinuations.h"
#include "Network/Tasks/OutstandingRequests.h"

namespace network {

// A wait of a request between its sends: for a delayed retry (RestRetries), a fresh token
// (TokenRefreshes), the proxy manager's look-up of its proxy or its prompt for credentials
// (ProxyAuthentication). Each is parked in the outstanding-request table under the request's
// cancellation id (park()), so a cancel of the id and the shutdown end every kind the same way:
// at once, answering the request as cancelled. What ends it - the awaited answer, the time
// limit, a cancel - races: the first of them to call settle() takes what waits (`Waiting`: the
// attempt or the caller's callback, with what it holds of the request) and takes the wait out
// of the table, and every later one finds nothing, so exactly one of them answers the request.
// Whoever keeps an unanswered completion (an authentication manager, a proxy prompt left open)
// then holds nothing of the request. Callable from any thread; the limit's work runs on a
// completion thread served first (firstServedThreads), which the timer manager hands it to, so
// callers' held callbacks do not make it late.
template <typename Waiting>
class RequestWait {
public:
    explicit RequestWait(Waiting waiting) : mWaiting(std::move(waiting)) {}
    RequestWait(const RequestWait&) = delete;
    RequestWait& operator=(const RequestWait&) = delete;

    // Parks `wait` in `table` under the request's cancellation id: a cancel of the id, or the
    // shutdown, settles it and hands what waited to `cancelled` (on the cancelling thread), which
    // answers the request as cancelled. False when the request is cancelled already: the wait
    // is then settled and `cancelled` has had what waited, here.
    static bool park(const std::shared_ptr<RequestWait>& wait, const std::shared_ptr<OutstandingRequests>& table,
                     const corlith::guid& requestId, std::function<void(Waiting)> cancelled) {
        std::function<void(Waiting)> answer = cancelled;
        const uint64_t parked = table->parkWait(requestId, [wait, cancelled = std::move(cancelled)]() {
            Waiting taken = wait->settle();
            if (!taken) return false;
            cancelled(std::move(taken));
            return true;
        });
        if (parked == 0) {
            if (Waiting taken = wait->settle()) answer(std::move(taken));
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(wait->mMutex);
            if (!wait->mSettled) {
                wait->mTable = table;
                wait->mRequestId = requestId;
                wait->mParked = parked;
                return true;
            }
        }
        // Ended while it was being parked: it leaves the table at once.
        table->endWait(requestId, parked);
        return true;
    }

    // How long a refresh for a request with `timeout` may take: the request's effective time-out.
    static std::chrono::seconds limitFor(std::chrono::seconds timeout) { return effectiveTimeout(timeout); }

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

    // What waits, for the one caller that ends the wait (the timer is cancelled and the wait
    // leaves the table then); an empty value for every other caller.
    Waiting settle() {
        corlith::Timer dropped;  // cancelled after the lock
        std::shared_ptr<OutstandingRequests> table;
        corlith::guid requestId;
        uint64_t parked = 0;
        Waiting taken;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mSettled) return Waiting();
            mSettled = true;
            dropped = std::move(mTimer);
            taken = std::move(mWaiting);
            table = mTable.lock();
            mTable.reset();
            requestId = mRequestId;
            parked = mParked;
        }
        // Without the lock, which the table's lock is never taken under.
        if (table) table->endWait(requestId, parked);
        return taken;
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
    // Where it is parked, until it is settled.
    std::weak_ptr<OutstandingRequests> mTable;
    corlith::guid mRequestId;
    uint64_t mParked = 0;
};

}  // namespace network
