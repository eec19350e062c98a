#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

// Running another program to completion and measuring it: for tools that tests and
// benchmarks compare against. The program gets its arguments as they are (no shell),
// standard input from /dev/null, and its output discarded (see platform/Process.h).
//
// Errors: runProgram returns a std::error_code holding the system's error number
// (std::system_category()); the measurements come back through the out argument, which is
// defined if and only if the code is success.
namespace platform {

struct ProgramRun {
    // The exit status, or -1 when a signal ended the program.
    int exitStatus = -1;
    // Wall-clock time from the start to the end of the wait.
    double seconds = 0;
    // The program's peak resident memory. The program starts as a copy of the caller, so
    // this is at least what the caller held when it started the run.
    int64_t peakResidentBytes = 0;
    // Processor time (user and system) and voluntary context switches of the program.
    double cpuSeconds = 0;
    int64_t voluntaryContextSwitches = 0;

    bool succeeded() const { return exitStatus == 0; }
};

// What this process has used so far; the difference of two readings is what ran between them.
struct ProcessUsage {
    double cpuSeconds = 0;
    int64_t voluntaryContextSwitches = 0;
};
ProcessUsage usageOfThisProcess();

// The load averages over the last minute and the last five; -1 where they cannot be read.
struct LoadAverages {
    double oneMinute = -1;
    double fiveMinutes = -1;
};
LoadAverages loadAverages();

// One busy process per core, each spinning without end, while the object lives: a machine
// whose every core is taken, for figures under load. Stopped (killed and collected) on
// destruction.
class BackgroundLoad {
public:
    explicit BackgroundLoad(int processes);
    ~BackgroundLoad();
    BackgroundLoad(const BackgroundLoad&) = delete;
    BackgroundLoad& operator=(const BackgroundLoad&) = delete;

private:
    std::vector<int> mProcessIds;
};

// The number of processors this process may run on.
int processorCount();

// Runs `arguments[0]` (looked up as platform/system/Process.h says when it holds no "/") and waits for it.
// Fails only when the program could not be started. Blocks the calling thread; callable
// from any thread.
std::error_code runProgram(const std::vector<std::string>& arguments, ProgramRun& run);

// The peak resident memory of this process so far.
int64_t peakResidentBytesOfThisProcess();

}  // namespace platform
