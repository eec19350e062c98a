// The request manager's outstanding-request table: registration, the waits between sends,
// cancellation and suspension.

#include "Network/Tasks/OutstandingRequests.h"

#include <set>

#include <pplx/pplxtasks.h>

#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Interfaces/RequestContext.h"

namespace network {

OutstandingRequests::OutstandingRequests(std::string logContext, CancelHook cancelHook)
    : ILogContext(std::move(logContext)), mCancelHook(std::move(cancelHook)) {}

std::shared_ptr<RequestContext> OutstandingRequests::createOutstandingRequest(const corlith::guid& requestId) {
    auto source = std::make_shared<pplx::cancellation_token_source>();
    std::shared_ptr<RequestContext> context;
    std::lock_guard<std::mutex> lock(mRequestMutex);
    auto found = mOutstandingRequests.find(requestId);
    // An entry whose context has expired but whose removal callback has not run yet locks to null,
    // and the id is then treated as not registered.
    if (found != mOutstandingRequests.end()) context = found->second.lock();
    if (!context) {
        auto cancelled = mCancelledRequests.find(requestId);
        if (cancelled != mCancelledRequests.end()) context = cancelled->second.lock();
    }
    if (context) {
        // A context found among the cancelled ones gets the new source too, but is not put back
        // among the outstanding requests.
        context->setCancellationSource(std::move(source));
        return context;
    }
    return _registerRequest(requestId, std::move(source));
}

std::shared_ptr<RequestContext> OutstandingRequests::createOutstandingRequest() {
    return createOutstandingRequest(corlith::guid::generateGuid());
}

// Skips the search that createOutstandingRequest() makes, so an id already in use gets a second
// context instead of sharing the first.
std::shared_ptr<RequestContext> OutstandingRequests::registerNewRequest(const corlith::guid& requestId) {
    auto source = std::make_shared<pplx::cancellation_token_source>();
    std::lock_guard<std::mutex> lock(mRequestMutex);
    return _registerRequest(requestId, std::move(source));
}

std::shared_ptr<RequestContext> OutstandingRequests::_registerRequest(
    const corlith::guid& requestId, std::shared_ptr<pplx::cancellation_token_source> source) {
    // Stays empty unless a shared_ptr already owns the table, and the removal callback would then
    // never reach it.
    std::weak_ptr<OutstandingRequests> weakTable = weak_from_this();
    auto context = std::make_shared<RequestContext>(
        requestId,
        [weakTable](const corlith::guid& id) {
            if (std::shared_ptr<OutstandingRequests> table = weakTable.lock()) table->removeOutstandingRequest(id);
        },
        std::move(source));
    // Overwrites the entry of any earlier context under this id. When that context ends later,
    // _unregister() sees that the entry names another one and leaves it.
    mOutstandingRequests[requestId] = context;
    // The new request must not inherit a cancel of its predecessor: parkWait() would find the old
    // mark here and refuse its waits.
    mCancelledRequests.erase(requestId);
    HRM_LOG_DEBUG("requestId: " << requestId.toString()
                                << ", Outstanding HTTP requests: " << mOutstandingRequests.size());
    return context;
}

void OutstandingRequests::_removeOutstandingRequest(
    std::map<corlith::guid, std::weak_ptr<RequestContext>>::iterator position, const corlith::guid& requestId) {
    // `requestId` is still read after the erase, so it must not refer to the key inside the erased
    // entry.
    mOutstandingRequests.erase(position);
    HRM_LOG_DEBUG("requestId: " << requestId.toString()
                                << ", Outstanding HTTP requests: " << mOutstandingRequests.size());
}

void OutstandingRequests::_unregister(const corlith::guid& requestId, const RequestContext* context,
                                      std::vector<std::function<void(bool)>>& waiters) {
    // An entry is the context's own when it names that context, or (for the removal callback
    // of a context being destroyed, which can no longer be named) when it names none alive.
    auto owns = [context](const std::weak_ptr<RequestContext>& entry) {
        std::shared_ptr<RequestContext> named = entry.lock();
        return context ? named.get() == context : !named;
    };
    // Looked up before the outstanding table because a cancel moves the id out of that one: for a
    // cancelled request this is often the only entry, and the early return below would skip it.
    auto cancelled = mCancelledRequests.find(requestId);
    if (cancelled != mCancelledRequests.end() && owns(cancelled->second)) mCancelledRequests.erase(cancelled);
    auto found = mOutstandingRequests.find(requestId);
    if (found == mOutstandingRequests.end() || !owns(found->second)) return;
    _removeOutstandingRequest(found, requestId);
    // Swapped out under the lock that saw the table become empty, so each waiter is handed to
    // exactly one caller and called once. `waiters` has to come in empty, or its contents would be
    // parked here instead.
    if (mOutstandingRequests.empty()) waiters.swap(mSuspensionWaiters);
}

void OutstandingRequests::removeOutstandingRequest(const corlith::guid& requestId) {
    std::vector<std::function<void(bool)>> waiters;
    {
        std::lock_guard<std::mutex> lock(mRequestMutex);
        // The dying context can no longer be locked, so null stands for it and matches expired
        // entries only.
        _unregister(requestId, nullptr, waiters);
    }
    // Runs after the block has released the mutex: a waiter may call back into the table, for
    // example prepareForSuspension(), and the mutex is not recursive.
    notifyIfReadyForSuspension(waiters);
}

void OutstandingRequests::releaseOutstandingRequest(const std::shared_ptr<RequestContext>& context) {
    if (!context) return;
    std::vector<std::function<void(bool)>> waiters;
    {
        std::lock_guard<std::mutex> lock(mRequestMutex);
        _unregister(context->requestId(), context.get(), waiters);
    }
    notifyIfReadyForSuspension(waiters);
}

void OutstandingRequests::setNetworkIOComplete(const corlith::guid& requestId) {
    // Declared before the lock so that it is destroyed after the unlock; if it were the last
    // reference, its removal callback would need the mutex.
    std::shared_ptr<RequestContext> context;
    std::lock_guard<std::mutex> lock(mRequestMutex);
    auto found = mOutstandingRequests.find(requestId);
    if (found == mOutstandingRequests.end()) return;
    context = found->second.lock();
    // Set under the mutex that a cancel holds while it tests this flag, so the two are ordered:
    // either the cancel comes first, or it finds the response arrived and does not mark the
    // request.
    if (context) context->setNetworkIOComplete();
    // The context stays alive here: the caller holds it while it handles the response.
}

bool OutstandingRequests::cancelOutstandingHttpRequest(const corlith::guid& requestId) {
    // Released after the lock: dropping the last reference runs the removal callback, which
    // takes the lock again; a wait's cancel may hold such a reference, or a timer.
    std::shared_ptr<RequestContext> context;
    std::vector<CancelWait> waits;
    std::vector<std::function<void(bool)>> waiters;
    bool cancelled = false;
    {
        std::lock_guard<std::mutex> lock(mRequestMutex);
        auto found = mOutstandingRequests.find(requestId);
        if (found != mOutstandingRequests.end()) {
            context = found->second.lock();
            // When the response has already arrived the request is neither marked nor passed to
            // the hook, yet its entry still goes and its parked waits are still ended below.
            if (context && !context->isNetworkIOComplete() && context->markCancelled()) {
                // Kept until the final answer, so that whatever step the request takes next
                // finds it cancelled.
                mCancelledRequests[requestId] = context;
                cancelled = true;
            }
            _removeOutstandingRequest(found, requestId);
            if (mOutstandingRequests.empty()) waiters.swap(mSuspensionWaiters);
        }
        // Taken under the lock of the mark: a wait parked after this finds the request cancelled.
        auto parked = mWaits.equal_range(requestId);
        // The cancels are moved out before their entries are erased, so a second cancel of the id
        // cannot run them again.
        for (auto entry = parked.first; entry != parked.second; ++entry)
            waits.push_back(std::move(entry->second.cancel));
        mWaits.erase(parked.first, parked.second);
    }
    // The hook and the waits' cancels run without the lock: they may end the request here, and
    // its final answer releases the registration.
    if (cancelled) {
        // The lambda shares ownership of the context, so its source can still be cancelled if the
        // hook runs the lambda after this method has returned.
        std::shared_ptr<RequestContext> toCancel = context;
        mCancelHook(requestId, [toCancel]() { toCancel->cancelSource(); });
    }
    bool answered = false;
    // For a RequestWait this leads through settle() to endWait(), which takes the mutex again; it
    // finds the entry gone and does nothing.
    for (const CancelWait& wait : waits) {
        callLoggingExceptions([&] {
            if (wait()) answered = true;
        });
    }
    // Dropped before the suspension waiters run: a context whose last reference goes here clears
    // its entry among the cancelled requests through removeOutstandingRequest().
    waits.clear();
    context.reset();
    notifyIfReadyForSuspension(waiters);
    // For example, a request whose response has arrived and which now waits for a token leaves
    // `cancelled` false, but ending that wait sets `answered`, so the result is true.
    return cancelled || answered;
}

void OutstandingRequests::cancelOutstandingHttpRequests() {
    // A set, because one id can be met several times: a registered request with two parked waits
    // is listed three times but cancelled once.
    std::set<corlith::guid> ids;
    {
        std::lock_guard<std::mutex> lock(mRequestMutex);
        // Set before the early return, so that parkWait() refuses later waits even if nothing was
        // outstanding at this moment.
        mShutDown = true;
        if (mOutstandingRequests.empty() && mWaits.empty()) return;
        HRM_LOG_DEBUG("Cancelling " << mOutstandingRequests.size() << " outstanding http request(s) and "
                                    << mWaits.size() << " wait(s)");
        for (const auto& entry : mOutstandingRequests) ids.insert(entry.first);
        for (const auto& entry : mWaits) ids.insert(entry.first);
    }
    // Works from the copied ids with the mutex free, since each cancel takes it and erases from
    // the maps that were walked above.
    for (const corlith::guid& id : ids) cancelOutstandingHttpRequest(id);
}

uint64_t OutstandingRequests::parkWait(const corlith::guid& requestId, CancelWait cancel) {
    // Released after the lock, as in a cancel.
    std::shared_ptr<RequestContext> registered;
    std::shared_ptr<RequestContext> cancelled;
    std::lock_guard<std::mutex> lock(mRequestMutex);
    auto found = mOutstandingRequests.find(requestId);
    if (found != mOutstandingRequests.end()) registered = found->second.lock();
    found = mCancelledRequests.find(requestId);
    if (found != mCancelledRequests.end()) cancelled = found->second.lock();
    // Both tables are asked because a cancel takes the id out of the outstanding ones, leaving its
    // mark to be found among the cancelled. On a refusal `cancel` is dropped without being called;
    // RequestWait::park() then settles the wait itself.
    if (mShutDown || (registered && registered->isCancelled()) || (cancelled && cancelled->isCancelled())) return 0;
    // Incremented before use, so the first wait is number 1 and 0 stays free to mean refused.
    const uint64_t wait = ++mLastWait;
    mWaits.emplace(requestId, ParkedWait{wait, std::move(cancel)});
    HRM_LOG_DEBUG("requestId: " << requestId.toString() << " waits, waits parked: " << mWaits.size());
    return wait;
}

void OutstandingRequests::endWait(const corlith::guid& requestId, uint64_t wait) {
    CancelWait ended;  // dropped after the lock
    std::lock_guard<std::mutex> lock(mRequestMutex);
    auto parked = mWaits.equal_range(requestId);
    for (auto entry = parked.first; entry != parked.second; ++entry) {
        // The number tells apart waits that share an id: with waits 3 and 5 parked, ending 5
        // passes over 3 and leaves it parked.
        if (entry->second.wait != wait) continue;
        ended = std::move(entry->second.cancel);
        mWaits.erase(entry);
        // Erasing invalidated `entry`, so the loop must not advance it; numbers are not reused, so
        // no second match is missed.
        return;
    }
}

bool OutstandingRequests::isWaiting(const corlith::guid& requestId) const {
    std::lock_guard<std::mutex> lock(mRequestMutex);
    return mWaits.count(requestId) != 0;
}

// Cancelled requests that still await their final answer are not counted, as the cancel has
// already taken them out of this table.
size_t OutstandingRequests::outstandingRequestCount() const {
    std::lock_guard<std::mutex> lock(mRequestMutex);
    return mOutstandingRequests.size();
}

bool OutstandingRequests::prepareForSuspension(const std::function<void(bool)>& callback) {
    std::lock_guard<std::mutex> lock(mRequestMutex);
    HRM_LOG_INFO("Preparing to suspend HttpRequestManager. Waiting for " << mOutstandingRequests.size()
                                                                         << " requests to complete.");
    // Tested and queued under one lock, so the last request cannot end in between and leave the
    // callback waiting for a notice already given. When the result is true the callback is neither
    // kept nor called, and the caller goes on by itself.
    if (mOutstandingRequests.empty()) return true;
    mSuspensionWaiters.push_back(callback);
    return false;
}

// Must be called without the request mutex. An empty list means that requests remain or that
// nobody waits for the suspension.
void OutstandingRequests::notifyIfReadyForSuspension(const std::vector<std::function<void(bool)>>& waiters) {
    if (waiters.empty()) return;
    HRM_LOG_INFO("Finished HTTP requests, continuing suspension processing.");
    for (const auto& waiter : waiters) {
        // An empty std::function would throw when called and keep the waiters after it from being
        // told.
        if (waiter) waiter(true);
    }
}

std::shared_ptr<RequestContext> OutstandingRequests::getRequestContext(const corlith::guid& requestId) const {
    std::lock_guard<std::mutex> lock(mRequestMutex);
    auto found = mOutstandingRequests.find(requestId);
    // Returns even when the entry has expired, without trying the cancelled table, so the caller
    // has to handle null.
    if (found != mOutstandingRequests.end()) return found->second.lock();
    found = mCancelledRequests.find(requestId);
    if (found != mCancelledRequests.end()) return found->second.lock();
    // Made without a removal callback, so its end does not touch the table, even if the id is
    // registered in the meantime.
    return std::make_shared<RequestContext>(requestId, nullptr, nullptr);
}

}  // namespace network
