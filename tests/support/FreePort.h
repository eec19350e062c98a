#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

namespace testsupport {

// A TCP port on 127.0.0.1 that nothing listens on right now. Another process may take it
// before the caller binds it; servers that start on it retry with a new one when it is taken.
inline uint16_t freeLoopbackPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool acceptsConnections(uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    return !error;
}

}  // namespace testsupport
