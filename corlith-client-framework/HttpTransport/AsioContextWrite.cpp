// The request side of an exchange: the head as written on the wire, the TLS handshake, and the
// body, with a known length or chunked.

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include <cpprest/asyncrt_utils.h>
#include <cpprest/details/http_helpers.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>

#include "Certificates/CertificateInfo.h"
#include "Core/LogMacros.h"
#include "HttpTransport/AsioClient.h"
#include "HttpTransport/AsioConnection.h"
#include "HttpTransport/AsioContext.h"
#include "HttpTransport/CompletionLanes.h"
#include "HttpTransport/FastIpv4FallbackConnector.h"
#include "HttpTransport/HttpText.h"
#include "HttpTransport/ProxyAuthentication.h"
#include "HttpTransport/TlsContext.h"

namespace network {
namespace transport {
namespace {

constexpr size_t kDefaultChunkSize = 64 * 1024;
// A request the caller made that cannot be sent as it is (its body stream).
const std::error_code kCallerError = std::make_error_code(std::errc::invalid_argument);

bool hasUser(const web::credentials& credentials) { return credentials.is_set() && !credentials.username().empty(); }

// "Basic " and the Base64 of user name, ":" and password; the clear copy is wiped.
std::string basicAuthorization(const web::credentials& credentials) {
    auto password = credentials._internal_decrypt();
    std::vector<unsigned char> pair(credentials.username().begin(), credentials.username().end());
    pair.push_back(':');
    if (password) pair.insert(pair.end(), password->begin(), password->end());
    std::string value = "Basic " + utility::conversions::to_base64(pair);
    std::fill(pair.begin(), pair.end(), 0);
    return value;
}

// The whole text is a decimal number that fits 64 bits; an empty text is 0.
bool readLength(const std::string& text, uint64_t& length) {
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    length = value;
    return true;
}

// The request's headers that shape the rest of its head. Found in one walk over the few headers
// a request has: each lookup in the header map folds letter case at every step of its search,
// three of them cost more than writing the whole head.
struct HeadShapingHeaders {
    bool host = false;
    const std::string* transferEncoding = nullptr;
    const std::string* contentLength = nullptr;
};

HeadShapingHeaders headShapingHeaders(const web::http::http_headers& headers) {
    HeadShapingHeaders found;
    for (const auto& [name, value] : headers) {
        if (equalsIgnoringCase(name, "Host")) {
            found.host = true;
        } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            found.transferEncoding = &value;
        } else if (equalsIgnoringCase(name, "Content-Length")) {
            found.contentLength = &value;
        }
    }
    return found;
}

// What the handshake of an exchange asks to judge the server's chain. It holds the exchange
// weakly: the TLS stream keeps it for the connection's life, and a strong reference would keep
// pooled connections and finished exchanges alive in a cycle.
class verification_hook final : public tls_verify_callback {
public:
    explicit verification_hook(std::weak_ptr<asio_context> context) : m_context(std::move(context)) {}

    bool verify(X509_STORE_CTX* store) override {
        // The exchange ended (time-out, cancellation): nobody wants this connection any more.
        std::shared_ptr<asio_context> context = m_context.lock();
        if (!context) return false;
        try {
            return context->handle_cert_verification(store);
        } catch (const std::exception& e) {
            CORLITH_LOG_ERROR("Exception thrown while verifying a server chain: " << e.what());
        } catch (...) {
            CORLITH_LOG_ERROR("Unknown exception thrown while verifying a server chain");
        }
        return false;
    }

private:
    std::weak_ptr<asio_context> m_context;
};

// The failure of a handshake whose chain was refused, as OpenSSL reports it.
boost::system::error_code certificate_refused() {
    return boost::system::error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED)),
                                     boost::asio::error::get_ssl_category());
}

}  // namespace

size_t asio_context::chunk_size() const {
    const size_t configured = m_client->client_config().chunksize();
    return configured == 0 ? kDefaultChunkSize : configured;
}

bool asio_context::compose_request_head() {
    const std::string& method = m_request.method();
    // A method is a token: anything else could smuggle a header into the request line.
    if (!isToken(method)) return false;
    // A line break in a header would let the rest of it pass for headers of its own.
    const std::string unwritable = unwritableRequestHeader(m_request.headers());
    if (!unwritable.empty()) {
        throw web::http::http_exception(std::make_error_code(std::errc::invalid_argument), unwritable);
    }

    const http_client_config& config = m_client->client_config();
    const web::uri& base = m_client->base_uri();
    std::string resource = request_target(base, m_request.relative_uri(), m_proxy_kind == proxy_kind::http);

    const web::http::http_headers& headers = m_request.headers();
    // Put together as text, not through a stream: a stream's locale set-up alone cost a request
    // more than everything else written here.
    std::string head;
    head.reserve(512);
    head.append(method).append(1, ' ').append(resource).append(" HTTP/1.1\r\n");
    const HeadShapingHeaders shaping = headShapingHeaders(headers);
    if (!shaping.host) {
        head.append("Host: ").append(base.host());
        if (base.port() > 0) head.append(1, ':').append(std::to_string(base.port()));
        head.append("\r\n");
    }
    for (const auto& header : headers) head.append(header.first).append(": ").append(header.second).append("\r\n");

    std::string extra;
    if (hasUser(config.credentials())) extra += "Authorization: " + basicAuthorization(config.credentials()) + "\r\n";
    // A plain HTTP proxy sees the whole request, so the credentials the request manager got
    // for it after a 407 go with the request itself (a tunnel answers its 407 on its own).
    if (m_proxy_kind == proxy_kind::http) {
        basic_auth_provider proxyCredentials(config);
        if (proxyCredentials.can_authenticate()) {
            extra += "Proxy-Authorization: " + proxyCredentials.authorization_header(std::string()) + "\r\n";
        }
    }
    if (config.request_compressed_response()) extra += "Accept-Encoding: deflate, gzip\r\n";

    m_need_chunked = false;
    m_content_length = 0;
    uint64_t length = 0;
    if (shaping.transferEncoding && *shaping.transferEncoding == "chunked") {
        m_need_chunked = true;
    } else if (shaping.contentLength && readLength(*shaping.contentLength, length)) {
        m_content_length = length;
    } else if (m_request.body()) {
        m_need_chunked = true;
        extra += "Transfer-Encoding: chunked\r\n";
    } else if (method == "POST" || method == "PUT") {
        extra += "Content-Length: 0\r\n";
    }
    if (m_proxy_kind == proxy_kind::http) extra += "Cache-Control: no-store, no-cache\r\nPragma: no-cache\r\n";
    head.append(extra).append("Connection: Keep-Alive\r\n\r\n");
    m_body_buf.commit(boost::asio::buffer_copy(m_body_buf.prepare(head.size()), boost::asio::buffer(head)));
    return true;
}

void asio_context::write_request() {
    report_phase(m_tracker, request_phase::write_started);
    std::shared_ptr<asio_connection> connection =
        connection_or_fail("Failed to write request headers", failure_step::write_headers);
    if (!connection) return;
    // The connection holds its slot for its life; one taken from the pool on the way holds its
    // own already, and the exchange's goes back at once.
    connection->hold_slot(take_slot());
    if (connection->has_tls() && !connection->is_reused()) {
        const http_client_config& config = m_client->client_config();
        std::shared_ptr<tls_verify_callback> verify;
        if (config.validate_certificates()) verify = std::make_shared<verification_hook>(weak_from_this());
        connection->start_handshake(m_client->base_uri().host(), config.is_tlsext_sni_enabled(), std::move(verify),
                                    step_handler(&asio_context::handle_handshake));
        return;
    }
    // A request without a body on a connection that is ready goes out from the caller's
    // thread: the transport's thread then wakes only for the answer, not first for the
    // completion of a write it would have been handed. Nothing of the caller's (no progress
    // handler) runs here before the request returns.
    const std::shared_ptr<web::http::progress_handler>& progress = m_request._get_impl()->_progress_handler();
    boost::system::error_code error;
    if (m_content_length == 0 && !m_need_chunked && !(progress && *progress) &&
        !m_client->io().get_executor().running_in_this_thread() && connection->write_now(m_body_buf, error)) {
        step_handler (&asio_context::handle_write_headers)(error);
        return;
    }
    connection->async_write(m_body_buf, step_handler(&asio_context::handle_write_headers));
}

void asio_context::handle_handshake(const boost::system::error_code& error) {
    // Caller code judges the chain (pinning, a request's own check): it runs off the I/O thread,
    // where it would hold up every exchange of the thread while it works or waits.
    if (std::shared_ptr<certificate_info> chain = std::move(m_chain_to_judge)) {
        judge_chain(std::move(chain), m_chain_trusted, error);
        return;
    }
    chain_judged(error, true);
}

void asio_context::chain_judged(const boost::system::error_code& handshake_error, bool accepted) {
    if (handshake_error) {
        report_error("Error in SSL handshake", handshake_error, failure_step::handshake);
        return;
    }
    // The server saw a finished handshake and nothing more: closing the connection refuses it.
    if (!accepted) {
        report_error("Error in SSL handshake", certificate_refused(), failure_step::handshake);
        return;
    }
    report_negotiated_cipher();
    std::shared_ptr<asio_connection> connection =
        connection_or_fail("Failed to write request headers", failure_step::write_headers);
    if (!connection) return;
    connection->accept_tls_sessions();
    connection->async_write(m_body_buf, step_handler(&asio_context::handle_write_headers));
}

void asio_context::report_negotiated_cipher() {
    const auto& callback = m_client->client_config().negotiated_cipher_callback();
    std::shared_ptr<asio_connection> connection = connector()->connection();
    if (!callback || !connection) return;
    const std::string name = connection->negotiated_cipher();
    if (name.empty()) return;
    // Called here, before the request goes out, so that it comes before the request's answer:
    // the request manager's gate (CallerCalls) takes a call made on an I/O thread to the
    // ordinary lane of the completion threads, in order with the request's other callbacks.
    try {
        callback(name);
    } catch (const std::exception& e) {
        CORLITH_LOG_WARN("Exception thrown by the negotiated-cipher callback: " << e.what());
    } catch (...) {
        CORLITH_LOG_WARN("Unknown exception thrown by the negotiated-cipher callback");
    }
}

void asio_context::handle_write_headers(const boost::system::error_code& error) {
    if (error) {
        report_error("Failed to write request headers", error, failure_step::write_headers);
        return;
    }
    if (m_need_chunked || m_content_length > 0) {
        note_body_start();
        if (std::shared_ptr<asio_connection> connection = connector()->connection()) {
            connection->send_without_delay();
            m_body_batches = connection->begin_body_batches();
        }
        m_reading_beside_body = true;
        read_beside_body();
    }
    if (m_need_chunked) {
        handle_write_chunked_body(error);
    } else {
        handle_write_large_body(error);
    }
}

void asio_context::note_body_start() {
    m_body_read = true;
    m_body_start.reset();
    const concurrency::streams::istream body = m_request.body();
    if (!body.can_seek()) return;
    const concurrency::streams::istream::pos_type start = body.tell();
    if (start != concurrency::streams::istream::traits::eof()) m_body_start = start;
}

void asio_context::handle_write_large_body(const boost::system::error_code& error) {
    if (error || m_uploaded >= m_content_length) {
        handle_write_body(error);
        return;
    }
    m_timer.reset();
    if (!call_progress(web::http::message_direction::upload, m_uploaded)) return;
    if (!m_request.body()) {
        report_exception(std::make_exception_ptr(web::http::http_exception(
            kCallerError, "Unexpected end of request body stream encountered before Content-Length satisfied.")));
        return;
    }
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(chunk_size(), m_content_length - m_uploaded));
    auto* space = static_cast<uint8_t*>(m_body_buf.prepare(piece).data());
    when_caller_done(m_request.body().streambuf().getn(space, piece), [this](size_t read) {
        if (read == 0) {
            report_exception(std::make_exception_ptr(web::http::http_exception(
                kCallerError, "Unexpected end of request body stream encountered before Content-Length satisfied.")));
            return;
        }
        m_uploaded += read;
        m_body_buf.commit(read);
        std::shared_ptr<asio_connection> connection =
            connection_or_fail("Failed to write request body", failure_step::write_body);
        if (!connection) return;
        connection->async_write_body(m_body_buf, step_handler(&asio_context::handle_write_large_body));
    });
}

void asio_context::handle_write_chunked_body(const boost::system::error_code& error) {
    if (error) {
        handle_write_body(error);
        return;
    }
    m_timer.reset();
    if (!call_progress(web::http::message_direction::upload, m_uploaded)) return;
    const size_t chunk = chunk_size();
    const size_t framing = web::http::details::chunked_encoding::additional_encoding_space;
    auto* space = static_cast<uint8_t*>(m_body_buf.prepare(chunk + framing).data());
    if (!m_request.body()) {
        report_exception(
            std::make_exception_ptr(web::http::http_exception(kCallerError, "The request body stream is not valid.")));
        return;
    }
    when_caller_done(
        m_request.body().streambuf().getn(space + web::http::details::chunked_encoding::data_offset, chunk),
        [this, space, chunk, framing](size_t read) {
            const size_t offset =
                web::http::details::chunked_encoding::add_chunked_delimiters(space, chunk + framing, read);
            m_body_buf.commit(read + framing);
            m_body_buf.consume(offset);
            m_uploaded += read;
            std::shared_ptr<asio_connection> connection =
                connection_or_fail("Failed to write request body", failure_step::write_body);
            if (!connection) return;
            connection->async_write_body(
                m_body_buf,
                step_handler(read == 0 ? &asio_context::handle_write_body : &asio_context::handle_write_chunked_body));
        });
}

void asio_context::handle_write_body(const boost::system::error_code& error) {
    std::shared_ptr<asio_connection> connection = m_body_batches ? connector()->connection() : nullptr;
    if (!connection) {
        body_written(error);
        return;
    }
    // What TLS wrote for a read beside the body goes out after the body's records, unless the
    // body failed; then TLS writes through its stream again, for the head's read and the next
    // request on this connection.
    m_body_batches = false;
    std::shared_ptr<asio_context> self = shared_from_this();
    connection->end_body_batches(!error, [self, error](const boost::system::error_code& flushed) {
        try {
            self->body_written(error ? error : flushed);
        } catch (...) {
            self->report_exception(std::current_exception());
        }
    });
}

void asio_context::body_written(const boost::system::error_code& error) {
    report_phase(m_tracker, request_phase::request_written);
    if (error) {
        if (read_early_answer(error)) return;
        report_error("Failed to write request body", error, failure_step::write_body);
        return;
    }
    m_timer.reset();
    if (!call_progress(web::http::message_direction::upload, m_uploaded)) return;
    upload_part_ended();
}

// A server may answer before it has read the whole body (413 for one too large) and then stop
// reading or close: the write fails, but the answer came first and is the one the caller needs.
bool asio_context::read_early_answer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted || m_request._cancellation_token().is_canceled() ||
        timed_out()) {
        return false;
    }
    std::shared_ptr<asio_connection> connection = connector()->connection();
    if (!connection || connection->is_closed()) return false;
    connection->abandon_writes();
    m_body_write_error = error;
    // What was not sent of the request.
    m_body_buf.consume(m_body_buf.size());
    upload_part_ended();
    return true;
}

void asio_context::read_beside_body() {
    std::shared_ptr<asio_connection> connection = connector()->connection();
    if (!connection) {
        m_early_error = boost::asio::error::connection_aborted;
        upload_part_ended();
        return;
    }
    connection->read_beside_write(m_early_buf, message_reader::kHeadLimit - m_early_buf.size(),
                                  step_handler(&asio_context::handle_read_beside_body));
}

void asio_context::handle_read_beside_body(const boost::system::error_code& error) {
    if (error) {
        m_early_error = error;
        upload_part_ended();
        return;
    }
    // The one reader takes every head that came whole, as it takes the heads read after the
    // body: interim answers by its rule and within its bound, a final answer (or a fault) kept
    // for the head's read once the writes ended.
    while (message_reader::holds_head(m_early_buf, m_early_searched)) {
        m_early_searched = 0;
        auto head = std::make_unique<response_head>();
        m_early_fault = m_reader.take_head(m_early_buf, answer_kind(), *head);
        if (m_early_fault == message_fault::none && head->interim()) continue;
        // An answer that refuses the body (or cannot be read) ends the request whatever else is
        // sent, and its server may have stopped reading: a write it no longer takes would stall
        // until the time-out. A success lets the body go on to its end.
        if (m_early_fault != message_fault::none || head->status.code >= 300) {
            if (std::shared_ptr<asio_connection> connection = connector()->connection()) connection->stop_writing();
        }
        m_early_head = std::move(head);
        upload_part_ended();
        return;
    }
    if (m_early_buf.size() >= message_reader::kHeadLimit) {
        upload_part_ended();
        return;
    }
    read_beside_body();
}

// The body's writes and the read beside them each end here, on their own threads; the second to
// end hands what was read to the head's read.
void asio_context::upload_part_ended() {
    if (m_reading_beside_body && m_upload_parts_ended.fetch_add(1, std::memory_order_acq_rel) == 0) return;
    const size_t early = m_early_buf.size();
    if (early > 0) {
        boost::asio::buffer_copy(m_body_buf.prepare(early), m_early_buf.data());
        m_body_buf.commit(early);
        m_early_buf.consume(early);
    }
    if (std::unique_ptr<response_head> head = std::move(m_early_head)) {
        report_phase(m_tracker, request_phase::status_line_read);
        m_timer.reset();
        handle_head(m_early_fault, *head);
        return;
    }
    if (m_early_error) {
        handle_status_line(m_early_error);
        return;
    }
    read_response_head();
}

}  // namespace transport
}  // namespace network
