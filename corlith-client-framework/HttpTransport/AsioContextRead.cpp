// The response side of an exchange: the status line and the headers, the response handed to
// the caller, then the body (by length, chunked, or until the server closes), inflated when
// asked, into the response's body stream.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include <boost/asio/ssl/error.hpp>

#include "Core/LogMacros.h"
#include "HttpTransport/AsioClient.h"
#include "HttpTransport/AsioConnection.h"
#include "HttpTransport/AsioContext.h"
#include "HttpTransport/FastIpv4FallbackConnector.h"
#include "HttpTransport/HttpText.h"
#include "HttpTransport/MessageReader.h"
#include "HttpTransport/Transport.h"

namespace network {
namespace transport {
namespace {

constexpr uint64_t kUntilClose = std::numeric_limits<uint64_t>::max();
// The most one body read takes when the client configured no chunk size: big reads keep the
// per-piece work small beside the bytes moved, and a slow transfer still arrives at once.
constexpr size_t kBodyReadSize = 1024 * 1024;

boost::system::error_code notSupported() {
    return boost::system::errc::make_error_code(boost::system::errc::not_supported);
}

// A compressed body that does not inflate: corrupt, or cut before its compressed stream ends.
boost::system::error_code compressionError() {
    return boost::system::errc::make_error_code(boost::system::errc::bad_message);
}

// How the read of an answer ends on a connection that its server closed while it was idle.
bool isStaleConnection(const boost::system::error_code& error) {
    return error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated ||
           error == boost::asio::error::connection_reset || error == boost::asio::error::connection_aborted;
}

}  // namespace

// --- Status line and headers ---

void asio_context::read_response_head() {
    std::shared_ptr<asio_connection> connection =
        connection_or_fail("Failed to read HTTP status line", failure_step::read_header);
    if (!connection) return;
    message_reader::read_head(*connection, m_body_buf, step_handler(&asio_context::handle_status_line));
}

void asio_context::handle_status_line(const boost::system::error_code& error) {
    report_phase(m_tracker, request_phase::status_line_read);
    if (error) {
        // Anything of an answer (an interim one too) says the server took the request.
        if (m_body_buf.size() == 0 && m_reader.interim_responses() == 0 && resend_if_stale(error)) return;
        if (m_body_write_error) {
            report_error("Failed to write request body", m_body_write_error, failure_step::write_body);
            return;
        }
        if (error == boost::asio::error::message_size) {
            report_error("HTTP response head too large", error, failure_step::read_header);
            return;
        }
        report_error("Failed to read HTTP status line", error, failure_step::read_header);
        return;
    }
    m_timer.reset();

    response_head head;
    const message_fault fault = m_reader.take_head(m_body_buf, answer_kind(), head);
    handle_head(fault, head);
}

request_kind asio_context::answer_kind() const {
    return m_request.method() == "HEAD" ? request_kind::head : request_kind::other;
}

void asio_context::handle_head(message_fault fault, const response_head& head) {
    if (fault != message_fault::none) {
        report_fault(fault);
        return;
    }
    // An interim answer ("100 Continue" and the like) is followed by the real one.
    if (head.interim()) {
        read_response_head();
        return;
    }
    read_response_headers(head);
}

bool asio_context::resend_if_stale(const boost::system::error_code& error) {
    // Once per request: the second exchange's connection failing too is no stale one.
    if (m_resent || !isStaleConnection(error)) return false;
    std::shared_ptr<asio_connection> connection = connector()->connection();
    if (!connection || !connection->is_reused() || !rewind_body()) return false;
    resend();
    return true;
}

bool asio_context::rewind_body() {
    if (!m_body_read) return true;
    if (!m_body_start) return false;
    try {
        return m_request.body().seek(*m_body_start) == *m_body_start;
    } catch (const std::exception&) {
        return false;
    }
}

void asio_context::resend() {
    if (m_finished.exchange(true)) return;
    std::shared_ptr<connection_slot> slot;
    if (std::shared_ptr<asio_connection> stale = connector()->connection()) slot = stale->hand_over_slot();
    connector()->close();
    m_timer.stop();
    // The new exchange registers its own cancellation callback: this exchange's would reach a
    // request context that no longer runs.
    deregister_cancellation();
    take_slot();
    std::shared_ptr<asio_context> next =
        make(m_client, m_request,
             asio_connection_fast_ipv4_fallback::create(m_client, std::chrono::milliseconds(300), nullptr));
    next->m_request_completion = m_request_completion;
    next->m_resent = true;
    next->m_slot = std::move(slot);
    m_client->send_request(next);
}

void asio_context::read_response_headers(const response_head& head) {
    m_response.set_status_code(head.status.code);
    m_response.set_reason_phrase(head.status.reason);
    web::http::http_headers& headers = m_response.headers();
    for (const auto& [name, value] : head.fields) headers.add(name, value);

    std::shared_ptr<asio_connection> connection = connector()->connection();
    if (connection) connection->set_keep_alive(head.keeps_connection(connection->keep_alive()));

    if (!handle_content_encoding_compression()) return;

    switch (head.framing) {
        case body_framing::none: complete_body_less(); return;
        case body_framing::unsupported:
            // We decode no coding but chunked: a body in any other would reach the caller as if it
            // were decoded, and one that ends with the connection could not be told from a cut one.
            report_error("Unsupported transfer coding in the response: " + head.unsupported_coding, notSupported(),
                         failure_step::read_header);
            return;
        case body_framing::chunked:
            complete_headers();
            m_reader.start_chunked();
            read_chunked();
            return;
        case body_framing::length: m_content_length = head.content_length; break;
        case body_framing::until_close: m_content_length = kUntilClose; break;
    }
    if (!m_decompressor && m_content_length != kUntilClose && m_body_buf.size() >= m_content_length) {
        m_headers_held = true;
    } else {
        complete_headers();
    }
    // Body bytes that came with the head are taken at once: a read that has nothing to wait for
    // would only come back through the I/O context's queue.
    if (m_body_buf.size() > 0) {
        handle_read_content(boost::system::error_code());
        return;
    }
    read_body(m_content_length, &asio_context::handle_read_content);
}

void asio_context::report_fault(message_fault fault) {
    const boost::system::error_code error = message_fault_error(fault);
    switch (fault) {
        case message_fault::none: return;
        case message_fault::invalid_status_line:
            report_error("Invalid HTTP status line", error, failure_step::read_header);
            return;
        case message_fault::invalid_header:
            report_error("Invalid HTTP header in the response", error, failure_step::read_header);
            return;
        case message_fault::invalid_content_length:
            report_error("Invalid Content-Length header in the response", error, failure_step::read_header);
            return;
        case message_fault::invalid_chunk_size:
            report_error("Invalid chunked response header", error, failure_step::read_body);
            return;
        case message_fault::invalid_trailer:
            report_error("Invalid chunked response trailer", error, failure_step::read_body);
            return;
        case message_fault::invalid_chunk_end:
        case message_fault::body_too_large:
        case message_fault::trailer_too_large:
            report_error("Failed to read chunked response part", error, failure_step::read_body);
            return;
    }
}

bool asio_context::handle_content_encoding_compression() {
    const http_client_config& config = m_client->client_config();
    if (!config.request_compressed_response()) return true;
    const web::http::http_headers& headers = m_response.headers();
    const auto encoding = headers.find(web::http::header_names::content_encoding);
    if (encoding == headers.end() || encoding->second == "identity") return true;
    if (inflates_response_body(config, headers)) {
        m_decompressor = web::http::compression::builtin::make_decompressor(encoding->second);
    }
    if (m_decompressor) return true;
    report_exception(std::make_exception_ptr(web::http::http_exception(
        std::make_error_code(std::errc::not_supported),
        "Unsupported compression algorithm in the Content-Encoding header: " + encoding->second)));
    return false;
}

void asio_context::complete_body_less() {
    release_connection();
    complete_headers();
    if (!call_progress(web::http::message_direction::download, 0)) return;
    report_phase(m_tracker, request_phase::response_completed);
    complete_request(0);
}

// --- Body ---

void asio_context::read_at_least(size_t count, step_t handler) {
    std::shared_ptr<asio_connection> connection =
        connection_or_fail("Failed to read response body", failure_step::read_body);
    if (!connection) return;
    const size_t missing = count > m_body_buf.size() ? count - m_body_buf.size() : 0;
    connection->read(m_body_buf, missing, missing, step_handler(handler));
}

size_t asio_context::body_read_size() const {
    const web::http::client::http_client_config& config = m_client->client_config();
    return config.is_default_chunksize() ? kBodyReadSize : config.chunksize();
}

void asio_context::read_body(uint64_t remaining, step_t handler) {
    // Bytes already here (those that came with the head) go first.
    const size_t most =
        m_body_buf.size() > 0 ? 0 : static_cast<size_t>(std::min<uint64_t>(body_read_size(), remaining));
    if (most > 0 && m_lender && !m_decompressor) {
        read_lent(most, handler);
        return;
    }
    std::shared_ptr<asio_connection> connection =
        connection_or_fail("Failed to read response body", failure_step::read_body);
    if (!connection) return;
    connection->read(m_body_buf, 0, most, step_handler(handler));
}

void asio_context::read_lent(size_t most, step_t handler) {
    when_caller_done(m_lender->lend(most), [this, handler](size_t granted) {
        m_lent = true;
        std::shared_ptr<asio_connection> connection =
            connection_or_fail("Failed to read response body", failure_step::read_body);
        if (!connection) {
            repay_loan();
            return;
        }
        connection->read(*m_lender, 0, granted, step_handler(handler));
    });
}

size_t asio_context::repay_loan() {
    if (!m_lent) return 0;
    m_lent = false;
    return m_lender->repay();
}

void asio_context::handle_read_content(const boost::system::error_code& error) {
    const size_t lent = repay_loan();
    if (error) {
        if (error == boost::asio::error::eof && m_content_length == kUntilClose) {
            m_content_length = m_downloaded + lent + m_body_buf.size();
        } else {
            report_error("Failed to read response body", error, failure_step::read_body);
            return;
        }
    }
    m_timer.reset();
    if (!call_progress(web::http::message_direction::download, m_downloaded)) return;
    if (m_downloaded >= m_content_length) {
        report_phase(m_tracker, request_phase::response_completed);
        complete_request(m_downloaded);
        return;
    }
    if (lent > 0) {
        continue_content(lent);
        return;
    }
    const size_t piece =
        static_cast<size_t>(std::min<uint64_t>({m_content_length - m_downloaded, m_body_buf.size(), body_read_size()}));
    write_body_piece(piece, &asio_context::continue_content);
}

void asio_context::continue_content(size_t consumed) {
    m_downloaded += consumed;
    // The last piece went into the body stream: the body ends here, without a read.
    if (m_downloaded >= m_content_length) {
        handle_read_content(boost::system::error_code());
        return;
    }
    read_body(m_content_length - m_downloaded, &asio_context::handle_read_content);
}

// Writes the first `piece` bytes of the receive buffer into the body stream (inflated when the
// response is compressed) without copying them, and consumes them only once the stream took
// them all: then `next` runs with the count of received bytes written.
void asio_context::write_body_piece(size_t piece, void (asio_context::*next)(size_t)) {
    if (!m_decompressor) {
        const auto* data = static_cast<const uint8_t*>(m_body_buf.data().data());
        write_all(m_response._get_impl()->outstream().streambuf(), data, piece, nullptr,
                  [this, next, piece] { body_piece_written(piece, next); });
        return;
    }
    inflate_piece(piece, 0, next);
}

void asio_context::body_piece_written(size_t piece, void (asio_context::*next)(size_t)) {
    m_body_buf.consume(piece);
    ((*this).*next)(piece);
}

// Inflates the piece's bytes from `offset` on into at most one read's size at a time, and
// makes the next output only once the body stream took the last: a body that inflates a
// thousandfold (zeros do) needs no more memory than any other.
void asio_context::inflate_piece(size_t piece, size_t offset, void (asio_context::*next)(size_t)) {
    m_inflated.resize(body_read_size());
    for (;;) {
        const auto* data = static_cast<const uint8_t*>(m_body_buf.data().data());
        size_t taken = 0;
        bool ended = false;
        size_t produced = 0;
        try {
            produced = m_decompressor->decompress(data + offset, piece - offset, m_inflated.data(), m_inflated.size(),
                                                  web::http::compression::operation_hint::has_more, taken, ended);
        } catch (const std::exception& e) {
            CORLITH_LOG_WARN("Response body not inflated: " << e.what());
            report_error("Failed to decompress the response body", compressionError(), failure_step::read_body);
            return;
        }
        offset += taken;
        // A call that neither took nor gave anything says nothing new about the stream's end
        // (the decompressor starts over once asked again after an end).
        if (taken > 0 || produced > 0) m_inflate_ended = ended;
        // A full output may leave more waiting inside the decompressor.
        const bool more = offset < piece || (produced == m_inflated.size() && !ended);
        if (produced == 0) {
            if (!more) break;
            // Input left that the decompressor takes no byte of, with room to write into.
            if (taken == 0) {
                report_error("Failed to decompress the response body", compressionError(), failure_step::read_body);
                return;
            }
            continue;
        }
        // Most writes are taken at once: the loop goes on then, rather than a continuation
        // inside the write's, so the stack stays flat however many outputs one piece gives.
        // Whichever of the write's completion and this loop comes second goes on.
        enum : int { kWriting, kWritten, kLeft };
        auto handover = std::make_shared<std::atomic<int>>(kWriting);
        write_all(m_response._get_impl()->outstream().streambuf(), m_inflated.data(), produced, nullptr,
                  [this, handover, piece, offset, next, more] {
                      if (handover->exchange(kWritten) == kWriting) return;
                      if (more) {
                          inflate_piece(piece, offset, next);
                      } else {
                          body_piece_written(piece, next);
                      }
                  });
        if (handover->exchange(kLeft) != kWritten) return;
        if (!more) break;
    }
    body_piece_written(piece, next);
}

void asio_context::write_all(concurrency::streams::streambuf<uint8_t> body, const uint8_t* data, size_t size,
                             std::shared_ptr<const void> keep, std::function<void()> done) {
    when_caller_done(body.putn_nocopy(data, size), [this, body, data, size, keep, done](size_t written) {
        if (written == 0 || written > size) throw std::runtime_error("Failed to write the response body");
        if (written < size) {
            write_all(body, data + written, size - written, keep, done);
            return;
        }
        done();
    });
}

// --- Chunked body ---

void asio_context::read_chunked() {
    const message_reader::chunk_step step = m_reader.next_chunk_step(m_body_buf);
    using need = message_reader::chunk_step::need;
    switch (step.what) {
        case need::line: {
            m_reading_chunk_size = !step.in_trailer;
            std::shared_ptr<asio_connection> connection = connection_or_fail(
                m_reading_chunk_size ? "Retrieving message chunk header" : "Failed to read chunked response part",
                failure_step::read_body);
            if (!connection) return;
            message_reader::read_line(*connection, m_body_buf, step_handler(&asio_context::handle_chunked_read));
            return;
        }
        case need::bytes:
            m_reading_chunk_size = false;
            read_at_least(static_cast<size_t>(step.count), &asio_context::handle_chunked_read);
            return;
        case need::data:
            m_chunk_remaining = step.count;
            read_body(m_chunk_remaining, &asio_context::handle_chunk);
            return;
        case need::done:
            if (!call_progress(web::http::message_direction::download, m_downloaded)) return;
            report_phase(m_tracker, request_phase::response_completed);
            complete_request(m_downloaded);
            return;
        case need::fault: report_fault(step.fault); return;
    }
}

void asio_context::handle_chunked_read(const boost::system::error_code& error) {
    if (error) {
        report_error(m_reading_chunk_size ? "Retrieving message chunk header" : "Failed to read chunked response part",
                     error, failure_step::read_body);
        return;
    }
    m_timer.reset();
    read_chunked();
}

void asio_context::handle_chunk(const boost::system::error_code& error) {
    const size_t lent = repay_loan();
    if (error) {
        report_error("Failed to read chunked response part", error, failure_step::read_body);
        return;
    }
    m_timer.reset();
    if (lent > 0) {
        continue_chunk(lent);
        return;
    }
    const size_t piece =
        static_cast<size_t>(std::min<uint64_t>({m_chunk_remaining, m_body_buf.size(), body_read_size()}));
    write_body_piece(piece, &asio_context::continue_chunk);
}

void asio_context::continue_chunk(size_t consumed) {
    m_downloaded += consumed;
    m_chunk_remaining -= consumed;
    m_reader.took_chunk_data(consumed);
    if (m_chunk_remaining > 0) {
        read_body(m_chunk_remaining, &asio_context::handle_chunk);
        return;
    }
    if (!call_progress(web::http::message_direction::download, m_downloaded)) return;
    read_chunked();
}

}  // namespace transport
}  // namespace network
