#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <cpprest/http_headers.h>
#include <boost/system/error_code.hpp>

#include "HttpTransport/EndpointList.h"
#include "HttpTransport/MessageReader.h"
#include "HttpTransport/ReceiveBuffer.h"
#include "Utilities/EncryptedString.h"

namespace network {
namespace transport {

class asio_context;
class proxy_auth_provider_base;
enum class failure_step : int32_t;

// Opens a byte tunnel to the exchange's origin server through the configured proxy, for an
// HTTPS request: resolves and connects to the proxy (a new connection, one endpoint after
// another), sends "CONNECT host:port HTTP/1.1" and reads the answer.
// - 200: the connection gets its TLS layer and the exchange goes on over it (the server's chain
//   is judged for the origin, never for the proxy).
// - 407: answered through a provider (ProxyAuthentication.h) for the scheme of the proxy's
//   first 407, on the same connection, or on a new one when the proxy closes it or framed the
//   407's body by closing. A 407 that cannot be answered (no credentials, the provider spent or
//   failed, too many rounds) goes to the caller as the response, with its headers and body.
// - any other answer fails the request with a proxy error (its status in the proxy error
//   category); the caller never sees the proxy's body, so a proxy cannot pose as the server.
//
// Every step restarts the exchange's time-out, so it bounds each step rather than the tunnel.
// One operation is outstanding at a time and each handler holds the tunnel, which holds the
// exchange; the tunnel goes with the last handler. Credentials never reach the log: the
// CONNECT text is wiped once written.
class ssl_proxy_tunnel : public std::enable_shared_from_this<ssl_proxy_tunnel> {
public:
    // The proxy's own answer handed to the caller.
    struct proxy_response {
        uint16_t status = 0;
        std::string reason;
        web::http::http_headers headers;
        std::shared_ptr<const std::string> body;
    };
    using established_callback = std::function<void(const std::shared_ptr<asio_context>&)>;
    using response_callback = std::function<void(const std::shared_ptr<asio_context>&, const proxy_response&)>;

    // A 407 is answered at most this many times in one tunnel.
    static constexpr int kMostAuthenticationRounds = 4;
    // The most a 407's body may hold.
    static constexpr size_t kMostBodyBytes = 1024 * 1024;

    ssl_proxy_tunnel(std::shared_ptr<asio_context> context, established_callback established,
                     response_callback response);
    ~ssl_proxy_tunnel();
    ssl_proxy_tunnel(const ssl_proxy_tunnel&) = delete;
    ssl_proxy_tunnel& operator=(const ssl_proxy_tunnel&) = delete;

    // Resolves the proxy and sends the CONNECT request, with `authorization` as its
    // "Proxy-Authorization" value when not empty.
    void open_tunnel(const std::string& authorization = std::string());

    // The CONNECT request for the exchange's origin, as written on the wire.
    static std::string compose_connect_request(const std::string& host, int port, const std::string& user_agent,
                                               const std::string& authorization);
    // Whether the proxy closes the connection after this answer: "Connection", or without it
    // "Proxy-Connection", is "close" (the whole value, letter case ignored).
    static bool proxy_wants_close(const web::http::http_headers& headers);
    // What follows the first blank of "Proxy-Authenticate"; empty without one.
    static std::string auth_challenge(const web::http::http_headers& headers);

private:
    using handler_t = void (ssl_proxy_tunnel::*)(const boost::system::error_code&);
    // A completion bound to the tunnel; an exception leaving the step fails the request.
    std::function<void(const boost::system::error_code&)> step(handler_t handler);

    void handle_resolve(const boost::system::error_code& error, const EndpointList& endpoints);
    void handle_tcp_connect(const boost::system::error_code& error, const EndpointList& endpoints);
    // The CONNECT request into m_request.
    void prepare_request(const std::string& authorization);
    void write_request();
    void handle_write_request(const boost::system::error_code& error);
    void read_head();
    void handle_status_line(const boost::system::error_code& error);
    // Fails the request with the words a proxy's answer has for a reader fault.
    void fail_with(message_fault fault);
    // The 407's body, by the framing the reader found in its head.
    void read_body();
    void handle_content(const boost::system::error_code& error);
    // Does what the chunked body's reader needs next.
    void read_chunked();
    void handle_chunked_read(const boost::system::error_code& error);
    void handle_until_close(const boost::system::error_code& error);
    void handle_body_read();
    void answer_challenge();
    void hand_over();
    void reset_response_state();
    void fail(const std::string& message, const boost::system::error_code& error, failure_step step);

    const std::shared_ptr<asio_context> m_context;
    const established_callback m_established;
    const response_callback m_response_callback;

    message_reader m_reader;
    // The proxy's last answer, its fields also as headers.
    response_head m_head;
    web::http::http_headers m_headers;
    std::string m_body;
    // The bytes of a chunk's data the read under way brings.
    size_t m_chunk_wanted = 0;

    receive_buffer m_response_buf;
    // The CONNECT request being written (it may hold credentials), wiped when written.
    corlith::secure_string m_request;
    std::shared_ptr<proxy_auth_provider_base> m_auth_provider;
    int m_rounds = 0;
};

}  // namespace transport
}  // namespace network
