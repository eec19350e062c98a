#pragma once

// What the benchmark programs share: a scratch folder that goes away on every path, a fast
// source of bytes that do not compress, and the figures of a transfer beside curl's.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Utilities/HashUtils.h"
#include "platform/system/Process.h"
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

// The median of each field over runs; peak memory is the highest seen.
inline Measure medianOf(std::vector<Measure> all) {
    Measure result;
    if (all.empty()) return result;
    auto middle = [&all](auto field) {
        std::sort(all.begin(), all.end(), [&](const Measure& a, const Measure& b) { return a.*field < b.*field; });
        return all[all.size() / 2].*field;
    };
    result.seconds = middle(&Measure::seconds);
    result.cpuSeconds = middle(&Measure::cpuSeconds);
    result.switches = middle(&Measure::switches);
    for (const Measure& m : all) result.peakBytes = std::max(result.peakBytes, m.peakBytes);
    return result;
}

// Runs every side once a round for `rounds` rounds, the side that goes first moving on by one
// each round, so that neither always meets the machine (its caches, its load) first; the
// median of each side (and, in `everyRun`, each side's runs). A side checks what it transferred
// itself and throws when it is wrong.
inline std::vector<Measure> takingTurns(int rounds, const std::vector<std::function<Measure()>>& sides,
                                        std::vector<std::vector<Measure>>* everyRun = nullptr) {
    std::vector<std::vector<Measure>> runs(sides.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t turn = 0; turn < sides.size(); ++turn) {
            const size_t side = (static_cast<size_t>(round) + turn) % sides.size();
            runs[side].push_back(sides[side]());
        }
    }
    std::vector<Measure> medians;
    for (auto& side : runs) medians.push_back(medianOf(side));
    if (everyRun) *everyRun = std::move(runs);
    return medians;
}

// How far a side's run times lie apart: (slowest - fastest) / median.
inline double spreadOf(std::vector<double> seconds) {
    if (seconds.empty()) return 0;
    std::sort(seconds.begin(), seconds.end());
    const double middle = seconds[seconds.size() / 2];
    return middle > 0 ? (seconds.back() - seconds.front()) / middle : 0;
}

// Beyond this spread of either side's run times, a comparison takes more pairs: six quiet runs
// of the 256 MiB PUT gave ratios from 0.79 to 0.92, and three pairs could land on either end.
constexpr double kWideSpread = 0.10;

// Two sides compared: the median of each over the pairs taken, and how many were taken.
struct PairedMedians {
    Measure ours;
    Measure theirs;
    int pairs = 0;
    int fewest = 0;
    double spread = 0;  // the wider of the two sides' spreads, over every pair taken

    // How the figures were taken, for the row's heading.
    std::string note() const {
        std::ostringstream text;
        text << "median of " << pairs << " pairs";
        if (pairs > fewest) text << " (" << fewest << " at first, more while a side's runs spread wide)";
        text << ", runs spread " << std::fixed << std::setprecision(0) << spread * 100
             << "%, who goes first alternating";
        return text.str();
    }
};

// The same for two sides, ours and the reference's, alternating who goes first: `fewest`
// pairs, then one more pair at a time while either side's run times spread wider than
// kWideSpread, up to `most` pairs.
template <typename Ours, typename Theirs>
PairedMedians medianOfPairs(int fewest, int most, Ours&& ours, Theirs&& theirs) {
    const std::function<Measure()> sides[2] = {std::function<Measure()>(ours), std::function<Measure()>(theirs)};
    std::vector<Measure> runs[2];
    auto widest = [&runs] {
        double spread = 0;
        for (const std::vector<Measure>& side : runs) {
            std::vector<double> seconds;
            for (const Measure& run : side) seconds.push_back(run.seconds);
            spread = std::max(spread, spreadOf(seconds));
        }
        return spread;
    };
    int pair = 0;
    while (pair < fewest || (pair < most && widest() > kWideSpread)) {
        for (int turn = 0; turn < 2; ++turn) {
            const int side = (pair + turn) % 2;
            runs[side].push_back(sides[side]());
        }
        ++pair;
    }
    PairedMedians result;
    result.ours = medianOf(runs[0]);
    result.theirs = medianOf(runs[1]);
    result.pairs = pair;
    result.fewest = fewest;
    result.spread = widest();
    return result;
}

// Runs a program to its successful end as a whole process, timed from outside: wall time from
// its start to its end, processor time (user and system) and voluntary context switches of it
// and its children, and its own peak resident memory (through /usr/bin/time, which starts it
// from a small process: a child of this one would count the copy of this process it starts
// as). What it writes to standard output goes to `outputFile` when given, else is discarded.
inline Measure measureProcess(const std::vector<std::string>& arguments,
                              const std::string& outputFile = std::string()) {
    const std::string peakFile =
        (std::filesystem::temp_directory_path() / ("corlith-bench-peak-" + std::to_string(std::random_device()())))
            .string();
    platform::ProcessOptions options;
    options.arguments = {"/usr/bin/time", "--format=%M", "--output=" + peakFile, "--"};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    if (!outputFile.empty()) options.output = platform::StreamTarget::file(outputFile);
    options.error = platform::StreamTarget::pipe();
    platform::ProcessRun run;
    const std::error_code error = platform::Process::run(options, run);
    std::ifstream peakIn(peakFile);
    std::string peakText;
    std::getline(peakIn, peakText);
    std::error_code ignored;
    std::filesystem::remove(peakFile, ignored);
    if (error) throw std::runtime_error("cannot run " + arguments.front() + ": " + error.message());
    if (!run.exit.succeeded()) throw std::runtime_error(arguments.front() + " failed: " + run.errorOutput);
    Measure measure;
    measure.seconds = run.exit.wallTime.count();
    measure.cpuSeconds = (run.exit.userTime + run.exit.systemTime).count();
    measure.switches = run.exit.voluntaryContextSwitches;
    measure.peakBytes = std::stoll(peakText.empty() ? "0" : peakText) * 1024;
    return measure;
}

// The lower-case hexadecimal SHA-256 of a file and its length; throws when it cannot be read.
struct FileFacts {
    std::uint64_t bytes = 0;
    std::string sha256;
    bool operator==(const FileFacts& other) const { return bytes == other.bytes && sha256 == other.sha256; }
};
inline FileFacts factsOf(const std::string& path) {
    FileFacts facts;
    facts.bytes = std::filesystem::file_size(path);
    const std::optional<std::string> digest = HashUtils::sha256File(path);
    if (!digest) throw std::runtime_error("cannot hash " + path);
    facts.sha256 = *digest;
    return facts;
}
// Throws unless the file at `path` holds what `expected` describes.
inline void checkArrived(const std::string& who, const std::string& path, const FileFacts& expected) {
    const FileFacts arrived = factsOf(path);
    if (!(arrived == expected)) {
        throw std::runtime_error(who + " delivered " + std::to_string(arrived.bytes) + " bytes, SHA-256 " +
                                 arrived.sha256 + ", not " + std::to_string(expected.bytes) + " bytes, " +
                                 expected.sha256);
    }
}

// One download by either side's `command` into `target`, as a whole process: it starts with no
// file there and the disk caught up with the run before, and what arrived is checked and
// removed after it.
inline Measure measureDownload(const std::vector<std::string>& command, const std::string& who,
                               const std::string& target, const FileFacts& expected) {
    std::filesystem::remove(target);
    ::sync();
    const Measure measure = measureProcess(command);
    checkArrived(who, target, expected);
    std::filesystem::remove(target);
    return measure;
}

// Both sides of every TLS row speak the same cipher: the server offers only these, and curl is
// told them too (a client that offered neither would fail rather than be measured on another).
constexpr const char* kTls12Cipher = "ECDHE-ECDSA-AES256-GCM-SHA384";
constexpr const char* kTls13Cipher = "TLS_AES_256_GCM_SHA384";
inline std::vector<std::string> sameCipherServerDirectives() {
    return {std::string("ssl_protocols TLSv1.2 TLSv1.3;"), std::string("ssl_ciphers ") + kTls12Cipher + ";",
            std::string("ssl_conf_command Ciphersuites ") + kTls13Cipher + ";"};
}
inline std::vector<std::string> curlOptions(const std::string& trustedRoot) {
    return {"curl",      "--silent",  "--show-error", "--fail",          "--cacert",
            trustedRoot, "--ciphers", kTls12Cipher,   "--tls13-ciphers", kTls13Cipher};
}

#ifdef CORLITH_BENCH_CLIENT
// Fetches `url` (a small file behind `server`, an nginx of the tests) once by each side, untimed,
// and prints the protocol and cipher the server's log says each spoke.
template <typename Server>
void printNegotiatedTls(const Server& server, const std::string& url, const std::string& trustedRoot) {
    // nginx logs a request after its answer went out, so a log may lag the client's exit.
    auto tlsOf = [&server](size_t entry) { return server.accessLog(entry + 1)[entry].at("tls").as_string(); };
    const size_t before = server.accessLog().size();
    measureProcess({CORLITH_BENCH_CLIENT, "raw", url});
    const std::string ours = tlsOf(before);
    std::vector<std::string> curl = curlOptions(trustedRoot);
    curl.insert(curl.end(), {"--output", "/dev/null", url});
    measureProcess(curl);
    std::cout << "negotiated, as the server logged it: request manager " << ours << ", curl " << tlsOf(before + 1)
              << "\n";
}
#endif

// The load a row was measured at, read before it starts (and before any load the benchmark
// adds itself): above half the cores, other work shares the machine, curl's fixed costs grow
// and ours' threads take a larger share of contended cores, so the row says so and is not
// judged. The five-minute average counts too: a one-minute average can be low in a lull of
// work that goes on (a PUT row once read 1.7 over one minute and 6.7 over five, and curl took
// 0.419 s where it takes 0.35 s on a quiet machine).
struct RowLoad {
    platform::LoadAverages load = platform::loadAverages();
    int cores = platform::processorCount();
    // Set for a row measured while the benchmark keeps every core busy itself: such a row
    // shows how the two sides share a loaded machine and is never judged against a goal.
    bool ownLoad = false;
    bool busy() const { return ownLoad || load.oneMinute > cores / 2.0 || load.fiveMinutes > cores / 2.0; }
};

// The state of the machine a row was measured on: its load average and core count, and
// whether the benchmark's own background load was running.
inline std::string machineNote(bool ownLoad, const RowLoad& at = RowLoad()) {
    std::ostringstream note;
    note << std::fixed << std::setprecision(1);
    if (ownLoad) {
        note << "every core busy with a spinning process, load " << at.load.oneMinute << " before";
    } else {
        note << (at.busy() ? "machine busy" : "quiet") << ", load " << at.load.oneMinute << " (5 min "
             << at.load.fiveMinutes << ")";
    }
    note << ", " << at.cores << " cores";
    return note.str();
}

inline const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// A goal on a ratio of ours to the reference: at most `most` (time, processor) or at least
// `least` (speed). Prints the ratio, the goal and whether it is met; not judged when the row
// was measured on a busy machine.
inline void printRatioGoal(const std::string& what, double ratio, double bound, bool atMost,
                           const RowLoad& at = RowLoad()) {
    std::cout << "  " << what << " " << std::fixed << std::setprecision(2) << ratio
              << " (goal: " << (atMost ? "at most " : "at least ") << bound << ") ";
    if (at.ownLoad) {
        std::cout << "not judged: the benchmark loaded every core itself\n";
    } else if (at.busy()) {
        std::cout << "not judged: load " << std::setprecision(1) << at.load.oneMinute << " (5 min "
                  << at.load.fiveMinutes << ") above half the " << at.cores << " cores\n";
    } else {
        std::cout << verdict(atMost ? ratio <= bound : ratio >= bound) << "\n";
    }
}

// Throws unless /dev/null is still the character device every program expects.
inline void checkDevNull() {
    if (!std::filesystem::is_character_file("/dev/null")) {
        throw std::runtime_error("/dev/null is no longer a character device");
    }
}

// Prints one row of a transfer of `bytes` done by us and by a reference tool: time, speed,
// processor time, switches and (where measured) peak memory of each.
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
                  << m.switches;
        if (m.peakBytes > 0) {
            std::cout << "  peak " << std::setprecision(1) << std::setw(6)
                      << static_cast<double>(m.peakBytes) / (1024.0 * 1024.0) << " MiB";
        }
        std::cout << "\n";
    };
    std::cout << what << "\n";
    line(ourName, ours);
    line(theirName, theirs);
}

}  // namespace bench_support
