// SHA-256 throughput of HashUtils::sha256File beside `openssl dgst -sha256` on the same
// 256 MiB file. Prints both rates and their ratio; the file is removed on every path.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "Utilities/HashUtils.h"
#include "bench/support/Arguments.h"
#include "bench/support/BenchSupport.h"
#include "platform/system/Process.h"

namespace fs = std::filesystem;

using bench_support::TemporaryFolder;

namespace {

// A whole number of the 1 MiB blocks that writeRandomFile writes, so its loop ends at exactly this
// size after 256 passes. Any other size would be overshot by part of a block, and the rates, which
// are worked out from this constant, would be off.
constexpr std::uint64_t kFileSize = 256ull * 1024 * 1024;
constexpr int kRounds = 3;

void writeRandomFile(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1024 * 1024 / sizeof(std::uint64_t));
    // The seed is fixed, so each run hashes the same bytes. It must not be zero: the xorshift
    // steps would keep a zero state at zero and fill the file with zeros.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t written = 0; written < kFileSize; written += block.size() * sizeof(std::uint64_t)) {
        for (auto& word : block) word = bench_support::nextNoiseWord(state);
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
    }
    // A failed open or write leaves the stream in its failed state, so one check after the loop is
    // enough.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Keeps the fastest of kRounds runs, since other work on the machine can only slow a run down.
// `digest` is overwritten each round and ends up holding the last round's result.
template <typename Function>
double bestSeconds(Function&& function, std::string& digest) {
    double best = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        digest = function();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

// With -r the digest comes first on the line, followed by a space and the file name, so the cut at
// the first space leaves the bare hexadecimal text. The time taken for this side includes starting
// the process and reading its pipe.
std::string opensslDigest(const std::string& openssl, const fs::path& file) {
    platform::ProcessOptions options;
    options.arguments = {openssl, "dgst", "-sha256", "-r", file.string()};
    options.output = platform::StreamTarget::pipe();
    platform::ProcessRun run;
    if (platform::Process::run(options, run) || !run.exit.succeeded()) throw std::runtime_error("openssl dgst failed");
    return run.output.substr(0, run.output.find(' '));
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = bench_support::exitUnlessTaken(argc, argv, {}, "bench-sha256 (no arguments: every row)"))
        return *status;
    try {
        std::string openssl;
        // A true result here means failure; otherwise `openssl` holds the program to run.
        if (platform::findProgram("openssl", openssl)) {
            std::cerr << "openssl not found on PATH\n";
            return 1;
        }
        // Declared inside the try block, so its destructor removes the data file on the early
        // return and on an exception as well.
        TemporaryFolder folder("bench-sha256-");
        const fs::path file = folder.path() / "data.bin";
        writeRandomFile(file);

        std::string ours;
        // A failed hash becomes an empty string, which the check below turns into an error exit.
        const double ourSeconds =
            bestSeconds([&] { return HashUtils::sha256File(file.string()).value_or(std::string()); }, ours);
        std::string theirs;
        const double theirSeconds = bestSeconds([&] { return opensslDigest(openssl, file); }, theirs);

        // The test for empty keeps two empty digests from passing as a match.
        if (ours.empty() || ours != theirs) {
            std::cerr << "digests differ: HashUtils " << ours << ", openssl " << theirs << "\n";
            return 1;
        }
        const double mebibytes = double(kFileSize) / (1024.0 * 1024.0);
        std::printf("file size              %.0f MiB (best of %d runs each)\n", mebibytes, kRounds);
        std::printf("HashUtils::sha256File  %8.1f MiB/s  (%.3f s)\n", mebibytes / ourSeconds, ourSeconds);
        std::printf("openssl dgst -sha256   %8.1f MiB/s  (%.3f s)\n", mebibytes / theirSeconds, theirSeconds);
        // Both sides hash the same size, so the ratio of speeds is the inverse ratio of times:
        // 0.25 s for ours and 0.20 s for openssl gives 0.80. The goal is only printed; missing it
        // does not change the exit status.
        std::printf("ratio (ours / openssl) %8.2f  (goal >= 0.90)\n", theirSeconds / ourSeconds);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench-sha256: " << e.what() << "\n";
        return 1;
    }
}
