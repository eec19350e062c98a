/*
 * Wraps single Linux calls on a socket's descriptor, turning errno into an error code and setting
 * the result only on success.
 */
#include "platform/system/Socket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::error_code bytesAwaitingAcknowledgement(int descriptor, std::size_t& bytes) {
    int queued = 0;
    if (::ioctl(descriptor, SIOCOUTQ, &queued) != 0) return std::error_code(errno, std::system_category());
    if (queued < 0) return std::make_error_code(std::errc::protocol_error);
    bytes = static_cast<std::size_t>(queued);
    return {};
}

std::error_code duplicateSocket(int descriptor, int& duplicate) {
    // Takes the lowest free number and sets close-on-exec in the same step, so a program started
    // meanwhile by another thread cannot inherit it.
    const int made = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (made < 0) return std::error_code(errno, std::system_category());
    duplicate = made;
    return {};
}

std::error_code closeSocket(int descriptor) {
    // Linux releases the descriptor even when close reports an error: never closed twice.
    if (::close(descriptor) != 0 && errno != EINTR) return std::error_code(errno, std::system_category());
    // Also reached after EINTR, as the descriptor is gone by then.
    return {};
}

}  // namespace platform
