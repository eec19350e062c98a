// A 1 GiB download over HTTPS from nginx on 127.0.0.1 into a file on disk, the step the
// installer's user waits for: the request manager's download to a file (as the installer calls
// it, in a small program of its own) beside curl on the same URL, both timed from outside as
// whole processes (start, trust store, TCP and TLS handshakes, transfer, file closed, exit),
// with the same cipher. Every run starts with no file and the disk caught up with the run
// before; the file's length and SHA-256 are checked after every run on both sides; the two
// take turns, who goes first alternating, and the median of each side counts. Once on the
// machine as it is and once with one spinning process per core. Peak memory is each whole
// process's own (measured by /usr/bin/time), at two file sizes, to show that it does not grow
// with the file.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/Arguments.h"
#include "bench/support/BenchSupport.h"
#include "platform/testing/MeasuredRun.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr int kPairs = 5;
constexpr int kMostPairs = 9;

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = bench_support::exitUnlessTaken(argc, argv, {}, "bench-download (no arguments: every row)"))
        return *status;
    try {
        bench_support::TemporaryFolder scratch("corlith-bench-download-");
        testsupport::NginxServer::Options options;
        options.tls = testsupport::loopbackServerTls();
        options.serverDirectives = bench_support::sameCipherServerDirectives();
        testsupport::NginxServer server(options);
        const uint64_t sizes[] = {256 * kMiB, 1024 * kMiB};
        std::vector<bench_support::FileFacts> facts;
        for (uint64_t size : sizes) {
            const std::string served = server.writeFile(std::to_string(size / kMiB) + ".bin", "");
            bench_support::writeNoiseFile(served, size);
            facts.push_back(bench_support::factsOf(served));
        }
        const std::string target = (scratch.path() / "archive.7z").string();
        auto ours = [&](const std::string& url) {
            return std::vector<std::string>{CORLITH_BENCH_CLIENT, "download", url, target};
        };
        auto curl = [&](const std::string& url) {
            std::vector<std::string> command = bench_support::curlOptions(testsupport::testRootFile());
            command.insert(command.end(), {"--output", target, url});
            return command;
        };
        const std::string smallUrl = server.origin() + "/256.bin";
        const std::string bigUrl = server.origin() + "/1024.bin";

        // The served files into the page cache, and both programs' pages.
        bench_support::measureDownload(ours(bigUrl), "the request manager", target, facts[1]);
        bench_support::measureDownload(curl(bigUrl), "curl", target, facts[1]);

        std::cout << "HTTPS download of 1 GiB from nginx on 127.0.0.1 to a file on disk, each side a whole "
                     "process timed from outside (cipher: TLS 1.3 "
                  << bench_support::kTls13Cipher << ", or TLS 1.2 " << bench_support::kTls12Cipher
                  << "), length and SHA-256 checked after every run\n";
        server.writeFile("tls-check", "x");
        bench_support::printNegotiatedTls(server, server.origin() + "/tls-check", testsupport::testRootFile());
        for (bool loaded : {false, true}) {
            bench_support::RowLoad at;
            at.ownLoad = loaded;
            std::unique_ptr<platform::BackgroundLoad> load;
            if (loaded) load = std::make_unique<platform::BackgroundLoad>(platform::processorCount());
            const bench_support::PairedMedians paired = bench_support::medianOfPairs(
                kPairs, kMostPairs,
                [&] { return bench_support::measureDownload(ours(bigUrl), "the request manager", target, facts[1]); },
                [&] { return bench_support::measureDownload(curl(bigUrl), "curl", target, facts[1]); });
            load.reset();
            const bench_support::Measure& mine = paired.ours;
            const bench_support::Measure& theirs = paired.theirs;
            bench_support::printTransferRow(
                "to a file on disk (" + bench_support::machineNote(loaded, at) + ", " + paired.note() + ")",
                1024 * kMiB, "request manager", mine, "curl", theirs);
            bench_support::printRatioGoal("ours/curl time:", mine.seconds / theirs.seconds, 1.0, true, at);
            bench_support::printRatioGoal("ours/curl cpu: ", mine.cpuSeconds / theirs.cpuSeconds, 1.0, true, at);
            const double extraMiB = static_cast<double>(mine.peakBytes - theirs.peakBytes) / kMiB;
            std::cout << "  peak memory, ours less curl's: " << std::fixed << std::setprecision(1) << extraMiB
                      << " MiB (goal: at most 8) " << (at.busy() ? "not judged" : bench_support::verdict(extraMiB <= 8))
                      << "\n";
        }

        // Memory: one download of each size per side; the peak should not grow with the file.
        std::cout << "peak memory of the whole process over one download (MiB):\n";
        for (size_t i = 0; i < 2; ++i) {
            const std::string url = i == 0 ? smallUrl : bigUrl;
            const bench_support::Measure mine =
                bench_support::measureDownload(ours(url), "the request manager", target, facts[i]);
            const bench_support::Measure theirs = bench_support::measureDownload(curl(url), "curl", target, facts[i]);
            std::cout << "  " << sizes[i] / kMiB << " MiB: request manager " << std::fixed << std::setprecision(1)
                      << static_cast<double>(mine.peakBytes) / kMiB << ", curl "
                      << static_cast<double>(theirs.peakBytes) / kMiB << "\n";
        }
        bench_support::checkDevNull();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench-download: " << e.what() << "\n";
        return 1;
    }
}
