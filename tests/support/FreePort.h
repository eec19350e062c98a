#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace testsupport {

// A TCP port on 127.0.0.1 that nothing listens on right now, for a server to start on. Another
// process may take it before the caller binds it; servers that start on it retry with a new one
// when it is taken. A port that must stay refused is a RefusedLoopbackPort.
inline uint16_t freeLoopbackPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// A TCP port on 127.0.0.1 at which every connection is refused for as long as this lives: a
// socket is bound to it and never listens. It is bound without SO_REUSEADDR, so no server can
// listen on the port meanwhile, nginx included, which binds with it. A port that was merely
// free (freeLoopbackPort) can be taken at once by another test's server in a parallel process,
// and what was meant to be refused then reaches that server and shows in its access log.
class RefusedLoopbackPort {
public:
    RefusedLoopbackPort() : mSocket(mIo) {
        mSocket.open(boost::asio::ip::tcp::v4());
        mSocket.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    }
    RefusedLoopbackPort(const RefusedLoopbackPort&) = delete;
    RefusedLoopbackPort& operator=(const RefusedLoopbackPort&) = delete;

    uint16_t port() const { return mSocket.local_endpoint().port(); }
    // "https://127.0.0.1:port"
    std::string httpsOrigin() const { return "https://127.0.0.1:" + std::to_string(port()); }

private:
    boost::asio::io_context mIo;
    boost::asio::ip::tcp::socket mSocket;
};

// Whether the process itself listens on 127.0.0.1:port. A server that found its port taken
// may keep retrying for a while, and meanwhile the program that took the port answers in its
// place: a connection that is accepted proves nothing about who accepted it.
inline bool listensOn(int processId, uint16_t port) {
    char address[16];
    std::snprintf(address, sizeof(address), "0100007F:%04X", static_cast<unsigned>(port));
    std::string inode;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (inode.empty() && std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, user, timeout, node;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> user >> timeout >> node;
        if (local == address && state == "0A") inode = node;  // 0A: listening
    }
    if (inode.empty() || inode == "0") return false;
    const std::string wanted = "socket:[" + inode + "]";
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(processId) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(it->path(), unreadable).string() == wanted) return true;
    }
    return false;
}

}  // namespace testsupport
