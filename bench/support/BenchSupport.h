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
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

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

// Prints the seconds and throughput of one transfer of `bytes` through the request manager
// and through curl, then the ratio of the two throughputs (above 1: ours is faster).
inline void printBesideCurl(const std::string& what, std::uint64_t bytes, double oursSeconds, double curlSeconds) {
    auto line = [bytes](const std::string& who, double seconds) {
        std::cout << "  " << std::left << std::setw(16) << who << std::right << std::fixed << std::setprecision(3)
                  << std::setw(8) << seconds << " s  " << std::setw(8) << std::setprecision(0)
                  << static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds << " MiB/s\n";
    };
    std::cout << what << "\n";
    line("request manager", oursSeconds);
    line("curl", curlSeconds);
    std::cout << "  ours/curl throughput: " << std::setprecision(2) << curlSeconds / oursSeconds << "\n";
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

}  // namespace bench_support
