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
#include "HttpTransport/ProxyAuthentication.h"
#include "HttpTransport/ProxyError.h"
#include "HttpTransport/TCPResolver.h"

namespace network {
namespace transport {
namespace {

// The most a response head, a chunk-size line or a trailer from the proxy may take.
constexpr size_t kHeadLimit = 64 * 1024;
const std::string kLineEnd = "\r\n";

boost::system::error_code cancelled() {
    return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
}

boost::system::error_code protocolError() {
    return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
}

boost::system::error_code tooLarge() { return boost::asio::error::message_size; }

std::string header(const web::http::http_headers& headers, const std::string& name) {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

}  // namespace

ssl_proxy_tunnel::ssl_proxy_tunnel(std::shared_ptr<asio_context> context, established_callback established,
                                   response_callback response)
    : m_context(std::move(context)), m_established(std::move(established)), m_response_callback(std::move(response)) {}

ssl_proxy_tunnel::~ssl_proxy_tunnel() = default;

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

void ssl_proxy_tunnel::fail(const std::string& message, const boost::system::error_code& error, failure_step step) {
    m_context->report_error(message, error, step);
}

// --- The request ---

std::string ssl_proxy_tunnel::compose_connect_request(const std::string& host, int port, const std::string& user_agent,
                                                      const std::string& authorization) {
    // Built in one buffer, so that no stray copy of the credentials is left behind.
    const std::string target = host + ':' + std::to_string(port);
    std::string request;
    request.reserve(128 + 2 * target.size() + user_agent.size() + authorization.size());
    request.append("CONNECT ").append(target).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(target).append("\r\n");
    request.append("Proxy-Connection: Keep-Alive\r\n");
    request.append("User-Agent: ").append(user_agent).append("\r\n");
    if (!authorization.empty()) request.append("Proxy-Authorization: ").append(authorization).append("\r\n");
    request.append("\r\n");
    return request;
}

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

void ssl_proxy_tunnel::open_tunnel(const std::string& authorization) {
    asio_context& context = *m_context;
    prepare_request(authorization);

    if (context.m_timer.state() == asio_context::timeout_timer::timer_state::started) {
        context.m_timer.reset();
    } else {
        context.m_timer.start();
    }
    std::shared_ptr<ssl_proxy_tunnel> self = shared_from_this();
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

void ssl_proxy_tunnel::handle_tcp_connect(const boost::system::error_code& error, const EndpointList& endpoints) {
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
    if (!connection) return;
    connection->async_write(boost::asio::buffer(*m_request), step(&ssl_proxy_tunnel::handle_write_request));
}

void ssl_proxy_tunnel::handle_write_request(const boost::system::error_code& error) {
    m_request.reset();
    if (error) {
        fail("Failed to send connect request to proxy.", error, failure_step::write_body);
        return;
    }
    m_context->m_timer.reset();
    std::shared_ptr<asio_connection> connection =
        m_context->connection_or_fail("Failed to read HTTP status line from proxy", failure_step::read_header);
    if (!connection) return;
    connection->read_until(m_response_buf, responseHeadEnd, kHeadLimit, step(&ssl_proxy_tunnel::handle_status_line));
}

// --- The answer ---

void ssl_proxy_tunnel::handle_status_line(const boost::system::error_code& error) {
    // The tunnel's connection is always new, so a failure here is never a stale pooled one.
    if (error) {
        fail(error == tooLarge() ? "HTTP response head too large during proxy connection"
                                 : "Failed to read HTTP status line from proxy",
             error, failure_step::read_header);
        return;
    }
    m_context->m_timer.reset();
    const char* data = static_cast<const char*>(m_response_buf.data().data());
    const std::string head(data, responseHeadEnd(data, std::min(m_response_buf.size(), kHeadLimit)));
    m_response_buf.consume(head.size());

    const size_t lineEnd = head.find('\n');
    const StatusLine status = parseStatusLine(head.substr(0, lineEnd));
    if (!status.valid) {
        fail("Invalid HTTP status line during proxy connection", boost::system::error_code(),
             failure_step::read_header);
        return;
    }
    m_status_code = status.code;
    m_reason_phrase = status.reason;

    if (m_status_code == 200) {
        std::shared_ptr<asio_connection> connection =
            m_context->connection_or_fail("Failed to read HTTP status line from proxy", failure_step::read_header);
        if (!connection) return;
        // Anything the proxy sent behind its answer would be taken for the server's TLS.
        if (m_response_buf.size() != 0) {
            fail("Invalid HTTP status line during proxy connection", protocolError(), failure_step::read_header);
            return;
        }
        m_context->m_client->upgrade_to_tls(*connection);
        m_established(m_context);
        return;
    }
    if (m_status_code != 407) {
        // Only the proxy speaks here; what it says must never pass for the server's answer.
        CORLITH_LOG_WARN("The proxy refused the tunnel: " << m_status_code << ' ' << m_reason_phrase);
        fail("The proxy refused the tunnel with " + std::to_string(m_status_code) + " " + m_reason_phrase,
             make_proxy_error(m_status_code), failure_step::connect);
        return;
    }

    m_headers.clear();
    std::vector<HeaderField> fields;
    if (!parseHeaderFields(head, lineEnd + 1, fields)) {
        fail("Invalid HTTP header during proxy connection", protocolError(), failure_step::read_header);
        return;
    }
    for (const auto& [name, value] : fields) m_headers.add(name, value);
    read_body(fields);
}

void ssl_proxy_tunnel::read_body(const std::vector<HeaderField>& fields) {
    m_body.clear();
    m_content_length = 0;
    std::string codings;
    if (joinedFieldValues(fields, "Transfer-Encoding", codings)) {
        if (!unsupportedTransferCoding(codings).empty()) {
            fail("Failed to read HTTP message body from proxy", protocolError(), failure_step::read_body);
            return;
        }
        m_framing = framing::chunked;
        read_chunk_header();
        return;
    }
    std::string lengths;
    if (joinedFieldValues(fields, "Content-Length", lengths)) {
        if (!parseContentLength(lengths, m_content_length) || m_content_length > kMostBodyBytes) {
            fail("Failed to read HTTP message body from proxy", protocolError(), failure_step::read_body);
            return;
        }
        m_framing = framing::length;
        const size_t waiting = m_response_buf.size();
        const size_t remaining = m_content_length > waiting ? static_cast<size_t>(m_content_length - waiting) : 0;
        std::shared_ptr<asio_connection> connection =
            m_context->connection_or_fail("Failed to read HTTP message body from proxy", failure_step::read_body);
        if (!connection) return;
        connection->read_exactly(m_response_buf, remaining, step(&ssl_proxy_tunnel::handle_content));
        return;
    }
    // Neither: the body ends when the proxy closes the connection.
    m_framing = framing::until_close;
    handle_until_close(boost::system::error_code());
}

void ssl_proxy_tunnel::handle_content(const boost::system::error_code& error) {
    if (error) {
        fail("Failed to read HTTP message body from proxy", error, failure_step::read_body);
        return;
    }
    const size_t length = static_cast<size_t>(m_content_length);
    m_body.assign(static_cast<const char*>(m_response_buf.data().data()), length);
    m_response_buf.consume(length);
    handle_body_read();
}

void ssl_proxy_tunnel::read_chunk_header() {
    std::shared_ptr<asio_connection> connection =
        m_context->connection_or_fail("Failed to read HTTP message body from proxy", failure_step::read_body);
    if (!connection) return;
    connection->read_until(m_response_buf, kLineEnd, kHeadLimit, step(&ssl_proxy_tunnel::handle_chunk_header));
}

void ssl_proxy_tunnel::handle_chunk_header(const boost::system::error_code& error) {
    if (error) {
        fail("Failed to read HTTP message body from proxy", error, failure_step::read_body);
        return;
    }
    m_context->m_timer.reset();
    uint64_t size = 0;
    if (!parseChunkSize(takeLine(m_response_buf), size) || m_body.size() + size > kMostBodyBytes) {
        fail("Failed to read HTTP message body from proxy", protocolError(), failure_step::read_body);
        return;
    }
    std::shared_ptr<asio_connection> connection =
        m_context->connection_or_fail("Failed to read HTTP message body from proxy", failure_step::read_body);
    if (!connection) return;
    if (size == 0) {
        m_trailer_bytes = 0;
        connection->read_until(m_response_buf, kLineEnd, kHeadLimit, step(&ssl_proxy_tunnel::handle_trailer));
        return;
    }
    m_chunk_remaining = size;
    const size_t wanted = static_cast<size_t>(size) + kLineEnd.size();
    const size_t missing = wanted > m_response_buf.size() ? wanted - m_response_buf.size() : 0;
    connection->read_exactly(m_response_buf, missing, step(&ssl_proxy_tunnel::handle_chunk));
}

void ssl_proxy_tunnel::handle_chunk(const boost::system::error_code& error) {
    if (error) {
        fail("Failed to read HTTP message body from proxy", error, failure_step::read_body);
        return;
    }
    const char* data = static_cast<const char*>(m_response_buf.data().data());
    const size_t size = static_cast<size_t>(m_chunk_remaining);
    if (std::string(data + size, kLineEnd.size()) != kLineEnd) {
        fail("Failed to read HTTP message body from proxy", protocolError(), failure_step::read_body);
        return;
    }
    m_body.append(data, size);
    m_response_buf.consume(size + kLineEnd.size());
    m_chunk_remaining = 0;
    read_chunk_header();
}

void ssl_proxy_tunnel::handle_trailer(const boost::system::error_code& error) {
    if (error) {
        fail("Failed to read HTTP message body from proxy", error, failure_step::read_body);
        return;
    }
    const std::string line = takeLine(m_response_buf);
    if (line == "\r" || line.empty()) {
        handle_body_read();
        return;
    }
    // Only fields (and continuations of one) may follow the last chunk.
    if (!isTrailerLine(line, m_trailer_bytes > 0)) {
        fail("Failed to read HTTP message body from proxy", protocolError(), failure_step::read_body);
        return;
    }
    m_trailer_bytes += line.size() + 1;
    if (m_trailer_bytes > kHeadLimit) {
        fail("Failed to read HTTP message body from proxy", tooLarge(), failure_step::read_body);
        return;
    }
    std::shared_ptr<asio_connection> connection =
        m_context->connection_or_fail("Failed to read HTTP message body from proxy", failure_step::read_body);
    if (!connection) return;
    connection->read_until(m_response_buf, kLineEnd, kHeadLimit, step(&ssl_proxy_tunnel::handle_trailer));
}

void ssl_proxy_tunnel::handle_until_close(const boost::system::error_code& error) {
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
    if (m_response_buf.size() > kMostBodyBytes) {
        fail("Failed to read HTTP message body from proxy", tooLarge(), failure_step::read_body);
        return;
    }
    std::shared_ptr<asio_connection> connection =
        m_context->connection_or_fail("Failed to read HTTP message body from proxy", failure_step::read_body);
    if (!connection) return;
    connection->read(m_response_buf, 1, kHeadLimit, step(&ssl_proxy_tunnel::handle_until_close));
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

void ssl_proxy_tunnel::answer_challenge() {
    const bool hadProvider = m_auth_provider != nullptr;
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
    // A body framed by the end of the connection leaves nothing to send on.
    const bool close = proxy_wants_close(m_headers) || m_framing == framing::until_close;
    std::string authorization;
    if (m_auth_provider && m_auth_provider->can_authenticate() && ++m_rounds <= kMostAuthenticationRounds) {
        // A new connection starts the exchange again: no challenge from the closed one.
        try {
            authorization = m_auth_provider->authorization_header(hadProvider && !close ? auth_challenge(m_headers)
                                                                                        : std::string());
        } catch (const malformed_challenge& e) {
            fail(std::string("Encountered exception while negotiating proxy authentication: ") + e.what(),
                 make_proxy_error(407), failure_step::read_body);
            return;
        }
    }
    if (authorization.empty()) {
        hand_over();
        return;
    }
    reset_response_state();
    if (close) {
        m_context->replace_connector();
        open_tunnel(authorization);
    } else {
        prepare_request(authorization);
        m_context->m_timer.reset();
        write_request();
    }
    std::fill(authorization.begin(), authorization.end(), '\0');
}

void ssl_proxy_tunnel::hand_over() {
    proxy_response response;
    response.status = m_status_code;
    response.reason = m_reason_phrase;
    response.headers = m_headers;
    response.body = std::make_shared<const std::string>(std::move(m_body));
    reset_response_state();
    m_response_callback(m_context, response);
}

void ssl_proxy_tunnel::reset_response_state() {
    m_response_buf.consume(m_response_buf.size());
    m_content_length = 0;
    m_headers.clear();
    m_reason_phrase.clear();
    m_status_code = 0;
    m_body.clear();
    m_framing = framing::length;
}

bool ssl_proxy_tunnel::proxy_wants_close(const web::http::http_headers& headers) {
    auto found = headers.find(web::http::header_names::connection);
    if (found == headers.end()) found = headers.find("Proxy-Connection");
    return found != headers.end() && equalsIgnoringCase(found->second, "close");
}

std::string ssl_proxy_tunnel::auth_challenge(const web::http::http_headers& headers) {
    const std::string value = header(headers, web::http::header_names::proxy_authenticate);
    const size_t blank = value.find(' ');
    return blank == std::string::npos ? std::string() : value.substr(blank + 1);
}

}  // namespace transport
}  // namespace network
