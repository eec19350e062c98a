#pragma once

#include <cstddef>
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

// The request manager's table of outstanding requests: every request is registered from the
// moment it is sent (or its id is handed out) until its final answer, can be cancelled by its
// id, and the manager may be suspended once none is left. Always owned by a std::shared_ptr:
// the removal callback of each registered context holds the table weakly and does nothing once
// it is gone. Callable from any thread; the request mutex guards the table and the suspension
// waiters and is never held across a call into another object (the cancel hook and the
// suspension waiters included: a cancelled token runs its callbacks on the cancelling thread,
// and those may end the request).
class OutstandingRequests : public ILogContext, public std::enable_shared_from_this<OutstandingRequests> {
public:
    // Cancels the source of a request in flight: (request id, the cancel to run). The manager
    // routes it through the transport's cancel hook; called without the request mutex.
    using CancelHook = std::function<void(const corlith::guid&, std::function<void()>)>;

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
    // While the request's response is still awaited, marks it cancelled for the rest of its
    // life, cancels it through the cancel hook and answers true. The id leaves the outstanding
    // requests either way.
    bool cancelOutstandingHttpRequest(const corlith::guid& requestId);
    void cancelOutstandingHttpRequests();
    size_t outstandingRequestCount() const;
    // The request's context while it waits between steps: the one registered (or cancelled and
    // not yet answered) under the id, so that a step that holds it (a token refresh, a delayed
    // retry, a proxy prompt) keeps it registered and cancellable; for an id that is not
    // outstanding a fresh context that is not registered. Null while the registered one is
    // being destroyed.
    std::shared_ptr<RequestContext> getRequestContext(const corlith::guid& requestId) const;
    // True when no request is outstanding; otherwise false, and `callback` gets true once the
    // last one has ended.
    bool prepareForSuspension(const std::function<void(bool)>& callback);

private:
    using Table = std::map<corlith::guid, std::weak_ptr<RequestContext>>;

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
};

}  // namespace network
