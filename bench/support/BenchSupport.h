#pragma once

// What the benchmark programs share: a scratch folder that goes away on every path, a fast
// source of bytes that do not compress, and the figures of a transfer beside curl's.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/testing/MeasuredRun.h"

namespace bench_support {

// A fresh folder below the system's temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& prefix) {
        mPath = std::filesystem::temp_directory_path() / (prefix + std::to_string(std::random_device()()));
        std::filesystem::create_directories(mPath);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return mPath; }

private:
    std::filesystem::path mPath;
};

// The next word of an xorshift64* sequence: incompressible enough, and fast to make.
inline std::uint64_t nextNoiseWord(std::uint64_t& state) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
}

// Writes `size` bytes of noise to the file at `path`, replacing what it held.
inline void writeNoiseFile(const std::string& path, std::uint64_t size) {
    constexpr std::uint64_t kBlock = 1024 * 1024;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(kBlock / sizeof(std::uint64_t));
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t written = 0; written < size; written += kBlock) {
        for (std::uint64_t& word : block) word = nextNoiseWord(state);
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min(kBlock, size - written)));
    }
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The median over `rounds` rounds of the mean time of one of `calls` calls, in seconds, after
// `warmUpCalls` calls that are not counted.
inline double medianSecondsPerCall(int rounds, int calls, int warmUpCalls, const std::function<void()>& call) {
    for (int i = 0; i < warmUpCalls; ++i) call();
    std::vector<double> means;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) call();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        means.push_back(elapsed.count() / calls);
    }
    std::sort(means.begin(), means.end());
    return means[means.size() / 2];
}

// One timed piece of work: wall time, processor time (user and system) and voluntary context
// switches, and its peak memory where the caller knows it.
struct Measure {
    double seconds = 0;
    double cpuSeconds = 0;
    int64_t switches = 0;
    int64_t peakBytes = 0;
};

// Times `work` done in this process, with the processor time and switches of the whole
// process meanwhile (the benchmark does nothing else while it runs).
template <typename Work>
Measure measureHere(Work&& work) {
    const platform::ProcessUsage before = platform::usageOfThisProcess();
    const auto start = std::chrono::steady_clock::now();
    work();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const platform::ProcessUsage after = platform::usageOfThisProcess();
    Measure measure;
    measure.seconds = seconds;
    measure.cpuSeconds = after.cpuSeconds - before.cpuSeconds;
    measure.switches = after.voluntaryContextSwitches - before.voluntaryContextSwitches;
    return measure;
}

// Runs another program to its successful end and measures it.
inline Measure measureProgram(const std::vector<std::string>& arguments) {
    platform::ProgramRun run;
    if (std::error_code error = platform::runProgram(arguments, run)) {
        throw std::runtime_error("cannot run " + arguments.front() + ": " + error.message());
    }
    if (!run.succeeded()) throw std::runtime_error(arguments.front() + " failed");
    Measure measure;
    measure.seconds = run.seconds;
    measure.cpuSeconds = run.cpuSeconds;
    measure.switches = run.voluntaryContextSwitches;
    measure.peakBytes = run.peakResidentBytes;
    return measure;
}

// The median of each side over `pairs` rounds in which the two take turns, so a machine that
// gets busier or quieter meanwhile weighs on both alike. Peak memory is the highest seen.
template <typename Ours, typename Theirs>
std::pair<Measure, Measure> medianOfPairs(int pairs, Ours&& ours, Theirs&& theirs) {
    std::vector<Measure> mine;
    std::vector<Measure> other;
    for (int round = 0; round < pairs; ++round) {
        mine.push_back(ours());
        other.push_back(theirs());
    }
    auto median = [](std::vector<Measure> all) {
        Measure result;
        auto middle = [&all](auto field) {
            std::sort(all.begin(), all.end(), [&](const Measure& a, const Measure& b) { return a.*field < b.*field; });
            return all[all.size() / 2].*field;
        };
        result.seconds = middle(&Measure::seconds);
        result.cpuSeconds = middle(&Measure::cpuSeconds);
        result.switches = middle(&Measure::switches);
        for (const Measure& m : all) result.peakBytes = std::max(result.peakBytes, m.peakBytes);
        return result;
    };
    return {median(mine), median(other)};
}

// The state of the machine a row was measured on: its load average and core count, and
// whether the benchmark's own background load was running.
inline std::string machineNote(bool loaded) {
    std::ostringstream note;
    note << (loaded ? "every core busy" : "quiet") << ", load " << std::fixed << std::setprecision(1)
         << platform::loadAverage() << ", " << platform::processorCount() << " cores";
    return note.str();
}

inline const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// A goal on a ratio of ours to the reference: at most `most` (time, processor) or at least
// `least` (speed). Prints the ratio, the goal and whether it is met.
inline void printRatioGoal(const std::string& what, double ratio, double bound, bool atMost) {
    std::cout << "  " << what << " " << std::fixed << std::setprecision(2) << ratio
              << " (goal: " << (atMost ? "at most " : "at least ") << bound << ") "
              << verdict(atMost ? ratio <= bound : ratio >= bound) << "\n";
}

// Prints one row of a transfer of `bytes` done by us and by a reference tool: time, speed,
// processor time and switches of each.
inline void printTransferRow(const std::string& what, std::uint64_t bytes, const std::string& ourName,
                             const Measure& ours, const std::string& theirName, const Measure& theirs) {
    auto line = [bytes](const std::string& who, const Measure& m) {
        std::cout << "  " << std::left << std::setw(16) << who << std::right << std::fixed << std::setprecision(3)
                  << std::setw(8) << m.seconds << " s";
        if (bytes > 0) {
            std::cout << std::setw(7) << std::setprecision(0)
                      << static_cast<double>(bytes) / (1024.0 * 1024.0) / m.seconds << " MiB/s";
        }
        std::cout << "  cpu " << std::setprecision(2) << std::setw(6) << m.cpuSeconds << " s  switches " << std::setw(7)
                  << m.switches << "\n";
    };
    std::cout << what << "\n";
    line(ourName, ours);
    line(theirName, theirs);
}

}  // namespace bench_support
