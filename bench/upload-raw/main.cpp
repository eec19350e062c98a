// Uploads and raw responses through the request manager beside curl, against the same nginx
// on 127.0.0.1 over TLS: a file PUT to a WebDAV location (beside `curl -T`), and the same file
// streamed back through a raw request whose data callback only counts the bytes (beside
// `curl -o /dev/null`). Each is timed from the call to the final report, the step a caller
// waits for; the two take turns and the median of three pairs counts. Every size runs
// smallest first, so the process's peak memory after each tells whether what a transfer holds
// grows with its size. Most of the step from the warm-up to the
// first size is the C library's per-thread allocation arenas of the transport's threads, not
// held body data: with MALLOC_ARENA_MAX=1 the figures stay within a few MiB of the warm-up.
// curl's memory figure counts the copy of this process it starts from.

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Network/Rest/RestResponse.h"
#include "Network/Transfers/DataTransferRequest.h"
#include "Network/Transfers/RawHttpRequest.h"
#include "bench/support/BenchSupport.h"
#include "platform/testing/MeasuredRun.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RequestManagerTestBed.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
const uint64_t kSizes[] = {256 * kMiB, 1024 * kMiB};
constexpr int kPairs = 3;

struct Figures {
    double seconds = 0;
    int64_t peakBytes = 0;
};

// Waits for a transfer's one final report.
class Ending {
public:
    void end(bool ok, const std::string& what) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEnded = true;
        mOk = ok;
        mWhat = what;
        mChanged.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, std::chrono::minutes(10), [&] { return mEnded; })) {
            throw std::runtime_error("the transfer never ended");
        }
        if (!mOk) throw std::runtime_error("the transfer failed: " + mWhat);
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mEnded = false;
    bool mOk = false;
    std::string mWhat;
};

Figures upload(testsupport::RequestManagerTestBed& bed, const std::string& url, const std::string& path) {
    network::DataTransferRequest request(url, path, nullptr, network::DataTransferTelemetry("bench", "upload"),
                                         std::chrono::seconds(600));
    Ending ending;
    const auto start = std::chrono::steady_clock::now();
    bed.manager->uploadContentFromFile(
        request,
        [&ending](int, bool finished, const network::RestResponse& response) {
            if (finished) ending.end(!response.errorHappened(), response.errorText());
        },
        CORLITH_LOCATION);
    ending.wait();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            platform::peakResidentBytesOfThisProcess()};
}

Figures stream(testsupport::RequestManagerTestBed& bed, const std::string& url, uint64_t expected) {
    network::RawHttpRequest request;
    request.uri = url;
    Ending ending;
    auto received = std::make_shared<std::atomic<uint64_t>>(0);
    const auto start = std::chrono::steady_clock::now();
    bed.manager->rawHttpRequest(
        request, nullptr,
        [&ending, received, expected](int progress, network::FinishedFlag finished, const std::vector<uint8_t>& bytes) {
            *received += bytes.size();
            if (finished) {
                ending.end(progress == 100 && received->load() == expected,
                           std::to_string(received->load()) + " bytes, final " + std::to_string(progress));
            }
        },
        CORLITH_LOCATION);
    ending.wait();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            platform::peakResidentBytesOfThisProcess()};
}

// The server's copy of an upload goes into the page cache, in large folios taken from free
// blocks of memory. On a virtual machine whose host backs a guest page only when it is first
// touched, and takes back free blocks after a few seconds (free page reporting), filling 1 GiB
// of pages the host must back first cost nginx about 3 s of system time against 0.5 s for
// pages it already backs: which of the two a run met decided its time, whoever sent the body.
// Before each side, a child process touches as much memory as the upload fills, in huge pages,
// and frees it as it ends, so the server writes into backed pages for both (a child, so this
// process's peak memory stays its own). Elsewhere it costs the touch only.
void backFreeMemory(uint64_t bytes) {
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("cannot start a process to touch free memory");
    if (child == 0) {
        const size_t size = static_cast<size_t>(bytes);
        void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) ::_exit(1);
#ifdef MADV_HUGEPAGE
        (void)::madvise(memory, size, MADV_HUGEPAGE);
#endif
        auto* touched = static_cast<volatile char*>(memory);
        for (size_t offset = 0; offset < size; offset += 4096) touched[offset] = 1;
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// The processor time (user and system) the server process used so far, from /proc; 0 where
// that cannot be read.
double serverCpuSeconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) return 0;
    // After the name: the state is field 3, user time 14 and system time 15, in clock ticks.
    std::istringstream fields(text.substr(nameEnd + 1));
    std::string field;
    double ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) ticks += std::strtod(field.c_str(), nullptr);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

bench_support::Measure curl(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"curl",   "--silent", "--show-error",
                                        "--fail", "--cacert", testsupport::testRootFile()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return bench_support::measureProgram(command);
}

// Our transfer measured with this process's processor time and switches; `peakBytes` is the
// process's peak after it.
template <typename Transfer>
bench_support::Measure measureOurs(Transfer&& transfer) {
    Figures figures;
    bench_support::Measure measure = bench_support::measureHere([&] { figures = transfer(); });
    measure.seconds = figures.seconds;
    measure.peakBytes = figures.peakBytes;
    return measure;
}

void print(const std::string& what, uint64_t size, const bench_support::Measure& ours,
           const bench_support::Measure& theirs) {
    bench_support::printTransferRow(what + ", " + std::to_string(size / kMiB) + " MiB (" +
                                        bench_support::machineNote(false) + ", median of " + std::to_string(kPairs) +
                                        " pairs)",
                                    size, "request manager", ours, "curl", theirs);
    bench_support::printRatioGoal("ours/curl throughput:", theirs.seconds / ours.seconds, 0.95, false);
    std::cout << "  peak memory: request manager " << ours.peakBytes / kMiB << " MiB, curl " << theirs.peakBytes / kMiB
              << " MiB\n";
}

}  // namespace

int main() {
    try {
        testsupport::RequestManagerTestBed bed;
        bench_support::TemporaryFolder scratch("bench-upload-raw-");
        testsupport::NginxServer::Options options;
        options.tls = testsupport::loopbackServerTls();
        options.locations.push_back(
            "location /dav/ { dav_methods PUT; create_full_put_path on; client_max_body_size 0; }");
        testsupport::NginxServer server(options);

        // A first small exchange, so that the one-time costs (the trust store, the TLS context)
        // count in the starting figure.
        const std::string warmUp = (scratch.path() / "warm-up").string();
        bench_support::writeNoiseFile(warmUp, kMiB);
        upload(bed, server.origin() + "/dav/warm-up", warmUp);
        stream(bed, server.origin() + "/dav/warm-up", kMiB);
        const int64_t baseline = platform::peakResidentBytesOfThisProcess();

        std::vector<std::pair<uint64_t, bench_support::Measure>> peaks;
        for (const uint64_t size : kSizes) {
            const std::string name = std::to_string(size / kMiB) + "MiB";
            const std::string source = (scratch.path() / name).string();
            bench_support::writeNoiseFile(source, size);

            // Each upload starts with the disk caught up with the writes before it (the source's,
            // the server's copy of the last upload): the side that came first paid for them.
            // Every round stores a new file: a PUT that replaces one is answered differently.
            // The server's processor time beside each side tells a row the server's work decided
            // (the same for both) from one the clients' did.
            const uint64_t serverCopy = size + 64 * kMiB;
            std::vector<double> serverBesideOurs;
            std::vector<double> serverBesideCurl;
            auto serverTime = [&server](std::vector<double>& into, auto&& transfer) {
                const double before = serverCpuSeconds(server.pid());
                bench_support::Measure measure = transfer();
                into.push_back(serverCpuSeconds(server.pid()) - before);
                return measure;
            };
            int round = 0;
            const auto [ours, theirs] = bench_support::medianOfPairs(
                kPairs,
                [&] {
                    ::sync();
                    backFreeMemory(serverCopy);
                    const std::string target = "/dav/ours-" + std::to_string(++round) + "-" + name;
                    return serverTime(serverBesideOurs, [&] {
                        return measureOurs([&] { return upload(bed, server.origin() + target, source); });
                    });
                },
                [&] {
                    ::sync();
                    backFreeMemory(serverCopy);
                    const std::string target = "/dav/curl-" + std::to_string(round) + "-" + name;
                    return serverTime(serverBesideCurl, [&] {
                        return curl({"--upload-file", source, "--output", "/dev/null", server.origin() + target});
                    });
                });
            print("PUT of a file", size, ours, theirs);
            std::cout << "  nginx cpu: " << std::fixed << std::setprecision(2) << median(serverBesideOurs)
                      << " s beside the request manager, " << median(serverBesideCurl) << " s beside curl\n";

            const std::string url = server.origin() + "/dav/ours-1-" + name;
            const auto [oursRaw, curlRaw] = bench_support::medianOfPairs(
                kPairs, [&] { return measureOurs([&] { return stream(bed, url, size); }); },
                [&] {
                    return curl({"--output", "/dev/null", url});
                });
            print("Raw GET streamed to the caller", size, oursRaw, curlRaw);
            peaks.emplace_back(size, oursRaw);
        }
        std::cout << "Peak memory of this process after each size (flat when a transfer holds no more for a larger "
                     "body):\n  after a 1 MiB warm-up: "
                  << baseline / kMiB << " MiB\n";
        for (const auto& peak : peaks) {
            std::cout << "  after " << std::setw(5) << peak.first / kMiB << " MiB: " << peak.second.peakBytes / kMiB
                      << " MiB\n";
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench-upload-raw: " << e.what() << "\n";
        return 1;
    }
}
