/*
 * Ties a request's clean-up to the lifetime of its context: the destructor passes the request's id
 * to the removal callback given at construction.
 */
#include "Network/RequestContext.h"

#include <exception>

#include <pplx/pplxtasks.h>

#include "Core/LogMacros.h"

namespace network {

RequestContext::RequestContext(const corlith::guid& requestId, RemovalCallback removalCallback,
                               std::shared_ptr<pplx::cancellation_token_source> cancellationSource)
    : mRequestId(requestId),
      mRemovalCallback(std::move(removalCallback)),
      mCancellationSource(std::move(cancellationSource)) {}

RequestContext::~RequestContext() {
    if (!mRemovalCallback) return;
    try {
        // Destructors are noexcept by default, so an exception leaving this one would terminate
        // the process; both handlers log it and go no further.
        mRemovalCallback(mRequestId);
    } catch (const std::exception& e) {
        CORLITH_LOG_ERROR("Exception thrown in RequestContext removal callback: " << e.what());
    } catch (...) {
        CORLITH_LOG_ERROR("Unknown exception thrown RequestContext removal callback.");
    }
}

}  // namespace network
