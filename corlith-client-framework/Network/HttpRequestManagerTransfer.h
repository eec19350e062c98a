#pragma once

// What the request manager's transfer sources share: the state of a body transfer and the
// calls of a transfer's callback. Only those sources include it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <cpprest/streams.h>

#include "Core/Result.h"
#include "Network/HttpRequestManager.h"
#include "Network/NetworkHelpers.h"
#include "Network/RestResponse.h"

namespace network {

// The state of one body transfer, handed from iteration to iteration.
struct HttpRequestManager::ChunkLoop {
    Concurrency::streams::istream body;
    bool readAvailable;
    size_t chunkSize;
    uint64_t bytesDone;
    uint64_t contentLength;
    // The body must end with exactly contentLength bytes (a Content-Length without
    // Content-Encoding); a shorter one is a failure.
    bool exactLength;
    OutputStreamPtr output;
    TransferCallback callback;
    DataTransferRequest::DataFilter filter;
    corlith::source::location location;
    std::weak_ptr<HttpRequestManager> manager;
    std::vector<uint8_t> buffer;
    pplx::task_completion_event<bool> ended;
};

namespace transfer {

// Every call of a transfer's callback is guarded: what it throws is logged and goes no further.
inline void sendFinal(const TransferCallback& callback, int percent, const std::string& text,
                      const corlith::Result& result) {
    static const std::vector<uint8_t> kNoBytes;
    callLoggingExceptions([&] { callback(percent, FinishedFlag(true), kNoBytes, text, result); });
}

inline void sendFailure(const TransferCallback& callback, const std::string& text, const corlith::Result& result) {
    sendFinal(callback, 0, text, result);
}

// What a transfer ended by a shutdown reports, as a REST request does.
inline corlith::Result cancelledResult() { return corlith::Result::BuildResult(RestResponse::cancelledRequest()); }

}  // namespace transfer
}  // namespace network
