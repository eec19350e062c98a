// Uploads and raw responses through the request manager beside curl, against the same nginx
// on 127.0.0.1 over TLS, on the same cipher: a file PUT to a WebDAV location (beside
// `curl -T`), and the same file streamed back through a raw request whose data callback writes
// it to standard output, beside curl writing it there: on both sides a pipe carries it into
// `openssl dgst -sha256`, whose digest is checked.
// Both sides run as whole processes timed from outside (the installer's calls in a small
// program of their own); the stored file's (or the printed digest's) length and SHA-256 are
// checked after every run; the two take turns, who goes first alternating, and the median of
// three pairs counts, or of up to nine while a side's runs spread wide. Peak memory is each whole process's own, at two sizes, so that a
// transfer that held more for a larger body would show.

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/Arguments.h"
#include "bench/support/BenchSupport.h"
#include "platform/testing/MeasuredRun.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
const uint64_t kSizes[] = {256 * kMiB, 1024 * kMiB};
constexpr int kPairs = 3;
constexpr int kMostPairs = 9;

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

void print(const std::string& what, uint64_t size, const bench_support::PairedMedians& paired,
           const bench_support::RowLoad& at) {
    bench_support::printTransferRow(what + ", " + std::to_string(size / kMiB) + " MiB (" +
                                        bench_support::machineNote(false, at) + ", " + paired.note() + ")",
                                    size, "request manager", paired.ours, "curl", paired.theirs);
    bench_support::printRatioGoal("ours/curl throughput:", paired.theirs.seconds / paired.ours.seconds, 0.95, false,
                                  at);
}

// Throws unless `printed` ("<sha256> *stdin", from openssl) is the digest of `expected`.
void checkDigest(const std::string& who, const std::string& printed, const bench_support::FileFacts& expected) {
    if (printed.substr(0, expected.sha256.size()) != expected.sha256) {
        throw std::runtime_error(who + " delivered something else: " + printed);
    }
}

// A shell pipeline of `command` (its standard output) into openssl's SHA-256.
std::string intoDigest(const std::vector<std::string>& command) {
    std::string pipeline = "set -o pipefail; ";
    for (const std::string& argument : command) pipeline += "'" + argument + "' ";
    return pipeline + "| openssl dgst -sha256 -r";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// `--serve` only starts the server, prints its origin (PUTs go under /dav/), the folder it
// stores into and the trusted root, and keeps it up until standard input ends (for measuring
// one side with perf, strace or callgrind, and the server's processor time beside it).
int main(int argc, char** argv) {
    if (const auto status = bench_support::exitUnlessTaken(argc, argv, {"--serve"}, "bench-upload-raw [--serve]"))
        return *status;
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        bench_support::TemporaryFolder scratch("bench-upload-raw-");
        const std::string scratchPath = scratch.path().string();
        testsupport::NginxServer::Options options;
        options.tls = testsupport::loopbackServerTls();
        options.serverDirectives = bench_support::sameCipherServerDirectives();
        options.locations.push_back(
            "location /dav/ { dav_methods PUT; create_full_put_path on; client_max_body_size 0; }");
        testsupport::NginxServer server(options);
        const std::string stored = server.folder() + "/root";
        const std::vector<std::string> curl = bench_support::curlOptions(testsupport::testRootFile());
        const std::string printed = scratchPath + "/printed";
        if (mode == "--serve") {
            std::cout << server.origin() << " " << stored << " " << testsupport::testRootFile() << " " << server.pid()
                      << std::endl;
            std::string line;
            while (std::getline(std::cin, line)) {
            }
            return 0;
        }

        std::cout << "Uploads and raw GETs over HTTPS to nginx on 127.0.0.1, each side a whole process timed from "
                     "outside (cipher: TLS 1.3 "
                  << bench_support::kTls13Cipher << ", or TLS 1.2 " << bench_support::kTls12Cipher
                  << "), what arrived checked after every run\n";
        server.writeFile("tls-check", "x");
        bench_support::printNegotiatedTls(server, server.origin() + "/tls-check", testsupport::testRootFile());
        for (const uint64_t size : kSizes) {
            const std::string name = std::to_string(size / kMiB) + "MiB";
            const std::string source = scratchPath + "/" + name;
            bench_support::writeNoiseFile(source, size);
            const bench_support::FileFacts facts = bench_support::factsOf(source);

            // Each upload starts with the disk caught up with the writes before it (the source's,
            // the server's copy of the last upload): the side that came first paid for them.
            // Every run stores a new file (a PUT that replaces one is answered differently),
            // checked and removed after it. The server's processor time beside each side tells
            // a row the server's work decided (the same for both) from one the clients' did.
            const uint64_t serverCopy = size + 64 * kMiB;
            std::vector<double> serverBesideOurs;
            std::vector<double> serverBesideCurl;
            int run = 0;
            auto putOnce = [&](const std::string& who, std::vector<double>& serverTimes, bool ours) {
                const std::string path = "/dav/" + std::to_string(++run) + "-" + name;
                std::vector<std::string> command;
                if (ours) {
                    command = {CORLITH_BENCH_CLIENT, "put", server.origin() + path, source};
                } else {
                    command = curl;
                    command.insert(command.end(),
                                   {"--upload-file", source, "--output", "/dev/null", server.origin() + path});
                }
                ::sync();
                backFreeMemory(serverCopy);
                const double before = serverCpuSeconds(server.pid());
                const bench_support::Measure measure = bench_support::measureProcess(command);
                serverTimes.push_back(serverCpuSeconds(server.pid()) - before);
                bench_support::checkArrived(who, stored + path, facts);
                std::filesystem::remove(stored + path);
                return measure;
            };
            const bench_support::RowLoad putLoad;
            const bench_support::PairedMedians put = bench_support::medianOfPairs(
                kPairs, kMostPairs, [&] { return putOnce("the request manager", serverBesideOurs, true); },
                [&] { return putOnce("curl", serverBesideCurl, false); });
            print("PUT of a file", size, put, putLoad);
            std::cout << "  nginx cpu: " << std::fixed << std::setprecision(2) << median(serverBesideOurs)
                      << " s beside the request manager, " << median(serverBesideCurl) << " s beside curl\n";

            // The body to stream back, in the page cache.
            std::filesystem::copy_file(source, stored + "/dav/" + name);
            const std::string url = server.origin() + "/dav/" + name;
            std::vector<std::string> curlToOutput = curl;
            curlToOutput.insert(curlToOutput.end(), {"--output", "-", url});
            const std::string oursPipe = intoDigest({CORLITH_BENCH_CLIENT, "raw", url});
            const std::string curlPipe = intoDigest(curlToOutput);
            const bench_support::RowLoad rawLoad;
            const bench_support::PairedMedians raw = bench_support::medianOfPairs(
                kPairs, kMostPairs,
                [&] {
                    const bench_support::Measure measure =
                        bench_support::measureProcess({"bash", "-c", oursPipe}, printed);
                    checkDigest("the request manager", readFile(printed), facts);
                    return measure;
                },
                [&] {
                    const bench_support::Measure measure =
                        bench_support::measureProcess({"bash", "-c", curlPipe}, printed);
                    checkDigest("curl", readFile(printed), facts);
                    return measure;
                });
            print("Raw GET streamed to standard output, a pipe into openssl dgst -sha256 on both sides", size, raw,
                  rawLoad);
            std::filesystem::remove(stored + "/dav/" + name);
            std::filesystem::remove(source);
        }
        bench_support::checkDevNull();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench-upload-raw: " << e.what() << "\n";
        return 1;
    }
}
