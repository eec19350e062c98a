#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "HttpTransport/AsioConnection.h"
#include "HttpTransport/HttpText.h"
#include "HttpTransport/ReceiveBuffer.h"

namespace network {
namespace transport {

// Why an HTTP/1.1 message from a server or a proxy cannot be read. Each reader words the fault
// for its own caller (a response's failure, a tunnel's); its error is message_fault_error's.
enum class message_fault : int32_t {
    none = 0,
    invalid_status_line = 1,     // no status line, or more interim answers than the reader takes
    invalid_header = 2,          // a line that is no field line, or a continuation of no field
    invalid_content_length = 3,  // a Content-Length that is no length, or lengths that differ
    invalid_chunk_size = 4,      // a chunk-size line that announces no size
    invalid_chunk_end = 5,       // a chunk's data not followed by CRLF
    invalid_trailer = 6,         // a line after the last chunk that is no field
    trailer_too_large = 7,       // trailer fields beyond message_reader::kHeadLimit
    body_too_large = 8,          // a chunked body beyond the bound its reader set
};

// The error a request fails with for `fault`, whichever reader met it (a response's or a
// tunnel's): a bound passed is message_size, as for a head too large, any other fault a
// protocol error. Never success (none is a protocol error too).
boost::system::error_code message_fault_error(message_fault fault);

// What the request was, as far as the answer's framing depends on it.
enum class request_kind : int32_t {
    other = 0,
    head = 1,     // a HEAD: the answer never has a body
    connect = 2,  // a CONNECT: a 2xx answer has no body, whatever its fields say
};

// How the body of a final answer ends.
enum class body_framing : int32_t {
    none = 0,         // no body: an answer to HEAD, 1xx, 204, 304, a 2xx to CONNECT, a length of 0
    length = 1,       // after content_length bytes
    chunked = 2,      // with its last chunk and trailer
    until_close = 3,  // when the peer closes the connection
    unsupported = 4,  // in a transfer coding that is not decoded (unsupported_coding names it)
};

// A response head as the reader took it.
struct response_head {
    StatusLine status;
    // The field lines, each value trimmed and folded lines joined, in order. A Content-Length
    // beside a Transfer-Encoding is not among them (see message_reader::take_head).
    std::vector<HeaderField> fields;
    body_framing framing = body_framing::none;
    uint64_t content_length = 0;
    // The coding an unsupported framing stops at, fit to show.
    std::string unsupported_coding;
    // What the Connection field says: "close" (when it is there), "keep-alive".
    std::optional<bool> connection_close;
    bool connection_keep_alive = false;
    // The framing leaves where this message ends in doubt, or ends it with the connection.
    bool framing_ends_connection = false;

    // An interim answer ("100 Continue", "103 Early Hints"): the final one follows.
    bool interim() const { return status.code >= 100 && status.code < 200 && status.code != 101; }
    // Whether the connection may carry another exchange after this message, when it would
    // without one (`by_default`): Connection, HTTP/1.0's own default and the framing decide.
    bool keeps_connection(bool by_default) const;
};

// The one reader of the HTTP/1.1 messages the transport receives: every response and every
// answer of a proxy to CONNECT. It decides where a head ends, what a status line and a field
// line are, which answers are interim, what frames a body, and how a chunked body is framed;
// the exchange and the tunnel drive it with reads of their own (a response's body goes into its
// caller's stream, a proxy's into memory) and word its faults for their callers. A reader is
// made for one exchange or tunnel and reads one message at a time.
class message_reader {
public:
    // The most a head, a chunk-size line or a chunked body's trailer may take.
    static constexpr size_t kHeadLimit = 64 * 1024;
    // Interim answers taken before a final one; a peer that sends only those is broken.
    static constexpr int kMostInterimResponses = 32;

    // Reads into `buffer` until it holds a whole head within its first kHeadLimit bytes (at once
    // when it does); fails with message_size when it holds none.
    static void read_head(asio_connection& connection, receive_buffer& buffer, asio_connection::completion handler);
    // Whether `buffer` holds the whole head read_head waits for, for an answer read by other
    // means (one that comes while a body goes out). `searched`: the bytes a call before found no
    // end in; moved on when there is none.
    static bool holds_head(const receive_buffer& buffer, size_t& searched);

    // Takes the head read_head found off the front of `buffer` and reads it into `head`. An
    // interim answer is read as fully as a final one (its field lines must be field lines too)
    // and read_head is to follow for the next. A head's faults: its status line, a field line,
    // too many interim answers, a Content-Length that is no length (except on a 2xx to CONNECT,
    // whose length and codings a client ignores).
    //
    // A Content-Length beside a Transfer-Encoding is dropped, and the connection is not kept
    // after the message: the coding frames the body (RFC 9112 section 6.3). Such a message is
    // how a body is smuggled past a reader that frames it by the other field, so the length
    // goes here, before anything above the transport (a REST answer's limit, a download's check
    // of its size, a raw request's announced length) can read the body by it; and no byte after
    // the body is ever read as another answer.
    message_fault take_head(receive_buffer& buffer, request_kind kind, response_head& head);
    // Interim answers taken before the final one of the message being read.
    int interim_responses() const { return m_interim_responses; }

    // --- A chunked body ---

    // What the chunked body's reader needs next.
    struct chunk_step {
        enum class need : int32_t {
            line,   // the next line: read_line, then next_chunk_step again
            bytes,  // `count` bytes in the buffer, then next_chunk_step again
            data,   // the current chunk's data: `count` bytes remain of it, the buffer's first (if
                    // any) among them; took_chunk_data for each piece taken, then next_chunk_step
            done,   // the body and its trailer ended
            fault,  // `fault` says why the body cannot be read
        };
        need what = need::line;
        uint64_t count = 0;
        message_fault fault = message_fault::none;
        // The last chunk was read: the line needed is a trailer's.
        bool in_trailer = false;
    };
    // Starts a chunked body, refusing one whose data passes `most_bytes`.
    void start_chunked(uint64_t most_bytes = std::numeric_limits<uint64_t>::max());
    // The next step, once the buffer holds what the last one asked for; consumes the framing it
    // reads (size lines, the line end after a chunk's data, trailer lines).
    chunk_step next_chunk_step(receive_buffer& buffer);
    // `count` bytes of the current chunk's data were taken, from the buffer or read elsewhere.
    void took_chunk_data(uint64_t count);
    // Reads into `buffer` until it holds the line end of a chunk-size or trailer line.
    static void read_line(asio_connection& connection, receive_buffer& buffer, asio_connection::completion handler);

private:
    // What the last step asked for, and so what the buffer now holds.
    enum class chunk_state : int32_t { start, size_line, data, data_end, trailer_line, done };

    int m_interim_responses = 0;
    chunk_state m_chunk_state = chunk_state::start;
    uint64_t m_chunk_remaining = 0;
    uint64_t m_chunked_bytes = 0;
    uint64_t m_most_chunked_bytes = 0;
    size_t m_trailer_bytes = 0;
};

}  // namespace transport
}  // namespace network
