// A large download over HTTPS from nginx on 127.0.0.1 through the request manager, beside
// curl on the same URL: to /dev/null (the transfer alone) and to a file on disk (the step the
// installer's user waits for), on a quiet machine and with every core kept busy by a spinning
// process. Each run is timed from the call to the final report (ours) or from the start to the
// exit of curl, with the processor time (user and system) and voluntary context switches of
// each side; the two take turns and the median of each counts. Peak memory is the process's
// resident high-water mark over one download (ours: the growth above the start; curl: its
// whole process), for two file sizes, to show that it does not grow with the file.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/Result.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Transfers/DataTransferRequest.h"
#include "bench/support/BenchSupport.h"
#include "platform/testing/MeasuredRun.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RequestManagerTestBed.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr int kPairs = 3;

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

bench_support::Measure curl(const std::string& url, const std::string& target) {
    return bench_support::measureProgram({"curl", "--silent", "--show-error", "--fail", "--cacert",
                                          testsupport::testRootFile(), "--output", target, url});
}

void printRows(const std::string& what, const std::pair<bench_support::Measure, bench_support::Measure>& pair,
               bool loaded) {
    const bench_support::Measure& ours = pair.first;
    const bench_support::Measure& theirs = pair.second;
    bench_support::printTransferRow(
        what + " (" + bench_support::machineNote(loaded) + ", median of " + std::to_string(kPairs) + " pairs)",
        1024 * kMiB, "request manager", ours, "curl", theirs);
    bench_support::printRatioGoal("ours/curl time:", ours.seconds / theirs.seconds, 1.0, true);
    bench_support::printRatioGoal("ours/curl cpu: ", ours.cpuSeconds / theirs.cpuSeconds, 1.5, true);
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
        auto oursTo = [&](const std::string& target) {
            return [&, target] { return bench_support::measureHere([&] { ours(bed, bigUrl, target); }); };
        };
        auto curlTo = [&](const std::string& target) { return [&, target] { return curl(bigUrl, target); }; };
        // Each run to disk starts with no file and the disk caught up with the one before.
        auto fresh = [&](auto download) {
            return [&, download] {
                std::filesystem::remove(onDisk);
                ::sync();
                return download();
            };
        };
        for (bool loaded : {false, true}) {
            std::unique_ptr<platform::BackgroundLoad> load;
            if (loaded) load = std::make_unique<platform::BackgroundLoad>(platform::processorCount());
            printRows("to /dev/null", bench_support::medianOfPairs(kPairs, oursTo("/dev/null"), curlTo("/dev/null")),
                      loaded);
            printRows("to a file on disk",
                      bench_support::medianOfPairs(kPairs, fresh(oursTo(onDisk)), fresh(curlTo(onDisk))), loaded);
        }
        const bench_support::Measure curlPeak = curl(bigUrl, onDisk);

        // Memory: one download of each size, to disk, after all the others.
        const Run oursSmall = ours(bed, server.origin() + "/256.bin", onDisk);
        const Run oursLarge = ours(bed, bigUrl, onDisk);
        std::cout << "peak memory over one download to disk (resident, KiB)\n"
                  << "  request manager, growth over the download: 256 MiB " << oursSmall.peakKiB << ", 1 GiB "
                  << oursLarge.peakKiB << "\n"
                  << "  curl, its whole process:                   1 GiB " << curlPeak.peakBytes / 1024 << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench-download: " << e.what() << "\n";
        return 1;
    }
}
