/*
 * Keeps the cancel flag and the current cancellation source of one request consistent while it is
 * re-sent and cancelled from different threads. One mutex guards both. A cancel has to mark the
 * request before it cancels the source: a source set in between is then cancelled by one side or
 * the other, while the reverse order would let it slip through.
 */
#include "Network/Interfaces/RequestContext.h"

#include <exception>

#include <pplx/pplxtasks.h>

#include "Core/LogMacros.h"

namespace network {

RequestContext::RequestContext(const corlith::guid& requestId, RemovalCallback removalCallback,
                               std::shared_ptr<pplx::cancellation_token_source> cancellationSource)
    : mRequestId(requestId),
      mRemovalCallback(std::move(removalCallback)),
      mCancellationSource(std::move(cancellationSource)) {}

void RequestContext::setCancellationSource(std::shared_ptr<pplx::cancellation_token_source> source) {
    // The swap leaves the previous source in `source`, so this copy is needed to reach the new
    // one. The previous one is released after the lock is gone.
    std::shared_ptr<pplx::cancellation_token_source> given = source;
    {
        std::lock_guard<std::mutex> lock(mSourceMutex);
        mCancellationSource.swap(source);
        if (!mCancelled) return;
    }
    if (given) given->cancel();
}

bool RequestContext::markCancelled() {
    std::lock_guard<std::mutex> lock(mSourceMutex);
    if (mCancelled) return false;
    mCancelled = true;
    return true;
}

bool RequestContext::isCancelled() const {
    std::lock_guard<std::mutex> lock(mSourceMutex);
    return mCancelled;
}

void RequestContext::cancelSource() const {
    // Cancelled outside the lock: the token runs its callbacks (the transport's) right here.
    if (std::shared_ptr<pplx::cancellation_token_source> source = cancellationSource()) source->cancel();
}

RequestContext::~RequestContext() {
    if (!mRemovalCallback) return;
    // A destructor is noexcept by default, so an exception that left it would end the process.
    try {
        mRemovalCallback(mRequestId);
    } catch (const std::exception& e) {
        CORLITH_LOG_ERROR("Exception thrown in RequestContext removal callback: " << e.what());
    } catch (...) {
        CORLITH_LOG_ERROR("Unknown exception thrown RequestContext removal callback.");
    }
}

}  // namespace network
