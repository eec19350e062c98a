#include "platform/MeasuredRun.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace platform {
namespace {

// The program's file, searched through PATH when the name holds no "/"; empty when none.
std::string locate(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t colon = folders.find(':', start);
        if (colon == std::string::npos) colon = folders.size();
        std::string folder = folders.substr(start, colon - start);
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = colon + 1;
    }
    return std::string();
}

}  // namespace

ProgramRun runProgram(const std::vector<std::string>& arguments) {
    ProgramRun run;
    const std::string program = arguments.empty() ? std::string() : locate(arguments[0]);
    if (program.empty()) {
        run.startError = arguments.empty() ? EINVAL : ENOENT;
        return run;
    }
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // The child reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        run.startError = errno;
        return run;
    }
    const auto start = std::chrono::steady_clock::now();
    // A plain fork, not a spawn that shares this process's memory until the exec: the child's
    // peak is then its own (starting from what this process holds now), not this process's
    // highest mark.
    pid_t child = fork();
    if (child < 0) {
        run.startError = errno;
        close(report[0]);
        close(report[1]);
        return run;
    }
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        execv(program.c_str(), argv.data());
        int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    int execError = 0;
    ssize_t got;
    do {
        got = read(report[0], &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    close(report[0]);

    int status = 0;
    struct rusage usage {};
    pid_t waited;
    do {
        waited = wait4(child, &status, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got == static_cast<ssize_t>(sizeof execError)) {
        run.startError = execError;
        return run;
    }
    run.started = true;
    if (waited == child) {
        run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.peakResidentBytes = static_cast<int64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
    }
    return run;
}

int64_t peakResidentBytesOfThisProcess() {
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace platform
