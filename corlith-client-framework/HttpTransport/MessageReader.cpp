/*
 * Turns the bytes of an HTTP/1.1 connection into response heads and then tells the caller how the
 * body that follows is delimited. A head is read or looked for first, then take_head removes it
 * from the buffer and decides the framing, with the request's kind overriding what the header
 * fields announce. For a chunked body the caller runs start_chunked once, then alternates between
 * next_chunk_step, which names the next read it needs, and that read itself. The chunk state, the
 * byte counts and the count of interim responses live in the reader between calls, so one reader
 * follows one connection's responses in order.
 */
#include "HttpTransport/MessageReader.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>

namespace network {
namespace transport {
namespace {

const std::string kLineEnd = "\r\n";

// Appends a field's value to the values of the fields of its name before it, comma-joined:
// every line of a name makes one list (an empty value stays an empty element, see
// joinedFieldValues).
void join(std::string& joined, bool& found, const std::string& value) {
    // The comma depends on `found`, not on `joined` being empty: an empty value followed by "5"
    // gives ",5", which parseContentLength refuses, where a test for emptiness would let "5" pass.
    if (found) joined += ',';
    joined += value;
    found = true;
}

}  // namespace

// Only the two size faults map to message_size; the rest, `none` included, come out as
// protocol_error. Without a default label, a compiler can warn when a new fault is not listed
// here.
boost::system::error_code message_fault_error(message_fault fault) {
    switch (fault) {
        case message_fault::trailer_too_large:
        case message_fault::body_too_large: return boost::asio::error::message_size;
        case message_fault::none:
        case message_fault::invalid_status_line:
        case message_fault::invalid_header:
        case message_fault::invalid_content_length:
        case message_fault::invalid_chunk_size:
        case message_fault::invalid_chunk_end:
        case message_fault::invalid_trailer: break;
    }
    return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
}

// `by_default` counts only when no Connection field was recorded. HTTP/1.0 needs an explicit
// keep-alive without a close, and framing that ends the connection overrides both.
bool response_head::keeps_connection(bool by_default) const {
    bool keep = by_default;
    if (connection_close) keep = !*connection_close;
    if (status.version == "HTTP/1.0" && !(connection_keep_alive && !connection_close.value_or(false))) keep = false;
    return keep && !framing_ends_connection;
}

// Waiting with responseHeadEnd itself makes the read stop at the same end that take_head later
// cuts at.
void message_reader::read_head(asio_connection& connection, receive_buffer& buffer,
                               asio_connection::completion handler) {
    connection.read_until(buffer, responseHeadEnd, kHeadLimit, std::move(handler));
}

// Looks for a head in bytes already buffered, without reading or consuming. `searched` moves
// forward only on a miss, so the next call skips what was examined; it counts from the buffer's
// front and must go back to 0 once bytes are consumed there.
bool message_reader::holds_head(const receive_buffer& buffer, size_t& searched) {
    const size_t size = std::min(buffer.size(), kHeadLimit);
    if (responseHeadEnd(static_cast<const char*>(buffer.data().data()), size, std::min(searched, size)) !=
        std::string::npos) {
        return true;
    }
    searched = size;
    return false;
}

// Consumes the head even when it then reports a fault, so a failed call cannot be repeated on the
// same bytes. Body bytes that arrived with the head stay in the buffer for the caller.
message_fault message_reader::take_head(receive_buffer& buffer, request_kind kind, response_head& head) {
    const char* data = static_cast<const char*>(buffer.data().data());
    const size_t end = responseHeadEnd(data, std::min(buffer.size(), kHeadLimit));
    // read_head found an end; a buffer without one holds no status line this reader could take.
    if (end == std::string::npos) return message_fault::invalid_status_line;
    // The text is copied before the consume, after which `data` may no longer point at the head.
    const std::string text(data, end);
    buffer.consume(end);

    head = response_head();
    const size_t lineEnd = text.find('\n');
    head.status = parseStatusLine(text.substr(0, lineEnd));
    if (!head.status.valid) return message_fault::invalid_status_line;
    const bool interim = head.interim();
    // The count runs across calls and goes back to 0 at a final response, so a server cannot hold
    // the caller with an endless run of interim ones.
    if (interim && ++m_interim_responses > kMostInterimResponses) return message_fault::invalid_status_line;
    if (!parseHeaderFields(text, lineEnd + 1, head.fields)) return message_fault::invalid_header;
    if (interim) return message_fault::none;
    m_interim_responses = 0;

    const uint16_t code = head.status.code;
    // A client ignores the length and codings of a tunnel's success (RFC 9110 section 9.3.6):
    // what follows the head is the tunnel's.
    if (kind == request_kind::connect && code >= 200 && code < 300) return message_fault::none;

    std::string codings;
    bool transferEncoding = false;
    std::string lengths;
    bool contentLength = false;
    for (const auto& [name, value] : head.fields) {
        if (equalsIgnoringCase(name, "Connection")) {
            head.connection_close = hasToken(value, "close");
            head.connection_keep_alive = hasToken(value, "keep-alive");
        } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            join(codings, transferEncoding, value);
        } else if (equalsIgnoringCase(name, "Content-Length")) {
            join(lengths, contentLength, value);
        }
    }

    if (transferEncoding) {
        // Whatever the codings say, a length beside them never frames the body.
        head.unsupported_coding = unsupportedTransferCoding(codings);
        head.framing = head.unsupported_coding.empty() ? body_framing::chunked : body_framing::unsupported;
        // With an unsupported coding the body's end is unknown, and a length beside chunked means
        // another reader may have split the stream elsewhere; in both cases the connection cannot
        // carry another response.
        head.framing_ends_connection = head.framing != body_framing::chunked || contentLength;
        if (contentLength) {
            // The length is taken out of the fields so that whoever reads them later does not find
            // a size that chunked framing overrules.
            head.fields.erase(std::remove_if(head.fields.begin(), head.fields.end(),
                                             [](const HeaderField& field) {
                                                 return equalsIgnoringCase(field.first, "Content-Length");
                                             }),
                              head.fields.end());
        }
    } else if (contentLength) {
        // Repeated fields arrive here joined: "5,5" gives 5, while "5,6" or "5," is a fault. This
        // runs before the bodiless cases below, so a malformed length fails a HEAD response too.
        if (!parseContentLength(lengths, head.content_length)) return message_fault::invalid_content_length;
        head.framing = head.content_length == 0 ? body_framing::none : body_framing::length;
    } else {
        head.framing = body_framing::until_close;
    }
    // A switch of protocols leaves the connection to the new one.
    if (code == 101) head.framing_ends_connection = true;
    // These responses have no body whatever their fields say: a HEAD answer with Content-Length
    // 500 keeps that number in content_length but leaves nothing to read. Since this comes before
    // the until_close test, a bodiless response without a length does not cost the connection.
    if (kind == request_kind::head || code < 200 || code == 204 || code == 304) {
        head.framing = body_framing::none;
    } else if (head.framing == body_framing::until_close) {
        head.framing_ends_connection = true;
    }
    return message_fault::none;
}

// Must run before the first next_chunk_step of each chunked body, as the states and counts of the
// previous one are still in place.
void message_reader::start_chunked(uint64_t most_bytes) {
    m_chunk_state = chunk_state::start;
    m_chunk_remaining = 0;
    m_chunked_bytes = 0;
    m_most_chunked_bytes = most_bytes;
    m_trailer_bytes = 0;
}

// Each call handles what the previous step asked for, then names the next need. For
// "5\r\nhello\r\n0\r\n\r\n" the steps are line, data 5, bytes 2, line, line in the trailer, done.
// A fault leaves the state where it was although the offending line may be consumed, so the caller
// has to stop there.
message_reader::chunk_step message_reader::next_chunk_step(receive_buffer& buffer) {
    chunk_step step;
    const auto fault = [&step](message_fault why) {
        step.what = chunk_step::need::fault;
        step.fault = why;
        return step;
    };
    switch (m_chunk_state) {
        case chunk_state::start:
            m_chunk_state = chunk_state::size_line;
            step.what = chunk_step::need::line;
            return step;
        case chunk_state::size_line: {
            uint64_t size = 0;
            if (!parseChunkSize(takeLine(buffer), size)) return fault(message_fault::invalid_chunk_size);
            if (size == 0) {
                m_chunk_state = chunk_state::trailer_line;
                m_trailer_bytes = 0;
                step.what = chunk_step::need::line;
                step.in_trailer = true;
                return step;
            }
            // Subtracting keeps the check from overflowing, and m_chunked_bytes never exceeds the
            // limit, so the difference cannot wrap. With a limit of 10 and 6 bytes taken, a chunk
            // of 4 passes and one of 5 is refused before any of its data is read.
            if (size > m_most_chunked_bytes - m_chunked_bytes) return fault(message_fault::body_too_large);
            m_chunk_remaining = size;
            m_chunk_state = chunk_state::data;
            step.what = chunk_step::need::data;
            step.count = size;
            return step;
        }
        case chunk_state::data:
            // The caller may take a chunk in several parts: this step repeats with the smaller
            // count until took_chunk_data has brought it to 0.
            if (m_chunk_remaining > 0) {
                step.what = chunk_step::need::data;
                step.count = m_chunk_remaining;
                return step;
            }
            m_chunk_state = chunk_state::data_end;
            step.what = chunk_step::need::bytes;
            step.count = kLineEnd.size();
            return step;
        case chunk_state::data_end:
            if (buffer.size() < kLineEnd.size() ||
                std::memcmp(buffer.data().data(), kLineEnd.data(), kLineEnd.size()) != 0) {
                return fault(message_fault::invalid_chunk_end);
            }
            buffer.consume(kLineEnd.size());
            m_chunk_state = chunk_state::size_line;
            step.what = chunk_step::need::line;
            return step;
        case chunk_state::trailer_line: {
            // The trailer's fields are read to their end and dropped. A line that is no field
            // means the framing went wrong before it, so the body is not taken as complete.
            const std::string line = takeLine(buffer);
            // takeLine removes only the "\n", so the empty line that closes the trailer normally
            // arrives as "\r".
            if (line == "\r" || line.empty()) {
                m_chunk_state = chunk_state::done;
                step.what = chunk_step::need::done;
                return step;
            }
            // A continuation (obs-fold) may only follow a field; every line before this one was one.
            if (!isTrailerLine(line, m_trailer_bytes > 0)) return fault(message_fault::invalid_trailer);
            // The added 1 is the "\n" that takeLine removed. It also makes the total nonzero after
            // the first field, which is what lets the next line be a continuation.
            m_trailer_bytes += line.size() + 1;
            if (m_trailer_bytes > kHeadLimit) return fault(message_fault::trailer_too_large);
            step.what = chunk_step::need::line;
            step.in_trailer = true;
            return step;
        }
        case chunk_state::done: break;
    }
    step.what = chunk_step::need::done;
    return step;
}

// Has to be called after each read of chunk data, or next_chunk_step asks for the same bytes
// again. Clamping to what remains of the chunk keeps the remainder from wrapping below 0 and the
// total within the limit.
void message_reader::took_chunk_data(uint64_t count) {
    const uint64_t taken = std::min(count, m_chunk_remaining);
    m_chunk_remaining -= taken;
    m_chunked_bytes += taken;
}

void message_reader::read_line(asio_connection& connection, receive_buffer& buffer,
                               asio_connection::completion handler) {
    connection.read_until(buffer, kLineEnd, kHeadLimit, std::move(handler));
}

}  // namespace transport
}  // namespace network
