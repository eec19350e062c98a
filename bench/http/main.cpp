// Small GETs through the request manager beside curl, against the same nginx on 127.0.0.1
// over TLS: 200 requests one after another on one kept-alive connection, and 20 requests
// that each open a new connection (TCP and TLS handshake). Each request is timed from the
// call to the caller's callback, the step a caller waits for.

#include <chrono>
#include <iomanip>
#include <iostream>
#include <set>
#include <string>
#include <vector>


#include "Network/RestRequest.h"
#include "Network/RestResponse.h"
#include "tests/support/LoopbackPki.h"
#include "platform/Process.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RequestManagerTestBed.h"


namespace {

constexpr int kKeptAliveRequests = 200;
constexpr int kNewConnections = 20;

struct Figures {
    double seconds = 0;
    int requests = 0;
};

void print(const std::string& what, const Figures& ours, const Figures& curl) {
    auto line = [](const std::string& who, const Figures& f) {
        std::cout << "  " << std::left << std::setw(16) << who << std::right << std::fixed << std::setprecision(1)
                  << std::setw(9) << f.seconds * 1000 << " ms  " << std::setw(7) << std::setprecision(3)
                  << f.seconds * 1000 / f.requests << " ms/request  " << std::setw(8) << std::setprecision(0)
                  << f.requests / f.seconds << " requests/s\n";
    };
    std::cout << what << "\n";
    line("request manager", ours);
    line("curl", curl);
    std::cout << "  curl/ours: " << std::setprecision(2) << curl.seconds / ours.seconds << "\n";
}

Figures timeRequests(testsupport::RequestManagerTestBed& bed, const network::RestRequest& request, int count) {
    bed.send(request);  // warms the process (and, for a shared client, opens its connection)
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const network::RestResponse response = bed.send(request);
        if (response.errorHappened()) throw std::runtime_error("request failed: " + response.errorText());
    }
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), count};
}

Figures timeCurl(const std::string& url, int count, bool newConnections) {
    std::vector<std::string> args = {"--silent", "--show-error", "--fail", "--cacert", testsupport::testRootFile()};
    if (newConnections) args.insert(args.end(), {"--header", "Connection: close"});
    for (int i = 0; i < count; ++i) args.insert(args.end(), {"--output", "/dev/null", url});
    const auto start = std::chrono::steady_clock::now();
    platform::ProcessOptions options;
    options.arguments = {"curl"};
    options.arguments.insert(options.arguments.end(), args.begin(), args.end());
    options.output = platform::StreamTarget::inherit();
    options.error = platform::StreamTarget::inherit();
    platform::ProcessRun run;
    const std::error_code error = platform::Process::run(options, run);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (error || !run.exit.succeeded()) throw std::runtime_error("curl failed");
    return {seconds, count};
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

}  // namespace

int main() {
    try {
        testsupport::RequestManagerTestBed bed;
        testsupport::NginxServer::Options options;
        options.tls = testsupport::loopbackServerTls();
        options.add(testsupport::answerRoute("= /small", 200, "application/json", R"({"ok":true})"));
        testsupport::NginxServer server(options);
        const std::string url = server.origin() + "/small";

        network::RestRequest keptAlive(network::HttpMethod::Get, server.origin(), "/small", web::json::value(), {}, {});
        network::RestRequest fresh = keptAlive;
        fresh.verifySSLCertificatePinning = false;  // a client, and so a connection, of its own each time

        // Each measurement of ours sends one request first to warm up.
        size_t total = 0;
        const Figures oursKept = timeRequests(bed, keptAlive, kKeptAliveRequests);
        total += kKeptAliveRequests + 1;
        const size_t keptConnections = connectionsOfLast(server, total, kKeptAliveRequests);
        const Figures curlKept = timeCurl(url, kKeptAliveRequests, false);
        total += kKeptAliveRequests;
        server.accessLog(total);
        const Figures oursFresh = timeRequests(bed, fresh, kNewConnections);
        total += kNewConnections + 1;
        const size_t freshConnections = connectionsOfLast(server, total, kNewConnections);
        const Figures curlFresh = timeCurl(url, kNewConnections, true);

        std::cout << "HTTPS GETs of a small JSON body from nginx on 127.0.0.1\n";
        print(std::to_string(kKeptAliveRequests) + " GETs on one kept-alive connection (" +
                  std::to_string(keptConnections) + " connection(s) seen)",
              oursKept, curlKept);
        print(std::to_string(kNewConnections) + " GETs on new connections (" + std::to_string(freshConnections) +
                  " connection(s) seen)",
              oursFresh, curlFresh);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench-http: " << e.what() << "\n";
        return 1;
    }
}
