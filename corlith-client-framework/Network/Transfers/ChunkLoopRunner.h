#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "Network/Interfaces/ILogContext.h"
#include "Network/Interfaces/NetworkCallbacks.h"

namespace pplx {
template <typename T>
class task;
}  // namespace pplx

namespace web {
namespace http {
class http_response;
}  // namespace http
}  // namespace web

namespace network {

struct RequestServices;
struct ChunkLoop;

// Runs the chunk loops of the downloads and raw requests, which share it: a body moves from the response's stream to a
// file or to the caller one iteration at a time, with progress. At most one read or write of
// a loop is under way at a time; iterations whose read completes at once run in a loop on the
// same thread, the others go on on the thread that completed the read.
class ChunkLoopRunner : public ILogContext, public std::enable_shared_from_this<ChunkLoopRunner> {
public:
    // The size of one iteration of a body transfer: the progress a transfer reports moves in
    // steps of this many bytes.
    static constexpr size_t kTransferChunkSize = 65536;
    // What the steps that end a transfer (its body's end or failure met, its final report made)
    // put before the caller's location in their thread's name: steps served first, which callers'
    // held callbacks never delay, and which a thread's name shows as such.
    static constexpr const char* kEndStepName = "transfer end";
    // How much the HTTP client of a transfer (a download, an upload, a raw request) reads from
    // the socket, or writes of a request body, at a time. Large steps keep the hand-overs per
    // byte low (with the library's 64 KiB a download over a fast link reaches about a third of
    // curl's speed), but the client's time-out covers each whole step, so the size is what a
    // link of kSlowestLinkBytesPerSecond moves within the request's time-out, between 64 KiB
    // and 1 MiB (960 KiB for 30 s). The chunk loop still moves a body 64 KiB at a time.
    static constexpr size_t kSlowestLinkBytesPerSecond = 32 * 1024;
    static size_t transferClientChunkSize(std::chrono::seconds timeout);
    // How far the HTTP client of a download or a raw request may read ahead of the chunk
    // loop, so the network and the reader work at the same time; with one client read, the
    // most a response body holds. A body's pipe grows this far only for a large body whose
    // reader lags (see ResponseBodyPipe).
    static constexpr size_t kTransferReadAhead = 1024 * 1024;

    explicit ChunkLoopRunner(std::shared_ptr<const RequestServices> services);

    // Runs a filled-in loop over `response`'s body. The task says how it ended: true at the end
    // of the body (the caller sends the final report), false when it stopped after sending the
    // final failure itself. The loop holds this runner until it ends.
    pplx::task<bool> start(const std::shared_ptr<ChunkLoop>& loop, const web::http::http_response& response);

private:
    // An iteration's take of the body's next piece (null at the end).
    using Read = pplx::task<const std::vector<uint8_t>*>;

    void run(const std::shared_ptr<ChunkLoop>& loop);
    // A read that did not complete at once, done: the loop goes on on the lane its outcome asks.
    static void afterRead(const std::shared_ptr<ChunkLoop>& loop, Read& read);
    // Hands `step` to the request's calls, which run it on the ordinary lane unless the loop
    // has ended by then; once the body has failed, the loop ends served first meanwhile.
    static void queueStep(const std::shared_ptr<ChunkLoop>& loop, std::function<void()> step);
    // Served first, once the body failed: the loop's failure while a step waits for a thread.
    // A running step meets the failure itself; a step queued later (a waiting read that still
    // brings the piece before the failure) ends the loop served first (queueStep).
    static void failWhileQueued(const std::shared_ptr<ChunkLoop>& loop, std::exception_ptr failure);
    static void resume(const std::shared_ptr<ChunkLoop>& loop, Read& read);
    // One iteration's bytes; false when the loop has ended or goes on from a write that ends
    // later.
    bool takeChunk(const std::shared_ptr<ChunkLoop>& loop, Read& read);
    // A chunk written to the loop's output (false when it failed and the loop has ended, or
    // when the loop goes on once the write ends), or handed to the callback (false when it
    // failed and the loop has ended).
    bool writeChunk(const std::shared_ptr<ChunkLoop>& loop, const std::vector<uint8_t>& chunk, bool lastChunk,
                    int percent);
    // The progress of a finished write of `size` bytes that carried `count` bytes of the body.
    bool wroteChunk(const std::shared_ptr<ChunkLoop>& loop, pplx::task<size_t>& written, size_t size, size_t count,
                    int percent);
    bool passChunk(const std::shared_ptr<ChunkLoop>& loop, const std::vector<uint8_t>& chunk, bool lastChunk,
                   int percent);
    // Inside a catch block: the loop's failure for the read, or the write, whose exception is
    // being handled (a transport failure during a shutdown is a cancel). Always false.
    bool failRead(const std::shared_ptr<ChunkLoop>& loop);
    bool failWrite(const std::shared_ptr<ChunkLoop>& loop);
    // Ends the loop cancelled (a cancel answered true, or the shutdown). Always false.
    bool stop(const std::shared_ptr<ChunkLoop>& loop);
    // The loop's one failure: the final report with `result`, and the loop ends. Always false.
    bool fail(const std::shared_ptr<ChunkLoop>& loop, const corlith::Result& result);
    static void end(const std::shared_ptr<ChunkLoop>& loop, bool bodyEnded);

    const std::shared_ptr<const RequestServices> mServices;
};

}  // namespace network
