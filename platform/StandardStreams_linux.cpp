#include "platform/StandardStreams.h"

#include <fcntl.h>
#include <unistd.h>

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

bool redirectTo(int descriptor) {
    flushStandardStreams();
    return ::dup2(descriptor, STDOUT_FILENO) >= 0 && ::dup2(descriptor, STDERR_FILENO) >= 0;
}

}  // namespace

int captureStandardStreams(const std::string& path) {
    // Appending, so an earlier capture in the same file is never overwritten from its start.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (descriptor < 0) return -1;
    if (!redirectTo(descriptor)) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

bool discardStandardStreams() {
    const int descriptor = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (descriptor < 0) return false;
    const bool redirected = redirectTo(descriptor);
    ::close(descriptor);
    return redirected;
}

void endCapture(int descriptor) {
    if (descriptor >= 0) ::close(descriptor);
}

}  // namespace platform
