// The outstanding-request table of the request manager: registration, cancellation,
// suspension and shutdown.

#include <pplx/pplxtasks.h>

#include "Network/Interfaces/RequestContext.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/RequestManager/HttpRequestManagerLog.h"
#include "Network/RequestManager/HttpTransportHooks.h"
#include "Network/Rest/RestResponse.h"

namespace network {

std::shared_ptr<RequestContext> HttpRequestManager::createOutstandingRequest(const corlith::guid& requestId) {
    auto source = std::make_shared<pplx::cancellation_token_source>();
    std::shared_ptr<RequestContext> context;
    std::lock_guard<std::mutex> lock(mRequestMutex);
    auto found = mOutstandingRequests.find(requestId);
    if (found != mOutstandingRequests.end()) context = found->second.lock();
    if (!context) {
        auto cancelled = mCancelledRequests.find(requestId);
        if (cancelled != mCancelledRequests.end()) context = cancelled->second.lock();
    }
    if (context) {
        context->setCancellationSource(std::move(source));
        return context;
    }
    return _registerRequest(requestId, std::move(source));
}

std::shared_ptr<RequestContext> HttpRequestManager::createOutstandingRequest() {
    return createOutstandingRequest(corlith::guid::generateGuid());
}

std::shared_ptr<RequestContext> HttpRequestManager::registerNewRequest(const corlith::guid& requestId) {
    auto source = std::make_shared<pplx::cancellation_token_source>();
    std::lock_guard<std::mutex> lock(mRequestMutex);
    return _registerRequest(requestId, std::move(source));
}

std::shared_ptr<RequestContext> HttpRequestManager::_registerRequest(
    const corlith::guid& requestId, std::shared_ptr<pplx::cancellation_token_source> source) {
    HttpRequestManager* manager = this;
    std::weak_ptr<HttpRequestManager> weakManager = weak_from_this();
    auto context = std::make_shared<RequestContext>(
        requestId,
        [manager, weakManager](const corlith::guid& id) {
            if (std::shared_ptr<HttpRequestManager> alive = weakManager.lock()) manager->removeOutstandingRequest(id);
        },
        std::move(source));
    mOutstandingRequests[requestId] = context;
    mCancelledRequests.erase(requestId);
    HRM_LOG_DEBUG("requestId: " << requestId.toString()
                                << ", Outstanding HTTP requests: " << mOutstandingRequests.size());
    return context;
}

void HttpRequestManager::_removeOutstandingRequest(
    std::map<corlith::guid, std::weak_ptr<RequestContext>>::iterator position, const corlith::guid& requestId) {
    mOutstandingRequests.erase(position);
    HRM_LOG_DEBUG("requestId: " << requestId.toString()
                                << ", Outstanding HTTP requests: " << mOutstandingRequests.size());
}

void HttpRequestManager::_unregister(const corlith::guid& requestId, const RequestContext* context,
                                     std::vector<std::function<void(bool)>>& waiters) {
    // An entry is the context's own when it names that context, or (for the removal callback
    // of a context being destroyed, which can no longer be named) when it names none alive.
    auto owns = [context](const std::weak_ptr<RequestContext>& entry) {
        std::shared_ptr<RequestContext> named = entry.lock();
        return context ? named.get() == context : !named;
    };
    auto cancelled = mCancelledRequests.find(requestId);
    if (cancelled != mCancelledRequests.end() && owns(cancelled->second)) mCancelledRequests.erase(cancelled);
    auto found = mOutstandingRequests.find(requestId);
    if (found == mOutstandingRequests.end() || !owns(found->second)) return;
    _removeOutstandingRequest(found, requestId);
    if (mOutstandingRequests.empty()) waiters.swap(mSuspensionWaiters);
}

void HttpRequestManager::removeOutstandingRequest(const corlith::guid& requestId) {
    std::vector<std::function<void(bool)>> waiters;
    {
        std::lock_guard<std::mutex> lock(mRequestMutex);
        _unregister(requestId, nullptr, waiters);
    }
    notifyIfReadyForSuspension(waiters);
}

void HttpRequestManager::releaseOutstandingRequest(const std::shared_ptr<RequestContext>& context) {
    if (!context) return;
    std::vector<std::function<void(bool)>> waiters;
    {
        std::lock_guard<std::mutex> lock(mRequestMutex);
        _unregister(context->requestId(), context.get(), waiters);
    }
    notifyIfReadyForSuspension(waiters);
}

void HttpRequestManager::setNetworkIOComplete(const corlith::guid& requestId) {
    std::shared_ptr<RequestContext> context;
    std::lock_guard<std::mutex> lock(mRequestMutex);
    auto found = mOutstandingRequests.find(requestId);
    if (found == mOutstandingRequests.end()) return;
    context = found->second.lock();
    if (context) context->setNetworkIOComplete();
    // The context stays alive here: the caller holds it while it handles the response.
}

bool HttpRequestManager::cancelOutstandingHttpRequest(const corlith::guid& requestId) {
    // Released after the lock: dropping the last reference runs the removal callback, which
    // takes the lock again.
    std::shared_ptr<RequestContext> context;
    std::vector<std::function<void(bool)>> waiters;
    bool cancelled = false;
    {
        std::lock_guard<std::mutex> lock(mRequestMutex);
        auto found = mOutstandingRequests.find(requestId);
        if (found == mOutstandingRequests.end()) return false;
        context = found->second.lock();
        if (context && !context->isNetworkIOComplete() && context->markCancelled()) {
            // Kept until the final answer, so that whatever step the request takes next finds
            // it cancelled.
            mCancelledRequests[requestId] = context;
            cancelled = true;
        }
        _removeOutstandingRequest(found, requestId);
        if (mOutstandingRequests.empty()) waiters.swap(mSuspensionWaiters);
    }
    // The hook runs without the lock: the token's callbacks may end the request here, and its
    // final answer releases the registration.
    if (cancelled) {
        std::shared_ptr<RequestContext> toCancel = context;
        overrideable::g_casablancaCancelFunc(requestId, [toCancel]() { toCancel->cancelSource(); });
    }
    context.reset();
    notifyIfReadyForSuspension(waiters);
    return cancelled;
}

void HttpRequestManager::cancelOutstandingHttpRequests() {
    std::vector<corlith::guid> ids;
    {
        std::lock_guard<std::mutex> lock(mRequestMutex);
        if (mOutstandingRequests.empty()) return;
        HRM_LOG_DEBUG("Cancelling " << mOutstandingRequests.size() << " outstanding http request(s)");
        for (const auto& entry : mOutstandingRequests) ids.push_back(entry.first);
    }
    for (const corlith::guid& id : ids) cancelOutstandingHttpRequest(id);
}

size_t HttpRequestManager::outstandingRequestCount() const {
    std::lock_guard<std::mutex> lock(mRequestMutex);
    return mOutstandingRequests.size();
}

bool HttpRequestManager::attemptToCancelRequest(const corlith::guid& cancellationId) {
    HRM_LOG_DEBUG("Attempting to Cancel request: " << cancellationId.toString());
    // Marked first, then the parked record taken: a request parked after the take finds the
    // mark and answers itself (see parkCallback). A request waiting for its retry or its token
    // refresh is answered here; one in flight hears of the cancel from the transport, and one
    // between steps at its next step.
    const bool cancelled = cancelOutstandingHttpRequest(cancellationId);
    const RestResponseCallback parked = takePendingCallback(cancellationId);
    if (parked) invokeResponseCallback(parked, RestResponse::cancelledRequest());
    return static_cast<bool>(parked) || cancelled;
}

bool HttpRequestManager::prepareForSuspension(const std::function<void(bool)>& callback) {
    std::lock_guard<std::mutex> lock(mRequestMutex);
    HRM_LOG_INFO("Preparing to suspend HttpRequestManager. Waiting for " << mOutstandingRequests.size()
                                                                         << " requests to complete.");
    if (mOutstandingRequests.empty()) return true;
    mSuspensionWaiters.push_back(callback);
    return false;
}

void HttpRequestManager::notifyIfReadyForSuspension(const std::vector<std::function<void(bool)>>& waiters) {
    if (waiters.empty()) return;
    HRM_LOG_INFO("Finished HTTP requests, continuing suspension processing.");
    for (const auto& waiter : waiters) {
        if (waiter) waiter(true);
    }
}

void HttpRequestManager::shutdown() {
    mShutdown.store(true);
    stopRequestTelemetry();
    cancelPendingRetries();
    cancelOutstandingHttpRequests();
    shutdownDnsCache();
}

}  // namespace network
