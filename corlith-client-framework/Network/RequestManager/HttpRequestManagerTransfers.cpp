// The request manager's transfers: the classes that do the work, and the calls it hands them.

#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/RequestManager/TransferHost.h"
#include "Network/Transfers/ChunkLoopRunner.h"
#include "Network/Transfers/RawRequests.h"

namespace network {

void HttpRequestManager::createTransfers() {
    mTransferHost = std::make_unique<TransferHost>(*this);
    mChunkLoops = std::make_unique<ChunkLoopRunner>(*mTransferHost, mLogContext);
    mRawRequests = std::make_unique<RawRequests>(*mTransferHost, *mChunkLoops, mLogContext);
}

void HttpRequestManager::rawHttpRequest(const RawHttpRequest& request, RawHeadersCallback headersCallback,
                                        RawDataCallback dataCallback, const corlith::source::location& location) {
    mRawRequests->rawHttpRequest(request, std::move(headersCallback), std::move(dataCallback), location);
}

}  // namespace network
