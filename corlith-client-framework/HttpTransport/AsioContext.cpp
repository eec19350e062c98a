#include "HttpTransport/AsioContext.h"

#include <algorithm>
#include <functional>
#include <utility>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include "Certificates/CertificateInfo.h"
#include "Core/LogMacros.h"
#include "HttpTransport/AsioClient.h"
#include "HttpTransport/AsioConnection.h"
#include "HttpTransport/AsioConnectionPool.h"
#include "HttpTransport/ChainVerification.h"
#include "HttpTransport/CompletionLanes.h"
#include "HttpTransport/CompletionScheduler.h"
#include "HttpTransport/FastIpv4FallbackConnector.h"
#include "HttpTransport/HostName.h"
#include "HttpTransport/ProxyAuthentication.h"
#include "HttpTransport/ProxyTunnel.h"
#include "HttpTransport/ResponseBodyBuffer.h"
#include "HttpTransport/TCPResolver.h"
#include "HttpTransport/TransportIo.h"

namespace network {
namespace transport {
namespace {

// Already the failure of a cancelled request (which keeps its message).
bool isCancellation(const std::exception_ptr& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const web::http::http_exception& e) {
        return e.error_code() == std::errc::operation_canceled;
    } catch (...) {
        return false;
    }
}

boost::system::error_code cancelled() {
    return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
}

std::error_code generic(std::errc value) { return std::make_error_code(value); }

// The peer ended the stream: closed it (TCP's end), or over TLS cut it without TLS's close,
// which before a status line tells the caller nothing more.
bool isEndOfStream(const boost::system::error_code& error) {
    return error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated;
}

// The error as the standard library names it: the system's and the generic errors in the
// standard categories (so callers compare them with std::errc), the I/O and TLS libraries' own
// in their categories, success as success.
std::error_code standard(const boost::system::error_code& error) {
    if (!error) return std::error_code();
    if (error.category() == boost::system::system_category()) return {error.value(), std::system_category()};
    if (error.category() == boost::system::generic_category()) return {error.value(), std::generic_category()};
    return error;
}

}  // namespace

std::function<void(const boost::system::error_code&)> asio_context::step_handler(step_t step) {
    std::shared_ptr<asio_context> self = shared_from_this();
    return [self, step](const boost::system::error_code& error) {
        try {
            ((*self).*step)(error);
        } catch (...) {
            self->report_exception(std::current_exception());
        }
    };
}

// --- Creation and start ---

std::shared_ptr<asio_context> asio_context::create(const std::shared_ptr<asio_client>& client,
                                                   const web::http::http_request& request) {
    std::shared_ptr<asio_connection> pooled = client->acquire_connection(acquisition_mode::pooled_only);
    return make(client, request,
                asio_connection_fast_ipv4_fallback::create(client, std::chrono::milliseconds(300), std::move(pooled)));
}

std::shared_ptr<asio_context> asio_context::make(const std::shared_ptr<asio_client>& client,
                                                 const web::http::http_request& request,
                                                 std::shared_ptr<asio_connection_fast_ipv4_fallback> connector) {
    std::shared_ptr<asio_context> context(new asio_context(client, request, std::move(connector)));
    context->m_timer.set_owner(
        context, [](const std::shared_ptr<void>& owner) { static_cast<asio_context*>(owner.get())->on_timed_out(); });
    return context;
}

asio_context::asio_context(const std::shared_ptr<asio_client>& client, const web::http::http_request& request,
                           std::shared_ptr<asio_connection_fast_ipv4_fallback> connector)
    : m_client(client),
      m_io_scheduler(io_scheduler(client->io())),
      m_request(request),
      m_tracker(get_performance_tracker(request)),
      m_timer(client->io(), client->client_config().timeout<std::chrono::microseconds>()),
      m_connection(std::move(connector)) {
    auto response = m_response._get_impl();
    const concurrency::streams::ostream& stream = request._get_impl()->_response_stream();
    if (stream) {
        response->set_outstream(stream, false);
        m_lender = std::dynamic_pointer_cast<body_lender>(stream.streambuf().get_base());
    } else {
        // The library's own body buffer, as it would make one, but closed without a hand-off.
        concurrency::streams::streambuf<uint8_t> body(std::make_shared<ResponseBodyBuffer>());
        response->set_outstream(body.create_ostream(), true);
        response->set_instream(body.create_istream());
    }
    response->_prepare_to_receive_data();
}

asio_context::~asio_context() {
    m_timer.stop();
    release_connection();
    deregister_cancellation();
}

pplx::task<web::http::http_response> asio_context::response_task() const {
    // Whatever the caller continues the task with runs on the completion threads, also when
    // the I/O thread completes it (CompletionScheduler.h).
    return pplx::create_task(m_request_completion, pplx::task_options(completion_scheduler()));
}

void asio_context::start_request() {
    if (m_request._cancellation_token().is_canceled()) {
        report_error("Request canceled by user.", cancelled(), failure_step::none);
        return;
    }
    register_cancellation();
    const web::web_proxy& proxy = m_client->client_config().proxy();
    if (proxy.is_specified()) {
        m_proxy_kind = m_client->base_uri().scheme() == "https" ? proxy_kind::tls_tunnel : proxy_kind::http;
        const web::uri& address = proxy.address();
        // An address without a port (-1 unset, 0 when parsed from text without one) gets the
        // usual proxy port: port 0 would never connect.
        m_proxy_port = address.port() <= 0 ? 8080 : address.port();
        m_proxy_host = address.host();
    }
    std::shared_ptr<asio_connection> current = connector()->connection();
    // A request sent again already holds the slot of the connection it replaces.
    if ((current && current->is_reused()) || m_resent) {
        start_connection();
        return;
    }
    wait_for_connection();
}

void asio_context::wait_for_connection() {
    m_waiting_for_connection = true;
    // The wait is the first part of connecting: the request's time-out bounds it, and a request
    // that found no connection in time ends as one whose connect timed out.
    m_timer.start();
    std::shared_ptr<asio_context> self = shared_from_this();
    boost::asio::io_context& io = m_client->io();
    connection_grant granted;
    // The waiting request holds the exchange. Its grant comes on the thread that freed it, in the
    // middle of another exchange's work: this exchange goes on from its own I/O thread.
    asio_connection_pool::waiter later{[self] { return self->m_waiting_for_connection.load(); },
                                       [self, &io](connection_grant grant) {
                                           boost::asio::post(io, [self, grant = std::move(grant)]() mutable {
                                               self->connection_granted(std::move(grant));
                                           });
                                       },
                                       this};
    if (!m_client->pool()->acquire_or_wait(granted, std::move(later))) {
        // A cancellation that came before the wait began found nothing to end; a time-out that
        // ended it then left the waiter behind.
        if (m_request._cancellation_token().is_canceled()) stop_waiting_for_connection(cancelled());
        if (!m_waiting_for_connection) m_client->pool()->forget(this);
        return;
    }
    connection_granted(std::move(granted));
}

void asio_context::stop_waiting_for_connection(const boost::system::error_code& error) {
    if (!m_waiting_for_connection.exchange(false)) return;
    m_client->pool()->forget(this);
    report_error(error == boost::asio::error::timed_out ? "Timed out waiting for a connection to the server"
                                                        : "Request canceled by user.",
                 error, failure_step::connect);
}

void asio_context::connection_granted(connection_grant grant) {
    if (!m_waiting_for_connection.exchange(false)) {
        // Cancelled while it waited: the connection serves the next request, the slot goes
        // with the grant.
        m_client->pool()->release(std::move(grant.connection));
        return;
    }
    try {
        if (grant.connection) {
            std::shared_ptr<asio_connection_fast_ipv4_fallback> pooled = asio_connection_fast_ipv4_fallback::create(
                m_client, std::chrono::milliseconds(300), std::move(grant.connection));
            std::shared_ptr<asio_connection_fast_ipv4_fallback> idle;
            {
                std::lock_guard<std::mutex> lock(m_connection_mutex);
                idle = std::exchange(m_connection, pooled);
            }
            idle->close();
        } else {
            std::lock_guard<std::mutex> lock(m_connection_mutex);
            m_slot = std::move(grant.slot);
        }
        start_connection();
    } catch (...) {
        report_exception(std::current_exception());
    }
}

void asio_context::start_connection() {
    std::shared_ptr<asio_connection> current = connector()->connection();
    if (m_proxy_kind == proxy_kind::tls_tunnel && !(current && current->is_reused())) {
        start_proxy_tunnel();
        return;
    }
    start_flow();
}

std::shared_ptr<connection_slot> asio_context::take_slot() {
    std::lock_guard<std::mutex> lock(m_connection_mutex);
    return std::move(m_slot);
}

void asio_context::register_cancellation() {
    const pplx::cancellation_token& token = m_request._cancellation_token();
    if (!token.is_cancelable() || m_cancellation_registered) return;
    std::weak_ptr<asio_context> weakSelf = weak_from_this();
    m_cancellation_registration = token.register_callback([weakSelf] {
        std::shared_ptr<asio_context> self = weakSelf.lock();
        if (!self) return;
        try {
            self->on_cancelled();
        } catch (const std::exception& e) {
            CORLITH_LOG_ERROR("Exception thrown when a request was cancelled: " << e.what());
        } catch (...) {
            CORLITH_LOG_ERROR("Unknown exception thrown when a request was cancelled");
        }
    });
    m_cancellation_registered = true;
}

void asio_context::deregister_cancellation() {
    if (!m_cancellation_registered) return;
    m_cancellation_registered = false;
    m_request._cancellation_token().deregister_callback(m_cancellation_registration);
}

void asio_context::start_proxy_tunnel() {
    auto tunnel = std::make_shared<ssl_proxy_tunnel>(
        shared_from_this(), [](const std::shared_ptr<asio_context>& context) { context->start_flow(); },
        [](const std::shared_ptr<asio_context>& context, const ssl_proxy_tunnel::proxy_response& response) {
            context->complete_with_proxy_response(response.status, response.reason, response.headers, response.body);
        });
    tunnel->open_tunnel();
}

std::shared_ptr<asio_connection_fast_ipv4_fallback> asio_context::connector() const {
    std::lock_guard<std::mutex> lock(m_connection_mutex);
    return m_connection;
}

void asio_context::replace_connector() {
    std::shared_ptr<asio_connection_fast_ipv4_fallback> fresh =
        asio_connection_fast_ipv4_fallback::create(m_client, std::chrono::milliseconds(300), nullptr);
    std::shared_ptr<asio_connection_fast_ipv4_fallback> old;
    {
        std::lock_guard<std::mutex> lock(m_connection_mutex);
        old = std::exchange(m_connection, fresh);
    }
    old->close();
    // A cancellation or time-out that closed the old connector before the swap must end the
    // new one too.
    if (m_request._cancellation_token().is_canceled() || timed_out()) {
        fresh->close();
    }
}

void asio_context::start_flow() {
    if (m_request._cancellation_token().is_canceled()) {
        report_error("Request canceled by user.", cancelled(), failure_step::none);
        return;
    }
    if (!compose_request_head()) {
        report_exception(std::make_exception_ptr(
            web::http::http_exception(generic(std::errc::invalid_argument), "The method string is invalid.")));
        return;
    }
    if (m_timer.state() != timeout_timer::timer_state::started && !timed_out()) m_timer.start();
    std::shared_ptr<asio_connection> current = connector()->connection();
    if ((current && current->is_reused()) || m_proxy_kind == proxy_kind::tls_tunnel) {
        write_request();
        return;
    }

    report_phase(m_tracker, request_phase::resolve_started);
    const web::uri& base = m_client->base_uri();
    std::string host = base.host();
    int port = base.port();
    if (m_proxy_kind == proxy_kind::http) {
        host = m_proxy_host;
        port = m_proxy_port;
    } else if (port <= 0) {
        port = base.scheme() == "https" && !m_client->client_config().proxy().is_specified() ? 443 : 80;
    }
    std::shared_ptr<asio_context> self = shared_from_this();
    if (!m_resolver) m_resolver = TCPResolver::create(m_client->io());
    m_resolving = true;
    try {
        m_resolver->async_resolve(bare_host(host), std::to_string(port),
                                  [self](const boost::system::error_code& error, EndpointList endpoints) {
                                      try {
                                          self->handle_resolve(error, endpoints);
                                      } catch (...) {
                                          self->report_exception(std::current_exception());
                                      }
                                  });
    } catch (...) {
        if (m_resolving.exchange(false)) report_exception(std::current_exception());
    }
}

void asio_context::handle_resolve(const boost::system::error_code& error, const EndpointList& endpoints) {
    // The time-out or the cancellation has already ended the request.
    if (!m_resolving.exchange(false)) return;
    report_phase(m_tracker, request_phase::resolve_completed);
    if (error) {
        report_error("Error resolving address", error, failure_step::connect);
        return;
    }
    m_timer.reset();
    connect_to_endpoints(endpoints);
}

void asio_context::connect_to_endpoints(const EndpointList& endpoints) {
    report_phase(m_tracker, request_phase::connect_started);
    std::shared_ptr<asio_context> self = shared_from_this();
    try {
        connector()->async_connect(
            endpoints,
            [self](const boost::system::error_code& error, const EndpointList& rest) {
                try {
                    self->handle_connect(error, rest);
                } catch (...) {
                    self->report_exception(std::current_exception());
                }
            },
            true, !m_resent);
    } catch (...) {
        report_exception(std::current_exception());
    }
}

void asio_context::handle_connect(const boost::system::error_code& error, const EndpointList& endpoints) {
    report_phase(m_tracker, request_phase::connect_completed);
    m_timer.reset();
    if (error == boost::system::errc::operation_canceled || error == boost::asio::error::operation_aborted) {
        report_error("Request canceled by user.", error, failure_step::connect);
        return;
    }
    if (!error) {
        write_request();
        return;
    }
    // The connector goes on with the next endpoint and calls again.
    if (!endpoints.exhausted()) return;
    report_error("Failed to connect to any resolved endpoint", error, failure_step::connect);
}

void asio_context::on_cancelled() {
    stop_waiting_for_connection(cancelled());
    if (m_resolving.exchange(false)) {
        m_resolver->cancel();
        report_error("Error resolving address", cancelled(), failure_step::connect);
    }
    if (m_judging.exchange(false)) report_error("Error in SSL handshake", cancelled(), failure_step::handshake);
    connector()->close();
}

void asio_context::on_timed_out() {
    // An answer already in the socket, whose read waits for a caller's thread busy elsewhere,
    // finishes the exchange now: a time-out only when the answer is really not there.
    if (m_timer.state() == timeout_timer::timer_state::started) {
        if (std::shared_ptr<asio_connection> connection = connector()->connection()) {
            connection->take_back_parked_read();
        }
    }
    if (!m_timer.mark_timed_out()) return;
    // Before the close below: whatever that close ends reads the time-out here.
    m_timed_out.store(true, std::memory_order_release);
    stop_waiting_for_connection(boost::asio::error::timed_out);
    if (m_resolving.exchange(false)) {
        // A system look-up cannot be interrupted; the request ends now all the same.
        m_resolver->cancel();
        report_error("Error resolving address", boost::asio::error::timed_out, failure_step::connect);
    }
    // The certificate-chain callback may answer late or never: the request ends now all the same.
    if (m_judging.exchange(false)) {
        report_error("Error in SSL handshake", boost::asio::error::timed_out, failure_step::handshake);
    }
    connector()->close();
}

// --- Completion ---

std::shared_ptr<asio_connection> asio_context::connection_or_fail(const char* message, failure_step step) {
    std::shared_ptr<asio_connection> connection = connector()->connection();
    if (!connection) report_error(message, boost::asio::error::connection_aborted, step);
    return connection;
}

void asio_context::report_error(const std::string& message, const boost::system::error_code& error, failure_step step) {
    std::error_code code = standard(error);
    // A failure that came without an error of its own still must not read as success to
    // whoever only looks at the code (telemetry counts 0 as success).
    if (!code) code = generic(std::errc::protocol_error);
    if (timed_out()) {
        code = generic(std::errc::timed_out);
    } else if (step == failure_step::connect && error == boost::system::errc::connection_refused) {
        code = generic(std::errc::host_unreachable);
    } else if (step == failure_step::write_headers && error == boost::system::errc::broken_pipe) {
        code = generic(std::errc::host_unreachable);
    } else if (step == failure_step::read_header && isEndOfStream(error)) {
        code = generic(std::errc::connection_aborted);
    }
    report_exception(std::make_exception_ptr(web::http::http_exception(code, message)));
}

void asio_context::report_exception(std::exception_ptr exception) {
    if (m_finished.exchange(true)) return;
    // A failure of the body reaches the caller as one, after the response it belongs to.
    release_held_headers();
    connector()->close();
    m_timer.stop();
    if (m_request._cancellation_token().is_canceled() && !isCancellation(exception)) {
        exception = std::make_exception_ptr(
            web::http::http_exception(static_cast<int>(std::errc::operation_canceled), std::generic_category()));
    }
    auto response = m_response._get_impl();
    // The response task when it is still waiting, else the body.
    if (m_request_completion.set_exception(exception)) {
        response->_complete(0);
    } else {
        response->_complete(0, exception);
    }
    finish();
}

void asio_context::complete_headers() {
    // The request body was sent; the request's stream goes unless the caller holds it.
    m_request.set_body(concurrency::streams::istream());
    m_request_completion.set(m_response);
}

void asio_context::release_held_headers() {
    if (m_headers_held.exchange(false)) complete_headers();
}

void asio_context::end_library_body() {
    if (m_request._get_impl()->_response_stream()) return;
    // The library's own body buffer (the caller gave no stream) is closed here, where the body
    // ended: the library would close it in a continuation of its own, on another pool thread,
    // and only then say the body arrived; now it says so at once, as for a caller's stream.
    auto response = m_response._get_impl();
    concurrency::streams::ostream body = response->outstream();
    pplx::task<void> closing = body.close();
    if (!closing.is_done()) return;
    try {
        closing.get();
    } catch (...) {
        return;
    }
    response->set_outstream(body, false);
}

void asio_context::complete_request(uint64_t body_size) {
    // The framing ended the body; a compressed one must also have reached the end of its
    // compressed stream, or it was cut short (the framing is the server's word too).
    if (m_decompressor && m_downloaded > 0 && !m_inflate_ended) {
        report_error("The compressed response body ended early",
                     boost::system::errc::make_error_code(boost::system::errc::bad_message), failure_step::read_body);
        return;
    }
    if (m_finished.exchange(true)) return;
    m_timer.stop();
    // Back to the pool before the caller hears of the end, so its next request finds it.
    release_connection();
    // A response held for its body goes out with the body already ended, so whoever it wakes
    // finds both.
    const bool held = m_headers_held.exchange(false);
    end_library_body();
    m_response._get_impl()->_complete(body_size);
    if (held) complete_headers();
    finish();
}

void asio_context::complete_with_proxy_response(uint16_t status, const std::string& reason,
                                                const web::http::http_headers& headers,
                                                std::shared_ptr<const std::string> body) {
    if (std::shared_ptr<asio_connection> connection = connector()->connection()) connection->set_keep_alive(false);
    m_response.set_status_code(status);
    m_response.set_reason_phrase(reason);
    m_response.headers() = headers;
    // The scheme belongs to a tunnel that was made; this answer is the proxy's own.
    set_proxy_auth_scheme(m_response, std::string());
    auto done = [this, body] {
        complete_headers();
        report_phase(m_tracker, request_phase::response_completed);
        complete_request(body ? body->size() : 0);
    };
    if (!body || body->empty()) {
        done();
        return;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(body->data());
    write_all(m_response._get_impl()->outstream().streambuf(), data, body->size(), body, done);
}

void asio_context::finish() {
    // A slot the exchange did not give a connection lets the next request open one.
    take_slot();
    deregister_cancellation();
    m_client->finish_request();
}

void asio_context::release_connection() {
    std::shared_ptr<asio_connection> connection = connector()->take_connection();
    if (!connection) return;
    // Bytes beyond the response would be read as the start of the next one. Those already read
    // are here; those still in the socket or TLS, and a close by the server, are seen when the
    // pool hands the connection out again (asio_connection_pool::acquire), which must look then
    // anyway: a look here too would cost every response a read of its own.
    if (m_body_buf.size() != 0) {
        connection->set_keep_alive(false);
    }
    m_client->pool()->release(std::move(connection));
}

void asio_context::begin_caller_wait() {
    release_held_headers();
    m_timer.pause();
    if (std::shared_ptr<asio_connection> connection = connector()->connection()) connection->waits_on_caller(true);
}

void asio_context::end_caller_wait() {
    if (std::shared_ptr<asio_connection> connection = connector()->connection()) connection->waits_on_caller(false);
    m_timer.resume();
}

bool asio_context::call_progress(web::http::message_direction::direction direction, uint64_t count) {
    const std::shared_ptr<web::http::progress_handler>& handler = m_request._get_impl()->_progress_handler();
    if (!handler || !*handler) return true;
    try {
        (*handler)(direction, count);
        return true;
    } catch (...) {
        report_exception(std::current_exception());
        return false;
    }
}

// --- Verification ---

bool asio_context::handle_cert_verification(X509_STORE_CTX* context) {
    report_phase(m_tracker, request_phase::verification_started);
    const http_client_config& config = m_client->client_config();
    const std::string host = m_client->base_uri().host();
    const bool asking = config.has_certificate_chain_callback();
    chain_verdict verdict;
    if (X509_verify_cert(context) != 1) {
        CORLITH_LOG_WARN("TLS chain of " << host << " not verified by OpenSSL ("
                                         << X509_verify_cert_error_string(X509_STORE_CTX_get_error(context))
                                         << "); asking the platform");
        verdict = verify_cert_chain_platform_specific(context, host);
    } else {
        verdict.trusted = certificate_matches_host(context, host);
        if (!verdict.trusted) {
            X509_STORE_CTX_set_error(context, X509_V_ERR_HOSTNAME_MISMATCH);
            CORLITH_LOG_WARN("The TLS certificate of " << host << " names another host");
        }
        if (asking && (verdict.trusted || config.callback_only_verification())) {
            verdict.told =
                std::make_shared<certificate_info>(host, get_X509_cert_chain_encoded_data(context),
                                                   verdict.trusted ? X509_V_OK : X509_V_ERR_HOSTNAME_MISMATCH);
            verdict.told->verified = verdict.trusted;
        }
    }
    if (m_chain_verified) {
        // A renegotiation: the callback, asked about the handshake's chain once that ended, cannot
        // be asked inside this one, so only the certificate it judged passes again.
        const bool same = verdict.trusted && (!asking || get_X509_cert_encoded_data(context) == m_accepted_certificate);
        report_phase(m_tracker, request_phase::verification_finished);
        return same;
    }
    m_chain_verified = true;
    if (asking && verdict.told) {
        m_accepted_certificate = get_X509_cert_encoded_data(context);
        m_chain_to_judge = std::move(verdict.told);
        m_chain_trusted = verdict.trusted;
    } else {
        report_phase(m_tracker, request_phase::verification_finished);
    }
    return verdict.trusted;
}

void asio_context::judge_chain(std::shared_ptr<certificate_info> chain, bool trusted,
                               const boost::system::error_code& handshake_error) {
    m_judging = true;
    std::shared_ptr<asio_context> self = shared_from_this();
    // The callback is caller code (a request's own check, or the manager's pinning, which reports
    // to its telemetry): the exchange waits for its verdict, its time-out running on meanwhile.
    run_caller_code([self, chain = std::move(chain), trusted, handshake_error] {
        bool accepted = false;
        try {
            accepted = self->m_client->client_config().certificate_chain_callback()(chain);
        } catch (const std::exception& e) {
            CORLITH_LOG_ERROR("Exception thrown while verifying a server chain: " << e.what());
        } catch (...) {
            CORLITH_LOG_ERROR("Unknown exception thrown while verifying a server chain");
        }
        if (trusted && !accepted)
            CORLITH_LOG_WARN("TLS chain of " << chain->host_name << " refused by the certificate check");
        report_phase(self->m_tracker, request_phase::verification_finished);
        boost::asio::post(self->m_client->io(), [self, handshake_error, verdict = trusted && accepted] {
            // The time-out or a cancellation has already ended the request.
            if (!self->m_judging.exchange(false)) return;
            try {
                self->chain_judged(handshake_error, verdict);
            } catch (...) {
                self->report_exception(std::current_exception());
            }
        });
    });
}

}  // namespace transport
}  // namespace network
