#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "Core/Guid.h"

namespace pplx {
class cancellation_token_source;
}

namespace network {

// The shared record of one outstanding request: its id, the cancellation source whose token
// the transport receives, and whether the response has already arrived. The request manager
// keeps it weakly in its outstanding-request table; whoever runs the request holds it
// strongly, and when the last holder lets go the removal callback unregisters the request.
class RequestContext {
public:
    using RemovalCallback = std::function<void(const corlith::guid&)>;

    RequestContext(const corlith::guid& requestId, RemovalCallback removalCallback,
                   std::shared_ptr<pplx::cancellation_token_source> cancellationSource);
    // Calls the removal callback with the id; anything it throws is logged and dropped. The
    // cancellation source is released, not cancelled.
    ~RequestContext();
    RequestContext(const RequestContext&) = delete;
    RequestContext& operator=(const RequestContext&) = delete;

    const corlith::guid& requestId() const { return mRequestId; }
    // A re-sent request renews the source while the previous attempt may still read it.
    std::shared_ptr<pplx::cancellation_token_source> cancellationSource() const {
        std::lock_guard<std::mutex> lock(mSourceMutex);
        return mCancellationSource;
    }
    // A source given to a request that was cancelled is cancelled at once: a re-send never
    // undoes a cancel.
    void setCancellationSource(std::shared_ptr<pplx::cancellation_token_source> source);
    bool isNetworkIOComplete() const { return mNetworkIOComplete.load(); }
    void setNetworkIOComplete() { mNetworkIOComplete.store(true); }

    // Marks the request cancelled, for good; true only for the first call. The current source
    // is cancelled separately (cancelSource), through the transport's cancel hook.
    bool markCancelled();
    bool isCancelled() const;
    // Cancels the current source, whichever it is by then.
    void cancelSource() const;

private:
    corlith::guid mRequestId;
    RemovalCallback mRemovalCallback;
    mutable std::mutex mSourceMutex;
    std::shared_ptr<pplx::cancellation_token_source> mCancellationSource;
    bool mCancelled = false;
    std::atomic<bool> mNetworkIOComplete{false};
};

}  // namespace network
