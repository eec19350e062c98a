// A small program of the installer's calls, so that a benchmark can time them from outside as
// a whole process (start, trust store, connection, transfer, exit), exactly as it times curl:
//
//   corlith-bench-client download URL TARGET        the request manager's download to a file
//   corlith-bench-client downloads URL COUNT FOLDER COUNT downloads to a file at once, into
//                                                   FOLDER/0 ... FOLDER/COUNT-1
//   corlith-bench-client gets URL COUNT             COUNT REST GETs through the request manager,
//                                                   each body written to standard output
//   corlith-bench-client transport-gets URL COUNT   the same GETs through the transport alone
//   corlith-bench-client timed-gets URL COUNT BODY [--perf-control CTL ACK]
//                                                   one REST GET through the request manager that
//                                                   opens the connection, then COUNT more on it
//                                                   timed in-process, each answer checked against
//                                                   BODY, which the calling thread waits for
//                                                   (network::RestAnswerWait; the timing:
//                                                   bench/support/TimedRequests.h)
//   corlith-bench-client timed-transport-gets URL COUNT BODY [--perf-control CTL ACK]
//                                                   the same through the transport alone
//   corlith-bench-client transport-download URL TARGET [PROXY]
//                                                   a download through the transport into a file
//   corlith-bench-client raw URL                    a raw GET streamed to the caller, whose data
//                                                   callback writes it to standard output
//   corlith-bench-client put URL FILE               the request manager's upload of a file
//
// It trusts the test root, runs the request manager as the installer does (without
// telemetry) and exits with 0 only when the transfer succeeded. What arrived is checked by
// the benchmark (the file's length and SHA-256, the bodies written out, the digest printed).

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <cpprest/filestream.h>

#include "Core/Result.h"
#include "HttpTransport/Transport.h"
#include "Network/Interfaces/RestAnswerWait.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/RawHttpRequest.h"
#include "Network/Requests/RestRequest.h"
#include "bench/support/TimedRequests.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/RequestManagerTestBed.h"

namespace {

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

void download(testsupport::RequestManagerTestBed& bed, const std::string& url, const std::string& target) {
    // As the installer asks for its archive.
    network::DataTransferRequest request(url, target, network::DataTransferRequest::DataFilter(),
                                         network::DataTransferTelemetry("UpgradeService", "DownloadUpgrade"),
                                         std::chrono::seconds(30));
    request.token = network::RequestToken::None;
    request.checkCertificateChain = false;
    Ending ending;
    bed.manager->downloadContentToFile(
        request,
        [&ending](int, network::FinishedFlag final, const std::vector<uint8_t>&, const std::string&,
                  const corlith::Result& result) {
            if (final.get()) ending.end(static_cast<bool>(result), "error " + std::to_string(result.errorCode()));
        },
        CORLITH_LOCATION);
    ending.wait();
}

// All at once; each must end, with success, within the bound (a hang fails the run).
void downloads(testsupport::RequestManagerTestBed& bed, const std::string& url, int count, const std::string& folder) {
    std::mutex mutex;
    std::condition_variable changed;
    int ended = 0;
    int failed = 0;
    int firstFailure = 0;
    for (int i = 0; i < count; ++i) {
        network::DataTransferRequest request(
            url, folder + "/" + std::to_string(i), network::DataTransferRequest::DataFilter(),
            network::DataTransferTelemetry("UpgradeService", "DownloadUpgrade"), std::chrono::seconds(30));
        request.token = network::RequestToken::None;
        request.checkCertificateChain = false;
        bed.manager->downloadContentToFile(
            request,
            [&](int, network::FinishedFlag final, const std::vector<uint8_t>&, const std::string&,
                const corlith::Result& result) {
                if (!final.get()) return;
                std::lock_guard<std::mutex> lock(mutex);
                if (!result && failed++ == 0) firstFailure = result.errorCode();
                // Only the last wakes the waiting main thread: a wake for each would be the
                // harness's own cost, counted as ours.
                if (++ended == count) changed.notify_all();
            },
            CORLITH_LOCATION);
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(120), [&] { return ended == count; })) {
        throw std::runtime_error("hung: " + std::to_string(count - ended) + " of " + std::to_string(count) +
                                 " downloads never ended");
    }
    if (failed > 0) {
        throw std::runtime_error(std::to_string(failed) + " downloads failed, the first with error " +
                                 std::to_string(firstFailure));
    }
}

void gets(testsupport::RequestManagerTestBed& bed, const std::string& url, int count) {
    const web::uri parsed(url);
    const std::string origin =
        parsed.scheme() + "://" + parsed.authority().host() + ":" + std::to_string(parsed.authority().port());
    const network::RestRequest request(network::HttpMethod::Get, origin, parsed.resource().to_string(),
                                       web::json::value(), {}, {});
    for (int i = 0; i < count; ++i) {
        // Handed over through a promise: the caller wakes once per answer.
        auto answer = std::make_shared<std::promise<network::RestResponse>>();
        std::future<network::RestResponse> arrived = answer->get_future();
        bed.manager->httpRestRequest(
            request, [answer](const network::RestResponse& response) { answer->set_value(response); },
            CORLITH_LOCATION);
        if (arrived.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            throw std::runtime_error("the request was never answered");
        }
        const network::RestResponse response = arrived.get();
        if (response.errorHappened()) throw std::runtime_error("request failed: " + response.errorText());
        // A JSON answer comes parsed, as the installer reads it; written out as it came.
        const std::string body = response.hasJson() ? response.json().serialize() : response.body();
        std::fwrite(body.data(), 1, body.size(), stdout);
    }
}

// One REST GET through the request manager by a caller that waits for its answer on its own
// thread; throws unless the answer is `expected` (parsed, as a JSON answer comes).
void checkedGet(testsupport::RequestManagerTestBed& bed, const network::RestRequest& request,
                const web::json::value& expected) {
    network::RestAnswerWait wait;
    bed.manager->httpRestRequest(request, wait.callback(), CORLITH_LOCATION);
    const std::optional<network::RestResponse> answer = wait.waitFor(std::chrono::seconds(20));
    if (!answer) throw std::runtime_error("the request was never answered");
    const network::RestResponse& response = *answer;
    if (response.errorHappened()) throw std::runtime_error("request failed: " + response.errorText());
    if (!response.hasJson() || response.json() != expected) {
        throw std::runtime_error("unexpected answer: " + response.body().substr(0, 40));
    }
}

void timedGets(testsupport::RequestManagerTestBed& bed, const std::string& url, int count, const std::string& body,
               bench_support::PerfWindow& perf) {
    const web::uri parsed(url);
    const std::string origin =
        parsed.scheme() + "://" + parsed.authority().host() + ":" + std::to_string(parsed.authority().port());
    const network::RestRequest request(network::HttpMethod::Get, origin, parsed.resource().to_string(),
                                       web::json::value(), {}, {});
    const web::json::value expected = web::json::value::parse(body);
    checkedGet(bed, request, expected);
    bench_support::timeRequests(perf, count, [&] { checkedGet(bed, request, expected); });
}

std::shared_ptr<web::http::client::http_client> transportClient(const std::string& url,
                                                                const std::string& proxy = std::string()) {
    network::transport::http_client_config config;
    config.set_extra_trust_anchors_file(testsupport::testRootFile());
    if (!proxy.empty()) config.set_proxy(web::web_proxy(web::uri(proxy)));
    const web::uri parsed(url);
    return network::transport::make_http_client(
        parsed.scheme() + "://" + parsed.authority().host() + ":" + std::to_string(parsed.authority().port()), config);
}

void transportGets(const std::string& url, int count) {
    auto client = transportClient(url);
    const std::string resource = web::uri(url).resource().to_string();
    for (int i = 0; i < count; ++i) {
        web::http::http_request request(web::http::methods::GET);
        request.set_request_uri(resource);
        web::http::http_response response = network::transport::request(*client, request).get();
        if (response.status_code() != 200) throw std::runtime_error("status " + std::to_string(response.status_code()));
        const std::vector<unsigned char> body = response.extract_vector().get();
        std::fwrite(body.data(), 1, body.size(), stdout);
    }
}

// One GET through the transport alone; throws unless it answers 200 with `expected`.
void checkedTransportGet(web::http::client::http_client& client, const std::string& resource,
                         const std::string& expected) {
    web::http::http_request request(web::http::methods::GET);
    request.set_request_uri(resource);
    web::http::http_response response = network::transport::request(client, request).get();
    if (response.status_code() != 200) throw std::runtime_error("status " + std::to_string(response.status_code()));
    // Read from the response's body stream on this thread: extract_vector() would read it in a
    // continuation on a thread of the HTTP library's pool, a hand-off of the library's and not
    // the transport's. A short body is complete by the time the response is handed over.
    concurrency::streams::streambuf<uint8_t> stream = response.body().streambuf();
    std::string body;
    uint8_t piece[256];
    while (const size_t got = stream.getn(piece, sizeof piece).get()) body.append(piece, piece + got);
    if (body != expected) throw std::runtime_error("unexpected body: " + body.substr(0, 40));
}

void timedTransportGets(const std::string& url, int count, const std::string& body, bench_support::PerfWindow& perf) {
    auto client = transportClient(url);
    const std::string resource = web::uri(url).resource().to_string();
    checkedTransportGet(*client, resource, body);
    bench_support::timeRequests(perf, count, [&] { checkedTransportGet(*client, resource, body); });
}

void transportDownload(const std::string& url, const std::string& target, const std::string& proxy) {
    auto client = transportClient(url, proxy);
    auto sink = concurrency::streams::fstream::open_ostream(target).get();
    web::http::http_request request(web::http::methods::GET);
    request.set_request_uri(web::uri(url).resource().to_string());
    request.set_response_stream(sink);
    web::http::http_response response = network::transport::request(*client, request).get();
    response.content_ready().get();
    sink.close().get();
    if (response.status_code() != 200) throw std::runtime_error("status " + std::to_string(response.status_code()));
}

void raw(testsupport::RequestManagerTestBed& bed, const std::string& url) {
    network::RawHttpRequest request;
    request.uri = url;
    Ending ending;
    std::string failure;
    // The data callback runs on one thread at a time, one piece after the other.
    bed.manager->rawHttpRequest(
        request, nullptr,
        [&](int progress, network::FinishedFlag finished, const std::vector<uint8_t>& bytes) {
            for (size_t written = 0; written < bytes.size() && failure.empty();) {
                const ssize_t wrote = ::write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
                if (wrote < 0 && errno == EINTR) continue;
                if (wrote <= 0) failure = "cannot write the body out";
                if (wrote > 0) written += static_cast<size_t>(wrote);
            }
            if (finished)
                ending.end(progress == 100 && failure.empty(), failure + " final progress " + std::to_string(progress));
        },
        CORLITH_LOCATION);
    ending.wait();
}

void put(testsupport::RequestManagerTestBed& bed, const std::string& url, const std::string& file) {
    network::DataTransferRequest request(url, file, nullptr, network::DataTransferTelemetry("bench", "upload"),
                                         std::chrono::seconds(600));
    Ending ending;
    bed.manager->uploadContentFromFile(
        request,
        [&ending](int, bool finished, const network::RestResponse& response) {
            if (finished) ending.end(!response.errorHappened(), response.errorText());
        },
        CORLITH_LOCATION);
    ending.wait();
}

int usage() {
    std::cerr << "usage: corlith-bench-client download URL TARGET | downloads URL COUNT FOLDER | gets URL COUNT |\n"
                 "       transport-gets URL COUNT | timed-gets URL COUNT BODY [--perf-control CTL ACK] |\n"
                 "       timed-transport-gets URL COUNT BODY [--perf-control CTL ACK] |\n"
                 "       transport-download URL TARGET [PROXY] | raw URL | put URL FILE\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        bench_support::PerfWindow perf(args);
        const std::string mode = args[0];
        if (mode == "transport-gets" && args.size() == 3) {
            transportGets(args[1], std::stoi(args[2]));
        } else if (mode == "timed-transport-gets" && args.size() == 4) {
            timedTransportGets(args[1], std::stoi(args[2]), args[3], perf);
        } else if (mode == "transport-download" && (args.size() == 3 || args.size() == 4)) {
            transportDownload(args[1], args[2], args.size() == 4 ? args[3] : std::string());
        } else {
            // The request manager as the installer runs it: no telemetry.
            testsupport::RequestManagerTestBed bed(true, false);
            if (mode == "download" && args.size() == 3) {
                download(bed, args[1], args[2]);
            } else if (mode == "downloads" && args.size() == 4) {
                downloads(bed, args[1], std::stoi(args[2]), args[3]);
            } else if (mode == "gets" && args.size() == 3) {
                gets(bed, args[1], std::stoi(args[2]));
            } else if (mode == "timed-gets" && args.size() == 4) {
                timedGets(bed, args[1], std::stoi(args[2]), args[3], perf);
            } else if (mode == "raw" && args.size() == 2) {
                raw(bed, args[1]);
            } else if (mode == "put" && args.size() == 3) {
                put(bed, args[1], args[2]);
            } else {
                return usage();
            }
        }
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "corlith-bench-client: " << e.what() << "\n";
        return 1;
    }
}
