#pragma once

// How a download's body travels from the HTTP client to the chunk loop, without a copy: the
// client receives the body straight into the pipe's pieces (memory the pipe lends it, see
// transport::body_lender), and the loop takes each piece where the socket put it, hands it to
// a file or to the caller, and gives it back with its next take. A piece holds `pieceSize`
// bytes, the body's last one fewer (and in the reader's "what arrived" mode, what has come so
// far). The pipe holds at most max(2, readAhead / pieceSize) pieces, so the client receives into
// one while the reader holds another; each piece is made when first needed and no larger than
// what was asked of it, so a small body holds only its own bytes and a large one at most the
// read-ahead;
//   - the client's receive waits for room once every piece is full or held, so the client reads
//     the socket no faster than the body is taken, and a download's memory grows with the bytes
//     in flight, never with the body's size;
//   - what the client writes through the output stream instead (the body bytes that came with
//     the head, an inflated body) is copied into the pieces, waiting for room likewise;
//   - a take completes with a piece, with the end (no piece), or fails with the client's error
//     after the pieces that came before it;
//   - once the reading side is closed or gone, a waiting receive or write and every later one
//     fail, so the client drops the connection instead of waiting for a reader that never comes.
// The client closes the output stream only on failure; the owner ends a complete body with
// endWhenComplete. Heavy: include it only in sources.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <cpprest/http_msg.h>
#include <cpprest/streams.h>

#include "Network/Transfers/ChunkLoopRunner.h"

namespace network {

class PipeCore;
class PipeReaderEnd;

// The pipe's reading end; its copies share it, and the last one to go closes it.
class ResponseBodyReader {
public:
    // The next piece once there is one: `pieceSize` bytes unless the body ended, or with
    // `whatArrived` whatever has come so far; null at the end. The piece stays the reader's,
    // untouched by the client, until the reader's next take or close: each take gives the piece
    // before it back. One take at a time.
    pplx::task<const std::vector<uint8_t>*> next(bool whatArrived) const;
    // The reader stops: every byte still on its way is dropped, and the client's receives and
    // writes fail from now on. The piece the reader holds stays readable (it may be read on
    // another thread meanwhile) until the last copy of the reader goes.
    void close() const;

private:
    friend class ResponseBodyPipe;
    std::shared_ptr<PipeReaderEnd> mEnd;
};

class ResponseBodyPipe {
public:
    // A new, empty pipe. A chunk loop takes a piece an iteration.
    explicit ResponseBodyPipe(size_t readAhead, size_t pieceSize = ChunkLoopRunner::kTransferChunkSize);

    // Set on the request with http_request::set_response_stream.
    const Concurrency::streams::ostream& output() const { return mOutput; }
    const ResponseBodyReader& input() const { return mInput; }

    // Ends the body for the reader once the client has received all of it (or closes the
    // pipe with the client's error). Holds only the output stream; waits for nothing.
    void endWhenComplete(const web::http::http_response& response) const;

    // The memory the pipe's pieces take now.
    size_t capacity() const;

private:
    std::shared_ptr<PipeCore> mCore;
    Concurrency::streams::ostream mOutput;
    ResponseBodyReader mInput;
};

}  // namespace network
