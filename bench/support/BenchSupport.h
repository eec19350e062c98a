#pragma once

// What the benchmark programs share: a scratch folder that goes away on every path, and a
// fast source of bytes that do not compress.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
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
