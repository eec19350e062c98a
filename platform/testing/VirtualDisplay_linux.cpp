/*
 * Starts an Xvfb server and learns its display name through a pipe. startServer gives the child
 * the write end, then reads from the other end until a newline, the deadline or an error; the
 * process and the name reach the caller only on success. The object then owns the process, and
 * stop(), which the destructor also calls, ends it. makeCurrent changes the environment of the
 * whole process, so it counts for whatever reads those variables afterwards.
 */
#include "platform/testing/VirtualDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/system/Process.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

std::error_code systemError(int number) { return std::error_code(number, std::system_category()); }

// Starts the server and reads the display number it writes once it accepts connections.
std::error_code startServer(std::chrono::milliseconds timeout, std::unique_ptr<Process>& server, std::string& name) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return systemError(errno);
    ProcessOptions options;
    // -displayfd: the server picks a free display number and writes it to that descriptor.
    options.arguments = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    // The child sees the write end as descriptor 3, the number passed after -displayfd; the two
    // must agree.
    options.descriptors = {{ends[1], 3}};
    // Away from the terminal's signals: the server is stopped by its owner, not by a ^C
    // meant for the test runner.
    options.newSession = true;
    options.endsWithCaller = true;
    std::unique_ptr<Process> started;
    const std::error_code error = Process::start(options, started);
    // With this copy left open, a server that dies early would never give end of file, and the
    // loop would wait out the whole timeout.
    close(ends[1]);
    if (error) {
        close(ends[0]);
        return error;
    }

    const Clock::time_point deadline = Clock::now() + timeout;
    std::string number;
    bool complete = false;
    std::error_code failure;
    while (!complete && !failure) {
        // Worked out afresh on each pass, so interrupted calls and partial reads do not extend the
        // deadline. The cast drops fractions: with less than 1 ms left the wait is over.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            failure = systemError(ETIMEDOUT);
            break;
        }
        pollfd entry{ends[0], POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            failure = systemError(ready == 0 ? ETIMEDOUT : errno);
            break;
        }
        char buffer[16];
        const ssize_t got = read(ends[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) failure = systemError(EIO);
        // The number may come in pieces: "9" and then "9\n" make "99", and the name ":99". On end
        // of file or an error `got` is not positive and the loop is skipped.
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n')
                complete = true;
            else if (buffer[i] >= '0' && buffer[i] <= '9')
                number.push_back(buffer[i]);
        }
    }
    close(ends[0]);
    if (!failure && number.empty()) failure = systemError(EIO);
    if (failure) return failure;  // the server, if it runs, is killed with its object
    server = std::move(started);
    name = ":" + number;
    return {};
}

}  // namespace

VirtualDisplay::VirtualDisplay(std::unique_ptr<Process> server, std::string name)
    : mServer(std::move(server)), mName(std::move(name)) {}

std::error_code VirtualDisplay::start(std::chrono::milliseconds timeout, std::unique_ptr<VirtualDisplay>& display) {
    std::unique_ptr<Process> server;
    std::string name;
    if (std::error_code error = startServer(timeout, server, name)) return error;
    display.reset(new VirtualDisplay(std::move(server), std::move(name)));
    return {};
}

VirtualDisplay::~VirtualDisplay() { stop(); }

void VirtualDisplay::makeCurrent(const std::string& name) {
    setenv("DISPLAY", name.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
}

void VirtualDisplay::stop() {
    // Empty after the first stop, so an explicit stop() followed by the destructor ends the server
    // once.
    if (!mServer) return;
    ProcessExit ignored;
    mServer->stop(std::chrono::seconds(5), ignored);
    mServer.reset();
}

}  // namespace platform
