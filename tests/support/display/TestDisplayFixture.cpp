// Starts and stops the one virtual X display a ctest run shares (the run's fixture):
//   corlith-test-display start <state file>
//   corlith-test-display stop <state file>
// The state file holds the display's name and the server's process id. A machine without
// Xvfb gets no state file, and the display tests then start (or skip) on their own, so the
// start never fails the run.
//
// The server lives no longer than the run that started it: an interrupted ctest (Ctrl-C)
// never runs the fixture's stop, so the start leaves a watcher beside the server
// (corlith-test-display watch <run> <server>, in a session of its own, away from that
// Ctrl-C) that stops the server once the run (the start's parent, ctest) has ended, and
// ends with the server.

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/system/Process.h"
#include "platform/testing/VirtualDisplay.h"

namespace {

// A descriptor of the process that becomes readable once it has ended; -1 when it is gone.
int holdProcess(int processId) { return static_cast<int>(syscall(SYS_pidfd_open, processId, 0)); }

// Waits for the process held by `descriptor` to end, at most `timeout` (for ever without).
bool awaitEnd(int descriptor, int timeoutMilliseconds) {
    pollfd entry{descriptor, POLLIN, 0};
    int ready;
    while ((ready = poll(&entry, 1, timeoutMilliseconds)) < 0 && errno == EINTR) {
    }
    return ready > 0;
}

// Leaves the watcher of the server `serverId` for the run that started this program.
void watchRun(int serverId) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::printf("no watcher: this program's path is unknown; an interrupted run leaves the display\n");
        return;
    }
    self[length] = '\0';
    platform::ProcessOptions options;
    options.arguments = {self, "watch", std::to_string(getppid()), std::to_string(serverId)};
    options.newSession = true;
    std::unique_ptr<platform::Process> watcher;
    if (const std::error_code error = platform::Process::start(options, watcher)) {
        std::printf("no watcher: %s; an interrupted run leaves the display\n", error.message().c_str());
        return;
    }
    watcher->detach();
}

// The server ends with the run: the watcher's whole work.
int watch(int runId, int serverId) {
    const int server = holdProcess(serverId);
    if (server < 0) return 0;
    const int run = holdProcess(runId);
    if (run >= 0) {
        pollfd ends[2] = {{run, POLLIN, 0}, {server, POLLIN, 0}};
        while (poll(ends, 2, -1) < 0 && errno == EINTR) {
        }
        // Stopped by the fixture's stop.
        if (ends[1].revents != 0) return 0;
    }
    // Signalled through the descriptor: never another program that took over the number.
    syscall(SYS_pidfd_send_signal, server, SIGTERM, nullptr, 0);
    if (awaitEnd(server, 5000)) return 0;
    syscall(SYS_pidfd_send_signal, server, SIGKILL, nullptr, 0);
    return awaitEnd(server, 5000) ? 0 : 1;
}

int start(const std::string& stateFile) {
    std::remove(stateFile.c_str());
    std::string name;
    int processId = 0;
    if (const std::error_code error =
            platform::VirtualDisplay::startDetached(std::chrono::seconds(30), name, processId)) {
        std::printf("no shared display: %s\n", error.message().c_str());
        return 0;
    }
    std::ofstream(stateFile) << name << "\n" << processId << "\n";
    std::printf("display %s, server %d\n", name.c_str(), processId);
    watchRun(processId);
    return 0;
}

// The server's process id, when that process still runs Xvfb: a number left in a stale file
// may have passed to another program since.
int serverOf(const std::string& stateFile) {
    std::ifstream in(stateFile);
    std::string name;
    int processId = 0;
    if (!std::getline(in, name) || !(in >> processId) || processId <= 0) return 0;
    std::ifstream command("/proc/" + std::to_string(processId) + "/comm");
    std::string program;
    std::getline(command, program);
    return program == "Xvfb" ? processId : 0;
}

int stop(const std::string& stateFile) {
    const int processId = serverOf(stateFile);
    std::remove(stateFile.c_str());
    if (processId == 0) return 0;
    if (const std::error_code error = platform::stopProcess(processId, std::chrono::seconds(5))) {
        std::printf("the display server %d could not be stopped: %s\n", processId, error.message().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "start") return start(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "stop") return stop(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "watch") return watch(std::atoi(argv[2]), std::atoi(argv[3]));
    std::fprintf(stderr, "usage: %s start|stop <state file>\n", argv[0]);
    return 2;
}
