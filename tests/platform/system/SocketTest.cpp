#include "platform/system/Socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// A TCP connection on 127.0.0.1: both ends' descriptors.
struct LoopbackPair {
    int client = -1;
    int server = -1;

    LoopbackPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length)) {
            if (listener >= 0) ::close(listener);
            return;
        }
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            server = ::accept(listener, nullptr, nullptr);
        }
        ::close(listener);
    }
    ~LoopbackPair() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
};

// Nothing written, nothing waiting; once the peer stops reading and every buffer between is
// full, what was written waits; a descriptor that is not open is refused with the system's
// error and leaves the count alone.
TEST(SocketTest, CountsWhatThePeerHasNotAcknowledged) {
    LoopbackPair pair;
    ASSERT_GE(pair.server, 0);
    std::size_t bytes = 7;
    ASSERT_FALSE(platform::bytesAwaitingAcknowledgement(pair.client, bytes));
    EXPECT_EQ(bytes, 0u);

    ASSERT_EQ(::fcntl(pair.client, F_SETFL, O_NONBLOCK), 0);
    const std::vector<char> block(64 * 1024, 'x');
    while (::send(pair.client, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    ASSERT_FALSE(platform::bytesAwaitingAcknowledgement(pair.client, bytes));
    EXPECT_GT(bytes, 0u);

    bytes = 7;
    EXPECT_EQ(platform::bytesAwaitingAcknowledgement(-1, bytes), std::error_code(EBADF, std::system_category()));
    EXPECT_EQ(bytes, 7u);
}

}  // namespace
