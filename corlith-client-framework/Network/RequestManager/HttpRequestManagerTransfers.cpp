// The request manager's transfers: the classes that do the work, and the calls it hands them.

#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/RequestManager/TransferHost.h"
#include "Network/Transfers/ChunkLoopRunner.h"
#include "Network/Transfers/Downloads.h"
#include "Network/Transfers/RawRequests.h"
#include "Network/Transfers/Uploads.h"

namespace network {

void HttpRequestManager::createTransfers() {
    mTransferHost = std::make_unique<TransferHost>(*this);
    mChunkLoops = std::make_unique<ChunkLoopRunner>(*mTransferHost, mLogContext);
    mRawRequests = std::make_unique<RawRequests>(*mTransferHost, *mChunkLoops, mLogContext);
    mUploads = std::make_unique<Uploads>(*mTransferHost, mLogContext);
    mDownloads = std::make_unique<Downloads>(*mTransferHost, *mChunkLoops, *mServices->refreshes, mLogContext);
}

void HttpRequestManager::downloadContentToMemory(const DataTransferRequest& request, const TransferCallback& callback,
                                                 const corlith::source::location& location) {
    mDownloads->downloadContentToMemory(request, callback, location);
}

void HttpRequestManager::downloadContentToFile(const DataTransferRequest& request, const TransferCallback& callback,
                                               const corlith::source::location& location) {
    mDownloads->downloadContentToFile(request, callback, location);
}

void HttpRequestManager::rawHttpRequest(const RawHttpRequest& request, RawHeadersCallback headersCallback,
                                        RawDataCallback dataCallback, const corlith::source::location& location) {
    mRawRequests->rawHttpRequest(request, std::move(headersCallback), std::move(dataCallback), location);
}

void HttpRequestManager::uploadContentFromMemory(const DataTransferRequest& request, const UploadCallback& callback,
                                                 const corlith::source::location& location) {
    mUploads->uploadContentFromMemory(request, callback, location);
}

void HttpRequestManager::uploadContentFromFile(const DataTransferRequest& request, const UploadCallback& callback,
                                               const corlith::source::location& location) {
    mUploads->uploadContentFromFile(request, callback, location);
}

void HttpRequestManager::uploadStream(const DataTransferRequest& request, const UploadStreamPtr& stream, int64_t size,
                                      std::chrono::seconds timeout, const corlith::guid& trackingGuid,
                                      UploadCallback callback, const corlith::source::location& location) {
    mUploads->uploadStream(request, stream, size, timeout, trackingGuid, std::move(callback), location);
}

}  // namespace network
