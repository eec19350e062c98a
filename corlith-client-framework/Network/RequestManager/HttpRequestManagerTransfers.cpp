// The request manager's transfers: the classes that do the work, and the calls it hands them.

#include "Network/RequestManager/HttpRequestManager.h"

#include <cpprest/http_msg.h>

#include "Network/Requests/DataTransferRequest.h"
#include "Network/Rest/RestAnswers.h"
#include "Network/Transfers/ChunkLoopRunner.h"
#include "Network/Transfers/Downloads.h"
#include "Network/Transfers/RawRequests.h"
#include "Network/Transfers/Uploads.h"

namespace network {

// Must run after mServices and mRestAnswers are set and before any of the transfer calls below,
// because those calls dereference mDownloads, mRawRequests and mUploads without a null check.
void HttpRequestManager::createTransfers() {
    // The downloads and the raw requests share one runner of chunk loops, which lives while
    // either does.
    const auto chunkLoops = std::make_shared<ChunkLoopRunner>(mServices);
    mRawRequests = std::make_shared<RawRequests>(mServices, chunkLoops);
    mDownloads = std::make_shared<Downloads>(mServices, chunkLoops);
    // Uploads passes successful responses back through this function. The lambda holds its own
    // copy of mRestAnswers and not the manager, so it does not reach into the manager when it
    // runs; an mRestAnswers assigned after this point would go unnoticed here.
    mUploads = std::make_shared<Uploads>(
        mServices, [answers = mRestAnswers](const web::http::http_response& response,
                                            const DataTransferRequest& request, RestResponseFunction callback,
                                            int64_t startTime, const corlith::source::location& location) {
            // The content type is read from the response headers before the call and is an empty
            // string when the server sent none.
            answers->handleHttpSuccessResponse<DataTransferRequest>(response.headers().content_type(), response,
                                                                    request, std::move(callback), nullptr, startTime,
                                                                    location);
        });
}

void HttpRequestManager::downloadContentToMemory(const DataTransferRequest& request, const TransferCallback& callback,
                                                 const corlith::source::location& location) {
    mDownloads->downloadContentToMemory(request, callback, location);
}

void HttpRequestManager::downloadContentToFile(const DataTransferRequest& request, const TransferCallback& callback,
                                               const corlith::source::location& location) {
    mDownloads->downloadContentToFile(request, callback, location);
}

// Both callbacks arrive by value and are moved on, so a caller that passes temporaries pays for no
// further copy.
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

}  // namespace network
