#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <cpprest/http_client.h>
#include <cpprest/http_compression.h>
#include <openssl/types.h>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "HttpTransport/BodyLender.h"
#include "HttpTransport/EndpointList.h"
#include "HttpTransport/MessageReader.h"
#include "HttpTransport/ReceiveBuffer.h"
#include "HttpTransport/RequestPhase.h"
#include "HttpTransport/TimeoutTimer.h"

namespace network {

struct certificate_info;

namespace transport {

class asio_client;
class asio_connection;
class asio_connection_fast_ipv4_fallback;
class connection_slot;
struct connection_grant;
class ssl_proxy_tunnel;
class TCPResolver;

// How a request reaches its server.
enum class proxy_kind : int32_t {
    none = 0,        // straight to the server
    http = 1,        // a plain HTTP request through the proxy
    tls_tunnel = 2,  // through a CONNECT tunnel of the proxy
};

// The step in which an exchange failed; it decides how the error code is reported.
enum class failure_step : int32_t {
    none = 0,
    connect = 1,        // resolving or connecting
    handshake = 2,      // the TLS handshake
    write_headers = 3,  // writing the request head
    write_body = 4,     // writing the request body
    read_header = 5,    // reading the status line and the headers
    read_body = 6,      // reading the body
};

// One request/response exchange: resolve, connect (or take a pooled connection), TLS, write
// the request, read the response head and hand the response over, then stream the body into
// the response's body stream. Each step is a handler bound to a strong reference to the
// exchange, so the exchange lives exactly as long as its pending operation; its time-out timer,
// its cancellation callback and its TLS verification hold only weak references.
//
// The request's task is completed exactly once: with the response once its head is read (the
// body task then completes with the body's size or an error), or with an http_exception whose
// code keeps its category (the system's errno values, or the I/O library's and TLS library's
// own). A connection goes back to the pool before the request's last task completes, so a
// request sent from that completion reuses it; a connection that saw an error never does.
class asio_context : public std::enable_shared_from_this<asio_context> {
public:
    // The request's time-out: bounds each step, since every step resets it.
    using timeout_timer = utils::timeout_timer;

    // A new exchange for `request`, with an idle pooled connection when the client has one.
    static std::shared_ptr<asio_context> create(const std::shared_ptr<asio_client>& client,
                                                const web::http::http_request& request);
    ~asio_context();
    asio_context(const asio_context&) = delete;
    asio_context& operator=(const asio_context&) = delete;

    // The request's task, completed with the response or the failure.
    pplx::task<web::http::http_response> response_task() const;
    void start_request();

    // Fails the request (the response task, or the body once the response was handed over)
    // with `message` and the error, corrected by step: ETIMEDOUT once the time-out fired; a
    // refused connection EHOSTUNREACH; a broken pipe while writing the head EHOSTUNREACH; the
    // connection closed before the status line ECONNABORTED. Closes the connection first.
    void report_error(const std::string& message, const boost::system::error_code& error, failure_step step);
    // The exchange's connection; when it is gone (closed under the exchange), fails the
    // request with `message` and ECONNABORTED at `step` and returns null.
    std::shared_ptr<asio_connection> connection_or_fail(const char* message, failure_step step);
    // Fails the request with the exception (ECANCELED instead once the request's token was
    // cancelled). Closes the connection first.
    void report_exception(std::exception_ptr exception);
    // Completes the request with a proxy's own answer to a tunnel request (its status, reason
    // phrase, headers and body) instead of the server's. The connection is not kept.
    void complete_with_proxy_response(uint16_t status, const std::string& reason,
                                      const web::http::http_headers& headers, std::shared_ptr<const std::string> body);

    // The transport's verification of a server chain in this exchange's handshake (see
    // http_client_config's Verification), on its I/O thread: true lets the handshake go on. The
    // certificate-chain callback is not asked here: what it is to hear waits for the end of the
    // handshake (judge_chain). A later verification in the same connection (a renegotiation)
    // passes only for the server certificate the callback accepted.
    bool handle_cert_verification(X509_STORE_CTX* context);

    const std::shared_ptr<asio_client>& client() const { return m_client; }
    // The connector of the exchange's connection; a proxy tunnel that must reconnect replaces it.
    std::shared_ptr<asio_connection_fast_ipv4_fallback> connector() const;
    timeout_timer& timer() { return m_timer; }
    // The request's time-out fired: it fails as timed out whatever its connection says next
    // (its close ends the waiting read, which the connection reports as aborted, never as the
    // peer's close), and nothing starts its timer again.
    bool timed_out() const { return m_timed_out.load(std::memory_order_acquire); }
    const performance_tracker& tracker() const { return m_tracker; }

private:
    friend class ssl_proxy_tunnel;

    asio_context(const std::shared_ptr<asio_client>& client, const web::http::http_request& request,
                 std::shared_ptr<asio_connection_fast_ipv4_fallback> connector);
    static std::shared_ptr<asio_context> make(const std::shared_ptr<asio_client>& client,
                                              const web::http::http_request& request,
                                              std::shared_ptr<asio_connection_fast_ipv4_fallback> connector);

    using step_t = void (asio_context::*)(const boost::system::error_code&);
    // A completion that runs `step` on this exchange and keeps the exchange alive until then; an
    // exception leaving the step fails the request.
    std::function<void(const boost::system::error_code&)> step_handler(step_t step);
    // Runs `next` with the result of `task`, a step of the caller's body stream: room for the
    // response body (a write into the stream, a loan of its memory) or the request body's next
    // bytes. At once when the task is already done (in-memory streams), else as its continuation
    // on the client's I/O thread (see io_scheduler); a failure of the task or of `next` fails the
    // request. Every way a body moves between the connection and the caller goes through here,
    // so that while the caller keeps the exchange waiting, the exchange counts as waiting on its
    // caller: its time-out holds (the server is not the one keeping it), its connection's slot
    // hears of the wait (AsioConnectionPool.h), and a response held for its body goes out first,
    // as the caller may take the body only once it has the response. The wait ends before `next`
    // runs or the stream's failure is reported.
    template <typename T, typename Next>
    void when_caller_done(pplx::task<T> task, Next next);
    // The two ends of a wait on the caller; only when_caller_done calls them.
    void begin_caller_wait();
    void end_caller_wait();

    // Start and connection (AsioContext.cpp).
    void register_cancellation();
    void deregister_cancellation();
    // A new connection takes a slot of the pool (its per-host limit): the request waits for one,
    // or for a connection another exchange releases, within its time-out.
    void wait_for_connection();
    // Ends the wait for a connection, when the request still waits, with `error` (the
    // cancellation, or the time-out: ETIMEDOUT as for a connect that timed out).
    void stop_waiting_for_connection(const boost::system::error_code& error);
    void connection_granted(connection_grant grant);
    // The request has its connection, or a slot to open one.
    void start_connection();
    // The slot the exchange holds until its connection takes it (write_request); null after.
    std::shared_ptr<connection_slot> take_slot();
    void start_flow();
    void start_proxy_tunnel();
    // Closes the connector and gives the exchange a new one without a connection (closed at once
    // when the request was cancelled or timed out meanwhile).
    void replace_connector();
    void handle_resolve(const boost::system::error_code& error, const EndpointList& endpoints);
    void connect_to_endpoints(const EndpointList& endpoints);
    void handle_connect(const boost::system::error_code& error, const EndpointList& endpoints);
    void on_cancelled();
    void on_timed_out();
    void finish();
    void release_connection();
    bool call_progress(web::http::message_direction::direction direction, uint64_t count);

    // Request writing (AsioContextWrite.cpp).
    bool compose_request_head();
    void write_request();
    void handle_handshake(const boost::system::error_code& error);
    // Asks the certificate-chain callback about `chain` on a completion thread and goes on with
    // its answer on the I/O thread (chain_judged), unless the time-out or a cancellation ended
    // the request meanwhile.
    void judge_chain(std::shared_ptr<certificate_info> chain, bool trusted,
                     const boost::system::error_code& handshake_error);
    // The handshake ended with `handshake_error`, and the chain's final verdict is `accepted`:
    // the request goes out, or fails.
    void chain_judged(const boost::system::error_code& handshake_error, bool accepted);
    void report_negotiated_cipher();
    void handle_write_headers(const boost::system::error_code& error);
    // The body is about to be read: where its stream stands now is where a resend goes back to.
    void note_body_start();
    void handle_write_large_body(const boost::system::error_code& error);
    void handle_write_chunked_body(const boost::system::error_code& error);
    void handle_write_body(const boost::system::error_code& error);
    // The body's writes ended (with `error` when one failed) and TLS writes through its stream.
    void body_written(const boost::system::error_code& error);
    bool read_early_answer(const boost::system::error_code& error);
    // The answer a server gives while the body still goes out (one that refuses the body, and
    // then may stop reading it) is read beside the writes; the head is read once both ended.
    void read_beside_body();
    void handle_read_beside_body(const boost::system::error_code& error);
    void upload_part_ended();

    // Response reading (AsioContextRead.cpp).
    void read_response_head();
    void handle_status_line(const boost::system::error_code& error);
    // A request whose head read on a reused connection ended as when the server had closed the
    // connection while it was idle, before anything of an answer came (which the caller checks),
    // never reached a server that acted on it, whatever its method: it goes out again on a new
    // exchange, its body rewound, and true is returned. Once per request; false, with nothing
    // done, when the body cannot be read again from where it started.
    bool resend_if_stale(const boost::system::error_code& error);
    // The request's body back where this exchange began to read it (m_body_start); false when
    // its stream cannot go back there.
    bool rewind_body();
    // Sends the request again on a new exchange, which opens a connection of its own: the other
    // kept connections of the pool may have gone stale as this one did (an idle time-out ends
    // them together), and the request is sent again only once. The new connection takes this
    // one's slot, so it neither waits behind other requests nor passes the per-host limit.
    void resend();
    // What the answer's framing depends on of the request.
    request_kind answer_kind() const;
    // A head the reader took (or its fault): an interim one is followed by the next head's read.
    void handle_head(message_fault fault, const response_head& head);
    // The final answer's head: the response's status and fields, whether its connection is kept,
    // and its body by the framing the reader found.
    void read_response_headers(const response_head& head);
    // Fails the request with the words and code a response's reader fault has for its caller.
    void report_fault(message_fault fault);
    bool handle_content_encoding_compression();
    void complete_headers();
    // Hands over the response if its delivery waits for the body (see m_headers_held).
    void release_held_headers();
    // Ends the library's own body buffer, when the response has one, at once.
    void end_library_body();
    void complete_request(uint64_t body_size);
    void complete_body_less();
    // Makes the receive buffer hold at least `count` bytes.
    void read_at_least(size_t count, step_t handler);
    // Makes the receive buffer hold body bytes: those already there, else what the connection
    // brings (at most the body read size, and never beyond `remaining`).
    void read_body(uint64_t remaining, step_t handler);
    size_t body_read_size() const;
    // Receives the next at most `most` bytes of the body into the memory the body stream lends
    // (see body_lender), once it has lent some; `handler` runs as after read_body.
    void read_lent(size_t most, step_t handler);
    // Ends the loan of the last read into lent memory: the count of bytes it received, now in
    // the body stream (0 when the read was not into a loan).
    size_t repay_loan();
    void handle_read_content(const boost::system::error_code& error);
    void write_body_piece(size_t piece, void (asio_context::*next)(size_t));
    // The receive buffer's first `piece` bytes are in the body stream: they go, and `next` runs.
    void body_piece_written(size_t piece, void (asio_context::*next)(size_t));
    void inflate_piece(size_t piece, size_t offset, void (asio_context::*next)(size_t));
    void write_all(concurrency::streams::streambuf<uint8_t> body, const uint8_t* data, size_t size,
                   std::shared_ptr<const void> keep, std::function<void()> done);
    void continue_content(size_t consumed);
    // Does what the chunked body's reader needs next: a line or bytes read, a chunk's data
    // taken, or the body's end.
    void read_chunked();
    void handle_chunked_read(const boost::system::error_code& error);
    void handle_chunk(const boost::system::error_code& error);
    void continue_chunk(size_t consumed);
    size_t chunk_size() const;

    // The library's request-context part.
    const std::shared_ptr<asio_client> m_client;
    // Where when_caller_done's continuations run: the client's I/O thread (TransportIo.h).
    const std::shared_ptr<pplx::scheduler_interface> m_io_scheduler;
    web::http::http_request m_request;
    web::http::http_response m_response;
    pplx::task_completion_event<web::http::http_response> m_request_completion;
    uint64_t m_uploaded = 0;
    uint64_t m_downloaded = 0;
    pplx::cancellation_token_registration m_cancellation_registration;
    bool m_cancellation_registered = false;
    std::unique_ptr<web::http::compression::decompress_provider> m_decompressor;
    // One inflated output on its way into the body stream.
    std::vector<uint8_t> m_inflated;
    // The body stream, when it lends the memory its body is received into: the body is not
    // copied on its way unless it is inflated. A read into its loan is under way or done and
    // not yet repaid (m_lent).
    std::shared_ptr<body_lender> m_lender;
    bool m_lent = false;
    // The decompressor's last word on the compressed stream: it ended (and nothing came after).
    bool m_inflate_ended = false;
    const performance_tracker m_tracker;

    // The transport's own.
    uint64_t m_content_length = 0;
    bool m_need_chunked = false;
    timeout_timer m_timer;
    // Made by the first look-up (a request on a kept-alive connection makes none), before
    // m_resolving is set: a cancel or time-out reaches it only through m_resolving.
    std::shared_ptr<TCPResolver> m_resolver;
    receive_buffer m_body_buf;
    // Read from the time-out and the cancellation too, while a tunnel may replace it.
    mutable std::mutex m_connection_mutex;
    std::shared_ptr<asio_connection_fast_ipv4_fallback> m_connection;
    std::shared_ptr<connection_slot> m_slot;
    // The request waits for a connection of its pool; whoever clears it (the grant or the
    // cancellation) goes on.
    std::atomic<bool> m_waiting_for_connection{false};
    // What the certificate-chain callback is to hear of the handshake's chain, and the
    // transport's verdict on it; set and taken on the I/O thread.
    std::shared_ptr<certificate_info> m_chain_to_judge;
    bool m_chain_trusted = false;
    // The handshake's chain was verified; the server certificate the verdict accepted.
    bool m_chain_verified = false;
    std::vector<unsigned char> m_accepted_certificate;
    // The callback is being asked; whoever clears it (its answer, the time-out or the
    // cancellation) goes on.
    std::atomic<bool> m_judging{false};

    proxy_kind m_proxy_kind = proxy_kind::none;
    std::string m_proxy_host;
    int m_proxy_port = -1;
    // A resolve is outstanding; whoever clears it (its completion, the time-out or the
    // cancellation) goes on.
    std::atomic<bool> m_resolving{false};
    // The request's completion went out (or a resend took it over): nothing more is reported.
    std::atomic<bool> m_finished{false};
    // Set by the time-out before it closes the connection (see timed_out).
    std::atomic<bool> m_timed_out{false};
    // This exchange sends the request again after a stale connection (resend_if_stale), on a
    // new connection: it never takes a pooled one.
    bool m_resent = false;
    // Where the request body's stream stood when this exchange began to read it, once it did
    // (m_body_read); none when the stream cannot seek. A caller may hand over a stream that
    // does not stand at its start (the rest of a file, say), under the length of what is left.
    bool m_body_read = false;
    std::optional<concurrency::streams::istream::pos_type> m_body_start;
    // The whole body came with the head: the response is handed over once the body stream took
    // it (or as soon as the stream makes us wait, or the exchange fails), so the caller finds
    // the body complete and needs no second hand-off to read it.
    std::atomic<bool> m_headers_held{false};
    // The body's write failed; the answer the server may have sent before is being read, and
    // without one the request fails with this error.
    boost::system::error_code m_body_write_error;
    // What came while the body went out, and how that read ended; handed to the head's read once
    // the writes ended too (`m_upload_parts_ended` counts the two, the second goes on).
    bool m_reading_beside_body = false;
    // The body's TLS records go out in batches (asio_connection::begin_body_batches).
    bool m_body_batches = false;
    receive_buffer m_early_buf;
    // How much of what came beside the body was searched for a head's end.
    size_t m_early_searched = 0;
    // The final head the reader took of what came beside the body (or its fault), for the
    // head's read once the writes ended; rare, so kept off the exchange.
    std::unique_ptr<response_head> m_early_head;
    message_fault m_early_fault = message_fault::none;
    boost::system::error_code m_early_error;
    std::atomic<int> m_upload_parts_ended{0};
    message_reader m_reader;
    // What is left of the chunk being read.
    uint64_t m_chunk_remaining = 0;
    // The line being read is a chunk's size line (a trailer's otherwise).
    bool m_reading_chunk_size = false;
};

template <typename T, typename Next>
void asio_context::when_caller_done(pplx::task<T> task, Next next) {
    std::shared_ptr<asio_context> self = shared_from_this();
    auto run = [self, next](pplx::task<T>& done) {
        try {
            next(done.get());
        } catch (...) {
            self->report_exception(std::current_exception());
        }
    };
    if (task.is_done()) {
        run(task);
        return;
    }
    begin_caller_wait();
    task.then(
        [self, run](pplx::task<T> done) mutable {
            self->end_caller_wait();
            run(done);
        },
        pplx::task_options(m_io_scheduler));
}

}  // namespace transport
}  // namespace network
