#include "platform/system/StandardStreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace platform {

namespace {

// Buffered text goes to where it was meant to go before the descriptors change.
void flushStandardStreams() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

std::error_code lastError() { return std::error_code(errno, std::system_category()); }

bool redirectTo(int descriptor) {
    flushStandardStreams();
    return ::dup2(descriptor, STDOUT_FILENO) >= 0 && ::dup2(descriptor, STDERR_FILENO) >= 0;
}

}  // namespace

std::error_code captureStandardStreams(const std::string& path, int& descriptor) {
    // Appending, so an earlier capture in the same file is never overwritten from its start.
    const int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (opened < 0) return lastError();
    if (!redirectTo(opened)) {
        const std::error_code error = lastError();
        ::close(opened);
        return error;
    }
    descriptor = opened;
    return {};
}

std::error_code discardStandardStreams() {
    const int descriptor = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (descriptor < 0) return lastError();
    const std::error_code error = redirectTo(descriptor) ? std::error_code() : lastError();
    ::close(descriptor);
    return error;
}

void endCapture(int descriptor) {
    if (descriptor >= 0) ::close(descriptor);
}

}  // namespace platform
