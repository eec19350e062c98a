// The request as it goes out on the wire: head, body framing, the plain-proxy form, and what is
// refused before anything is sent.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <cpprest/containerstream.h>

#include "support/TransportTestKit.h"
#include "tests/support/Inbox.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/SquidProxy.h"

namespace {

using transporttest::fetch;
using transporttest::get;

const char* const kEmptyOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// A plain server that keeps every request it reads (head and Content-Length body) and answers
// each with an empty 200.
class RecordingServer {
public:
    RecordingServer()
        : mServer([this](testsupport::ScriptedServer::Connection& connection) {
              for (std::string request = connection.readRequest(); !request.empty();
                   request = connection.readRequest()) {
                  mRequests.put(request);
                  connection.write(kEmptyOk);
              }
          }) {}

    std::string origin() const { return mServer.origin(); }
    std::string port() const { return std::to_string(mServer.port()); }
    int connections() const { return mServer.connections(); }
    std::string last() {
        EXPECT_TRUE(mRequests.waitFor(1));
        return mRequests.values().back();
    }

private:
    testsupport::Inbox<std::string> mRequests;
    testsupport::ScriptedServer mServer;
};

TEST(TransportRequestTest, TheHeadAsWritten) {
    RecordingServer server;
    web::http::http_request request = get("/path?q=1");
    request.headers().add("X-One", "1");
    ASSERT_TRUE(fetch(*transporttest::client(server.origin()), request).ok());
    EXPECT_EQ(server.last(),
              "GET /path?q=1 HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  server.port() +
                  "\r\n"
                  "User-Agent: cpprestsdk/2.10.18\r\n"
                  "X-One: 1\r\n"
                  "Connection: Keep-Alive\r\n"
                  "\r\n");
}

TEST(TransportRequestTest, LinesAddedBySettingsAndBody) {
    struct Case {
        const char* name;
        std::function<void(network::transport::http_client_config&, web::http::http_request&)> set;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"a POST without body says its length is 0",
         [](auto&, auto& request) { request.set_method(web::http::methods::POST); },
         {"POST / HTTP/1.1\r\n", "Content-Length: 0\r\nConnection: Keep-Alive\r\n\r\n"},
         {"Transfer-Encoding"}},
        {"a GET without body says nothing of one", [](auto&, auto&) {}, {}, {"Content-Length", "Transfer-Encoding"}},
        {"a body of known length",
         [](auto&, auto& request) {
             request.set_method(web::http::methods::PUT);
             request.set_body(std::string("twelve bytes"));
         },
         {"Content-Length: 12\r\n", "\r\n\r\ntwelve bytes"},
         {"Transfer-Encoding"}},
        {"the request's own Host",
         [](auto&, auto& request) { request.headers().add("Host", "elsewhere.test"); },
         {"Host: elsewhere.test\r\n"},
         {"Host: 127.0.0.1"}},
        // Header names are any letter case: a second Host, or a body sent chunked beside its
        // length, would be a request the server reads otherwise than we meant.
        {"the request's own Host, in lower case",
         [](auto&, auto& request) { request.headers().add("host", "elsewhere.test"); },
         {"host: elsewhere.test\r\n"},
         {"Host: 127.0.0.1"}},
        {"a body's length named in lower case",
         [](auto&, auto& request) {
             request.set_method(web::http::methods::PUT);
             request.set_body(std::string("twelve bytes"));
             request.headers().remove("Content-Length");
             request.headers().add("content-length", "12");
         },
         {"content-length: 12\r\n", "\r\n\r\ntwelve bytes"},
         {"Transfer-Encoding", "Content-Length"}},
        {"compressed answers asked for",
         [](auto& config, auto&) { config.set_request_compressed_response(true); },
         {"Accept-Encoding: deflate, gzip\r\nConnection: Keep-Alive\r\n"},
         {}},
        {"the client's credentials",
         [](auto& config, auto&) { config.set_credentials(web::credentials("u", "p")); },
         {"Authorization: Basic dTpw\r\n"},
         {}},
        {"the request's own User-Agent",
         [](auto&, auto& request) { request.headers().add("User-Agent", "Halvo/1"); },
         {"User-Agent: Halvo/1\r\n"},
         {"cpprestsdk"}},
    };
    for (const Case& c : cases) {
        RecordingServer server;
        network::transport::http_client_config config;
        web::http::http_request request = get();
        c.set(config, request);
        const transporttest::Exchange exchange = fetch(*transporttest::client(server.origin(), config), request);
        EXPECT_TRUE(exchange.ok()) << c.name << ": " << exchange.what;
        const std::string sent = server.last();
        for (const std::string& text : c.present)
            EXPECT_NE(sent.find(text), std::string::npos) << c.name << "\n" << sent;
        for (const std::string& text : c.absent)
            EXPECT_EQ(sent.find(text), std::string::npos) << c.name << "\n" << sent;
    }
}

TEST(TransportRequestTest, ABodyStreamWithoutLengthGoesOutChunked) {
    testsupport::Inbox<std::string> received;
    testsupport::ScriptedServer server([&](testsupport::ScriptedServer::Connection& connection) {
        received.put(connection.readUntil("\r\n\r\n"));
        received.put(connection.readUntil("0\r\n\r\n"));
        connection.write(kEmptyOk);
        connection.hold();
    });
    network::transport::http_client_config config;
    config.set_chunksize(300);
    web::http::http_request request(web::http::methods::POST);
    request.set_body(concurrency::streams::bytestream::open_istream(std::string(600, 'x')));
    ASSERT_TRUE(fetch(*transporttest::client(server.origin(), config), request).ok());
    ASSERT_TRUE(received.waitFor(2));
    EXPECT_NE(received.values()[0].find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    const std::string chunk = "12C\r\n" + std::string(300, 'x') + "\r\n";
    EXPECT_EQ(received.values()[1], chunk + chunk + "0\r\n\r\n");
}

TEST(TransportRequestTest, ABodyShorterThanItsLengthFails) {
    RecordingServer server;
    web::http::http_request request(web::http::methods::POST);
    request.set_body(concurrency::streams::bytestream::open_istream(std::string("12345")));
    request.headers().set_content_length(10);
    const transporttest::Exchange exchange = fetch(*transporttest::client(server.origin()), request);
    EXPECT_FALSE(exchange.answered);
    EXPECT_EQ(exchange.what, "Unexpected end of request body stream encountered before Content-Length satisfied.");
    EXPECT_EQ(exchange.error, std::errc::invalid_argument) << exchange.error.message();
}

TEST(TransportRequestTest, AServerAnsweringBeforeTheWholeBodyIsHeard) {
    enum class After { Close, StopReading, SayNothing };
    struct Case {
        const char* name;
        bool tls;
        After after;
        // The answer's line ends: its head ends where every reader of a head says (an LF-only
        // head too), or the body would go on into a server that stopped reading.
        const char* lineEnd = "\r\n";
    };
    const Case cases[] = {
        // Closed with the body unread: the system resets the connection and the write fails.
        {"answers and closes", false, After::Close},
        {"answers and closes, over TLS", true, After::Close},
        // Neither reads nor closes: the write stalls and nothing ever fails it.
        {"answers and stops reading", false, After::StopReading},
        {"answers and stops reading, over TLS", true, After::StopReading},
        {"answers with LF line ends and stops reading", false, After::StopReading, "\n"},
        {"stops reading without an answer", false, After::SayNothing},
        {"stops reading without an answer, over TLS", true, After::SayNothing},
    };
    for (const Case& c : cases) {
        testsupport::ScriptedServer server(
            [&c](testsupport::ScriptedServer::Connection& connection) {
                std::string head = connection.readUntil("\r\n\r\n");
                if (head.rfind("GET ", 0) == 0) {
                    connection.write(kEmptyOk);
                    // The silent server's POST comes on the connection a GET made first.
                    if (c.after != After::SayNothing) {
                        connection.hold();
                        return;
                    }
                    head = connection.readUntil("\r\n\r\n");
                }
                if (head.empty() || connection.readUntil("uuuu").empty()) return;
                if (c.after != After::SayNothing) {
                    const std::string end = c.lineEnd;
                    connection.write("HTTP/1.1 413 Payload Too Large" + end + "Content-Length: 9" + end + end +
                                     "too large");
                }
                if (c.after == After::Close) {
                    connection.closeAbruptly();
                } else {
                    connection.holdUnread();
                }
            },
            c.tls ? std::optional<testsupport::ServerTls>(testsupport::loopbackServerTls()) : std::nullopt);
        network::transport::http_client_config config = transporttest::trustingTestRoot();
        // An answer comes without the time-out, which is long, while silence ends in the short
        // one. The time-out also bounds the connection's set-up (its TLS handshake), which a
        // loaded machine may stretch past it: the silent cases send their POST on a connection
        // a GET made, asked again until one got through.
        const std::chrono::seconds timeout(c.after == After::SayNothing ? 2 : 60);
        config.set_timeout(timeout);
        const auto client = transporttest::client(server.origin(), config);
        if (c.after == After::SayNothing) {
            bool connected = false;
            for (int attempt = 0; attempt < 20 && !connected; ++attempt) connected = fetch(*client, get()).ok();
            ASSERT_TRUE(connected) << c.name;
        }
        web::http::http_request request(web::http::methods::POST);
        // Far more than the system buffers of both ends hold.
        const std::string body(32 * 1024 * 1024, 'u');
        request.set_body(concurrency::streams::bytestream::open_istream(body));
        request.headers().set_content_length(body.size());
        const auto started = std::chrono::steady_clock::now();
        const transporttest::Exchange exchange = fetch(*client, request);
        const auto took = std::chrono::steady_clock::now() - started;
        if (c.after == After::SayNothing) {
            EXPECT_TRUE(exchange.failed) << c.name;
            EXPECT_EQ(exchange.what, "Failed to write request body") << c.name;
            EXPECT_EQ(exchange.error, std::errc::timed_out) << c.name << ": " << exchange.error.message();
            EXPECT_GE(took, timeout) << c.name;
            continue;
        }
        EXPECT_TRUE(exchange.ok()) << c.name << ": " << exchange.what << " " << exchange.error.message();
        EXPECT_EQ(exchange.status, 413) << c.name;
        EXPECT_EQ(exchange.body, "too large") << c.name;
        EXPECT_LT(took, timeout) << c.name;
        // A connection with half a request on it is never used again.
        EXPECT_TRUE(fetch(*client, get()).ok()) << c.name;
        EXPECT_EQ(server.connections(), 2) << c.name;
    }
}

// What comes while the body goes out is read by the reader every answer has, under its bound on
// interim answers: a server that sends nothing else, and stops reading the body, is refused at
// once rather than left to stall the body until the time-out.
TEST(TransportRequestTest, InterimAnswersBesideTheBodyAreBoundedAsAnyOthers) {
    std::string interims;
    for (int i = 0; i < 40; ++i) interims += "HTTP/1.1 100 Continue\r\n\r\n";
    testsupport::ScriptedServer server([&](testsupport::ScriptedServer::Connection& connection) {
        if (connection.readUntil("\r\n\r\n").empty()) return;
        connection.write(interims);
        connection.holdUnread();
    });
    network::transport::http_client_config config;
    config.set_timeout(std::chrono::seconds(60));
    web::http::http_request request(web::http::methods::POST);
    // Far more than the system buffers of both ends hold.
    const std::string body(32 * 1024 * 1024, 'u');
    request.set_body(concurrency::streams::bytestream::open_istream(body));
    request.headers().set_content_length(body.size());
    const transporttest::Exchange exchange = fetch(*transporttest::client(server.origin(), config), request);
    EXPECT_FALSE(exchange.answered);
    EXPECT_EQ(exchange.what, "Invalid HTTP status line");
    EXPECT_EQ(exchange.error, std::errc::protocol_error) << exchange.error.message();
}

TEST(TransportRequestTest, ASuccessAnsweredEarlyLetsTheWholeBodyGoOut) {
    testsupport::Inbox<std::string> received;
    testsupport::ScriptedServer server([&](testsupport::ScriptedServer::Connection& connection) {
        connection.write(kEmptyOk);
        // Reads nothing for a while: the client's writes fill the buffers of both ends and
        // wait with the answer already there.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        received.put(connection.readRequest());
        connection.hold();
    });
    web::http::http_request request(web::http::methods::POST);
    const std::string body(32 * 1024 * 1024, 'u');
    request.set_body(concurrency::streams::bytestream::open_istream(body));
    request.headers().set_content_length(body.size());
    const transporttest::Exchange exchange = fetch(*transporttest::client(server.origin()), request);
    EXPECT_TRUE(exchange.ok()) << exchange.what;
    EXPECT_EQ(exchange.status, 200);
    ASSERT_TRUE(received.waitFor(1));
    const std::string sent = received.values()[0];
    EXPECT_EQ(sent.size() - sent.find("\r\n\r\n") - 4, body.size());
}

// A body's TLS records are each shorter than a segment: held back until the peer acknowledged
// the last, they reach a server that drains faster than they come one round trip apart. The
// connection's own socket option shows whether its writes are held; a request without a body
// leaves it as it was.
TEST(TransportRequestTest, ABodyGoesOutWithoutWaitingForAcknowledgements) {
    struct Case {
        const char* name;
        std::function<void(web::http::http_request&)> set;
        int noDelay;
    };
    const Case cases[] = {
        {"no body", [](auto&) {}, 0},
        {"a body of known length",
         [](auto& request) {
             request.set_method(web::http::methods::PUT);
             request.set_body(std::string(100000, 'k'));
         },
         1},
        {"a chunked body",
         [](auto& request) {
             request.set_method(web::http::methods::POST);
             request.set_body(concurrency::streams::bytestream::open_istream(std::string(100000, 'c')));
         },
         1},
    };
    for (const Case& c : cases) {
        testsupport::ScriptedServer server([](testsupport::ScriptedServer::Connection& connection) {
            const std::string head = connection.readRequest();
            if (head.find("Transfer-Encoding: chunked") != std::string::npos) connection.readUntil("0\r\n\r\n");
            connection.write(kEmptyOk);
            connection.hold();
        });
        // The options see the connection before it connects; its socket is open after the exchange.
        std::atomic<boost::asio::ip::tcp::socket*> socket{nullptr};
        network::transport::http_client_config config;
        config.set_nativehandle_options([&](web::http::client::native_handle handle) {
            socket = static_cast<boost::asio::ip::tcp::socket*>(handle);
        });
        // Kept past the exchange: its pool holds the connection and so the socket.
        auto client = transporttest::client(server.origin(), config);
        web::http::http_request request = get();
        c.set(request);
        const transporttest::Exchange exchange = fetch(*client, request);
        ASSERT_TRUE(exchange.ok()) << c.name << ": " << exchange.what;
        ASSERT_NE(socket.load(), nullptr) << c.name;
        int noDelay = -1;
        socklen_t size = sizeof noDelay;
        ASSERT_EQ(::getsockopt(socket.load()->native_handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0) << c.name;
        EXPECT_EQ(noDelay != 0 ? 1 : 0, c.noDelay) << c.name;
    }
}

// Over TLS the connection writes a body's records itself, several to a socket write, and TLS
// writes through its stream again after the body: the bytes arrive as they were, in order, and
// the same connection carries the next request and its answer.
TEST(TransportRequestTest, ABodyOverTlsArrivesWholeAndItsConnectionServesTheNextRequest) {
    testsupport::Inbox<std::string> received;
    testsupport::ScriptedServer server(
        [&](testsupport::ScriptedServer::Connection& connection) {
            for (std::string request = connection.readRequest(); !request.empty(); request = connection.readRequest()) {
                received.put(request);
                connection.write(kEmptyOk);
            }
        },
        testsupport::loopbackServerTls());
    std::string body(3 * 1024 * 1024 + 7, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 65536) & 0xff);
    network::transport::http_client_config config = transporttest::trustingTestRoot();
    // Steps of 1 MiB, each sent in several batches.
    config.set_chunksize(1024 * 1024);
    const auto client = transporttest::client(server.origin(), config);
    web::http::http_request put(web::http::methods::PUT);
    put.set_body(concurrency::streams::bytestream::open_istream(body));
    put.headers().set_content_length(body.size());
    const transporttest::Exchange uploaded = fetch(*client, put);
    ASSERT_TRUE(uploaded.ok()) << uploaded.what;
    const transporttest::Exchange next = fetch(*client, get("/next"));
    ASSERT_TRUE(next.ok()) << next.what;
    ASSERT_TRUE(received.waitFor(2));
    const std::string first = received.values()[0];
    const size_t headEnd = first.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_TRUE(first.compare(headEnd + 4, std::string::npos, body) == 0)
        << "the body arrived as " << first.size() - headEnd - 4 << " bytes";
    EXPECT_EQ(received.values()[1].rfind("GET /next HTTP/1.1\r\n", 0), 0u) << received.values()[1];
    EXPECT_EQ(server.connections(), 1);
}

TEST(TransportRequestTest, AMethodThatIsNoTokenIsRefusedBeforeAnythingIsSent) {
    RecordingServer server;
    for (const char* method : {"GE T", "GET\r\nX-Injected: 1", "GÉT"}) {
        web::http::http_request request(method);
        const transporttest::Exchange exchange = fetch(*transporttest::client(server.origin()), request);
        EXPECT_FALSE(exchange.answered) << method;
        EXPECT_EQ(exchange.what, "The method string is invalid.") << method;
        EXPECT_EQ(exchange.error, std::errc::invalid_argument) << method;
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST(TransportRequestTest, AHeaderThatWouldEndItsLineIsRefusedBeforeAnythingIsSent) {
    RecordingServer server;
    testsupport::ScriptedServer tunnelProxy([](testsupport::ScriptedServer::Connection& connection) {
        connection.readUntil("\r\n\r\n");
        connection.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    });
    struct Case {
        const char* name;
        std::string header;
        std::string value;
        std::string what;
    };
    const Case cases[] = {
        {"LF in a value", "X-Note", "a\nTransfer-Encoding: chunked",
         "The value of the request header X-Note is invalid."},
        {"CRLF in a value", "X-Note", "a\r\nX-Injected: 1", "The value of the request header X-Note is invalid."},
        {"CR alone in a value", "X-Note", "a\rb", "The value of the request header X-Note is invalid."},
        {"NUL in a value", "X-Note", std::string("a\0b", 3), "The value of the request header X-Note is invalid."},
        {"CRLF in the User-Agent", "User-Agent", "agent\r\nProxy-Authorization: Basic eDp5",
         "The value of the request header User-Agent is invalid."},
        {"CRLF in a name", "X-A\r\nX-Injected", "1", "A request header name is invalid."},
        {"a blank in a name", "X Note", "1", "A request header name is invalid."},
        {"a colon in a name", "X-Note:", "1", "A request header name is invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& origin : {server.origin(), std::string("https://127.0.0.1:9")}) {
            network::transport::http_client_config config;
            // An HTTPS request through a proxy: the CONNECT request would carry its User-Agent.
            if (origin.rfind("https", 0) == 0) config.set_proxy(web::web_proxy(web::uri(tunnelProxy.origin())));
            web::http::http_request request = get("/");
            request.headers()[c.header] = c.value;
            const transporttest::Exchange exchange = fetch(*transporttest::client(origin, config), request);
            EXPECT_FALSE(exchange.answered) << origin;
            EXPECT_EQ(exchange.what, c.what) << origin;
            EXPECT_EQ(exchange.error, std::errc::invalid_argument) << origin;
        }
    }
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(tunnelProxy.connections(), 0);

    // Values that only look unusual go out as they are.
    web::http::http_request request = get("/");
    request.headers()["X-Note"] = "a\tb: c; d=\"e\"";
    ASSERT_TRUE(fetch(*transporttest::client(server.origin()), request).ok());
    EXPECT_NE(server.last().find("\r\nX-Note: a\tb: c; d=\"e\"\r\n"), std::string::npos);
}

TEST(TransportRequestTest, ThroughAPlainProxyTheRequestNamesTheWholeUri) {
    RecordingServer proxy;
    network::transport::http_client_config config;
    config.set_proxy(web::web_proxy(web::uri(proxy.origin())));
    auto client = transporttest::client("http://origin.test:81/base/", config);
    ASSERT_TRUE(fetch(*client, get("/x?y=1")).ok());
    const std::string sent = proxy.last();
    EXPECT_EQ(sent.substr(0, sent.find("\r\n")), "GET http://origin.test:81/base/x?y=1 HTTP/1.1");
    EXPECT_NE(sent.find("Host: origin.test:81\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Cache-Control: no-store, no-cache\r\nPragma: no-cache\r\nConnection: Keep-Alive\r\n"),
              std::string::npos)
        << sent;
    EXPECT_EQ(sent.find("Proxy-Authorization"), std::string::npos);

    // With credentials for the proxy (the request manager's answer to its 407), they go along.
    web::web_proxy withCredentials(web::uri(proxy.origin()));
    withCredentials.set_credentials(web::credentials("alice", "s3cret"));
    config.set_proxy(withCredentials);
    ASSERT_TRUE(fetch(*transporttest::client("http://origin.test:81/", config), get("/")).ok());
    const std::string authorized = proxy.last();
    EXPECT_NE(authorized.find("Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"), std::string::npos) << authorized;
    EXPECT_EQ(authorized.find("\r\nAuthorization:"), std::string::npos) << authorized;
}

TEST(TransportRequestTest, ARealProxyForwardsAndNeverAnswersFromItsCache) {
    testsupport::NginxServer::Options options;
    options.add({"location = /cacheable { expires 10m; }", ""});
    testsupport::NginxServer origin(options);
    origin.writeFile("cacheable", "fresh");
    testsupport::SquidProxy::Options proxyOptions;
    proxyOptions.caching = true;
    testsupport::SquidProxy proxy(proxyOptions);
    network::transport::http_client_config config;
    config.set_proxy(web::web_proxy(web::uri(proxy.address())));
    auto client = transporttest::client(origin.origin(), config);
    for (int i = 0; i < 2; ++i) {
        const transporttest::Exchange exchange = fetch(*client, get("/cacheable"));
        ASSERT_TRUE(exchange.ok()) << exchange.what;
        EXPECT_EQ(exchange.body, "fresh");
    }
    const auto entries = proxy.accessLog(2);
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.method, "GET");
        EXPECT_EQ(entry.url, origin.origin() + "/cacheable");
        EXPECT_EQ(entry.cacheControl, "no-store,%20no-cache");
        EXPECT_EQ(entry.pragma, "no-cache");
        EXPECT_EQ(entry.cacheResult.find("HIT"), std::string::npos) << entry.cacheResult;
    }
    EXPECT_EQ(origin.accessLog(2).size(), 2u) << "each request reached the origin";
}

}  // namespace
