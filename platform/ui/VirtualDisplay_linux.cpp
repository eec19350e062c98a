/*
 * Runs Xvfb as a child process and ties its life to an object. start() forks, lets the server
 * report its display number through a pipe, and builds the object only once a whole number has
 * come in. stop(), which the destructor also calls, ends the child and collects its exit status.
 */
#include "platform/ui/VirtualDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace platform::ui {
namespace {

// Polls every 10 ms without blocking. A waitpid error, such as there being no such child, also
// counts as ended, since nothing is left to wait for.
bool waitForExit(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || done < 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(std::string& error, double timeoutSeconds) {
    int fds[2];
    if (pipe(fds) != 0) {
        error = "cannot make a pipe for Xvfb";
        return nullptr;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        error = "cannot fork for Xvfb";
        return nullptr;
    }
    if (pid == 0) {
        close(fds[0]);
        int devNull = open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            dup2(devNull, STDIN_FILENO);
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
        }
        std::string fd = std::to_string(fds[1]);
        // -displayfd: the server picks a free display number and writes it to the pipe once
        // it accepts connections.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // With the parent's write end closed, a child that dies ends the pipe: read returns 0 and the
    // loop stops without using up the timeout.
    close(fds[1]);

    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    bool complete = false;
    while (!complete) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd entry{fds[0], POLLIN, 0};
        if (poll(&entry, 1, int(left.count())) <= 0) break;
        char buffer[16];
        ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        // The digits may come in several reads, and only the newline completes them: "99\n" gives
        // the name ":99".
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n') complete = true;
            else if (buffer[i] >= '0' && buffer[i] <= '9') number.push_back(buffer[i]);
        }
    }
    close(fds[0]);
    if (!complete || number.empty()) {
        kill(pid, SIGKILL);
        waitForExit(pid, std::chrono::milliseconds(2000));
        error = "Xvfb did not start (is the xvfb package installed?)";
        return nullptr;
    }
    return std::unique_ptr<VirtualDisplay>(new VirtualDisplay(pid, ":" + number));
}

VirtualDisplay::~VirtualDisplay() { stop(); }

void VirtualDisplay::makeCurrent() const {
    setenv("DISPLAY", mName.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
}

void VirtualDisplay::stop() {
    if (mPid <= 0) return;
    kill(mPid, SIGTERM);
    if (!waitForExit(mPid, std::chrono::milliseconds(5000))) {
        kill(mPid, SIGKILL);
        waitForExit(mPid, std::chrono::milliseconds(2000));
    }
    // A later stop(), such as the destructor's, must not signal a process id that the system may
    // have reused.
    mPid = 0;
}

}  // namespace platform::ui
