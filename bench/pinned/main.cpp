// 1,000 pinned REST GETs at once to one origin (nginx on 127.0.0.1), as a caller of the request
// manager sends them, the default pinning check on every one: how many connections they open
// and how long they take until the last answer, in three rounds on one process (the later ones
// find the first's connections kept). Pinning is the framework's own check, in the connections'
// key, so the requests share the pool of their origin and its per-host limit: the connections
// come from nginx's log of the round. Every answer must be a 200 with the served body.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "HttpTransport/HttpClientConfig.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Requests/RestRequest.h"
#include "bench/support/Arguments.h"
#include "bench/support/BenchSupport.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RequestManagerTestBed.h"

namespace {

constexpr int kAtOnce = 1000;
constexpr int kRounds = 3;

// Counts the answers of one round; the caller waits for the last.
class Answers {
public:
    void put(const network::RestResponse& response) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (response.errorHappened() || response.httpStatusCode() != 200) {
            if (mFailed++ == 0) mFirstFailure = std::to_string(response.errorCode()) + " " + response.errorText();
        }
        if (++mAnswered == kAtOnce) mChanged.notify_all();
    }
    void waitForAll() {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, std::chrono::minutes(5), [&] { return mAnswered == kAtOnce; })) {
            throw std::runtime_error("hung: " + std::to_string(kAtOnce - mAnswered) + " requests never answered");
        }
        if (mFailed > 0) {
            throw std::runtime_error(std::to_string(mFailed) + " requests failed, the first with " + mFirstFailure);
        }
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mAnswered = 0;
    int mFailed = 0;
    std::string mFirstFailure;
};

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = bench_support::exitUnlessTaken(argc, argv, {}, "bench-pinned (no arguments: every row)"))
        return *status;
    try {
        const bench_support::RowLoad load;
        testsupport::NginxServer::Options options;
        options.tls = testsupport::loopbackServerTls();
        options.serverDirectives = bench_support::sameCipherServerDirectives();
        options.add(testsupport::answerRoute("= /small", 200, "application/json", R"({"ok":true})"));
        // Room for a connection per request, should they not share.
        options.workerConnections = 4096;
        options.mainDirectives.push_back("worker_rlimit_nofile 8192;");
        testsupport::NginxServer server(options);

        // The request manager as the installer runs it: no telemetry.
        testsupport::RequestManagerTestBed bed(true, false);
        const network::RestRequest request(network::HttpMethod::Get, server.origin(), "/small", web::json::value(), {},
                                           {});
        if (!request.verifySSLCertificatePinning) throw std::runtime_error("the request is not pinned");

        std::cout << "== " << kAtOnce << " pinned REST GETs at once to one origin ("
                  << bench_support::machineNote(false, load) << "; per-host limit "
                  << network::transport::http_client_config::kDefaultMaxConnectionsPerHost << ")" << std::endl;
        size_t logged = 0;
        for (int round = 1; round <= kRounds; ++round) {
            Answers answers;
            const bench_support::Measure measure = bench_support::measureHere([&] {
                for (int i = 0; i < kAtOnce; ++i) {
                    bed.manager->httpRestRequest(
                        request, [&answers](const network::RestResponse& response) { answers.put(response); },
                        CORLITH_LOCATION);
                }
                answers.waitForAll();
            });
            const auto entries = server.accessLog(logged + kAtOnce);
            std::set<std::string> connections;
            for (size_t i = logged; i < entries.size(); ++i) {
                connections.insert(testsupport::logField(entries[i], "connection"));
            }
            logged = entries.size();
            std::cout << "round " << round << ": " << connections.size() << " connections, " << std::fixed
                      << std::setprecision(3) << measure.seconds << " s until the last answer, processor "
                      << measure.cpuSeconds << " s, " << measure.switches << " voluntary switches" << std::endl;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench-pinned: " << e.what() << "\n";
        return 1;
    }
}
