#pragma once

// Peers on the dual-stack loopback for connection tests, without privileges: one that refuses
// at once, one that never answers, and a way to see what a test left open.

#include <cstddef>
#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace testsupport {

// Whether a socket can be bound to [::1] here (some containers and CI hosts have no IPv6).
inline bool ipv6LoopbackUsable() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code error;
    acceptor.open(boost::asio::ip::tcp::v6(), error);
    if (!error) acceptor.bind({boost::asio::ip::make_address("::1"), 0}, error);
    return !error;
}

// An address and port nothing listens on: a connection there is refused at once. The port was
// bound and released, so another process may take it meanwhile; tests use it right away.
class RefusingPeer {
public:
    explicit RefusingPeer(const std::string& address = "127.0.0.1") {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address(address), 0});
        mEndpoint = acceptor.local_endpoint();
    }
    const boost::asio::ip::tcp::endpoint& endpoint() const { return mEndpoint; }

private:
    boost::asio::ip::tcp::endpoint mEndpoint;
};

// A listener whose queue is full: it never accepts, and its one queue place is taken by a
// connection made at the start, so the system drops every later connection attempt, which
// then neither succeeds nor fails until the connecting side gives up.
class HangingPeer {
public:
    explicit HangingPeer(const std::string& address = "127.0.0.1", unsigned short port = 0)
        : mAcceptor(mIo), mQueued(mIo) {
        const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address(address), port);
        mAcceptor.open(at.protocol());
        mAcceptor.bind(at);
        mAcceptor.listen(0);
        mQueued.connect(mAcceptor.local_endpoint());
    }
    boost::asio::ip::tcp::endpoint endpoint() const { return mAcceptor.local_endpoint(); }
    std::string origin() const {
        const auto address = endpoint().address();
        const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
        return "http://" + host + ":" + std::to_string(endpoint().port());
    }

private:
    boost::asio::io_context mIo;
    boost::asio::ip::tcp::acceptor mAcceptor;
    boost::asio::ip::tcp::socket mQueued;
};

// The descriptors this process has open now.
inline size_t openDescriptorCount() {
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
         ++it) {
        ++count;
    }
    return count;
}

}  // namespace testsupport
