// HTTP through the framework beside curl, against nginx on 127.0.0.1:
// - 200 small HTTPS GETs one after another through the request manager, on one kept-alive
//   connection;
// - 20 small HTTPS GETs through the request manager to a server that closes every connection
//   (keepalive_timeout 0), so each pays a TCP and TLS handshake (curl without TLS sessions);
// - a 256 MiB download over HTTPS and over HTTP through the transport into a file stream,
//   with the growth of this process's peak memory while it runs;
// - 20 small HTTP GETs, each on a new connection, to a name that resolves to an IPv6 address
//   that never answers ([::1]:P, a listener with a full queue) and to nginx on 127.0.0.1:P:
//   ours races the two 300 ms apart once and then goes to the remembered winner, curl races
//   them on every connection with the same delay.
// - the same HTTPS download through squid's CONNECT tunnel, beside `curl -x` through the same
//   squid.
// The request manager runs as in the installer, without telemetry.
// Each request is timed from the call to the moment the caller has the whole answer. The rows
// of small GETs print each side's processor time and context switches per request too, and
// the request manager's own cost per request: its time and processor time per request less
// the transport's, measured in the same rounds.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iomanip>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <cpprest/filestream.h>

#include "HttpTransport/Transport.h"
#include "Network/Rest/RestRequest.h"
#include "Network/Rest/RestResponse.h"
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
constexpr int kDownloadRuns = 3;
// Rounds of the small GETs; in each the request manager, the transport alone and curl take
// turns, so a machine that gets busier or quieter meanwhile weighs on all three alike.
constexpr int kRequestRounds = 5;

// One side's run of `requests` GETs: wall time, and processor time (user and system) and
// voluntary context switches (this process's for ours, curl's own for curl).
struct Figures {
    bench_support::Measure measure;
    int requests = 0;

    double msPerRequest() const { return measure.seconds * 1000 / requests; }
    double cpuMsPerRequest() const { return measure.cpuSeconds * 1000 / requests; }
    double switchesPerRequest() const { return static_cast<double>(measure.switches) / requests; }
};

// The median of each figure over the rounds.
Figures median(const std::vector<Figures>& rounds) {
    std::vector<bench_support::Measure> all;
    for (const Figures& round : rounds) all.push_back(round.measure);
    auto middle = [&all](auto field) {
        std::sort(all.begin(), all.end(), [&](const bench_support::Measure& a, const bench_support::Measure& b) {
            return a.*field < b.*field;
        });
        return all[all.size() / 2].*field;
    };
    Figures result;
    result.requests = rounds.front().requests;
    result.measure.seconds = middle(&bench_support::Measure::seconds);
    result.measure.cpuSeconds = middle(&bench_support::Measure::cpuSeconds);
    result.measure.switches = middle(&bench_support::Measure::switches);
    return result;
}

void printRequests(const std::string& what, const Figures& ours, const Figures& transport, const Figures& curl,
                   double goal, int rounds) {
    auto line = [](const std::string& who, const Figures& f) {
        std::cout << "  " << std::left << std::setw(16) << who << std::right << std::fixed << std::setprecision(1)
                  << std::setw(9) << f.measure.seconds * 1000 << " ms  " << std::setw(7) << std::setprecision(3)
                  << f.msPerRequest() << " ms/request  " << std::setw(8) << std::setprecision(0)
                  << f.requests / f.measure.seconds << " requests/s  cpu " << std::setprecision(3) << std::setw(6)
                  << f.cpuMsPerRequest() << " ms/request  switches " << std::setprecision(1) << std::setw(5)
                  << f.switchesPerRequest() << "/request\n";
    };
    std::cout << what;
    if (rounds > 1) std::cout << " (median of " << rounds << " rounds taking turns)";
    std::cout << "\n";
    line("request manager", ours);
    line("transport alone", transport);
    line("curl", curl);
    std::cout << "  per request: the transport " << std::setprecision(3) << transport.msPerRequest() << " ms (cpu "
              << transport.cpuMsPerRequest() << " ms), the request manager's own work around it "
              << ours.msPerRequest() - transport.msPerRequest() << " ms (cpu "
              << ours.cpuMsPerRequest() - transport.cpuMsPerRequest() << " ms)\n";
    bench_support::printRatioGoal("ours/curl time:", ours.measure.seconds / curl.measure.seconds, goal, true);
}

// One request through the request manager, waited for as a caller would: the answer handed
// over through a promise, whose waiter wakes once (a lock held around the wake-up would cost
// the waiter a second one, which is the waiting's cost, not the request manager's).
network::RestResponse sendAndWait(testsupport::RequestManagerTestBed& bed, const network::RestRequest& request) {
    auto answer = std::make_shared<std::promise<network::RestResponse>>();
    std::future<network::RestResponse> arrived = answer->get_future();
    bed.manager->httpRestRequest(
        request, [answer](const network::RestResponse& response) { answer->set_value(response); },
        corlith::source::location::current(__FILE__, __LINE__, "sendAndWait"));
    if (arrived.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        throw std::runtime_error("the request was never answered");
    }
    return arrived.get();
}

Figures timeRequests(testsupport::RequestManagerTestBed& bed, const network::RestRequest& request, int count) {
    sendAndWait(bed, request);  // warms the process (and opens the shared client's connection)
    const bench_support::Measure measure = bench_support::measureHere([&] {
        for (int i = 0; i < count; ++i) {
            const network::RestResponse response = sendAndWait(bed, request);
            if (response.errorHappened()) throw std::runtime_error("request failed: " + response.errorText());
        }
    });
    return {measure, count};
}

// The same GETs through the transport alone, without the request manager's work around them.
Figures timeTransport(const std::string& origin, const std::string& path, int count) {
    network::transport::http_client_config config;
    config.set_extra_trust_anchors_file(testsupport::testRootFile());
    auto client = network::transport::make_http_client(origin, config);
    auto once = [&] {
        web::http::http_request request(web::http::methods::GET);
        request.set_request_uri(path);
        network::transport::request(*client, request).get().extract_vector().get();
    };
    once();
    const bench_support::Measure measure = bench_support::measureHere([&] {
        for (int i = 0; i < count; ++i) once();
    });
    return {measure, count};
}

Figures timeCurl(const std::string& url, int count, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {
        "curl", "--silent", "--show-error", "--fail", "--no-sessionid", "--cacert", testsupport::testRootFile()};
    args.insert(args.end(), options.begin(), options.end());
    for (int i = 0; i < count; ++i) args.insert(args.end(), {"--output", "/dev/null", url});
    return {bench_support::measureProgram(args), count};
}

struct RequestRow {
    Figures ours;
    Figures transport;
    Figures curl;
    // The connections the request manager's first run came on, as the server saw them.
    size_t connections = 0;
};

size_t connectionsOfLast(const testsupport::NginxServer& server, size_t total, size_t count);

// `count` GETs of `path` by each side, the three taking turns over `rounds` rounds.
RequestRow timeRequestRow(testsupport::RequestManagerTestBed& bed, const testsupport::NginxServer& server,
                          const std::string& origin, const std::string& path, int count, int rounds,
                          const std::vector<std::string>& curlOptions = {}) {
    const network::RestRequest request(network::HttpMethod::Get, origin, path, web::json::value(), {}, {});
    RequestRow row;
    std::vector<Figures> ours;
    std::vector<Figures> transport;
    std::vector<Figures> curl;
    for (int round = 0; round < rounds; ++round) {
        ours.push_back(timeRequests(bed, request, count));
        if (round == 0) row.connections = connectionsOfLast(server, count + 1, count);
        transport.push_back(timeTransport(origin, path, count));
        curl.push_back(timeCurl(origin + path, count, curlOptions));
    }
    row.ours = median(ours);
    row.transport = median(transport);
    row.curl = median(curl);
    return row;
}

// The connections the last `count` of `total` requests came on.
size_t connectionsOfLast(const testsupport::NginxServer& server, size_t total, size_t count) {
    const auto entries = server.accessLog(total);
    std::set<std::string> connections;
    for (size_t i = entries.size() - count; i < entries.size(); ++i) {
        connections.insert(testsupport::logField(entries[i], "connection"));
    }
    return connections.size();
}

struct Download {
    double seconds = 0;
    int64_t peakGrowth = 0;  // this process's, or curl's whole peak
};

// The best of a few downloads of `url` into /dev/null through the transport (and `proxy` when
// one is given).
Download downloadOurs(const std::string& origin, const std::string& path, const std::string& proxy = "") {
    network::transport::http_client_config config;
    config.set_extra_trust_anchors_file(testsupport::testRootFile());
    if (!proxy.empty()) config.set_proxy(web::web_proxy(web::uri(proxy)));
    auto client = network::transport::make_http_client(origin, config);
    Download best{1e9, 0};
    const int64_t peakBefore = platform::peakResidentBytesOfThisProcess();
    for (int run = 0; run < kDownloadRuns; ++run) {
        auto sink = concurrency::streams::fstream::open_ostream("/dev/null").get();
        web::http::http_request request(web::http::methods::GET);
        request.set_request_uri(path);
        request.set_response_stream(sink);
        const auto start = std::chrono::steady_clock::now();
        web::http::http_response response = network::transport::request(*client, request).get();
        response.content_ready().get();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        sink.close().get();
        if (response.status_code() != 200) throw std::runtime_error("download failed");
        best.seconds = std::min(best.seconds, seconds);
    }
    best.peakGrowth = platform::peakResidentBytesOfThisProcess() - peakBefore;
    return best;
}

Download downloadCurl(const std::string& url, const std::string& proxy = "") {
    Download best{1e9, 0};
    std::vector<std::string> args = {
        "curl", "--silent", "--show-error", "--fail", "--cacert", testsupport::testRootFile(), "--output", "/dev/null"};
    if (!proxy.empty()) args.insert(args.end(), {"-x", proxy});
    args.push_back(url);
    for (int run = 0; run < kDownloadRuns; ++run) {
        platform::ProgramRun measured;
        if (platform::runProgram(args, measured) || !measured.succeeded()) {
            throw std::runtime_error("curl failed");
        }
        best.seconds = std::min(best.seconds, measured.seconds);
        best.peakGrowth = std::max(best.peakGrowth, measured.peakResidentBytes);
    }
    return best;
}

void printDownload(const std::string& what, const Download& ours, const Download& curl) {
    const double mib = static_cast<double>(kDownloadBytes) / (1024 * 1024);
    std::cout << what << " (best of " << kDownloadRuns << ")\n"
              << std::fixed << std::setprecision(1) << "  transport        " << std::setw(8) << ours.seconds * 1000
              << " ms  " << std::setw(7) << mib / ours.seconds << " MiB/s  peak memory grew by "
              << ours.peakGrowth / 1024 << " KiB\n"
              << "  curl             " << std::setw(8) << curl.seconds * 1000 << " ms  " << std::setw(7)
              << mib / curl.seconds << " MiB/s  peak memory " << curl.peakGrowth / 1024
              << " KiB (counting the copy of this process it starts as)\n"
              << "  ours/curl throughput: " << std::setprecision(2) << curl.seconds / ours.seconds
              << " (goal: at least 0.9)\n";
}

// The fresh connections to a name whose first address never answers.
void raceBesideCurl(testsupport::RequestManagerTestBed& bed) {
    if (!testsupport::ipv6LoopbackUsable()) {
        std::cout << "\nThe IPv4 fallback race is left out: [::1] cannot be bound here.\n";
        return;
    }
    testsupport::NginxServer::Options options;
    options.serverDirectives.push_back("keepalive_timeout 0;");
    options.add(testsupport::answerRoute("= /small", 200, "application/json", R"({"ok":true})"));
    testsupport::NginxServer server(options);
    const uint16_t port = server.port();
    const testsupport::HangingPeer silent("::1", port);
    const std::string name = "dual-stack.test";
    testsupport::ScriptedResolution resolution;
    resolution.answer(name, {silent.endpoint(), {boost::asio::ip::make_address("127.0.0.1"), port}});
    const std::string origin = "http://" + name + ":" + std::to_string(port);

    // The first request races; the ones after it go to the winner.
    network::RestRequest request(network::HttpMethod::Get, origin, "/small", web::json::value(), {}, {});
    const auto start = std::chrono::steady_clock::now();
    const network::RestResponse first = bed.send(request);
    const double raceMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (first.errorHappened()) throw std::runtime_error("request failed: " + first.errorText());
    // One round: curl races on every connection, and waits out its delay each time.
    const RequestRow row = timeRequestRow(
        bed, server, origin, "/small", kNewConnections, 1,
        {"--happy-eyeballs-timeout-ms", "300", "--resolve", name + ":" + std::to_string(port) + ":[::1],127.0.0.1"});
    std::cout << "\nHTTP GETs to a name resolving to [::1]:" << port << " (never answers) and 127.0.0.1:" << port
              << " (nginx)\n"
              << std::fixed << std::setprecision(1) << "  the first request, which races: " << raceMs << " ms\n";
    printRequests(std::to_string(kNewConnections) + " GETs, each on a new connection (" +
                      std::to_string(row.connections) + " connection(s) seen)",
                  row.ours, row.transport, row.curl, 1.5, 1);
}

}  // namespace

// `--small-gets` prints only the rows of small GETs (for profiling them).
int main(int argc, char** argv) {
    const bool smallGetsOnly = argc > 1 && std::string(argv[1]) == "--small-gets";
    try {
        // The request manager as the installer runs it, without telemetry (the recording
        // telemetry service of the tests would weigh its own bookkeeping in).
        testsupport::RequestManagerTestBed bed(true, false);
        const auto tls = testsupport::loopbackServerTls();
        testsupport::NginxServer::Options keptOptions;
        keptOptions.tls = tls;
        keptOptions.add(testsupport::answerRoute("= /small", 200, "application/json", R"({"ok":true})"));
        testsupport::NginxServer kept(keptOptions);
        testsupport::NginxServer::Options closingOptions = keptOptions;
        closingOptions.serverDirectives.push_back("keepalive_timeout 0;");
        testsupport::NginxServer closing(closingOptions);
        testsupport::NginxServer plain(testsupport::NginxServer::Options{});

        const RequestRow keptRow =
            timeRequestRow(bed, kept, kept.origin(), "/small", kKeptAliveRequests, kRequestRounds);
        const RequestRow freshRow =
            timeRequestRow(bed, closing, closing.origin(), "/small", kNewConnections, kRequestRounds);

        std::cout << "HTTPS GETs of a small JSON body from nginx on 127.0.0.1 (" << bench_support::machineNote(false)
                  << "; the request manager without telemetry, as in the installer)\n";
        printRequests(std::to_string(kKeptAliveRequests) + " GETs on one kept-alive connection (" +
                          std::to_string(keptRow.connections) + " connection(s) seen)",
                      keptRow.ours, keptRow.transport, keptRow.curl, 1.2, kRequestRounds);
        printRequests(std::to_string(kNewConnections) + " GETs, each on a new connection (" +
                          std::to_string(freshRow.connections) + " connection(s) seen)",
                      freshRow.ours, freshRow.transport, freshRow.curl, 1.5, kRequestRounds);
        if (smallGetsOnly) return 0;

        // The same file behind both servers.
        const std::string big = "big.bin";
        {
            std::ofstream out(kept.folder() + "/root/" + big, std::ios::binary);
            std::vector<char> block(1 << 20);
            uint64_t state = 0x9E3779B97F4A7C15ull;
            for (uint64_t written = 0; written < kDownloadBytes; written += block.size()) {
                for (auto& byte : block) byte = static_cast<char>((state = state * 6364136223846793005ull + 1) >> 56);
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        std::filesystem::create_directories(plain.folder() + "/root");
        std::filesystem::create_hard_link(kept.folder() + "/root/" + big, plain.folder() + "/root/" + big);

        printDownload("256 MiB over HTTPS", downloadOurs(kept.origin(), "/" + big),
                      downloadCurl(kept.origin() + "/" + big));
        printDownload("256 MiB over HTTP", downloadOurs(plain.origin(), "/" + big),
                      downloadCurl(plain.origin() + "/" + big));

        raceBesideCurl(bed);
        testsupport::SquidProxy squid{testsupport::SquidProxy::Options{}};
        printDownload("256 MiB over HTTPS through squid's CONNECT tunnel",
                      downloadOurs(kept.origin(), "/" + big, squid.address()),
                      downloadCurl(kept.origin() + "/" + big, squid.address()));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench-http: " << e.what() << "\n";
        return 1;
    }
}
