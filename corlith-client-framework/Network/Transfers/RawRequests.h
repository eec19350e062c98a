#pragma once

#include <memory>
#include <string>

#include "Core/SourceLocation.h"
#include "Network/Interfaces/ILogContext.h"
#include "Network/Interfaces/NetworkCallbacks.h"
#include "Network/Interfaces/RequestStatus.h"

namespace corlith {
class Result;
}  // namespace corlith

namespace pplx {
template <typename T>
class task;
}  // namespace pplx

namespace web {
namespace http {
class http_response;
namespace client {
class http_client;
}  // namespace client
}  // namespace http
}  // namespace web

namespace network {

class ChunkLoopRunner;
struct ChunkLoop;
struct RawHttpRequest;
struct WaitingRequest;
struct RequestServices;

// The raw requests: any method to any absolute URL, the response handed
// back unprocessed (its head, then its body chunk by chunk), with none of the REST policy.
// Each request reports its head once and its final data report once (100 after the whole body
// or an unread redirect, 0 after a failure); a chunk never comes after the final report. The
// callbacks run on the HTTP library's threads, or on the caller's for a request refused at
// once; none runs once the manager has ended (each is gated from the start). A request's
// continuations hold these raw requests until it ends.
class RawRequests : public ILogContext, public std::enable_shared_from_this<RawRequests> {
public:
    RawRequests(std::shared_ptr<const RequestServices> services, std::shared_ptr<ChunkLoopRunner> chunkLoops);

    void rawHttpRequest(const RawHttpRequest& request, RawHeadersCallback headersCallback, RawDataCallback dataCallback,
                        const corlith::source::location& location);

private:
    static bool isFinalData(const int&, const FinishedFlag& finished, const std::vector<uint8_t>&) {
        return finished.get();
    }
    struct RawExchange;
    // Sends the exchange, its callbacks gated already.
    void start(const std::shared_ptr<RawExchange>& exchange);

    // Sending, the answer, the body, and the reports.
    void _rawHttpRequest(const std::shared_ptr<RawExchange>& exchange,
                         const std::shared_ptr<web::http::client::http_client>& client);
    void handleRawResponse(const std::shared_ptr<RawExchange>& exchange, pplx::task<web::http::http_response>& task);
    void handleRawProxyAuthentication(const std::shared_ptr<RawExchange>& exchange,
                                      const web::http::http_response& response);
    // Classifies the exception being handled and fails the request with its code.
    void failRawRequest(const std::shared_ptr<RawExchange>& exchange);
    // The body through the chunk loop: 64 KiB chunks (in byte mode, what has arrived) to the
    // caller, the transport reading no further ahead than the loop's read-ahead.
    void streamRawBody(const std::shared_ptr<RawExchange>& exchange, const web::http::http_response& response);
    // The loop's own failure report: the request fails with its code.
    void failRawBody(RawExchange& exchange, const corlith::Result& result);
    void finishRawBody(const std::shared_ptr<RawExchange>& exchange, const std::shared_ptr<ChunkLoop>& loop,
                       pplx::task<bool>& outcome);
    void reportRawHeaders(RawExchange& exchange, int code, uint64_t contentLength, const RawHeaders& headers);
    void finishRawRequest(RawExchange& exchange, int progress, RequestStatus status, const corlith::Result& result);
    // A failure: the head with `code` in the status's place (and the response's headers, when
    // there is one) unless it was reported, then the final report 0.
    void rawHttpRequestMakeCallbacks(RawExchange& exchange, const web::http::http_response* response, int code);
    // The request as its waits between sends (its proxy's look-up, a proxy prompt) are parked: a
    // cancel ends it as cancelled.
    static WaitingRequest cancelledWhileWaiting(const std::shared_ptr<RawExchange>& exchange);

    const std::shared_ptr<const RequestServices> mServices;
    const std::shared_ptr<ChunkLoopRunner> mChunkLoops;
};

}  // namespace network
