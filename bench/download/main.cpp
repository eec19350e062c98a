// A large download over HTTPS from nginx on 127.0.0.1 through the request manager, beside
// curl on the same URL: to /dev/null (the transfer alone) and to a file on disk (the step the
// installer's user waits for). Each run is timed from the call to the final report (ours) or
// from the start to the exit of curl; the two take turns, best of five. Peak memory is the process's resident
// high-water mark over one download (ours: the growth above the start; curl: its whole
// process), for two file sizes, to show that it does not grow with the file.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/process.hpp>

#include "Core/Result.h"
#include "Network/DataTransferRequest.h"
#include "Network/HttpRequestManager.h"
#include "bench/support/BenchSupport.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RequestManagerTestBed.h"

namespace bp = boost::process;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr int kRuns = 5;

// The resident high-water mark of this process, in KiB; resetPeak() starts it again from now.
long peakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}
long currentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Run {
    double seconds = 0;
    long peakKiB = 0;
};

// One download through the request manager, timed from the call to the final report.
Run ours(testsupport::RequestManagerTestBed& bed, const std::string& url, const std::string& target) {
    network::DataTransferRequest request(url, target, network::DataTransferRequest::DataFilter(),
                                         network::DataTransferTelemetry("UpgradeService", "DownloadUpgrade"),
                                         std::chrono::seconds(30));
    request.token = network::RequestToken::None;
    request.checkCertificateChain = false;
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    corlith::Result outcome;
    const long before = currentKiB();
    resetPeak();
    const auto start = std::chrono::steady_clock::now();
    bed.manager->downloadContentToFile(
        request,
        [&](int, network::FinishedFlag final, const std::vector<uint8_t>&, const std::string&,
            const corlith::Result& result) {
            if (!final.get()) return;
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
            outcome = result;
            ended.notify_all();
        },
        CORLITH_LOCATION);
    std::unique_lock<std::mutex> lock(mutex);
    ended.wait(lock, [&] { return finished; });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!outcome) throw std::runtime_error("download failed: " + std::to_string(outcome.errorCode()));
    return {seconds, peakKiB() - before};
}

Run curl(const std::string& url, const std::string& target) {
    const auto start = std::chrono::steady_clock::now();
    const int status = bp::system(bp::search_path("curl"),
                                  bp::args({"--silent", "--show-error", "--fail", "--cacert",
                                            testsupport::testRootFile(), "--output", target, url}),
                                  bp::std_in < bp::null);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) throw std::runtime_error("curl failed");
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return {seconds, usage.ru_maxrss};
}

// Ours and curl take turns, so a busy machine slows both alike; the fastest run of each counts,
// and the highest peak.
template <typename Ours, typename Curl>
std::pair<Run, Run> bestOfTurns(Ours measureOurs, Curl measureCurl) {
    Run ours;
    Run curl;
    for (int run = 0; run < kRuns; ++run) {
        for (Run* best : {&ours, &curl}) {
            const Run r = best == &ours ? measureOurs() : measureCurl();
            if (run == 0 || r.seconds < best->seconds) best->seconds = r.seconds;
            best->peakKiB = std::max(best->peakKiB, r.peakKiB);
        }
    }
    return {ours, curl};
}

}  // namespace

int main() {
    try {
        bench_support::TemporaryFolder scratch("corlith-bench-download-");
        testsupport::RequestManagerTestBed bed;
        testsupport::NginxServer::Options options;
        options.tls = testsupport::loopbackServerTls();
        testsupport::NginxServer server(options);
        const uint64_t sizes[] = {256 * kMiB, 1024 * kMiB};
        for (uint64_t size : sizes) {
            bench_support::writeNoiseFile(server.writeFile(std::to_string(size / kMiB) + ".bin", ""), size);
        }
        const std::string bigUrl = server.origin() + "/1024.bin";
        const std::string onDisk = (scratch.path() / "archive.7z").string();

        // Warm the file into the page cache and the process up.
        ours(bed, server.origin() + "/256.bin", "/dev/null");

        std::cout << "HTTPS download of 1 GiB from nginx on 127.0.0.1\n";
        const auto toNull =
            bestOfTurns([&] { return ours(bed, bigUrl, "/dev/null"); }, [&] { return curl(bigUrl, "/dev/null"); });
        bench_support::printBesideCurl("to /dev/null", 1024 * kMiB, toNull.first.seconds, toNull.second.seconds);
        // Each run starts with no file and the disk caught up with the one before.
        auto fresh = [&](auto download) {
            return [&, download] {
                std::filesystem::remove(onDisk);
                ::sync();
                return download();
            };
        };
        const auto toDisk =
            bestOfTurns(fresh([&] { return ours(bed, bigUrl, onDisk); }), fresh([&] { return curl(bigUrl, onDisk); }));
        bench_support::printBesideCurl("to a file on disk", 1024 * kMiB, toDisk.first.seconds,
                                       toDisk.second.seconds);

        // Memory: one download of each size, to disk, after all the others.
        const Run oursSmall = ours(bed, server.origin() + "/256.bin", onDisk);
        const Run oursLarge = ours(bed, bigUrl, onDisk);
        std::cout << "peak memory over one download to disk (resident, KiB)\n"
                  << "  request manager, growth over the download: 256 MiB " << oursSmall.peakKiB << ", 1 GiB "
                  << oursLarge.peakKiB << "\n"
                  << "  curl, its whole process:                   1 GiB "
                  << std::max(toNull.second.peakKiB, toDisk.second.peakKiB) << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench-download: " << e.what() << "\n";
        return 1;
    }
}
