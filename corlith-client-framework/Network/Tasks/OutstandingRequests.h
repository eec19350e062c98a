#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/Guid.h"
#include "Network/Interfaces/ILogContext.h"

namespace pplx {
class cancellation_token_source;
}

namespace network {

class RequestContext;

// A request about to wait between two sends, as its wait is parked (RequestWait::park): its
// cancellation id, and how it is answered when a cancel of the id, or the shutdown, ends the
// wait (at once, on the cancelling thread, with the cancel's code). One without an id is no
// request's (a configuration made on its own): its wait is not parked.
struct WaitingRequest {
    corlith::guid id;
    std::function<void()> cancelled;
};

// The request manager's table of outstanding requests: every request is registered from the
// moment it is sent (or its id is handed out) until its final answer, and every wait a request
// makes between its sends (a delayed retry, a token refresh, the look-up of its proxy, a proxy
// prompt: each a RequestWait) is parked here under its cancellation id, so that a cancel of the
// id, and the shutdown, reach it whatever step it is at, through this table alone. The manager may be suspended once no request is left. Always
// owned by a std::shared_ptr: the removal callback of each registered context holds the table
// weakly and does nothing once it is gone. Callable from any thread; the request mutex guards
// the table, the waits and the suspension waiters and is never held across a call into another
// object (the cancel hook, the waits' cancels and the suspension waiters included: a cancelled
// token runs its callbacks on the cancelling thread, and those may end the request).
class OutstandingRequests : public ILogContext, public std::enable_shared_from_this<OutstandingRequests> {
public:
    // Cancels the source of a request in flight: (request id, the cancel to run). The manager
    // routes it through the transport's cancel hook; called without the request mutex.
    using CancelHook = std::function<void(const corlith::guid&, std::function<void()>)>;
    // Ends a parked wait for a cancel or the shutdown: answers its request as cancelled and says
    // true, or says false when the wait had already ended (its step goes on). Called at most
    // once, on the cancelling thread, without the request mutex.
    using CancelWait = std::function<bool()>;

    // `logContext` is the manager's, for the table's log lines.
    OutstandingRequests(std::string logContext, CancelHook cancelHook);
    OutstandingRequests(const OutstandingRequests&) = delete;
    OutstandingRequests& operator=(const OutstandingRequests&) = delete;

    // Registers the request (or, for an id whose context is alive, renews that context's
    // cancellation source) and returns its context; the registration ends when the last
    // holder of the context lets go of it. The context of a cancelled request that has not had
    // its final answer yet is returned as it is: it stays cancelled.
    std::shared_ptr<RequestContext> createOutstandingRequest(const corlith::guid& requestId);
    std::shared_ptr<RequestContext> createOutstandingRequest();
    // Registers a request from the moment its id is handed out: always a new context, which
    // takes the id over from any context still registered under it.
    std::shared_ptr<RequestContext> registerNewRequest(const corlith::guid& requestId);
    // Ends the registration of `context` (at its request's final answer). An entry that names
    // another context under the same id stays.
    void releaseOutstandingRequest(const std::shared_ptr<RequestContext>& context);
    // The removal callback's work: erases the id's entry only when the context it names is
    // gone, so a dying context never takes a successor's registration with it.
    void removeOutstandingRequest(const corlith::guid& requestId);
    // The response has arrived: the request can no longer be cancelled.
    void setNetworkIOComplete(const corlith::guid& requestId);
    // The one cancel of a request by its id. While its response is still awaited, marks it
    // cancelled for the rest of its life and cancels it through the cancel hook; then ends
    // every wait parked under the id. True when either happened. The id leaves the outstanding
    // requests either way.
    bool cancelOutstandingHttpRequest(const corlith::guid& requestId);
    // Cancels every outstanding request and every parked wait (at shutdown); a wait parked after
    // it is refused, as one of a cancelled request.
    void cancelOutstandingHttpRequests();
    // Parks a wait of the request under its id (through RequestWait::park); endWait() takes it
    // out once the wait is over. 0, with nothing parked, when the request
    // is cancelled already: the step then answers it as cancelled itself. The mark and the
    // waits share the request mutex, so a cancel either finds the wait or is found by it.
    uint64_t parkWait(const corlith::guid& requestId, CancelWait cancel);
    // The wait is over and its step goes on: it leaves the table, unless a cancel took it first.
    void endWait(const corlith::guid& requestId, uint64_t wait);
    // A wait is parked under the id.
    bool isWaiting(const corlith::guid& requestId) const;
    size_t outstandingRequestCount() const;
    // The request's context while it waits between steps: the one registered (or cancelled and
    // not yet answered) under the id, so that a step that holds it (a proxy prompt) keeps it
    // registered and cancellable; for an id that is not outstanding a fresh context that is not
    // registered. Null while the registered one is being destroyed.
    std::shared_ptr<RequestContext> getRequestContext(const corlith::guid& requestId) const;
    // True when no request is outstanding; otherwise false, and `callback` gets true once the
    // last one has ended.
    bool prepareForSuspension(const std::function<void(bool)>& callback);

private:
    using Table = std::map<corlith::guid, std::weak_ptr<RequestContext>>;
    struct ParkedWait {
        uint64_t wait = 0;
        CancelWait cancel;
    };

    void _removeOutstandingRequest(Table::iterator position, const corlith::guid& requestId);
    // Under the request mutex: a new context registered under the id.
    std::shared_ptr<RequestContext> _registerRequest(const corlith::guid& requestId,
                                                     std::shared_ptr<pplx::cancellation_token_source> source);
    // Under the request mutex: erases the id's entries that belong to `context` (null: to a
    // context that is gone); the suspension waiters move to `waiters` when none is left.
    void _unregister(const corlith::guid& requestId, const RequestContext* context,
                     std::vector<std::function<void(bool)>>& waiters);
    void notifyIfReadyForSuspension(const std::vector<std::function<void(bool)>>& waiters);

    const CancelHook mCancelHook;
    mutable std::mutex mRequestMutex;
    Table mOutstandingRequests;
    // Cancelled requests whose final answer has not come yet: a re-send of one (a redirect
    // hop, a retry, the repeat after a refresh) finds its context here and ends as cancelled.
    Table mCancelledRequests;
    std::vector<std::function<void(bool)>> mSuspensionWaiters;
    std::multimap<corlith::guid, ParkedWait> mWaits;
    uint64_t mLastWait = 0;
    bool mShutDown = false;
};

}  // namespace network
