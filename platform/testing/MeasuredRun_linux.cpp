/*
 * Runs a program and measures it, reads this process's own usage and the machine's load, and keeps
 * cores busy with forked children. A measured run goes through Process::run, whose exit record is
 * copied into the caller's struct. The usage readers ask the kernel afresh on each call and keep
 * no state. Only the background load holds something: the ids of its children, from construction
 * until its destructor kills and collects them.
 */
#include "platform/testing/MeasuredRun.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/system/Process.h"

namespace platform {

std::error_code runProgram(const std::vector<std::string>& arguments, ProgramRun& run) {
    ProcessOptions options;
    options.arguments = arguments;
    ProcessRun finished;
    // Nothing is written to `run` before this return, so on failure it keeps what the caller had
    // in it.
    if (std::error_code error = Process::run(options, finished)) return error;
    run.exitStatus = finished.exit.kind == ProcessExit::Kind::Exited ? finished.exit.status : -1;
    run.seconds = finished.exit.wallTime.count();
    run.peakResidentBytes = finished.exit.peakResidentBytes;
    run.cpuSeconds = (finished.exit.userTime + finished.exit.systemTime).count();
    run.voluntaryContextSwitches = finished.exit.voluntaryContextSwitches;
    return {};
}

int64_t peakResidentBytesOfThisProcess() {
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    // Linux counts ru_maxrss in kibibytes: 2048 becomes 2097152 bytes.
    return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

ProcessUsage usageOfThisProcess() {
    struct rusage usage {};
    ProcessUsage result;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return result;
    // The microsecond parts may add up to more than a second: 1.7 s user and 0.6 s system give 1 +
    // 1300000 / 1e6 = 2.3.
    result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result.voluntaryContextSwitches = usage.ru_nvcsw;
    return result;
}

LoadAverages loadAverages() {
    double averages[2] = {-1, -1};
    LoadAverages result;
    if (getloadavg(averages, 2) == 2) {
        result.oneMinute = averages[0];
        result.fiveMinutes = averages[1];
    }
    return result;
}

int processorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(cores) : 1;
}

// The spinners are forks that touch nothing of the parent's state: a loop on a local, then the
// kill on destruction. No program to find, nothing to inherit that matters.
BackgroundLoad::BackgroundLoad(int processes) {
    for (int i = 0; i < processes; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            volatile unsigned long spin = 0;
            for (;;) spin = spin + 1;
        }
        // A failed fork returns -1, which must stay out of the list: kill(-1, SIGKILL) would reach
        // every process the caller may signal.
        if (child > 0) mProcessIds.push_back(child);
    }
}

BackgroundLoad::~BackgroundLoad() {
    // All are killed before the first wait, so none spins on while another is collected.
    for (int id : mProcessIds) kill(id, SIGKILL);
    for (int id : mProcessIds) {
        int status = 0;
        while (waitpid(id, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace platform
