#pragma once

// How a download's body travels from the HTTP client to the chunk loop. The client writes
// into the pipe's output stream (the request's response stream); the loop reads from its
// input stream. Between them the pipe holds at most `readAhead` bytes, and only as many as
// wait for the reader: it starts with none, holds at most 16 KiB while the body is small
// (up to 256 KiB), and grows towards `readAhead` only for a larger body whose reader lags;
//   - a write completes once its bytes are in the pipe or taken by the reader; a write that
//     does not fit waits until the reader has made room, so the client reads the socket no
//     faster than the body is written out, and a download's memory stays the same whatever
//     its size, while the client may read ahead of the reader by up to `readAhead` bytes;
//   - a read completes when it has its whole count, or fewer once the body has ended (0 at
//     the end), or fails with the client's error after the bytes that came before it;
//   - once the reading side is closed or gone, a waiting write and every later one fail, so
//     the client drops the connection instead of waiting for a reader that never comes.
// The client closes the output stream only on failure; the owner ends a complete body with
// endWhenComplete. Heavy: include it only in sources.

#include <cstddef>
#include <memory>

#include <cpprest/http_msg.h>
#include <cpprest/streams.h>

namespace network {

class PipeCore;

class ResponseBodyPipe {
public:
    // A new, empty pipe.
    explicit ResponseBodyPipe(size_t readAhead);

    // Set on the request with http_request::set_response_stream.
    const Concurrency::streams::ostream& output() const { return mOutput; }
    const Concurrency::streams::istream& input() const { return mInput; }

    // Ends the body for the reader once the client has received all of it (or closes the
    // pipe with the client's error). Holds only the output stream; waits for nothing.
    void endWhenComplete(const web::http::http_response& response) const;

    // How many bytes the pipe has room for now (what it holds in memory).
    size_t capacity() const;

private:
    std::shared_ptr<PipeCore> mCore;
    Concurrency::streams::ostream mOutput;
    Concurrency::streams::istream mInput;
};

}  // namespace network
