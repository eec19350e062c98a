/*
 * Opens a CONNECT tunnel through a proxy as a chain of asynchronous steps: resolve, connect, write
 * the request, read the head, and for a 407 read the body and decide on an answer. A 200 upgrades
 * the connection to TLS and calls the established callback; a 407 is either answered with
 * credentials, on the same connection or a new one, or handed to the response callback. Other
 * final statuses and failures go to the request's context. The steps share the response buffer,
 * the parsed head and the provider, so just one may be pending at a time.
 */
#include "HttpTransport/ProxyTunnel.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "Core/LogMacros.h"
#include "HttpTransport/AsioClient.h"
#include "HttpTransport/AsioConnection.h"
#include "HttpTransport/AsioContext.h"
#include "HttpTransport/FastIpv4FallbackConnector.h"
#include "HttpTransport/HostName.h"
#include "HttpTransport/HttpText.h"
#include "HttpTransport/MessageReader.h"
#include "HttpTransport/ProxyAuthentication.h"
#include "HttpTransport/ProxyError.h"
#include "HttpTransport/TCPResolver.h"

namespace network {
namespace transport {
namespace {

boost::system::error_code cancelled() {
    return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
}

boost::system::error_code protocolError() {
    return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
}

// A missing header and an empty one both give the empty text.
std::string header(const web::http::http_headers& headers, const std::string& name) {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

}  // namespace

ssl_proxy_tunnel::ssl_proxy_tunnel(std::shared_ptr<asio_context> context, established_callback established,
                                   response_callback response)
    : m_context(std::move(context)), m_established(std::move(established)), m_response_callback(std::move(response)) {}

ssl_proxy_tunnel::~ssl_proxy_tunnel() = default;

// Wraps a member function as a completion handler. The captured self keeps the tunnel alive until
// the operation finishes, and an exception is reported to the context instead of escaping into the
// code that runs the handlers.
std::function<void(const boost::system::error_code&)> ssl_proxy_tunnel::step(handler_t handler) {
    std::shared_ptr<ssl_proxy_tunnel> self = shared_from_this();
    return [self, handler](const boost::system::error_code& error) {
        try {
            ((*self).*handler)(error);
        } catch (...) {
            self->m_context->report_exception(std::current_exception());
        }
    };
}

// Reports the error but does not leave the calling step, so a caller must return right after it
// and start no further operation.
void ssl_proxy_tunnel::fail(const std::string& message, const boost::system::error_code& error, failure_step step) {
    m_context->report_error(message, error, step);
}

// --- The request ---

std::string ssl_proxy_tunnel::compose_connect_request(const std::string& host, int port, const std::string& user_agent,
                                                      const std::string& authorization) {
    // Built in one buffer, so that no stray copy of the credentials is left behind.
    const std::string target = host + ':' + std::to_string(port);
    std::string request;
    // The fixed text, with the authorization line included, comes to 96 characters, so 128 plus
    // the variable parts is enough and the string does not reallocate. The target counts twice
    // because it stands in the request line and in Host.
    request.reserve(128 + 2 * target.size() + user_agent.size() + authorization.size());
    request.append("CONNECT ").append(target).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(target).append("\r\n");
    request.append("Proxy-Connection: Keep-Alive\r\n");
    request.append("User-Agent: ").append(user_agent).append("\r\n");
    // The first request of a tunnel opened without credentials has no such line; the proxy's 407
    // then leads to a second request that does.
    if (!authorization.empty()) request.append("Proxy-Authorization: ").append(authorization).append("\r\n");
    request.append("\r\n");
    return request;
}

// Builds the next CONNECT request into m_request and throws before anything is sent if a header or
// the host is unusable. It runs anew for each authentication round, because the authorization
// value differs.
void ssl_proxy_tunnel::prepare_request(const std::string& authorization) {
    const web::uri& base = m_context->m_client->base_uri();
    const web::http::http_headers& headers = m_context->m_request.headers();
    // The request's own head is checked only once the tunnel stands, but the CONNECT request
    // carries its User-Agent: a request that cannot be written is refused before the proxy
    // hears of it.
    const std::string unwritable = unwritableRequestHeader(headers);
    if (!unwritable.empty()) {
        throw web::http::http_exception(std::make_error_code(std::errc::invalid_argument), unwritable);
    }
    // The target goes into the CONNECT request line as it is.
    if (!isAuthorityHost(base.host())) {
        throw web::http::http_exception(std::make_error_code(std::errc::invalid_argument),
                                        "The host to tunnel to is invalid.");
    }
    const std::string agent = headers.has(web::http::header_names::user_agent)
                                  ? header(headers, web::http::header_names::user_agent)
                                  : std::string("cpprestsdk");
    m_request.reset(new std::string(
        compose_connect_request(base.host(), base.port() > 0 ? base.port() : 443, agent, authorization)));
}

// Starts a round on a new connection: once for the tunnel itself, and again from answer_challenge
// when the proxy closes the connection after its 407.
void ssl_proxy_tunnel::open_tunnel(const std::string& authorization) {
    asio_context& context = *m_context;
    // A round that begins once the time-out ended the last one (which closed its connection)
    // would start the timer anew and fail as a connection nobody asked for.
    if (context.timed_out()) {
        fail("Failed to connect to the proxy", boost::asio::error::timed_out, failure_step::connect);
        return;
    }
    // Done before the timer and the resolver are touched, so a request refused here leaves no
    // operation running.
    prepare_request(authorization);

    // In a later round the timer is still running from the previous one and is reset; just a timer
    // that is not running is started.
    if (context.m_timer.state() == asio_context::timeout_timer::timer_state::started) {
        context.m_timer.reset();
    } else {
        context.m_timer.start();
    }
    std::shared_ptr<ssl_proxy_tunnel> self = shared_from_this();
    if (!context.m_resolver) context.m_resolver = TCPResolver::create(context.m_client->io());
    // Set before the resolver starts, because its callback may run on another thread before
    // async_resolve returns. Whoever swaps the flag from true to false owns the outcome, so the
    // request is ended once.
    context.m_resolving = true;
    try {
        context.m_resolver->async_resolve(bare_host(context.m_proxy_host), std::to_string(context.m_proxy_port),
                                          [self](const boost::system::error_code& error, EndpointList endpoints) {
                                              try {
                                                  self->handle_resolve(error, endpoints);
                                              } catch (...) {
                                                  self->m_context->report_exception(std::current_exception());
                                              }
                                          });
    } catch (...) {
        // If the flag is already false, the outcome has been dealt with elsewhere and a second
        // report would be wrong.
        if (context.m_resolving.exchange(false)) context.report_exception(std::current_exception());
    }
}

void ssl_proxy_tunnel::handle_resolve(const boost::system::error_code& error, const EndpointList& endpoints) {
    // The time-out or the cancellation has already ended the request.
    if (!m_context->m_resolving.exchange(false)) return;
    if (error) {
        fail("Error resolving proxy address", error, failure_step::connect);
        return;
    }
    // Each completed stage resets the timer, so the time-out applies to a single stage and not to
    // the whole exchange.
    m_context->m_timer.reset();
    std::shared_ptr<ssl_proxy_tunnel> self = shared_from_this();
    try {
        // Never a pooled connection: those carry a tunnel and TLS to the server already, and the
        // CONNECT request (with the proxy's credentials) must go to the proxy alone.
        m_context->connector()->async_connect(
            endpoints,
            [self](const boost::system::error_code& connectError, const EndpointList& rest) {
                try {
                    self->handle_tcp_connect(connectError, rest);
                } catch (...) {
                    self->m_context->report_exception(std::current_exception());
                }
            },
            false);
    } catch (...) {
        m_context->report_exception(std::current_exception());
    }
}

// Called once for each endpoint tried, with the endpoints still left. It goes on to write on
// success, waits for the next call while endpoints remain, and fails with the last endpoint's
// error when none do.
void ssl_proxy_tunnel::handle_tcp_connect(const boost::system::error_code& error, const EndpointList& endpoints) {
    // Tested first, so that a cancellation neither resets the timer nor waits for another
    // endpoint. Both codes are reported as operation_canceled.
    if (error == boost::system::errc::operation_canceled || error == boost::asio::error::operation_aborted) {
        fail("Request canceled by user.", cancelled(), failure_step::connect);
        return;
    }
    m_context->m_timer.reset();
    if (!error) {
        write_request();
        return;
    }
    // The connector goes on with the next endpoint and calls again.
    if (!endpoints.exhausted()) return;
    fail("Failed to connect to any resolved proxy endpoint", error, failure_step::connect);
}

void ssl_proxy_tunnel::write_request() {
    std::shared_ptr<asio_connection> connection =
        m_context->connection_or_fail("Failed to send connect request to proxy.", failure_step::write_body);
    // connection_or_fail was given the message and the step to report, so a null connection needs
    // a return and nothing more. The same holds wherever it is called here.
    if (!connection) return;
    connection->async_write(boost::asio::buffer(*m_request), step(&ssl_proxy_tunnel::handle_write_request));
}

void ssl_proxy_tunnel::handle_write_request(const boost::system::error_code& error) {
    // The write has ended, successfully or not, and nothing refers to the buffer any more, so the
    // credentials in it are let go before anything else.
    m_request.reset();
    if (error) {
        fail("Failed to send connect request to proxy.", error, failure_step::write_body);
        return;
    }
    m_context->m_timer.reset();
    read_head();
}

// --- The answer ---

void ssl_proxy_tunnel::read_head() {
    std::shared_ptr<asio_connection> connection =
        m_context->connection_or_fail("Failed to read HTTP status line from proxy", failure_step::read_header);
    if (!connection) return;
    // The buffer may already hold bytes from an earlier read, such as the real answer that arrived
    // together with an interim one.
    message_reader::read_head(*connection, m_response_buf, step(&ssl_proxy_tunnel::handle_status_line));
}

void ssl_proxy_tunnel::handle_status_line(const boost::system::error_code& error) {
    // The tunnel's connection is always new, so a failure here is never a stale pooled one.
    if (error) {
        // message_size means that the head outgrew its limit, which gets a message of its own;
        // other errors count as a failed read.
        fail(error == boost::asio::error::message_size ? "HTTP response head too large during proxy connection"
                                                       : "Failed to read HTTP status line from proxy",
             error, failure_step::read_header);
        return;
    }
    m_context->m_timer.reset();
    // Takes the head out of the buffer and leaves what follows it, so the body steps must count
    // those waiting bytes before they read more.
    const message_fault fault = m_reader.take_head(m_response_buf, request_kind::connect, m_head);
    if (fault != message_fault::none) {
        fail_with(fault);
        return;
    }
    // An interim answer ("100 Continue" and the like) is followed by the real one.
    if (m_head.interim()) {
        // The interim head is dropped, and the next take_head fills m_head again.
        read_head();
        return;
    }
    const uint16_t status = m_head.status.code;

    // Just 200 opens the tunnel. A 204, for example, falls through to the refusal below and is
    // reported as a proxy error with the value 204.
    if (status == 200) {
        std::shared_ptr<asio_connection> connection =
            m_context->connection_or_fail("Failed to read HTTP status line from proxy", failure_step::read_header);
        if (!connection) return;
        // Anything the proxy sent behind its answer would be taken for the server's TLS.
        if (m_response_buf.size() != 0) {
            fail("Invalid HTTP status line during proxy connection", protocolError(), failure_step::read_header);
            return;
        }
        // The upgrade comes before the callback, so the request that follows is written through
        // TLS and not in the clear to the proxy.
        m_context->m_client->upgrade_to_tls(*connection);
        m_established(m_context);
        return;
    }
    if (status != 407) {
        // Only the proxy speaks here; what it says must never pass for the server's answer.
        CORLITH_LOG_WARN("The proxy refused the tunnel: " << status << ' ' << m_head.status.reason);
        fail("The proxy refused the tunnel with " + std::to_string(status) + " " + m_head.status.reason,
             make_proxy_error(status), failure_step::connect);
        return;
    }

    m_headers.clear();
    // add joins repeated headers with ", ", so two Proxy-Authenticate headers become the one list
    // that choose_auth_scheme splits.
    for (const auto& [name, value] : m_head.fields) m_headers.add(name, value);
    // The body is read even if credentials will follow: on a kept connection its bytes would
    // otherwise be taken for the next answer, and the caller may receive it with the 407.
    read_body();
}

// Sorts a reader's fault into a message and a failure step: faults in the status line or a header
// belong to the head, the rest to the body. none reports nothing.
void ssl_proxy_tunnel::fail_with(message_fault fault) {
    const boost::system::error_code error = message_fault_error(fault);
    switch (fault) {
        case message_fault::none: return;
        case message_fault::invalid_status_line:
            fail("Invalid HTTP status line during proxy connection", error, failure_step::read_header);
            return;
        case message_fault::invalid_header:
            fail("Invalid HTTP header during proxy connection", error, failure_step::read_header);
            return;
        case message_fault::invalid_content_length:
        case message_fault::invalid_chunk_size:
        case message_fault::invalid_chunk_end:
        case message_fault::invalid_trailer:
        case message_fault::body_too_large:
        case message_fault::trailer_too_large:
            fail("Failed to read HTTP message body from proxy", error, failure_step::read_body);
            return;
    }
}

// Picks the way to read the 407's body from its framing. The successful paths all end in
// handle_body_read, with the whole body in m_body.
void ssl_proxy_tunnel::read_body() {
    m_body.clear();
    switch (m_head.framing) {
        case body_framing::unsupported:
            fail("Failed to read HTTP message body from proxy", protocolError(), failure_step::read_body);
            return;
        case body_framing::chunked:
            m_reader.start_chunked(kMostBodyBytes);
            read_chunked();
            return;
        case body_framing::none: handle_body_read(); return;
        case body_framing::length: {
            // The announced length is tested before the cast to size_t and before a read, so an
            // oversized body is refused without being received.
            if (m_head.content_length > kMostBodyBytes) {
                fail_with(message_fault::body_too_large);
                return;
            }
            const size_t waiting = m_response_buf.size();
            const size_t length = static_cast<size_t>(m_head.content_length);
            std::shared_ptr<asio_connection> connection =
                m_context->connection_or_fail("Failed to read HTTP message body from proxy", failure_step::read_body);
            if (!connection) return;
            // Part of the body may have come with the head: with a length of 500 and 200 bytes
            // waiting, 300 more are read; with 500 or more waiting, none are.
            connection->read_exactly(m_response_buf, length > waiting ? length - waiting : 0,
                                     step(&ssl_proxy_tunnel::handle_content));
            return;
        }
        // There is no read to complete yet; passing a success code makes the handler issue the
        // first one.
        case body_framing::until_close: handle_until_close(boost::system::error_code()); return;
    }
}

// Runs when the buffer holds at least content_length bytes. Exactly that many are taken, since the
// buffer may hold more.
void ssl_proxy_tunnel::handle_content(const boost::system::error_code& error) {
    if (error) {
        fail("Failed to read HTTP message body from proxy", error, failure_step::read_body);
        return;
    }
    const size_t length = static_cast<size_t>(m_head.content_length);
    m_body.assign(static_cast<const char*>(m_response_buf.data().data()), length);
    m_response_buf.consume(length);
    handle_body_read();
}

// One turn of a loop with handle_chunked_read: the reader says what it needs next, this method
// fetches it, and the handler comes back here until the reader reports the end or a fault.
void ssl_proxy_tunnel::read_chunked() {
    const message_reader::chunk_step next = m_reader.next_chunk_step(m_response_buf);
    using need = message_reader::chunk_step::need;
    if (next.what == need::done) {
        handle_body_read();
        return;
    }
    if (next.what == need::fault) {
        fail_with(next.fault);
        return;
    }
    std::shared_ptr<asio_connection> connection =
        m_context->connection_or_fail("Failed to read HTTP message body from proxy", failure_step::read_body);
    if (!connection) return;
    if (next.what == need::line) {
        message_reader::read_line(*connection, m_response_buf, step(&ssl_proxy_tunnel::handle_chunked_read));
        return;
    }
    // The chunk's data, or the line end after it: read whole into the buffer.
    const size_t wanted = static_cast<size_t>(next.count);
    // Set for data alone. For the line end after a chunk it stays 0, so the handler consumes
    // nothing and leaves those bytes to the reader.
    if (next.what == need::data) m_chunk_wanted = wanted;
    // For a chunk of 1000 bytes with 300 buffered, 700 are read; the test keeps the subtraction
    // from wrapping when more than the chunk is waiting.
    const size_t missing = wanted > m_response_buf.size() ? wanted - m_response_buf.size() : 0;
    connection->read_exactly(m_response_buf, missing, step(&ssl_proxy_tunnel::handle_chunked_read));
}

void ssl_proxy_tunnel::handle_chunked_read(const boost::system::error_code& error) {
    if (error) {
        fail("Failed to read HTTP message body from proxy", error, failure_step::read_body);
        return;
    }
    m_context->m_timer.reset();
    // Copy before consume, because consuming invalidates the bytes. The reader is then told how
    // much was taken so that it can move on, and the count returns to 0 so that the next line is
    // not taken for data.
    if (m_chunk_wanted > 0) {
        m_body.append(static_cast<const char*>(m_response_buf.data().data()), m_chunk_wanted);
        m_response_buf.consume(m_chunk_wanted);
        m_reader.took_chunk_data(m_chunk_wanted);
        m_chunk_wanted = 0;
    }
    read_chunked();
}

// Calls itself through step after each read. The bytes pile up in the buffer and become the body
// just when the connection ends.
void ssl_proxy_tunnel::handle_until_close(const boost::system::error_code& error) {
    // Here the end of the connection marks the end of the body, so eof is the success case and
    // must be tested before the general error.
    if (error == boost::asio::error::eof) {
        m_body.assign(static_cast<const char*>(m_response_buf.data().data()), m_response_buf.size());
        m_response_buf.consume(m_response_buf.size());
        handle_body_read();
        return;
    }
    if (error) {
        fail("Failed to read HTTP message body from proxy", error, failure_step::read_body);
        return;
    }
    m_context->m_timer.reset();
    // No length was announced, so the limit is applied to what has piled up, before each further
    // read.
    if (m_response_buf.size() > kMostBodyBytes) {
        fail_with(message_fault::body_too_large);
        return;
    }
    std::shared_ptr<asio_connection> connection =
        m_context->connection_or_fail("Failed to read HTTP message body from proxy", failure_step::read_body);
    if (!connection) return;
    connection->read(m_response_buf, 1, message_reader::kHeadLimit, step(&ssl_proxy_tunnel::handle_until_close));
}

// --- The decision ---

void ssl_proxy_tunnel::handle_body_read() {
    try {
        m_context->m_timer.reset();
        answer_challenge();
    } catch (const std::exception& e) {
        fail(std::string("Encountered exception while negotiating proxy authentication: ") + e.what(),
             boost::system::error_code(), failure_step::read_body);
    } catch (...) {
        fail("Encountered exception while negotiating proxy authentication.", boost::system::error_code(),
             failure_step::read_body);
    }
}

// Decides what follows a 407: another CONNECT request with credentials, or handing the answer to
// the caller. With NTLM on a kept connection, the first 407 leads to the negotiate token and the
// second, with its challenge, to the authenticate token. With Basic, a second 407 finds the
// provider spent and is handed over.
void ssl_proxy_tunnel::answer_challenge() {
    const bool hadProvider = m_auth_provider != nullptr;
    // The scheme is chosen from the first 407 alone. The provider must survive later rounds,
    // because it holds the state of the exchange.
    if (!hadProvider) {
        const http_proxy_auth::scheme scheme = choose_auth_scheme(m_headers);
        set_proxy_auth_scheme(m_context->m_response, auth_scheme_name(scheme));
        const http_client_config& config = m_context->m_client->client_config();
        if (scheme == http_proxy_auth::scheme::basic) {
            m_auth_provider = std::make_shared<basic_auth_provider>(config);
        } else if (scheme == http_proxy_auth::scheme::ntlm) {
            m_auth_provider = std::make_shared<ntlm_auth_provider>(config, scheme, m_context->m_proxy_host);
        }
    }
    // A body framed by the end of the connection (or framed in doubt) leaves nothing to send on.
    const bool close = proxy_wants_close(m_headers) || !m_head.keeps_connection(true);
    std::string authorization;
    // The order matters: a round is counted just when the provider can authenticate, and the limit
    // stops a proxy that answers each attempt with another 407.
    if (m_auth_provider && m_auth_provider->can_authenticate() && ++m_rounds <= kMostAuthenticationRounds) {
        // A new connection starts the exchange again: no challenge from the closed one.
        try {
            authorization = m_auth_provider->authorization_header(hadProvider && !close ? auth_challenge(m_headers)
                                                                                        : std::string());
        } catch (const malformed_challenge& e) {
            // Carries 407 as its error value, unlike the other exceptions of the negotiation,
            // which handle_body_read reports with an empty code.
            fail(std::string("Encountered exception while negotiating proxy authentication: ") + e.what(),
                 make_proxy_error(407), failure_step::read_body);
            return;
        }
    }
    // Empty when no supported scheme was offered, the provider has nothing to give, or the rounds
    // are used up. The 407 then becomes the caller's answer.
    if (authorization.empty()) {
        hand_over();
        return;
    }
    // Comes after the challenge has been read from m_headers and before the next request, whose
    // answer fills the same members.
    reset_response_state();
    if (close) {
        // The old connection cannot carry another request, so its connector is replaced before the
        // tunnel resolves and connects again.
        m_context->replace_connector();
        open_tunnel(authorization);
    } else {
        // The connection stays, so resolving and connecting are skipped; NTLM depends on this, as
        // its exchange is tied to one connection.
        prepare_request(authorization);
        m_context->m_timer.reset();
        write_request();
    }
    std::fill(authorization.begin(), authorization.end(), '\0');
}

// The answer is gathered into a local before the reset, which would clear its sources. The body is
// moved, not copied, and the callback runs last, when the tunnel no longer holds the answer.
void ssl_proxy_tunnel::hand_over() {
    proxy_response response;
    response.status = m_head.status.code;
    response.reason = m_head.status.reason;
    response.headers = m_headers;
    response.body = std::make_shared<const std::string>(std::move(m_body));
    reset_response_state();
    m_response_callback(m_context, response);
}

void ssl_proxy_tunnel::reset_response_state() {
    // Bytes left over from this answer must go too, or the next head would be parsed from them.
    m_response_buf.consume(m_response_buf.size());
    m_head = response_head();
    m_headers.clear();
    m_body.clear();
    m_chunk_wanted = 0;
}

bool ssl_proxy_tunnel::proxy_wants_close(const web::http::http_headers& headers) {
    auto found = headers.find(web::http::header_names::connection);
    // Proxy-Connection counts just when there is no Connection header; if both are present,
    // Connection decides.
    if (found == headers.end()) found = headers.find("Proxy-Connection");
    return found != headers.end() && equalsIgnoringCase(found->second, "close");
}

std::string ssl_proxy_tunnel::auth_challenge(const web::http::http_headers& headers) {
    const std::string value = header(headers, web::http::header_names::proxy_authenticate);
    // For "NTLM abc=" this gives "abc=". A bare "NTLM" has no blank and gives the empty text,
    // which the provider takes as no challenge.
    const size_t blank = value.find(' ');
    return blank == std::string::npos ? std::string() : value.substr(blank + 1);
}

}  // namespace transport
}  // namespace network
