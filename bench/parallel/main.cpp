// Many small HTTPS downloads at once from nginx on 127.0.0.1, each into a file of its own: 1,
// 10, 100 and 1,000 concurrent GETs of a 64 KiB file through the request manager (its
// download to a file, as the installer calls it, all started together in a small program of
// its own) beside `curl --parallel --parallel-max N` on the same URLs, both timed from outside
// as whole processes (start, trust store, TCP and TLS handshakes, transfers, files closed,
// exit), with the same cipher. Every file's length and SHA-256 is checked after every run on
// both sides; the two take turns, who goes first alternating, and the median of each side
// counts. Peak memory is each whole process's own (measured by /usr/bin/time): what a transfer
// holds should grow with the bytes it carries, not with the number of transfers. A run of ours
// that does not end within two minutes fails the benchmark.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/support/Arguments.h"
#include "bench/support/BenchSupport.h"
#include "platform/testing/MeasuredRun.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kBodySize = 64 * 1024;
constexpr int kPairs = 5;
constexpr int kMostPairs = 11;
// curl takes at most this many transfers at once, whatever --parallel-max asks.
constexpr int kCurlMostParallel = 300;

// Runs one side's `command` into an empty `folder`, then checks the `count` files it should
// have written (named by `nameOf`) and empties the folder again.
template <typename NameOf>
bench_support::Measure measureMany(const std::vector<std::string>& command, const std::string& who,
                                   const std::filesystem::path& folder, int count, NameOf nameOf,
                                   const bench_support::FileFacts& expected) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ::sync();
    const bench_support::Measure measure = bench_support::measureProcess(command);
    for (int i = 0; i < count; ++i) bench_support::checkArrived(who, (folder / nameOf(i)).string(), expected);
    std::filesystem::remove_all(folder);
    return measure;
}

}  // namespace

// `--serve` only starts the server, prints the file's URL and keeps it up until standard input
// ends (for measuring one side alone with perf or heaptrack).
int main(int argc, char** argv) {
    if (const auto status = bench_support::exitUnlessTaken(argc, argv, {"--serve"}, "bench-parallel [--serve]"))
        return *status;
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        bench_support::TemporaryFolder scratch("corlith-bench-parallel-");
        testsupport::NginxServer::Options options;
        options.tls = testsupport::loopbackServerTls();
        options.serverDirectives = bench_support::sameCipherServerDirectives();
        options.workerConnections = 4096;
        options.mainDirectives.push_back("worker_rlimit_nofile 8192;");
        testsupport::NginxServer server(options);
        const std::string served = server.writeFile("64k.bin", "");
        bench_support::writeNoiseFile(served, kBodySize);
        const bench_support::FileFacts facts = bench_support::factsOf(served);
        const std::string url = server.origin() + "/64k.bin";
        if (mode == "--serve") {
            std::cout << url << std::endl;
            std::string line;
            while (std::getline(std::cin, line)) {
            }
            return 0;
        }
        const std::filesystem::path folder = scratch.path() / "files";
        const std::string curlConfig = (scratch.path() / "curl-urls").string();

        auto ourName = [](int i) { return std::to_string(i); };
        auto curlName = [](int i) { return std::to_string(i) + ".bin"; };
        auto ours = [&](int count) {
            return measureMany({CORLITH_BENCH_CLIENT, "downloads", url, std::to_string(count), folder.string()},
                               "the request manager", folder, count, ourName, facts);
        };
        auto curl = [&](int count) {
            {
                std::ofstream config(curlConfig, std::ios::trunc);
                for (int i = 0; i < count; ++i) {
                    config << "url = \"" << url << "\"\noutput = \"" << (folder / curlName(i)).string() << "\"\n";
                }
            }
            std::vector<std::string> command = bench_support::curlOptions(testsupport::testRootFile());
            command.insert(command.end(),
                           {"--parallel", "--parallel-max", std::to_string(count), "--config", curlConfig});
            return measureMany(command, "curl", folder, count, curlName, facts);
        };

        // The served file into the page cache, and both programs' pages.
        ours(10);
        curl(10);

        std::cout << "N concurrent HTTPS GETs of a 64 KiB file from nginx on 127.0.0.1, each to a file of its own, "
                     "each side a whole process timed from outside (cipher: TLS 1.3 "
                  << bench_support::kTls13Cipher << ", or TLS 1.2 " << bench_support::kTls12Cipher
                  << "), every file's length and SHA-256 checked after every run; curl runs at most "
                  << kCurlMostParallel << " at once whatever --parallel-max says\n";
        server.writeFile("tls-check", "x");
        bench_support::printNegotiatedTls(server, server.origin() + "/tls-check", testsupport::testRootFile());
        for (int count : {1, 10, 100, 1000}) {
            const bench_support::RowLoad at;
            const bench_support::PairedMedians paired = bench_support::medianOfPairs(
                kPairs, kMostPairs, [&] { return ours(count); }, [&] { return curl(count); });
            const bench_support::Measure& mine = paired.ours;
            const bench_support::Measure& theirs = paired.theirs;
            bench_support::printTransferRow(
                std::to_string(count) + " at once (" + bench_support::machineNote(false, at) + ", " + paired.note() +
                    "; peak is the highest)",
                static_cast<uint64_t>(count) * kBodySize, "request manager", mine, "curl --parallel", theirs);
            bench_support::printRatioGoal("ours/curl time:", mine.seconds / theirs.seconds, 1.5, true, at);
            if (count == 1000) {
                bench_support::printRatioGoal("ours/curl processor time:", mine.cpuSeconds / theirs.cpuSeconds, 1.5,
                                              true, at);
            }
            const double extraMiB = static_cast<double>(mine.peakBytes - theirs.peakBytes) / kMiB;
            std::cout << "  peak memory, ours less curl's: " << std::fixed << std::setprecision(1) << extraMiB
                      << " MiB";
            if (count == 1000) {
                std::cout << " (goal: at most 64) " << bench_support::verdict(extraMiB <= 64);
            }
            std::cout << "\n";
        }
        bench_support::checkDevNull();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench-parallel: " << e.what() << "\n";
        return 1;
    }
}
