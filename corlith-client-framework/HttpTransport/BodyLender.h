#pragma once

#include <cstddef>

#include <pplx/pplxtasks.h>
#include <boost/asio/buffer.hpp>

namespace network {
namespace transport {

// Memory a read receives into that belongs to someone else: the room handed out in order, and
// the bytes written at the start of the last room handed out (see asio_connection::read).
class lent_space {
public:
    // The next room, of at least one and at most `most` bytes while the lender still owes
    // room, else empty (`most` 0 included). Allocates no memory that was not asked for.
    virtual boost::asio::mutable_buffer prepare(size_t most) = 0;
    // `count` bytes were written at the start of the last room.
    virtual void commit(size_t count) = 0;

protected:
    ~lent_space() = default;
};

// A response stream that lends the transport the memory its body is received into, so the
// bytes reach the stream's reader where the socket put them instead of being copied into the
// stream. The transport takes at most one loan at a time and writes nothing into the stream
// meanwhile; the stream's own writes (the body bytes that came with the head, an inflated
// body) still go through the stream buffer's writes.
class body_lender : public lent_space {
public:
    // Room for at least one and at most `most` (> 0) more bytes of the body, once the reader
    // has given back enough: the task completes with how many bytes are lent (at once when the
    // room is there, else on the thread of the reader that made it), or fails once the reader
    // is gone or the stream was closed.
    virtual pplx::task<size_t> lend(size_t most) = 0;
    // Ends the loan: the bytes committed into it follow the body's earlier bytes to the reader
    // (unless the stream was closed meanwhile: then they go nowhere), and the room left unused
    // is the lender's again. Returns how many bytes the loan carried.
    virtual size_t repay() = 0;

protected:
    ~body_lender() = default;
};

}  // namespace transport
}  // namespace network
