#pragma once

// What the transfers share: the state of a body transfer and the calls of a transfer's
// callback. Only the transfers' sources include it.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <cpprest/http_msg.h>
#include <cpprest/streams.h>

#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "Core/SourceLocation.h"
#include "Network/Interfaces/NetworkCallbacks.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Services/ManagerEnd.h"
#include "Network/Transfers/ChunkLoopRunner.h"
#include "Network/Transfers/ResponseBodyPipe.h"

namespace network {

// The state of one body transfer, handed from iteration to iteration. Its starter fills in
// the body, the callback and what differs from these defaults, then hands it to
// ChunkLoopRunner::start.
struct ChunkLoop {
    // Each iteration takes the next piece of the body: a whole piece (kTransferChunkSize bytes,
    // the last one fewer), or with `readAvailable` what has arrived.
    ResponseBodyReader body;
    bool readAvailable = false;
    uint64_t bytesDone = 0;
    uint64_t contentLength = 0;
    // The body must end with exactly contentLength bytes (see transfer::hasExactLength); a
    // shorter one is a failure.
    bool exactLength = false;
    std::shared_ptr<Concurrency::streams::basic_ostream<uint8_t>> output;
    TransferFunction callback;
    // The request's data filter through the request's gate (among `calls`): no answer once the
    // request is cancelled or the manager has ended.
    std::function<std::optional<std::vector<uint8_t>>(const std::vector<uint8_t>&, bool)> filter;
    corlith::source::location location;
    // The runner the loop goes on with after a read or a write that did not complete at once.
    std::shared_ptr<ChunkLoopRunner> runner;
    // The request's calls of caller code: the loop's steps that take a piece run among them, on
    // the ordinary lane, so the callback is handed each piece where it was received, and the
    // loop waits for it.
    std::shared_ptr<CallerCalls> calls;
    // The filter's output of the chunk being written, kept until its write ends.
    std::vector<uint8_t> transformed;
    pplx::task_completion_event<bool> ended;

    // Where the loop stands between its steps, so that a body that fails while a step waits for
    // a thread among the request's calls ends the transfer at once (ChunkLoopRunner): `queued`
    // a step waits for a thread, `running` one runs (or a write it began has still to end),
    // `finished` the loop has ended and a step that comes later does nothing. `bodyFailure`
    // is the body's failure once it came while no step waited: a read still waiting when the
    // body failed completes first with the piece that arrived before, and the step it queues
    // must not wait behind callers' held callbacks for the failure to be met.
    std::mutex stepMutex;
    // Why the loop ended unfinished, set before `ended`: the transfer's own end step, served
    // first, hands it to the caller as its final report, as a REST request's last step hands
    // its answer. Reported from an earlier step, it would wait for the end step queued after it,
    // and then at the back of the ordinary lane, behind every held callback.
    std::optional<corlith::Result> failure;
    bool queued = false;
    bool running = false;
    bool finished = false;
    std::exception_ptr bodyFailure;
};

namespace transfer {

// Whether a transfer's report is its final one, for the request's gate.
inline bool isFinalReport(const int&, const FinishedFlag& finished, const std::vector<uint8_t>&, const std::string&,
                          const corlith::Result&) {
    return finished.get();
}

// Every call of a transfer's callback is guarded: what it throws is logged and goes no further.
inline void sendFinal(const TransferFunction& callback, int percent, const std::string& text,
                      const corlith::Result& result) {
    static const std::vector<uint8_t> kNoBytes;
    callLoggingExceptions([&] { callback(percent, FinishedFlag(true), kNoBytes, text, result); });
}

inline void sendFailure(const TransferFunction& callback, const std::string& text, const corlith::Result& result) {
    sendFinal(callback, 0, text, result);
}

// Whether a response's body must be exactly as long as its Content-Length says: the header
// is there, the transport did not inflate the body into another length (`inflated`, see
// transport::inflates_response_body; a body passed on as it came keeps its length whatever its
// Content-Encoding), and the answer has a body at all (not one to HEAD, nor a 1xx, 204 or 304).
inline bool hasExactLength(const web::http::http_response& response, bool toHead, bool inflated) {
    const web::http::http_headers& headers = response.headers();
    const uint16_t status = response.status_code();
    return headers.has(web::http::header_names::content_length) && !inflated && !toHead && status >= 200 &&
           status != 204 && status != 304;
}

// What a transfer ended by a shutdown reports, as a REST request does.
inline corlith::Result cancelledResult() { return corlith::Result::BuildResult(RestResponse::cancelledRequest()); }

// The output file could not be opened, written or closed (OutputFile). The system's own words
// go with it when the failure was the system's: they alone tell a full disk or a missing right
// from any other fault of the file.
inline corlith::Result outputFileFailure(const std::exception& failure) {
    corlith::Result result = corlith::Result::FailedResultClientError(toCode(RequestManagerError::OutputFile));
    if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
        result.setErrorText(system->code().message());
    }
    return result;
}

}  // namespace transfer
}  // namespace network
