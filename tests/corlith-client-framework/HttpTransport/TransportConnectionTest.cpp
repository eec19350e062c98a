// Connections across exchanges: reuse and its phases, servers that close idle or stale
// connections, cancellation and time-outs at every step, ordered requests, and a process that
// ends while connections are pooled or in use; none of it needs a thread of the default pools.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cpprest/containerstream.h>
#include <cpprest/filestream.h>
#include <cpprest/producerconsumerstream.h>
#include <pplx/threadpool.h>
#include <boost/asio/post.hpp>

#include "HttpTransport/AsioConnectionPool.h"
#include "HttpTransport/BodyLender.h"
#include "HttpTransport/ByteStreamBufferBase.h"
#include "HttpTransport/TCPResolver.h"
#include "support/TransportTestKit.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/BlockedDefaultPools.h"
#include "tests/support/Inbox.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/WaitUntil.h"

namespace {

using network::transport::asio_connection_pool;
using testsupport::NginxServer;
using testsupport::ScriptedServer;
using transporttest::Exchange;
using transporttest::fetch;
using transporttest::get;
using transporttest::UnansweredListener;
using namespace std::chrono_literals;

const char* const kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

NginxServer::Options tlsServer() {
    NginxServer::Options options;
    options.tls = testsupport::loopbackServerTls();
    options.add(testsupport::answerRoute("= /ok", 200, "text/plain", "fine"));
    options.add(testsupport::answerRoute("= /nothing", 204, "", ""));
    options.add(testsupport::answerRoute("= /unchanged", 304, "", ""));
    return options;
}

std::set<std::string> connectionsOf(const NginxServer& server, size_t requests) {
    std::set<std::string> connections;
    for (const auto& entry : server.accessLog(requests)) connections.insert(testsupport::logField(entry, "connection"));
    return connections;
}

// The head and the body of the next request, chunked or by its length; the bodies of these tests
// hold no line ends, so each chunk's data ends at the first one.
bool readWholeRequest(ScriptedServer::Connection& connection, std::string& head, std::string& body) {
    const std::string request = connection.readRequest();
    if (request.empty()) return false;
    const size_t headEnd = request.find("\r\n\r\n") + 4;
    head = request.substr(0, headEnd);
    body = request.substr(headEnd);
    if (head.find("Transfer-Encoding: chunked") == std::string::npos) return true;
    for (;;) {
        const std::string sizeLine = connection.readUntil("\r\n");
        if (sizeLine.empty()) return false;
        const size_t size = std::stoul(sizeLine, nullptr, 16);
        const std::string data = connection.readUntil("\r\n");
        if (size == 0) return data == "\r\n";
        if (data.size() != size + 2) return false;
        body += data.substr(0, size);
    }
}

TEST(TransportConnectionTest, AKeptAliveConnectionServesTheNextRequestsWithoutConnecting) {
    NginxServer server(tlsServer());
    std::atomic<int> handles{0};
    network::transport::http_client_config config = transporttest::trustingTestRoot();
    config.set_nativehandle_options([&](web::http::client::native_handle handle) {
        if (handle) ++handles;
    });
    auto client = transporttest::client(server.origin(), config);
    const int first[] = {12, 13, 0, 1, 2, 3, 4, 10, 11, 5, 6, 7};
    const int reused[] = {12, 13, 4, 5, 6, 7};
    for (int i = 0; i < 3; ++i) {
        transporttest::PhaseLog log;
        web::http::http_request request = get("/ok");
        network::transport::set_performance_tracker(request, log.tracker());
        const Exchange exchange = fetch(*client, request);
        ASSERT_TRUE(exchange.ok()) << exchange.what;
        EXPECT_EQ(exchange.body, "fine");
        if (i == 0) {
            EXPECT_EQ(log.phases(), std::vector<int>(std::begin(first), std::end(first)));
        } else {
            EXPECT_EQ(log.phases(), std::vector<int>(std::begin(reused), std::end(reused))) << "request " << i;
        }
    }
    EXPECT_EQ(connectionsOf(server, 3).size(), 1u);
    EXPECT_EQ(handles, 1) << "the native-handle options see each new connection once";
}

TEST(TransportConnectionTest, ARequestSentFromTheLastCompletionFindsTheConnection) {
    NginxServer server(tlsServer());
    auto client = transporttest::client(server.origin());
    // Each request goes out from the continuation of the one before, as a caller's chain does.
    testsupport::Inbox<int> done;
    std::function<void(int)> send = [&](int left) {
        network::transport::request(*client, get(left % 3 == 0   ? "/ok"
                                                 : left % 3 == 1 ? "/nothing"
                                                                 : "/unchanged"))
            .then([](web::http::http_response response) { return response.extract_vector(); })
            .then([&, left](pplx::task<std::vector<unsigned char>> body) {
                try {
                    body.get();
                } catch (...) {
                    done.put(-1);
                    return;
                }
                if (left == 0) {
                    done.put(0);
                } else {
                    send(left - 1);
                }
            });
    };
    send(11);
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.values()[0], 0);
    EXPECT_EQ(connectionsOf(server, 12).size(), 1u);
}

// Each download makes a client of its own and drops it when it ends: the clients of one origin
// and the same settings share one pool, so one after another they use one connection. A client
// whose connections would be made or judged otherwise never takes one of them.
TEST(TransportConnectionTest, ClientsOfTheSameSettingsShareConnectionsAndNoOtherClientDoes) {
    NginxServer server(tlsServer());
    for (int i = 0; i < 5; ++i) {
        const Exchange exchange = fetch(*transporttest::client(server.origin()), get("/ok"));
        ASSERT_TRUE(exchange.ok()) << exchange.what;
    }
    ASSERT_EQ(connectionsOf(server, 5).size(), 1u) << "five clients one after another, one connection";

    const std::string otherAnchors = server.folder() + "/same-root-other-file.pem";
    std::filesystem::copy_file(testsupport::testRootFile(), otherAnchors);
    struct Case {
        const char* name;
        std::function<void(network::transport::http_client_config&)> change;
    };
    const Case cases[] = {
        {"validation off", [](auto& config) { config.set_validate_certificates(false); }},
        {"server name off", [](auto& config) { config.set_tlsext_sni_enabled(false); }},
        {"another anchors file", [&](auto& config) { config.set_extra_trust_anchors_file(otherAnchors); }},
        {"a certificate callback",
         [](auto& config) { config.set_certificate_chain_callback([](const auto&) { return true; }); }},
        {"the framework's own chain check",
         [](auto& config) { config.set_certificate_chain_check("check", [](const auto&) { return true; }); }},
        {"another per-host limit", [](auto& config) { config.set_max_connections_per_host(2); }},
        {"a client certificate to present", [](auto& config) { config.set_use_client_certificate(true); }},
        {"native-handle options", [](auto& config) { config.set_nativehandle_options([](auto) {}); }},
        {"a negotiated-cipher callback",
         [](auto& config) { config.set_negotiated_cipher_callback([](const auto&) {}); }},
    };
    size_t requests = 5;
    size_t expected = 1;
    for (const Case& c : cases) {
        network::transport::http_client_config config = transporttest::trustingTestRoot();
        c.change(config);
        const Exchange exchange = fetch(*transporttest::client(server.origin(), config), get("/ok"));
        ASSERT_TRUE(exchange.ok()) << c.name << ": " << exchange.what;
        EXPECT_EQ(connectionsOf(server, ++requests).size(), ++expected) << c.name << " took a shared connection";
    }
    // The first clients' connection still serves a client of their settings, and the
    // framework's check, named in the key, shares its connection with every client of its name.
    ASSERT_TRUE(fetch(*transporttest::client(server.origin()), get("/ok")).ok());
    EXPECT_EQ(connectionsOf(server, ++requests).size(), expected);
    network::transport::http_client_config checked = transporttest::trustingTestRoot();
    checked.set_certificate_chain_check("check", [](const auto&) { return true; });
    ASSERT_TRUE(fetch(*transporttest::client(server.origin(), checked), get("/ok")).ok());
    EXPECT_EQ(connectionsOf(server, ++requests).size(), expected);
}

// Two servers on one host, and one server under two names of its host: a connection serves only
// the origin it was opened for.
TEST(TransportConnectionTest, ConnectionsServeOnlyTheOriginTheyWereOpenedFor) {
    const auto serving = [](const std::string& who) {
        NginxServer::Options options;
        options.tls = testsupport::loopbackServerTls();
        options.add(testsupport::answerRoute("= /who", 200, "text/plain", who));
        return options;
    };
    NginxServer first(serving("first"));
    NginxServer second(serving("second"));
    struct Step {
        std::string origin;
        const char* answer;
    };
    const Step steps[] = {{first.origin(), "first"}, {second.origin(), "second"}, {first.origin("localhost"), "first"},
                          {first.origin(), "first"}, {second.origin(), "second"}, {first.origin("localhost"), "first"}};
    for (const Step& step : steps) {
        const Exchange exchange = fetch(*transporttest::client(step.origin), get("/who"));
        ASSERT_TRUE(exchange.ok()) << step.origin << ": " << exchange.what;
        EXPECT_EQ(exchange.body, step.answer) << step.origin;
    }
    EXPECT_EQ(connectionsOf(first, 4).size(), 2u) << "one connection for each name of the first server's host";
    EXPECT_EQ(connectionsOf(second, 2).size(), 1u);
}

// A hundred requests at once, each on a client of its own as downloads are, open no more
// connections to their server than the limit; the rest wait for one and all end.
TEST(TransportConnectionTest, RequestsPastThePerHostLimitWaitForAConnection) {
    NginxServer::Options options = tlsServer();
    NginxServer server(options);
    const std::string body(64 * 1024, 'b');
    server.writeFile("files/64k.bin", body);
    struct Case {
        const char* name;
        int limit;
    };
    const Case cases[] = {{"the default", 0}, {"a limit of 2", 2}};
    size_t logged = 0;
    for (const Case& c : cases) {
        network::transport::http_client_config config = transporttest::trustingTestRoot();
        if (c.limit > 0) config.set_max_connections_per_host(c.limit);
        const size_t limit = static_cast<size_t>(config.max_connections_per_host());
        std::vector<pplx::task<std::vector<unsigned char>>> bodies;
        for (int i = 0; i < 100; ++i) {
            auto client = transporttest::client(server.origin(), config);
            bodies.push_back(
                network::transport::request(*client, get("/files/64k.bin"))
                    .then([client](web::http::http_response response) { return response.extract_vector(); }));
        }
        size_t whole = 0;
        for (auto& task : bodies) {
            try {
                if (task.get().size() == body.size()) ++whole;
            } catch (const std::exception& e) {
                ADD_FAILURE() << c.name << ": " << e.what();
            }
        }
        EXPECT_EQ(whole, 100u) << c.name;
        std::set<std::string> connections;
        const auto entries = server.accessLog(logged + 100);
        for (size_t i = logged; i < entries.size(); ++i) {
            connections.insert(testsupport::logField(entries[i], "connection"));
        }
        logged = entries.size();
        EXPECT_LE(connections.size(), limit) << c.name;
        EXPECT_GE(connections.size(), 1u) << c.name;
    }
}

// A client with a certificate callback of its own keeps its connections to itself, and the
// per-host limit of the shared pools does not bind them: more requests than that limit are all
// on their way at once (the server answers none before it holds them all).
TEST(TransportConnectionTest, AClientWithAPoolOfItsOwnIsNotHeldToTheLimit) {
    constexpr int kAtOnce = network::transport::http_client_config::kDefaultMaxConnectionsPerHost + 2;
    std::mutex mutex;
    std::condition_variable arrived;
    int held = 0;
    ScriptedServer server([&](ScriptedServer::Connection& connection) {
        if (connection.readRequest().empty()) return;
        {
            std::unique_lock<std::mutex> lock(mutex);
            ++held;
            arrived.notify_all();
            if (!arrived.wait_for(lock, 60s, [&] { return held >= kAtOnce; })) return;
        }
        connection.write(kOk);
    });
    network::transport::http_client_config config;
    config.set_certificate_chain_callback([](const auto&) { return true; });
    auto client = transporttest::client(server.origin(), config);
    std::vector<pplx::task<web::http::http_response>> answers;
    for (int i = 0; i < kAtOnce; ++i) answers.push_back(network::transport::request(*client, get()));
    for (auto& answer : answers) {
        try {
            EXPECT_EQ(answer.get().status_code(), 200);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    EXPECT_EQ(server.connections(), kAtOnce);
}

// A request that waits for a connection can still be cancelled, and gives back what it would
// have been handed: the next request gets the one connection the limit allows.
TEST(TransportConnectionTest, ARequestCancelledWhileItWaitsForAConnectionEndsAndTakesNone) {
    std::atomic<int> held{0};
    std::atomic<bool> answer{false};
    ScriptedServer server([&](ScriptedServer::Connection& connection) {
        for (std::string request = connection.readRequest(); !request.empty(); request = connection.readRequest()) {
            if (request.find("GET /slow") == 0) {
                ++held;
                while (!answer) std::this_thread::sleep_for(5ms);
            }
            connection.write(kOk);
        }
    });
    network::transport::http_client_config config;
    config.set_max_connections_per_host(1);
    auto slow = network::transport::request(*transporttest::client(server.origin(), config), get("/slow"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return held == 1; }));

    pplx::cancellation_token_source source;
    auto waiting =
        network::transport::request(*transporttest::client(server.origin(), config), get(), source.get_token());
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(waiting.is_done()) << "waits while the one connection is in use";
    source.cancel();
    try {
        waiting.get();
        ADD_FAILURE() << "completed";
    } catch (const web::http::http_exception& e) {
        EXPECT_EQ(e.error_code(), std::errc::operation_canceled) << e.what();
    }
    answer = true;
    EXPECT_EQ(slow.get().extract_vector().get().size(), 2u);
    const Exchange next = fetch(*transporttest::client(server.origin(), config), get());
    EXPECT_TRUE(next.ok()) << next.what;
    EXPECT_EQ(server.connections(), 1);
}

// A body stream that takes nothing until the test opens it, as a caller that stopped reading.
class ShutBody : public network::ByteStreamBufferBase {
public:
    ShutBody() : ByteStreamBufferBase(std::ios_base::out) {}
    void open() { mGate.set(); }
    bool held() const { return mHeld; }
    size_t total() const { return mTotal; }

protected:
    pplx::task<size_t> _putn(const uint8_t*, size_t count) override {
        mHeld = true;
        return pplx::create_task(mGate).then([this, count] {
            mTotal += count;
            return count;
        });
    }

private:
    pplx::task_completion_event<void> mGate;
    std::atomic<bool> mHeld{false};
    std::atomic<size_t> mTotal{0};
};

// A buffer of ours whose ends may each fail to close.
class ClosingBody : public network::ByteStreamBufferBase {
public:
    ClosingBody(bool readFails, bool writeFails)
        : ByteStreamBufferBase(std::ios_base::in | std::ios_base::out),
          mReadFails(readFails),
          mWriteFails(writeFails) {}

protected:
    pplx::task<void> _close_read() override {
        Base::_close_read();
        if (mReadFails) return pplx::task_from_exception<void>(std::runtime_error("read end"));
        return pplx::task_from_result();
    }
    pplx::task<void> _close_write() override {
        Base::_close_write();
        if (mWriteFails) return pplx::task_from_exception<void>(std::runtime_error("write end"));
        return pplx::task_from_result();
    }

private:
    const bool mReadFails;
    const bool mWriteFails;
};

// Closing a buffer of ours whose ends close at once is done when close returns, both ends closed
// and the first failure told, so the end of a body waits for no other thread. The library's own
// close went on in a continuation on the default scheduler.
TEST(TransportConnectionTest, ABufferOfOursIsClosedWhenCloseReturns) {
    struct Case {
        bool readFails;
        bool writeFails;
        const char* told;
    };
    for (const Case& each : {Case{false, false, ""}, Case{true, false, "read end"}, Case{false, true, "write end"},
                             Case{true, true, "read end"}}) {
        SCOPED_TRACE(each.told);
        auto body = std::make_shared<ClosingBody>(each.readFails, each.writeFails);
        pplx::task<void> closed = body->close();
        ASSERT_TRUE(closed.is_done());
        EXPECT_FALSE(body->can_read());
        EXPECT_FALSE(body->can_write());
        std::string told;
        try {
            closed.get();
        } catch (const std::runtime_error& e) {
            told = e.what();
        }
        EXPECT_EQ(told, each.told);
    }
}

// A caller whose callback waits for another request to the same host, and so stops reading the
// body of its own, holds the connections the limit allows: once every one of them has waited so
// beyond the grace they stop counting, and the other request gets one. The connection opened
// past the limit serves the requests after them.
TEST(TransportConnectionTest, AConnectionWhoseCallerStopsTakingTheBodyStopsCountingAgainstTheLimit) {
    const std::string big(512 * 1024, 'b');
    ScriptedServer server([&](ScriptedServer::Connection& connection) {
        for (std::string request = connection.readRequest(); !request.empty(); request = connection.readRequest()) {
            if (request.find("GET /big") == 0) {
                if (!connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
                                      big)) {
                    return;
                }
            } else {
                connection.write(kOk);
            }
        }
    });
    network::transport::http_client_config config;
    config.set_max_connections_per_host(1);
    config.set_timeout(20s);
    auto body = std::make_shared<ShutBody>();
    web::http::http_request request = get("/big");
    request.set_response_stream(Concurrency::streams::streambuf<uint8_t>(body));
    pplx::task<web::http::http_response> stopped =
        network::transport::request(*transporttest::client(server.origin(), config), request);
    ASSERT_TRUE(testsupport::waitUntil([&] { return body->held(); }));

    const Exchange other = fetch(*transporttest::client(server.origin(), config), get("/ok"));
    EXPECT_TRUE(other.ok()) << other.what;
    body->open();
    web::http::http_response response = stopped.get();
    response.content_ready().wait();
    EXPECT_EQ(body->total(), big.size());
    EXPECT_EQ(server.connections(), 2);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fetch(*transporttest::client(server.origin(), config), get("/ok")).ok());
    EXPECT_EQ(server.connections(), 2) << "the connection kept serves the next requests";
}

// When a caller lets the transport go on with its body: once the test opens it (a caller that
// stopped, say in a callback that waits for another request), or a step's pause after each
// time it is asked (a reader one step behind the body).
class CallerPace {
public:
    explicit CallerPace(std::chrono::milliseconds step) : mStep(step) {}
    void open() { mGate.set(); }
    bool asked() const { return mAsked; }
    // Completes with `count` once the caller lets the transport go on.
    pplx::task<size_t> next(size_t count) {
        mAsked = true;
        if (mStep == 0ms) return pplx::create_task(mGate).then([count] { return count; });
        return pplx::create_task([step = mStep, count] {
            std::this_thread::sleep_for(step);
            return count;
        });
    }

private:
    const std::chrono::milliseconds mStep;
    pplx::task_completion_event<void> mGate;
    std::atomic<bool> mAsked{false};
};

// A response body stream the transport writes into.
class PacedBody : public network::ByteStreamBufferBase {
public:
    explicit PacedBody(CallerPace& pace) : ByteStreamBufferBase(std::ios_base::out), mPace(pace) {}
    size_t total() const { return mTotal; }

protected:
    pplx::task<size_t> _putn(const uint8_t*, size_t count) override {
        return mPace.next(count).then([this](size_t taken) {
            mTotal += taken;
            return taken;
        });
    }

private:
    CallerPace& mPace;
    std::atomic<size_t> mTotal{0};
};

// A response body stream that lends the transport the memory the body is received into, as a
// download's pipe does: what the transport writes (the bytes that came with the head) it takes
// at once, its loans wait for the caller.
class PacedLender : public network::ByteStreamBufferBase, public network::transport::body_lender {
public:
    explicit PacedLender(CallerPace& pace) : ByteStreamBufferBase(std::ios_base::out), mPace(pace) {}
    size_t total() const { return mTotal; }

    pplx::task<size_t> lend(size_t most) override {
        return mPace.next(most).then([this](size_t lent) {
            mRoom.resize(lent);
            mFilled = 0;
            return lent;
        });
    }
    boost::asio::mutable_buffer prepare(size_t most) override {
        return boost::asio::buffer(mRoom.data() + mFilled, std::min(most, mRoom.size() - mFilled));
    }
    void commit(size_t count) override { mFilled += count; }
    size_t repay() override {
        mTotal += mFilled;
        return std::exchange(mFilled, 0);
    }

protected:
    pplx::task<size_t> _putn(const uint8_t*, size_t count) override {
        mTotal += count;
        return pplx::task_from_result(count);
    }

private:
    CallerPace& mPace;
    std::vector<uint8_t> mRoom;
    size_t mFilled = 0;
    std::atomic<size_t> mTotal{0};
};

// A request body stream whose bytes the caller gives as it lets the transport go on.
class PacedSource : public network::ByteStreamBufferBase {
public:
    PacedSource(CallerPace& pace, size_t size) : ByteStreamBufferBase(std::ios_base::in), mPace(pace), mLeft(size) {}

protected:
    pplx::task<size_t> _getn(uint8_t* ptr, size_t count) override {
        const size_t given = std::min(count, mLeft);
        std::fill(ptr, ptr + given, 'u');
        mLeft -= given;
        return mPace.next(given);
    }

private:
    CallerPace& mPace;
    size_t mLeft;
};

// Every way a body moves between a connection and its caller, each with a caller that keeps
// the exchange waiting at its pace: the request it makes, and what the caller received once
// it ended (the response body's size; 0 for an upload).
struct CallerWaitCase {
    const char* name;
    std::function<web::http::http_request(CallerPace&, std::function<size_t()>&)> request;
};

// The body of "/big", and a server that sends it and answers anything else with kOk.
constexpr size_t kBigBody = 1024 * 1024;

std::vector<CallerWaitCase> callerWaitCases() {
    return {
        {"a write into the response body stream",
         [](CallerPace& pace, std::function<size_t()>& received) {
             auto body = std::make_shared<PacedBody>(pace);
             received = [body] { return body->total(); };
             web::http::http_request request = get("/big");
             request.set_response_stream(Concurrency::streams::streambuf<uint8_t>(body));
             return request;
         }},
        {"a read into memory the response body stream lends",
         [](CallerPace& pace, std::function<size_t()>& received) {
             auto body = std::make_shared<PacedLender>(pace);
             received = [body] { return body->total(); };
             web::http::http_request request = get("/big");
             request.set_response_stream(Concurrency::streams::streambuf<uint8_t>(body));
             return request;
         }},
        {"a read of the request body",
         [](CallerPace& pace, std::function<size_t()>& received) {
             received = [] { return kBigBody; };
             web::http::http_request request(web::http::methods::PUT);
             request.set_request_uri("/up");
             request.set_body(Concurrency::streams::istream(Concurrency::streams::streambuf<uint8_t>(
                                  std::make_shared<PacedSource>(pace, kBigBody))),
                              kBigBody);
             return request;
         }},
        {"a read of a chunked request body",
         [](CallerPace& pace, std::function<size_t()>& received) {
             received = [] { return kBigBody; };
             web::http::http_request request(web::http::methods::PUT);
             request.set_request_uri("/up");
             request.set_body(Concurrency::streams::istream(
                 Concurrency::streams::streambuf<uint8_t>(std::make_shared<PacedSource>(pace, kBigBody))));
             return request;
         }},
    };
}

ScriptedServer bigBodyServer(const std::string& big) {
    return ScriptedServer([&big](ScriptedServer::Connection& connection) {
        std::string request;
        std::string body;
        while (readWholeRequest(connection, request, body)) {
            const bool sent =
                request.find("GET /big") == 0
                    ? connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
                                       big)
                    : connection.write(kOk);
            if (!sent) return;
        }
    });
}

// A caller that stopped letting its exchange go on holds the one connection the limit allows:
// another request to the host gets a connection of its own only once the holder has waited on
// its caller beyond the pool's grace, whichever way its body moves, and not before.
TEST(TransportConnectionTest, AConnectionPastTheLimitOpensOnceItsHolderWaitedOnItsCallerBeyondTheGrace) {
    const std::string big(kBigBody, 'b');
    for (const CallerWaitCase& c : callerWaitCases()) {
        SCOPED_TRACE(c.name);
        ScriptedServer server = bigBodyServer(big);
        network::transport::http_client_config config;
        config.set_max_connections_per_host(1);
        config.set_chunksize(64 * 1024);
        CallerPace pace(0ms);
        std::function<size_t()> received;
        web::http::http_request holding = c.request(pace, received);
        // From before the holder starts: the grace runs from a later moment, so the wait
        // measured is never longer than the one the pool made.
        const auto start = std::chrono::steady_clock::now();
        pplx::task<web::http::http_response> holder =
            network::transport::request(*transporttest::client(server.origin(), config), holding);
        ASSERT_TRUE(testsupport::waitUntil([&] { return pace.asked(); }));
        pplx::task<Exchange> other = pplx::create_task(
            [&server, config] { return fetch(*transporttest::client(server.origin(), config), get("/ok")); });
        const bool opened = testsupport::waitUntil([&] { return server.connections() == 2; }, 30s);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(opened) << "no connection past the limit";
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 1500)
            << "a connection past the limit opened before the grace ended";
        const Exchange answered = other.get();
        EXPECT_TRUE(answered.ok()) << answered.what;
        pace.open();
        try {
            web::http::http_response response = holder.get();
            response.content_ready().wait();
            EXPECT_EQ(response.status_code(), 200);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(received(), kBigBody);
    }
}

// A caller one step behind its body keeps its exchange waiting many times, each time briefly:
// the limit holds for it, so another request to the host waits for its connection instead of
// opening one more, whichever way the body moves.
TEST(TransportConnectionTest, ACallerOneStepBehindItsBodyKeepsTheLimit) {
    const std::string big(kBigBody, 'b');
    for (const CallerWaitCase& c : callerWaitCases()) {
        SCOPED_TRACE(c.name);
        ScriptedServer server = bigBodyServer(big);
        network::transport::http_client_config config;
        config.set_max_connections_per_host(1);
        // Sixteen steps of a sixth of a second: the body takes over twice the grace, and each
        // wait is far shorter than it.
        config.set_chunksize(64 * 1024);
        CallerPace pace(160ms);
        std::function<size_t()> received;
        web::http::http_request holding = c.request(pace, received);
        pplx::task<web::http::http_response> holder =
            network::transport::request(*transporttest::client(server.origin(), config), holding);
        ASSERT_TRUE(testsupport::waitUntil([&] { return pace.asked(); }));
        const Exchange other = fetch(*transporttest::client(server.origin(), config), get("/ok"));
        EXPECT_TRUE(other.ok()) << other.what;
        try {
            web::http::http_response response = holder.get();
            response.content_ready().wait();
            EXPECT_EQ(response.status_code(), 200);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(received(), kBigBody);
        EXPECT_EQ(server.connections(), 1) << "a connection past the limit opened for a caller one step behind";
    }
}

// A caller that kept its exchange waiting for a moment and then let it go on no longer holds it
// up: the server that then takes its time holds the connection, and the limit holds with it.
// Another request to the host waits for that connection, however long past the grace.
TEST(TransportConnectionTest, AWaitOnTheCallerEndsWhenTheCallerGoesOn) {
    std::mutex mutex;
    std::condition_variable changed;
    int opened = 0;
    bool uploaded = false;
    ScriptedServer server([&](ScriptedServer::Connection& connection) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++opened;
            changed.notify_all();
        }
        std::string request;
        std::string body;
        while (readWholeRequest(connection, request, body)) {
            if (request.rfind("PUT /up ", 0) == 0) {
                // Well past the grace and the pool's next look, unless another connection
                // opens first.
                std::unique_lock<std::mutex> lock(mutex);
                uploaded = true;
                changed.notify_all();
                changed.wait_for(lock, asio_connection_pool::kStallGrace + 1500ms, [&] { return opened > 1; });
            }
            if (!connection.write(kOk)) return;
        }
    });
    network::transport::http_client_config config;
    config.set_max_connections_per_host(1);
    config.set_chunksize(16 * 1024);
    CallerPace pace(50ms);
    web::http::http_request put(web::http::methods::PUT);
    put.set_request_uri("/up");
    put.set_body(Concurrency::streams::istream(
                     Concurrency::streams::streambuf<uint8_t>(std::make_shared<PacedSource>(pace, 64 * 1024))),
                 64 * 1024);
    pplx::task<Exchange> holder =
        pplx::create_task([&] { return fetch(*transporttest::client(server.origin(), config), put); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return uploaded; }));
    }
    const Exchange other = fetch(*transporttest::client(server.origin(), config), get("/ok"));
    EXPECT_TRUE(other.ok()) << other.what;
    const Exchange held = holder.get();
    EXPECT_TRUE(held.ok()) << held.what;
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(opened, 1) << "a connection past the limit opened for a caller that had gone on";
}

TEST(TransportConnectionTest, AConnectionTheServerClosedWhileIdleIsNotUsedAgain) {
    std::atomic<int> answered{0};
    ScriptedServer server([&](ScriptedServer::Connection& connection) {
        connection.readRequest();
        connection.write(kOk);
        connection.closeAbruptly();
        ++answered;
    });
    auto client = transporttest::client(server.origin());
    ASSERT_TRUE(fetch(*client, get()).ok());
    ASSERT_TRUE(testsupport::waitUntil([&] { return answered == 1; }));
    web::http::http_request post(web::http::methods::POST);
    post.set_body(std::string("once"));
    const Exchange second = fetch(*client, post);
    EXPECT_TRUE(second.ok()) << second.what;
    EXPECT_EQ(server.connections(), 2);
}

// A request that meets a connection its server closed while it was idle never reached a server
// that acted on it: it goes out once more on a new connection, whatever its method, when its
// body can be read again from its start. Anything of an answer first says the server took it.
TEST(TransportConnectionTest, AStaleConnectionResendsARequestWhoseBodyCanBeReadAgain) {
    enum class Body { None, Rewindable, OneWay };
    struct Case {
        const char* name;
        web::http::method method;
        Body body;
        std::string before;  // what the server sends before it drops the request
        bool resent;
    };
    const Case cases[] = {
        {"GET", web::http::methods::GET, Body::None, "", true},
        {"PUT with a body that can be read again", web::http::methods::PUT, Body::Rewindable, "", true},
        {"DELETE", web::http::methods::DEL, Body::None, "", true},
        {"POST with a body that can be read again", web::http::methods::POST, Body::Rewindable, "", true},
        {"PATCH with a body that can be read again", web::http::methods::PATCH, Body::Rewindable, "", true},
        {"POST with a body that cannot be read again", web::http::methods::POST, Body::OneWay, "", false},
        {"GET after part of a status line", web::http::methods::GET, Body::None, "HTTP/1.1 20", false},
        {"POST after an interim answer", web::http::methods::POST, Body::Rewindable, "HTTP/1.1 100 Continue\r\n\r\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every connection answers one request and drops the next one, as a server whose
        // keep-alive time ran out just then; the requests that new connections carried are kept.
        std::mutex mutex;
        std::vector<std::string> answered;
        ScriptedServer server([&](ScriptedServer::Connection& connection) {
            const std::string first = connection.readRequest();
            {
                std::lock_guard<std::mutex> lock(mutex);
                answered.push_back(first);
            }
            connection.write(kOk);
            if (connection.readRequest().empty()) return;
            if (!c.before.empty()) connection.write(c.before);
            connection.closeAbruptly();
        });
        auto client = transporttest::client(server.origin());
        ASSERT_TRUE(fetch(*client, get()).ok());
        transporttest::PhaseLog log;
        web::http::http_request request(c.method);
        if (c.body == Body::Rewindable) request.set_body(std::string("payload"));
        if (c.body == Body::OneWay) {
            Concurrency::streams::producer_consumer_buffer<uint8_t> oneWay;
            const std::string payload = "payload";
            oneWay.putn_nocopy(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()).wait();
            oneWay.close(std::ios_base::out).wait();
            request.set_body(oneWay.create_istream(), payload.size());
        }
        network::transport::set_performance_tracker(request, log.tracker());
        const Exchange exchange = fetch(*client, request);
        if (c.resent) {
            EXPECT_TRUE(exchange.ok()) << exchange.what;
            ASSERT_EQ(server.connections(), 2);
            const std::vector<int> phases = log.phases();
            EXPECT_EQ(std::count(phases.begin(), phases.end(), 13), 2) << "each attempt is reported";
            std::lock_guard<std::mutex> lock(mutex);
            ASSERT_EQ(answered.size(), 2u);
            EXPECT_EQ(answered[1].rfind(std::string(c.method) + " ", 0), 0u) << answered[1];
            if (c.body != Body::None) {
                EXPECT_EQ(answered[1].substr(answered[1].size() - 7), "payload");
            }
        } else {
            EXPECT_FALSE(exchange.answered);
            EXPECT_EQ(exchange.what, "Failed to read HTTP status line");
            EXPECT_EQ(exchange.error, std::errc::connection_aborted) << exchange.error.message();
            EXPECT_EQ(server.connections(), 1);
        }
    }
}

// A server that answers the first request of each connection and drops every later one
// unanswered, as a server whose keep-alive time runs out just as a request comes on a kept
// connection does (an idle close ends every kept connection at once). The requests to "/warm"
// are each held until `warm` of them came, so a client keeps that many connections; every other
// request is noted with its body, and with `dropNew` dropped on a new connection too.
class KeptConnectionDropper {
public:
    struct Arrival {
        bool onKeptConnection;
        std::string head;
        std::string body;  // as sent, chunked framing taken off
    };

    KeptConnectionDropper(int warm, bool dropNew)
        : mWarm(warm), mDropNew(dropNew), mServer([this](ScriptedServer::Connection& c) { serve(c); }) {}

    std::string origin() const { return mServer.origin(); }
    int connections() const { return mServer.connections(); }
    std::vector<Arrival> arrivals() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mArrivals;
    }
    // `count` requests at once on `client` keep as many connections.
    void keepConnections(web::http::client::http_client& client, int count) const {
        std::vector<pplx::task<Exchange>> warming;
        for (int i = 0; i < count; ++i) {
            warming.push_back(pplx::create_task([&client] { return fetch(client, get("/warm")); }));
        }
        for (auto& warm : warming) {
            const Exchange exchange = warm.get();
            EXPECT_TRUE(exchange.ok()) << exchange.what;
        }
    }

private:
    void serve(ScriptedServer::Connection& connection) {
        for (bool kept = false;; kept = true) {
            std::string head;
            std::string body;
            if (!readWholeRequest(connection, head, body)) return;
            if (head.rfind("GET /warm ", 0) == 0) {
                std::unique_lock<std::mutex> lock(mMutex);
                ++mWarmed;
                mArrived.notify_all();
                if (!mArrived.wait_for(lock, 60s, [&] { return mWarmed >= mWarm; })) return;
            } else {
                std::lock_guard<std::mutex> lock(mMutex);
                mArrivals.push_back({kept, head, body});
            }
            if (kept || (mDropNew && head.rfind("GET /warm ", 0) != 0)) {
                connection.closeAbruptly();
                return;
            }
            connection.write(kOk);
        }
    }

    const int mWarm;
    const bool mDropNew;
    mutable std::mutex mMutex;
    std::condition_variable mArrived;
    int mWarmed = 0;
    std::vector<Arrival> mArrivals;
    ScriptedServer mServer;
};

// A body whose every byte tells where it stands, so a body sent from the wrong place differs.
std::string positionalBytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    return bytes;
}

// Every kept connection of the client is stale, as after a server's idle close: a request that
// meets one goes out once more, on a new connection rather than on the next kept one, with the
// body it carried the first time, read again from where the caller's stream stood, not from the
// stream's start.
TEST(TransportConnectionTest, ARequestThatMetAStaleConnectionGoesOutAgainOnANewOneWithItsBody) {
    testing_support::TestFolder folder;
    const std::string payload = positionalBytes(5000);
    const std::string file = folder.write("upload.bin", payload);
    struct Sent {
        const char* name;
        std::function<web::http::http_request()> make;
        std::string body;  // what the server must receive
    };
    auto fileBody = [&file](web::http::method method, size_t from) {
        web::http::http_request request(method);
        request.set_request_uri("/resend");
        Concurrency::streams::istream stream = Concurrency::streams::file_stream<uint8_t>::open_istream(file).get();
        if (from > 0) stream.seek(static_cast<Concurrency::streams::istream::pos_type>(from));
        request.set_body(stream, std::filesystem::file_size(file) - from);
        return request;
    };
    const Sent sent[] = {
        {"GET", [] { return get("/resend"); }, ""},
        {"POST of a string",
         [&] {
             web::http::http_request request(web::http::methods::POST);
             request.set_request_uri("/resend");
             request.set_body(payload);
             return request;
         },
         payload},
        {"POST of a stream, chunked",
         [&] {
             web::http::http_request request(web::http::methods::POST);
             request.set_request_uri("/resend");
             request.set_body(Concurrency::streams::bytestream::open_istream(payload));
             return request;
         },
         payload},
        {"PUT of a file", [&] { return fileBody(web::http::methods::PUT, 0); }, payload},
        {"PUT of the rest of a file, from byte 1,000", [&] { return fileBody(web::http::methods::PUT, 1000); },
         payload.substr(1000)},
    };
    for (int kept : {1, 2, network::transport::http_client_config::kDefaultMaxConnectionsPerHost}) {
        for (const Sent& s : sent) {
            SCOPED_TRACE(std::to_string(kept) + " kept connections, " + s.name);
            KeptConnectionDropper server(kept, false);
            auto client = transporttest::client(server.origin());
            server.keepConnections(*client, kept);
            ASSERT_EQ(server.connections(), kept);

            const Exchange exchange = fetch(*client, s.make());
            EXPECT_TRUE(exchange.ok()) << exchange.what;
            EXPECT_EQ(exchange.body, "ok");
            const std::vector<KeptConnectionDropper::Arrival> arrivals = server.arrivals();
            ASSERT_EQ(arrivals.size(), 2u) << "sent once on a kept connection and once on a new one";
            EXPECT_TRUE(arrivals[0].onKeptConnection);
            EXPECT_FALSE(arrivals[1].onKeptConnection);
            EXPECT_EQ(arrivals[1].head, arrivals[0].head);
            EXPECT_TRUE(arrivals[0].body == s.body) << "first sent from the caller's place in the stream";
            EXPECT_TRUE(arrivals[1].body == arrivals[0].body) << "sent again with other bytes";
            EXPECT_EQ(server.connections(), kept + 1);
        }
    }
}

// The request sent again meets a dropped connection too: it fails then, as any other request
// whose answer never came, rather than going out a third time.
TEST(TransportConnectionTest, AStaleConnectionResendsARequestOnlyOnce) {
    KeptConnectionDropper server(2, true);
    auto client = transporttest::client(server.origin());
    server.keepConnections(*client, 2);
    web::http::http_request post(web::http::methods::POST);
    post.set_request_uri("/resend");
    post.set_body(std::string("payload"));
    const Exchange exchange = fetch(*client, post);
    EXPECT_FALSE(exchange.answered);
    EXPECT_EQ(exchange.what, "Failed to read HTTP status line");
    EXPECT_EQ(server.arrivals().size(), 2u);
    EXPECT_EQ(server.connections(), 3) << "a kept connection and a new one were tried, and no third one";
}

// A request sent again after a stale connection takes that connection's place under the per-host
// limit: a request that waits for a connection meanwhile goes on waiting, and rides the new
// connection once the resent request is answered, rather than opening one past the limit.
TEST(TransportConnectionTest, ARequestSentAgainKeepsItsPlaceUnderThePerHostLimit) {
    std::mutex mutex;
    std::condition_variable changed;
    bool dropFirst = false;
    std::vector<std::pair<int, std::string>> arrivals;  // the connection's number, the request line
    std::atomic<int> accepted{0};
    ScriptedServer server([&](ScriptedServer::Connection& connection) {
        const int mine = ++accepted;
        for (bool kept = false;; kept = true) {
            const std::string request = connection.readRequest();
            if (request.empty()) return;
            {
                std::unique_lock<std::mutex> lock(mutex);
                arrivals.emplace_back(mine, request.substr(0, request.find("\r\n")));
                changed.notify_all();
                // The first connection's server gave up on it just as the request came.
                if (mine == 1 && kept) {
                    changed.wait(lock, [&] { return dropFirst; });
                    lock.unlock();
                    connection.closeAbruptly();
                    return;
                }
            }
            // The request sent again is answered only once a connection past the limit has had
            // time to show.
            if (mine == 2 && !kept) testsupport::waitUntil([&] { return accepted > 2; }, 1500ms);
            connection.write(kOk);
        }
    });
    network::transport::http_client_config config;
    config.set_max_connections_per_host(1);
    auto client = transporttest::client(server.origin(), config);
    ASSERT_TRUE(fetch(*client, get("/warm")).ok());

    web::http::http_request first(web::http::methods::POST);
    first.set_request_uri("/first");
    first.set_body(std::string("payload"));
    auto firstDone = pplx::create_task([&] { return fetch(*client, first); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return arrivals.size() == 2; }));
    }
    // The one connection the limit allows carries the first request: the second waits for it.
    transporttest::PhaseLog secondPhases;
    web::http::http_request second = get("/second");
    network::transport::set_performance_tracker(second, secondPhases.tracker());
    auto secondResponse = network::transport::request(*client, second);
    const std::vector<int> started = secondPhases.phases();
    ASSERT_NE(std::find(started.begin(), started.end(), 13), started.end()) << "the second request began waiting";
    EXPECT_EQ(std::find(started.begin(), started.end(), 4), started.end()) << "the second request went out";
    {
        std::lock_guard<std::mutex> lock(mutex);
        dropFirst = true;
    }
    changed.notify_all();

    const Exchange firstExchange = firstDone.get();
    EXPECT_TRUE(firstExchange.ok()) << firstExchange.what;
    web::http::http_response secondAnswer = secondResponse.get();
    EXPECT_EQ(secondAnswer.status_code(), 200);
    secondAnswer.content_ready().wait();
    EXPECT_EQ(server.connections(), 2) << "a connection opened past the limit";
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(arrivals.size(), 4u);
    EXPECT_EQ(arrivals[2], std::make_pair(2, std::string("POST /first HTTP/1.1")));
    EXPECT_EQ(arrivals[3], std::make_pair(2, std::string("GET /second HTTP/1.1")))
        << "the waiting request rides the new connection";
}

// A request the server read on a kept connection and is slow to answer ends at its time-out as
// a time-out: the close that ends it is the client's own, never a stale connection's, so the
// request is never sent again, whatever its body and whether TLS carries it, and however many
// exchanges the connection carried before it (the time-outs share one system timer, which
// their starts and ends never move back).
TEST(TransportConnectionTest, ATimeOutOnAKeptConnectionIsATimeOutAndTheRequestGoesOutOnce) {
    testing_support::TestFolder folder;
    const std::string payload = positionalBytes(5000);
    const std::string file = folder.write("upload.bin", payload);
    struct Sent {
        const char* name;
        std::function<web::http::http_request()> make;
        // Exchanges answered at once on the connection before this one.
        int keptBefore = 1;
    };
    const Sent sent[] = {
        {"GET", [] { return get("/slow"); }},
        {"GET after 50 exchanges", [] { return get("/slow"); }, 50},
        {"POST of a string",
         [&] {
             web::http::http_request request(web::http::methods::POST);
             request.set_request_uri("/slow");
             request.set_body(payload);
             return request;
         }},
        {"POST of a stream from byte 1,000",
         [&] {
             web::http::http_request request(web::http::methods::POST);
             request.set_request_uri("/slow");
             Concurrency::streams::istream stream = Concurrency::streams::bytestream::open_istream(payload);
             stream.seek(1000);
             request.set_body(stream, payload.size() - 1000);
             return request;
         }},
        {"PUT of a file",
         [&] {
             web::http::http_request request(web::http::methods::PUT);
             request.set_request_uri("/slow");
             request.set_body(Concurrency::streams::file_stream<uint8_t>::open_istream(file).get(), payload.size());
             return request;
         }},
    };
    constexpr auto kTimeout = 1s;
    for (const bool tls : {false, true}) {
        for (const Sent& s : sent) {
            SCOPED_TRACE(std::string(tls ? "TLS, " : "plain, ") + s.name);
            // The warm-up request is answered at once; every other one after twice the time-out,
            // unless the row ended first.
            struct Seen {
                std::mutex mutex;
                std::condition_variable ended;
                bool rowEnded = false;
                int slowRequests = 0;
                bool answered = false;
            } seen;
            ScriptedServer server(
                [&](ScriptedServer::Connection& connection) {
                    for (;;) {
                        std::string head;
                        std::string body;
                        if (!readWholeRequest(connection, head, body)) return;
                        if (head.rfind("GET /warm ", 0) == 0) {
                            connection.write(kOk);
                            continue;
                        }
                        std::unique_lock<std::mutex> lock(seen.mutex);
                        ++seen.slowRequests;
                        if (seen.ended.wait_for(lock, 2 * kTimeout, [&] { return seen.rowEnded; })) return;
                        seen.answered = true;
                        lock.unlock();
                        connection.write(kOk);
                    }
                },
                tls ? std::optional<testsupport::ServerTls>(testsupport::loopbackServerTls()) : std::nullopt);
            network::transport::http_client_config config = transporttest::trustingTestRoot();
            config.set_timeout(kTimeout);
            auto client = transporttest::client(server.origin(), config);
            // A handshake on a loaded machine may take longer than the time-out: asked again.
            bool warm = false;
            for (int attempt = 0; attempt < 10 && !warm; ++attempt) warm = fetch(*client, get("/warm")).ok();
            ASSERT_TRUE(warm);
            for (int kept = 1; kept < s.keptBefore; ++kept) ASSERT_TRUE(fetch(*client, get("/warm")).ok());
            const int connected = server.connections();

            const Exchange exchange = fetch(*client, s.make());
            bool answeredFirst = false;
            int copies = 0;
            {
                std::lock_guard<std::mutex> lock(seen.mutex);
                answeredFirst = seen.answered;
                copies = seen.slowRequests;
                seen.rowEnded = true;
            }
            seen.ended.notify_all();
            EXPECT_TRUE(exchange.failed);
            EXPECT_FALSE(exchange.answered);
            EXPECT_EQ(exchange.error, std::errc::timed_out) << exchange.what << ": " << exchange.error.message();
            EXPECT_FALSE(answeredFirst) << "the request ended only once the server's answer was due";
            EXPECT_EQ(copies, 1) << "the server saw the request more than once";
            EXPECT_EQ(server.connections(), connected) << "the request went out again on a new connection";
        }
    }
}

// A resolver that answers nothing until it is cancelled.
class SilentResolver : public network::transport::TCPResolver {
public:
    void async_resolve(const std::string&, const std::string&, handler_t handler) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mHandler = std::move(handler);
    }
    void cancel() override {
        handler_t handler;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            handler.swap(mHandler);
        }
        if (handler) handler(boost::asio::error::operation_aborted, network::transport::EndpointList());
    }

private:
    std::mutex mMutex;
    handler_t mHandler;
};

struct SilentResolution {
    SilentResolution() {
        network::transport::TCPResolver::setFactory(
            [](boost::asio::io_context&) { return std::make_shared<SilentResolver>(); });
    }
    ~SilentResolution() { network::transport::TCPResolver::setFactory(nullptr); }
};

TEST(TransportConnectionTest, ATimeOutEndsTheStepThatWaitsWithItsMessage) {
    ScriptedServer silent([](ScriptedServer::Connection& connection) { connection.hold(); });
    // When the head went out (0: not yet), so that a machine too busy to send it within the
    // time-out is told apart from a transport that reports the wrong step.
    // Only the newest connection's head counts: an earlier try's may go out late.
    std::atomic<std::chrono::steady_clock::rep> headSentAt{0};
    std::atomic<int> halfBodyConnections{0};
    ScriptedServer halfBody([&](ScriptedServer::Connection& connection) {
        const int mine = ++halfBodyConnections;
        connection.readRequest();
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
        if (mine == halfBodyConnections) headSentAt = std::chrono::steady_clock::now().time_since_epoch().count();
        connection.hold();
    });
    UnansweredListener unanswered;
    struct Case {
        const char* name;
        std::string origin;
        bool silentResolver;
        std::string message;
        std::chrono::milliseconds timeout;
        // Another request holds the one connection the limit allows all along.
        bool noConnectionFree = false;
    };
    // The body case needs the head to arrive before the time-out: a loaded machine (a
    // sanitizer run beside other builds) can take longer than that to send it, so a run whose
    // head went out only after the time-out fired is tried again with twice the time-out.
    const Case cases[] = {
        {"a silent server", silent.origin(), false, "Failed to read HTTP status line", 300ms},
        {"a body that stops", halfBody.origin(), false, "Failed to read response body", 2s},
        {"a connection never accepted", unanswered.origin(), false, "Request canceled by user.", 300ms},
        {"a name never resolved", "http://unanswered.test:1", true, "Error resolving address", 300ms},
        {"no connection free", silent.origin(), false, "Timed out waiting for a connection to the server", 300ms, true},
    };
    for (const Case& c : cases) {
        std::optional<SilentResolution> resolution;
        if (c.silentResolver) resolution.emplace();
        network::transport::http_client_config config;
        config.set_timeout(c.timeout);
        pplx::cancellation_token_source holding;
        std::optional<pplx::task<web::http::http_response>> holder;
        if (c.noConnectionFree) {
            config.set_max_connections_per_host(1);
            network::transport::http_client_config patient = config;
            patient.set_timeout(60s);
            holder = network::transport::request(*transporttest::client(c.origin, patient), get(), holding.get_token());
        }
        const auto started = std::chrono::steady_clock::now();
        auto attemptStarted = started;
        Exchange exchange = fetch(*transporttest::client(c.origin, config), get());
        for (int late = 0; c.origin == halfBody.origin() && late < 4; ++late) {
            // Sent within the first half of the time-out, the head leaves the client the other
            // half to read it: a wrong report then is the transport's.
            const auto half = config.timeout<std::chrono::steady_clock::duration>() / 2;
            const auto sent = headSentAt.exchange(0);
            if (sent != 0 && sent - attemptStarted.time_since_epoch().count() <= half.count()) break;
            config.set_timeout(config.timeout<std::chrono::milliseconds>() * 2);
            attemptStarted = std::chrono::steady_clock::now();
            exchange = fetch(*transporttest::client(c.origin, config), get());
        }
        holding.cancel();
        if (holder) {
            try {
                holder->get();
            } catch (const std::exception&) {
            }
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, config.timeout<std::chrono::milliseconds>() * 2 + 30s)
            << c.name;
        EXPECT_TRUE(exchange.failed) << c.name;
        EXPECT_EQ(exchange.what, c.message) << c.name;
        EXPECT_EQ(exchange.error, std::errc::timed_out) << c.name << ": " << exchange.error.message();
    }
}

TEST(TransportConnectionTest, CancellationEndsTheRequestOnceAtEveryStep) {
    std::atomic<int> heads{0};
    ScriptedServer halfBody([&](ScriptedServer::Connection& connection) {
        for (std::string request = connection.readRequest(); !request.empty(); request = connection.readRequest()) {
            if (request.find("GET /whole") == 0) {
                connection.write(kOk);
                continue;
            }
            connection.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst bytes");
            ++heads;
        }
    });
    UnansweredListener unanswered;
    ScriptedServer silent([](ScriptedServer::Connection& connection) { connection.hold(); });

    {  // Before anything is sent.
        pplx::cancellation_token_source source;
        source.cancel();
        transporttest::PhaseLog log;
        web::http::http_request request = get();
        network::transport::set_performance_tracker(request, log.tracker());
        const Exchange exchange = fetch(*transporttest::client(silent.origin()), request, source.get_token());
        EXPECT_EQ(exchange.error, std::errc::operation_canceled);
        EXPECT_EQ(exchange.what, "Request canceled by user.");
        EXPECT_EQ(log.phases(), (std::vector<int>{12, 13}));
        EXPECT_EQ(silent.connections(), 0);
    }
    struct Case {
        const char* name;
        std::string origin;
        std::function<bool()> waiting;
    };
    const Case cases[] = {
        {"while connecting", unanswered.origin(),
         [] {
             std::this_thread::sleep_for(100ms);
             return true;
         }},
        {"while waiting for the head", silent.origin(), [&] { return silent.connections() == 1; }},
        {"while reading the body", halfBody.origin(), [&] { return heads == 1; }},
    };
    for (const Case& c : cases) {
        auto client = transporttest::client(c.origin);
        pplx::cancellation_token_source source;
        std::atomic<int> completions{0};
        auto task = network::transport::request(*client, get(), source.get_token())
                        .then([](web::http::http_response response) { return response.extract_vector(); })
                        .then([&](pplx::task<std::vector<unsigned char>> body) {
                            ++completions;
                            body.get();
                        });
        ASSERT_TRUE(testsupport::waitUntil(c.waiting)) << c.name;
        source.cancel();
        try {
            task.get();
            ADD_FAILURE() << c.name << ": completed";
        } catch (const web::http::http_exception& e) {
            EXPECT_EQ(e.error_code(), std::errc::operation_canceled) << c.name << ": " << e.what();
        }
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(completions, 1) << c.name;
        // A connection that was cancelled is never handed to the next request.
        if (c.origin == halfBody.origin()) {
            EXPECT_TRUE(fetch(*client, get("/whole")).ok());
            EXPECT_EQ(halfBody.connections(), 2);
        }
    }
}

TEST(TransportConnectionTest, OrderedRequestsGoOneAtATime) {
    std::atomic<int> inFlight{0};
    std::atomic<int> most{0};
    ScriptedServer server([&](ScriptedServer::Connection& connection) {
        for (std::string request = connection.readRequest(); !request.empty(); request = connection.readRequest()) {
            most = std::max(most.load(), ++inFlight);
            std::this_thread::sleep_for(20ms);
            --inFlight;
            connection.write(kOk);
        }
    });
    network::transport::http_client_config config;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    config.set_guarantee_order(true);
#pragma GCC diagnostic pop
    auto client = transporttest::client(server.origin(), config);
    std::vector<pplx::task<web::http::http_response>> sent;
    for (int i = 0; i < 4; ++i) sent.push_back(network::transport::request(*client, get("/" + std::to_string(i))));
    for (auto& task : sent) EXPECT_EQ(task.get().status_code(), 200);
    EXPECT_EQ(most, 1);
    EXPECT_EQ(server.connections(), 1) << "each request took the connection the one before left";
}

TEST(TransportConnectionTest, TheCompletionsOfAClientsTransferStayOnOneThread) {
    // A transfer whose completions moved from thread to thread paid a wake-up for each.
    NginxServer server(tlsServer());
    const std::string content(16u << 20, 'x');
    server.writeFile("big.bin", content);
    auto client = transporttest::client(server.origin());
    for (int round = 0; round < 2; ++round) {
        std::mutex mutex;
        std::set<std::thread::id> threads;
        web::http::http_request request = get("/big.bin");
        request.set_progress_handler([&](web::http::message_direction::direction direction, uint64_t) {
            if (direction != web::http::message_direction::download) return;
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        });
        web::http::http_response response = network::transport::request(*client, request).get();
        EXPECT_EQ(response.extract_vector().get().size(), content.size());
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(threads.size(), 1u) << "round " << round;
    }
}

TEST(TransportConnectionTest, ARequestGoesOnWhileTheTaskPoolAndTheLibrarysPoolAreBlocked) {
    NginxServer server(tlsServer());
    auto client = transporttest::client(server.origin());
    // The transport's sockets and timers must need neither pool.
    testsupport::BlockedDefaultPools pools;
    pools.block();
    ASSERT_TRUE(pools.allBlocked(20s));
    pplx::task<web::http::http_response> response = network::transport::request(*client, get("/ok"));
    const bool answered = testsupport::waitUntil([&] { return response.is_done(); }, 10s);
    pools.release();
    ASSERT_TRUE(answered) << "no answer while the task pool and the library's pool were blocked";
    EXPECT_EQ(response.get().status_code(), 200);
    EXPECT_EQ(response.get().extract_string().get(), "fine");
}

// Runs in a child process: one connection pooled and one carrying a request that never ends
// when the process exits.
void exitWithConnectionsAlive(const std::string& origin) {
    static auto* pooled = new std::shared_ptr<web::http::client::http_client>(transporttest::client(origin));
    static auto* busy = new std::shared_ptr<web::http::client::http_client>(transporttest::client(origin));
    if (!fetch(**pooled, get()).ok()) std::exit(2);
    static std::atomic<bool> written{false};
    web::http::http_request held = get("/held");
    network::transport::set_performance_tracker(held, [](network::transport::request_phase phase) {
        if (phase == network::transport::request_phase::request_written) written = true;
    });
    static auto* pending = new pplx::task<web::http::http_response>(network::transport::request(**busy, held));
    (void)pending;
    if (!testsupport::waitUntil([] { return written.load(); })) std::exit(3);
    std::exit(0);
}

TEST(TransportConnectionTest, TheProcessMayEndWithConnectionsPooledAndInUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The server runs in this process only: the child, which runs this test again up to the
    // statement below, finds the variable set and uses this server.
    constexpr const char* kServerPort = "CORLITH_TRANSPORT_EXIT_TEST_PORT";
    std::unique_ptr<ScriptedServer> server;
    testing_support::ScopedEnvironment environment;
    if (!std::getenv(kServerPort)) {
        server = std::make_unique<ScriptedServer>([](ScriptedServer::Connection& connection) {
            for (std::string request = connection.readRequest(); !request.empty(); request = connection.readRequest()) {
                if (request.find("GET /held") == 0) {
                    connection.hold();
                    return;
                }
                connection.write(kOk);
            }
        });
        environment.set(kServerPort, std::to_string(server->port()));
    }
    const std::string origin = std::string("http://127.0.0.1:") + std::getenv(kServerPort);
    EXPECT_EXIT(exitWithConnectionsAlive(origin), ::testing::ExitedWithCode(0), "");
}

}  // namespace
