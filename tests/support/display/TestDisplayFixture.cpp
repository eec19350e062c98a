// Starts and stops the one virtual X display a ctest run shares (the run's fixture):
//   corlith-test-display start <state file>
//   corlith-test-display stop <state file>
// The state file holds the display's name and the server's process id. A machine without
// Xvfb gets no state file, and the display tests then start (or skip) on their own, so the
// start never fails the run.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/system/Process.h"
#include "platform/testing/VirtualDisplay.h"

namespace {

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
    std::fprintf(stderr, "usage: %s start|stop <state file>\n", argv[0]);
    return 2;
}
