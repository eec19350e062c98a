// HTTP through the framework beside curl, against nginx on 127.0.0.1, every TLS row on the
// same cipher on both sides:
// - 200 small HTTPS GETs one after another on one kept-alive connection: through the request
//   manager (as in the installer, without telemetry), through the transport alone, and by curl;
// - 20 small HTTPS GETs to a server that closes every connection (keepalive_timeout 0), so each
//   pays a TCP and TLS handshake (curl without TLS sessions);
// - a 256 MiB download over HTTPS, over HTTP, and over HTTPS through squid's CONNECT tunnel,
//   through the transport into a file, beside curl into a file;
// - the first request to a name whose IPv6 address never answers (a behaviour, not a speed
//   figure).
// Every side runs as a whole process timed from outside (the installer's calls in a small
// program of their own, curl itself). For the small GETs, each side's run of N+1 requests less
// its run of one (median against median) is the cost of N requests without the process's
// start, its trust store and its first connection; the bodies written out are checked on every side, and the request
// manager's own work is its cost less the transport's. Downloads check the file's length and
// SHA-256 after every run. The sides take turns, who goes first moving on each round.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Network/Interfaces/RestResponse.h"
#include "Network/Rest/RestRequest.h"
#include "bench/support/BenchSupport.h"
#include "platform/testing/MeasuredRun.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RequestManagerTestBed.h"
#include "tests/support/ScriptedResolution.h"
#include "tests/support/SquidProxy.h"

namespace {

constexpr int kKeptAliveRequests = 200;
constexpr int kNewConnections = 20;
constexpr uint64_t kDownloadBytes = 256ull * 1024 * 1024;
constexpr int kDownloadPairs = 3;
constexpr int kRequestRounds = 5;
const std::string kSmallBody = R"({"ok":true})";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// `count` GETs of `url` by one side's command (its arguments up to the URLs), its bodies on
// standard output, checked.
bench_support::Measure getsOnce(const std::string& who, std::vector<std::string> command, bool urlRepeated,
                                const std::string& url, int count, const std::string& outputFile) {
    if (urlRepeated) {
        for (int i = 0; i < count; ++i) command.push_back(url);
    } else {
        command.insert(command.end(), {url, std::to_string(count)});
    }
    const bench_support::Measure measure = bench_support::measureProcess(command, outputFile);
    std::string expected;
    for (int i = 0; i < count; ++i) expected += kSmallBody;
    const std::string delivered = readFile(outputFile);
    if (delivered != expected) {
        throw std::runtime_error(who + " did not deliver the bodies: " + std::to_string(delivered.size()) +
                                 " bytes, beginning " + delivered.substr(0, 40));
    }
    return measure;
}

// What the runs of count+1 requests cost beyond the runs of one, median against median.
bench_support::Measure beyondTheFirst(const bench_support::Measure& all, const bench_support::Measure& one) {
    bench_support::Measure extra;
    extra.seconds = all.seconds - one.seconds;
    extra.cpuSeconds = all.cpuSeconds - one.cpuSeconds;
    extra.switches = all.switches - one.switches;
    return extra;
}

void printRequests(const std::string& what, const std::vector<bench_support::Measure>& sides, int count,
                   double timeGoal, double cpuGoal, const bench_support::RowLoad& at) {
    static const char* const names[] = {"request manager", "transport alone", "curl"};
    std::cout << what << " (" << bench_support::machineNote(false, at) << "; median of " << kRequestRounds
              << " rounds taking turns; each side's runs of " << count + 1
              << " less its runs of 1, median against median)\n";
    for (size_t i = 0; i < sides.size(); ++i) {
        const bench_support::Measure& m = sides[i];
        std::cout << "  " << std::left << std::setw(16) << names[i] << std::right << std::fixed << std::setprecision(3)
                  << std::setw(7) << m.seconds * 1000 / count << " ms/request  " << std::setw(7) << std::setprecision(0)
                  << count / m.seconds << " requests/s  cpu " << std::setprecision(3) << std::setw(6)
                  << m.cpuSeconds * 1000 / count << " ms/request  switches " << std::setprecision(1) << std::setw(5)
                  << static_cast<double>(m.switches) / count << "/request\n";
    }
    const bench_support::Measure& ours = sides[0];
    const bench_support::Measure& transport = sides[1];
    const bench_support::Measure& curl = sides[2];
    std::cout << "  per request: the transport " << std::setprecision(3) << transport.seconds * 1000 / count
              << " ms (cpu " << transport.cpuSeconds * 1000 / count << " ms), the request manager's own work around it "
              << (ours.seconds - transport.seconds) * 1000 / count << " ms (cpu "
              << (ours.cpuSeconds - transport.cpuSeconds) * 1000 / count << " ms)\n";
    // A difference of two process runs that is not above zero is the run-to-run noise of the
    // machine, larger than the requests themselves: no figure.
    auto ratio = [&](const std::string& what, double mine, double theirs, double goal) {
        if (mine <= 0 || theirs <= 0) {
            std::cout << "  " << what << " no figure: a side's difference is below the noise of its process runs\n";
        } else {
            bench_support::printRatioGoal(what, mine / theirs, goal, true, at);
        }
    };
    ratio("ours/curl time:", ours.seconds, curl.seconds, timeGoal);
    ratio("ours/curl cpu: ", ours.cpuSeconds, curl.cpuSeconds, cpuGoal);
}

void requestRow(const std::string& what, const std::string& url, int count, double timeGoal, double cpuGoal,
                const std::string& scratch) {
    const std::string output = scratch + "/bodies";
    std::vector<std::string> curl = bench_support::curlOptions(testsupport::testRootFile());
    curl.push_back("--no-sessionid");
    const bench_support::RowLoad at;
    struct Side {
        std::string who;
        std::vector<std::string> command;
        bool urlRepeated;
    };
    const Side sides[] = {{"the request manager", {CORLITH_BENCH_CLIENT, "gets"}, false},
                          {"the transport", {CORLITH_BENCH_CLIENT, "transport-gets"}, false},
                          {"curl", curl, true}};
    // Every side's run of one and its run of count+1 take turns with the others'.
    std::vector<std::function<bench_support::Measure()>> runs;
    for (const Side& side : sides) {
        for (const int requests : {1, count + 1}) {
            runs.push_back([&side, &url, &output, requests] {
                return getsOnce(side.who, side.command, side.urlRepeated, url, requests, output);
            });
        }
    }
    const std::vector<bench_support::Measure> medians = bench_support::takingTurns(kRequestRounds, runs);
    std::vector<bench_support::Measure> costs;
    for (size_t side = 0; side < 3; ++side) costs.push_back(beyondTheFirst(medians[2 * side + 1], medians[2 * side]));
    printRequests(what, costs, count, timeGoal, cpuGoal, at);
}

// A 256 MiB download by either side into `target`, checked after every run.
void downloadRow(const std::string& what, const std::string& url, const std::string& proxy, const std::string& target,
                 const bench_support::FileFacts& expected) {
    std::vector<std::string> ours = {CORLITH_BENCH_CLIENT, "transport-download", url, target};
    std::vector<std::string> curl = bench_support::curlOptions(testsupport::testRootFile());
    if (!proxy.empty()) {
        ours.push_back(proxy);
        curl.insert(curl.end(), {"--proxy", proxy});
    }
    curl.insert(curl.end(), {"--output", target, url});
    auto once = [&](const std::vector<std::string>& command, const std::string& who) {
        return bench_support::measureDownload(command, who, target, expected);
    };
    once(ours, "the transport");  // the served file into the page cache
    const bench_support::RowLoad at;
    const auto [mine, theirs] = bench_support::medianOfPairs(
        kDownloadPairs, [&] { return once(ours, "the transport"); }, [&] { return once(curl, "curl"); });
    bench_support::printTransferRow(what + " to a file (" + bench_support::machineNote(false, at) + ", median of " +
                                        std::to_string(kDownloadPairs) + " pairs, who goes first alternating)",
                                    kDownloadBytes, "transport", mine, "curl", theirs);
    bench_support::printRatioGoal("ours/curl throughput:", theirs.seconds / mine.seconds, 0.95, false, at);
}

// The first request to a name whose IPv6 address never answers: both sides race the two
// addresses 300 ms apart. After it, ours goes to the remembered winner while curl races again
// on every new connection; that is a behaviour, so no speed goal is judged here.
void raceBesideCurl(const std::string& scratch) {
    if (!testsupport::ipv6LoopbackUsable()) {
        std::cout << "\nThe IPv4 fallback race is left out: [::1] cannot be bound here.\n";
        return;
    }
    testsupport::RequestManagerTestBed bed(true, false);
    testsupport::NginxServer::Options options;
    options.serverDirectives.push_back("keepalive_timeout 0;");
    options.add(testsupport::answerRoute("= /small", 200, "application/json", kSmallBody));
    testsupport::NginxServer server(options);
    const uint16_t port = server.port();
    const testsupport::HangingPeer silent("::1", port);
    const std::string name = "dual-stack.test";
    testsupport::ScriptedResolution resolution;
    resolution.answer(name, {silent.endpoint(), {boost::asio::ip::make_address("127.0.0.1"), port}});
    const std::string origin = "http://" + name + ":" + std::to_string(port);

    const network::RestRequest request(network::HttpMethod::Get, origin, "/small", web::json::value(), {}, {});
    const auto start = std::chrono::steady_clock::now();
    const network::RestResponse first = bed.send(request);
    const double oursMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (first.errorHappened()) throw std::runtime_error("request failed: " + first.errorText());
    const auto later = std::chrono::steady_clock::now();
    const network::RestResponse second = bed.send(request);
    const double oursLaterMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - later).count();
    if (second.errorHappened()) throw std::runtime_error("request failed: " + second.errorText());

    // curl's own time for the request, from its start of name resolution to the end.
    const std::string output = scratch + "/race";
    std::vector<std::string> curl = {"curl",
                                     "--silent",
                                     "--show-error",
                                     "--fail",
                                     "--happy-eyeballs-timeout-ms",
                                     "300",
                                     "--resolve",
                                     name + ":" + std::to_string(port) + ":[::1],127.0.0.1",
                                     "--output",
                                     "/dev/null",
                                     "--write-out",
                                     "%{time_total}",
                                     origin + "/small"};
    bench_support::measureProcess(curl, output);
    const double curlMs = std::stod(readFile(output)) * 1000;
    std::cout << "\nFirst HTTP GET to a name resolving to [::1]:" << port << " (never answers) and 127.0.0.1:" << port
              << " (nginx), the request alone on both sides (" << bench_support::machineNote(false) << ")\n"
              << std::fixed << std::setprecision(1) << "  request manager " << oursMs << " ms, curl " << curlMs
              << " ms (both wait out the 300 ms delay before trying IPv4)\n"
              << "  a second request on a new connection: request manager " << oursLaterMs
              << " ms (it goes to the address that won); curl races again on every new connection\n"
              << "  a behaviour, not a speed figure: no goal is judged on it\n";
}

}  // namespace

// `--small-gets` prints only the rows of small GETs (for profiling them); `--serve` only starts
// the kept-alive server, prints the small body's URL and keeps it up until standard input ends
// (for counting one side's system calls and switches with perf or strace).
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool smallGetsOnly = mode == "--small-gets";
    try {
        bench_support::TemporaryFolder scratch("corlith-bench-http-");
        const std::string scratchPath = scratch.path().string();
        testsupport::NginxServer::Options keptOptions;
        keptOptions.tls = testsupport::loopbackServerTls();
        keptOptions.serverDirectives = bench_support::sameCipherServerDirectives();
        keptOptions.add(testsupport::answerRoute("= /small", 200, "application/json", kSmallBody));
        testsupport::NginxServer kept(keptOptions);
        if (mode == "--serve") {
            std::cout << kept.origin() << "/small" << std::endl;
            std::string line;
            while (std::getline(std::cin, line)) {
            }
            return 0;
        }
        testsupport::NginxServer::Options closingOptions = keptOptions;
        closingOptions.serverDirectives.push_back("keepalive_timeout 0;");
        testsupport::NginxServer closing(closingOptions);
        testsupport::NginxServer plain(testsupport::NginxServer::Options{});

        std::cout << "HTTPS GETs of a small JSON body from nginx on 127.0.0.1 (cipher: TLS 1.3 "
                  << bench_support::kTls13Cipher << ", or TLS 1.2 " << bench_support::kTls12Cipher << ")\n";
        bench_support::printNegotiatedTls(kept, kept.origin() + "/small", testsupport::testRootFile());
        requestRow(std::to_string(kKeptAliveRequests) + " GETs on one kept-alive connection", kept.origin() + "/small",
                   kKeptAliveRequests, 1.2, 1.5, scratchPath);
        requestRow(std::to_string(kNewConnections) + " GETs, each on a new connection", closing.origin() + "/small",
                   kNewConnections, 1.5, 1.5, scratchPath);
        if (smallGetsOnly) {
            bench_support::checkDevNull();
            return 0;
        }

        // The same file behind both servers.
        const std::string big = "big.bin";
        const std::string served = kept.folder() + "/root/" + big;
        bench_support::writeNoiseFile(served, kDownloadBytes);
        std::filesystem::create_directories(plain.folder() + "/root");
        std::filesystem::create_hard_link(served, plain.folder() + "/root/" + big);
        const bench_support::FileFacts facts = bench_support::factsOf(served);
        const std::string target = scratchPath + "/download";

        std::cout << "\n";
        downloadRow("256 MiB over HTTPS", kept.origin() + "/" + big, "", target, facts);
        downloadRow("256 MiB over HTTP", plain.origin() + "/" + big, "", target, facts);
        testsupport::SquidProxy squid{testsupport::SquidProxy::Options{}};
        downloadRow("256 MiB over HTTPS through squid's CONNECT tunnel (a new tunnel each run)",
                    kept.origin() + "/" + big, squid.address(), target, facts);

        raceBesideCurl(scratchPath);
        bench_support::checkDevNull();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench-http: " << e.what() << "\n";
        return 1;
    }
}
