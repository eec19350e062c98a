#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Running another program to completion and measuring it: for tools that tests and
// benchmarks compare against. The program gets its arguments as they are (no shell),
// standard input from /dev/null, and its output discarded.
namespace platform {

struct ProgramRun {
    // False when the program could not be started; `startError` then holds the reason.
    bool started = false;
    int startError = 0;
    // The exit status, or -1 when a signal ended the program.
    int exitStatus = -1;
    // Wall-clock time from the start to the end of the wait.
    double seconds = 0;
    // The program's peak resident memory. The system counts the start of the child, a copy
    // of the caller, too, so this is at least what the caller held when it started the run.
    int64_t peakResidentBytes = 0;
};

// Runs `arguments[0]` (looked up through PATH when it holds no "/") and waits for it.
// Blocks the calling thread; callable from any thread.
ProgramRun runProgram(const std::vector<std::string>& arguments);

// The peak resident memory of this process so far.
int64_t peakResidentBytesOfThisProcess();

}  // namespace platform
