#pragma once

// A small TCP (or TLS) server on 127.0.0.1 for what a real web server will not do: malformed
// status lines, connections closed in the middle of a body, peers that never answer. Each
// accepted connection runs the test's script on a thread of its own; the script reads and
// writes through the Connection it is given. Destroying the server closes the listening
// socket and every connection (which ends any read or hold in progress) and joins all its
// threads, so nothing it started outlives it.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "tests/support/NginxServer.h"

namespace testsupport {

class ScriptedServer {
public:
    class Connection {
    public:
        Connection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls)
            : mSocket(std::move(socket)), mDescriptor(mSocket.native_handle()) {
            if (tls) mTls = std::make_unique<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>>(mSocket, *tls);
        }

        // Completes the TLS handshake (done before the script runs); false when it failed.
        bool handshake() {
            if (!mTls) return true;
            boost::system::error_code error;
            mTls->handshake(boost::asio::ssl::stream_base::server, error);
            return !error;
        }

        // The request's head (up to and including the empty line), then as many body bytes as
        // its Content-Length says. Empty when the peer closed first.
        std::string readRequest() {
            std::string head = readUntil("\r\n\r\n");
            if (head.empty()) return head;
            size_t length = 0;
            const std::string lower = toLower(head);
            const size_t at = lower.find("\r\ncontent-length:");
            if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
            while (mBuffer.size() < length && readSome()) {
            }
            const std::string body = mBuffer.substr(0, std::min(length, mBuffer.size()));
            mBuffer.erase(0, body.size());
            return head + body;
        }

        // The bytes up to and including `marker`; empty when the peer closed first.
        std::string readUntil(const std::string& marker) {
            for (;;) {
                const size_t at = mBuffer.find(marker);
                if (at != std::string::npos) {
                    std::string text = mBuffer.substr(0, at + marker.size());
                    mBuffer.erase(0, text.size());
                    return text;
                }
                if (!readSome()) return std::string();
            }
        }

        bool write(const std::string& bytes) {
            boost::system::error_code error;
            if (mTls)
                boost::asio::write(*mTls, boost::asio::buffer(bytes), error);
            else
                boost::asio::write(mSocket, boost::asio::buffer(bytes), error);
            return !error;
        }

        // Sends each piece as a TLS record of its own (plain bytes without TLS), all in one TCP
        // segment, so the peer reads them together.
        bool writeRecords(const std::vector<std::string>& pieces) {
            int on = 1;
            ::setsockopt(mDescriptor, IPPROTO_TCP, TCP_CORK, &on, sizeof(on));
            bool written = true;
            for (const std::string& piece : pieces) written = written && write(piece);
            int off = 0;
            ::setsockopt(mDescriptor, IPPROTO_TCP, TCP_CORK, &off, sizeof(off));
            return written;
        }

        // Ends the connection at the TCP level: over TLS without the TLS close, as a peer that
        // crashes or cuts the line does.
        void closeAbruptly() {
            std::lock_guard<std::mutex> lock(mCloseMutex);
            boost::system::error_code ignored;
            mSocket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            mSocket.close(ignored);
            mClosed = true;
        }

        // Ends the connection as a TLS peer should: TLS's close (close_notify) first, then the
        // TCP close once the peer answered it or closed its side. Without TLS, as closeAbruptly.
        void closeWithTls() {
            if (mTls) {
                boost::system::error_code ignored;
                mTls->shutdown(ignored);
            }
            closeAbruptly();
        }

        // Ends the connection with a TCP reset (nothing more is sent, not even the TLS close).
        void reset() {
            std::lock_guard<std::mutex> lock(mCloseMutex);
            boost::system::error_code ignored;
            mSocket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
            mSocket.close(ignored);
            mClosed = true;
        }

        // Carries bytes both ways between this (plain) connection and 127.0.0.1:`port`, as a
        // proxy's tunnel does, until either side closes or the server stops. Bytes already read
        // past the last request go first.
        void relay(uint16_t port) {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket upstream(io);
            boost::system::error_code error;
            upstream.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
            if (error) return;
            if (!mBuffer.empty()) boost::asio::write(upstream, boost::asio::buffer(mBuffer), error);
            mBuffer.clear();
            std::thread back([&] {
                char chunk[16384];
                boost::system::error_code readError;
                for (;;) {
                    const size_t read = upstream.read_some(boost::asio::buffer(chunk), readError);
                    if (readError || read == 0 || !write(std::string(chunk, read))) break;
                }
                interrupt();
            });
            char chunk[16384];
            for (;;) {
                const size_t read = mSocket.read_some(boost::asio::buffer(chunk), error);
                if (error || read == 0) break;
                boost::asio::write(upstream, boost::asio::buffer(chunk, read), error);
                if (error) break;
            }
            upstream.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
            back.join();
        }

        // Keeps the connection open, sending nothing, until the peer closes it or the server
        // stops.
        void hold() {
            while (readSome()) {
            }
        }

        // Keeps the connection open without reading another byte, as a server that stopped
        // listening does: what the peer still sends piles up until its writes stall. Ends when
        // the peer closes the connection or the server stops.
        void holdUnread() {
            pollfd watched{mDescriptor, POLLRDHUP, 0};
            while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
            }
        }

        // Unblocks whatever the script is doing on the connection, from another thread: a
        // plain system call on the descriptor, which the script's thread is reading through.
        void interrupt() {
            std::lock_guard<std::mutex> lock(mCloseMutex);
            if (!mClosed) ::shutdown(mDescriptor, SHUT_RDWR);
        }

    private:
        static std::string toLower(std::string text) {
            for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return text;
        }

        bool readSome() {
            char chunk[4096];
            boost::system::error_code error;
            const size_t read = mTls ? mTls->read_some(boost::asio::buffer(chunk), error)
                                     : mSocket.read_some(boost::asio::buffer(chunk), error);
            if (error || read == 0) return false;
            mBuffer.append(chunk, read);
            return true;
        }

        std::mutex mCloseMutex;
        bool mClosed = false;
        boost::asio::ip::tcp::socket mSocket;
        const int mDescriptor;
        std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> mTls;
        std::string mBuffer;
    };

    using Script = std::function<void(Connection&)>;

    // Listens on `address` (127.0.0.1, or ::1 for an IPv6 peer) at a free port. A
    // `securityLevel` (OpenSSL's) replaces the system's for the server's TLS context, so it can
    // present keys and signatures that the system calls too weak.
    explicit ScriptedServer(Script script, std::optional<ServerTls> tls = std::nullopt,
                            const std::string& address = "127.0.0.1", std::optional<int> securityLevel = std::nullopt)
        : mScript(std::move(script)), mAcceptor(mIo) {
        if (tls) {
            mTlsContext = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
            if (securityLevel) SSL_CTX_set_security_level(mTlsContext->native_handle(), *securityLevel);
            mTlsContext->use_certificate_chain_file(tls->chainFile);
            mTlsContext->use_private_key_file(tls->keyFile, boost::asio::ssl::context::pem);
            if (!tls->ocspResponseFile.empty()) {
                std::ifstream in(tls->ocspResponseFile, std::ios::binary);
                mStaple.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                SSL_CTX_set_tlsext_status_cb(mTlsContext->native_handle(), staple);
                SSL_CTX_set_tlsext_status_arg(mTlsContext->native_handle(), &mStaple);
            }
        }
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(address), 0);
        mAcceptor.open(endpoint.protocol());
        mAcceptor.bind(endpoint);
        mAcceptor.listen();
        mEndpoint = mAcceptor.local_endpoint();
        mPort = mEndpoint.port();
        mAcceptorDescriptor = mAcceptor.native_handle();
        mAcceptThread = std::thread([this] { acceptLoop(); });
    }

    ~ScriptedServer() {
        mStopping = true;
        // A system call, not the acceptor: the accepting thread is inside it.
        ::shutdown(mAcceptorDescriptor, SHUT_RDWR);
        mAcceptThread.join();
        boost::system::error_code ignored;
        mAcceptor.close(ignored);
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (const auto& connection : mConnections) connection->interrupt();
            threads.swap(mThreads);
        }
        for (std::thread& thread : threads) thread.join();
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t port() const { return mPort; }
    const boost::asio::ip::tcp::endpoint& endpoint() const { return mEndpoint; }
    std::string origin() const {
        const std::string host =
            mEndpoint.address().is_v6() ? "[" + mEndpoint.address().to_string() + "]" : mEndpoint.address().to_string();
        return std::string(mTlsContext ? "https://" : "http://") + host + ":" + std::to_string(mPort);
    }
    // Connections accepted so far.
    int connections() const { return mAccepted.load(); }

private:
    // Hands the client the stapled OCSP response it asked for.
    static int staple(SSL* ssl, void* argument) {
        const auto* response = static_cast<const std::string*>(argument);
        auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(response->size()));
        if (!copy) return SSL_TLSEXT_ERR_NOACK;
        std::memcpy(copy, response->data(), response->size());
        SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(response->size()));
        return SSL_TLSEXT_ERR_OK;
    }

    void acceptLoop() {
        while (!mStopping) {
            boost::system::error_code error;
            boost::asio::ip::tcp::socket socket(mIo);
            mAcceptor.accept(socket, error);
            if (error || mStopping) return;
            ++mAccepted;
            auto connection = std::make_shared<Connection>(std::move(socket), mTlsContext.get());
            std::lock_guard<std::mutex> lock(mMutex);
            mConnections.push_back(connection);
            mThreads.emplace_back([this, connection] {
                if (!connection->handshake()) return;
                try {
                    mScript(*connection);
                } catch (...) {
                }
            });
        }
    }

    Script mScript;
    boost::asio::io_context mIo;
    std::unique_ptr<boost::asio::ssl::context> mTlsContext;
    std::string mStaple;
    boost::asio::ip::tcp::acceptor mAcceptor;
    boost::asio::ip::tcp::endpoint mEndpoint;
    uint16_t mPort = 0;
    int mAcceptorDescriptor = -1;
    std::atomic<bool> mStopping{false};
    std::atomic<int> mAccepted{0};
    std::mutex mMutex;
    std::vector<std::shared_ptr<Connection>> mConnections;
    std::vector<std::thread> mThreads;
    std::thread mAcceptThread;
};

}  // namespace testsupport
