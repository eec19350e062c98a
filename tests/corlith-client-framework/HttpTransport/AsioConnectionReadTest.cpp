#include "HttpTransport/AsioConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <openssl/ssl.h>
#include <pplx/threadpool.h>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/LoopbackPki.h"
#include "tests/support/WaitUntil.h"

namespace {

using boost::asio::ip::tcp;
using network::transport::asio_connection;
using network::transport::receive_buffer;

boost::asio::io_context& sharedIo() { return crossplat::threadpool::shared_instance().service(); }

// A connection to a peer on 127.0.0.1 that the test drives with blocking calls.
struct Pair {
    boost::asio::io_context peerIo;
    tcp::acceptor acceptor{peerIo, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    tcp::socket peer{peerIo};
    std::shared_ptr<asio_connection> connection = std::make_shared<asio_connection>(sharedIo());

    Pair() {
        std::promise<boost::system::error_code> connected;
        connection->async_connect(acceptor.local_endpoint(),
                                  [&](const boost::system::error_code& error) { connected.set_value(error); });
        acceptor.accept(peer);
        EXPECT_FALSE(connected.get_future().get());
    }

    // Sends `bytes` and waits until all of them wait in the connection's socket.
    void send(const std::string& bytes, bool thenClose) {
        boost::asio::write(peer, boost::asio::buffer(bytes));
        if (thenClose) peer.shutdown(tcp::socket::shutdown_send);
        auto* socket = static_cast<tcp::socket*>(connection->native_handle_for_options());
        EXPECT_TRUE(testsupport::waitUntil([&] {
            boost::system::error_code ignored;
            return socket->available(ignored) >= bytes.size();
        }));
    }

    struct Outcome {
        boost::system::error_code error;
        size_t size = 0;
        bool calledInside = false;
    };
    Outcome read(receive_buffer& buffer, size_t least, size_t most) {
        // A handler run inside the call runs on this thread; a posted one on a pool thread.
        const std::thread::id caller = std::this_thread::get_id();
        std::promise<Outcome> done;
        connection->read(buffer, least, most, [&](const boost::system::error_code& error) {
            done.set_value({error, buffer.size(), std::this_thread::get_id() == caller});
        });
        return done.get_future().get();
    }
};

// What a body read hands over when its bytes already wait: all of them up to `most` in one
// completion, never inside the call, and the end of the stream after `least` bytes only on the
// next read.
TEST(AsioConnectionReadTest, AReadTakesWhatWaitsUpToItsMostAndLeavesTheEndForTheNextRead) {
    struct Case {
        const char* name;
        size_t sent;
        bool closed;
        size_t least, most;
        size_t firstSize;
        boost::system::error_code firstError;
        size_t secondSize;  // what the buffer holds after a second read of (1, 1 MiB)
        boost::system::error_code secondError;
    };
    const boost::system::error_code ok;
    const boost::system::error_code eof = boost::asio::error::eof;
    const Case cases[] = {
        {"every waiting byte in one read", 48 * 1024, true, 1, 1024 * 1024, 48 * 1024, ok, 48 * 1024, eof},
        {"no more than most", 100, false, 1, 30, 30, ok, 100, ok},
        {"exactly what was asked", 100, false, 40, 40, 40, ok, 100, ok},
        {"the end before least fails the read", 10, true, 20, 20, 10, eof, 10, eof},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        pair.send(std::string(c.sent, 'x'), c.closed);
        receive_buffer buffer;
        const Pair::Outcome first = pair.read(buffer, c.least, c.most);
        EXPECT_FALSE(first.calledInside);
        EXPECT_EQ(first.error, c.firstError);
        EXPECT_EQ(first.size, c.firstSize);
        const Pair::Outcome second = pair.read(buffer, 1, 1024 * 1024);
        EXPECT_FALSE(second.calledInside);
        EXPECT_EQ(second.error, c.secondError);
        EXPECT_EQ(second.size, c.secondSize);
        pair.connection->close();
    }
}

// A body read over TLS takes the records waiting in the socket itself; what ends the stream
// reaches the read as it did through the TLS stream: TLS's close as the end, a cut connection
// as a cut, and a reset as a reset (a reset is reported by the socket only once).
TEST(AsioConnectionReadTest, ATlsBodyArrivesWholeAndItsEndIsReportedAsItCame) {
    enum class Ending { CloseNotify, Cut, Reset };
    struct Case {
        const char* name;
        size_t sent;
        Ending ending;
        boost::system::error_code endError;
    };
    const Case cases[] = {
        {"TLS's close after the body", 200 * 1024 + 7, Ending::CloseNotify, boost::asio::error::eof},
        {"the connection cut after the body", 100 * 1024, Ending::Cut, boost::asio::ssl::error::stream_truncated},
        {"a reset with nothing sent", 0, Ending::Reset, boost::asio::error::connection_reset},
    };
    const testsupport::ServerTls tls = testsupport::loopbackServerTls();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        // The server speaks TLS on its blocking socket itself, so its close is sent at once.
        boost::asio::ssl::context serverContext(boost::asio::ssl::context::tls_server);
        serverContext.use_certificate_chain_file(tls.chainFile);
        serverContext.use_private_key_file(tls.keyFile, boost::asio::ssl::context::pem);
        std::unique_ptr<SSL, decltype(&SSL_free)> server(SSL_new(serverContext.native_handle()), SSL_free);
        ASSERT_TRUE(server);
        SSL_set_fd(server.get(), pair.peer.native_handle());
        pair.connection->upgrade_to_tls(
            std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client));
        std::promise<boost::system::error_code> handshaken;
        pair.connection->start_handshake("127.0.0.1", false, nullptr,
                                         [&](const boost::system::error_code& error) { handshaken.set_value(error); });
        ASSERT_EQ(SSL_accept(server.get()), 1);
        ASSERT_FALSE(handshaken.get_future().get());

        std::string body(c.sent, '\0');
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
        for (size_t sent = 0; sent < body.size();) {
            const int wrote = SSL_write(server.get(), body.data() + sent, static_cast<int>(body.size() - sent));
            ASSERT_GT(wrote, 0);
            sent += static_cast<size_t>(wrote);
        }
        if (c.ending == Ending::CloseNotify) SSL_shutdown(server.get());
        if (c.ending == Ending::Reset) pair.peer.set_option(tcp::socket::linger(true, 0));
        pair.peer.close();
        // Everything (the reset included) is there before the reads start.
        auto* socket =
            static_cast<boost::asio::ssl::stream<tcp::socket&>*>(pair.connection->native_handle_for_options());
        socket->next_layer().wait(tcp::socket::wait_read);

        receive_buffer buffer;
        Pair::Outcome last;
        do {
            last = pair.read(buffer, 1, 1024 * 1024);
        } while (!last.error);
        EXPECT_EQ(last.error, c.endError) << last.error.message();
        const std::string arrived(static_cast<const char*>(buffer.data().data()), buffer.size());
        EXPECT_TRUE(arrived == body) << arrived.size() << " of " << body.size() << " bytes, or other bytes";
        pair.connection->close();
    }
}

}  // namespace
