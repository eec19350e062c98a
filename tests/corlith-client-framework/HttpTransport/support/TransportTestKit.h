#pragma once

// What the transport's tests share: one exchange run to its end (response and body, or the
// failure), the phases a request reported, and client configurations for the loopback servers.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <cpprest/http_client.h>

#include "Certificates/CertificateInfo.h"
#include "HttpTransport/HttpClientConfig.h"
#include "HttpTransport/RequestPhase.h"
#include "HttpTransport/Transport.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/LoopbackPki.h"

namespace transporttest {

using network::transport::request_phase;

// A request run to its end.
struct Exchange {
    bool answered = false;  // the response (status and headers) came
    int status = 0;
    std::string reason;
    web::http::http_headers headers;
    std::string body;
    bool failed = false;  // the response, or its body, failed
    std::error_code error;
    std::string what;
    std::vector<uint64_t> downloads;  // the download counts the progress handler saw

    bool ok() const { return answered && !failed; }
};

inline Exchange fetch(web::http::client::http_client& client, web::http::http_request request,
                      const pplx::cancellation_token& token = pplx::cancellation_token::none()) {
    auto counts = std::make_shared<std::pair<std::mutex, std::vector<uint64_t>>>();
    request.set_progress_handler([counts](web::http::message_direction::direction direction, uint64_t count) {
        if (direction != web::http::message_direction::download) return;
        std::lock_guard<std::mutex> lock(counts->first);
        counts->second.push_back(count);
    });
    Exchange exchange;
    try {
        web::http::http_response response = network::transport::request(client, request, token).get();
        exchange.answered = true;
        exchange.status = response.status_code();
        exchange.reason = response.reason_phrase();
        exchange.headers = response.headers();
        const std::vector<unsigned char> body = response.extract_vector().get();
        exchange.body.assign(body.begin(), body.end());
    } catch (const web::http::http_exception& e) {
        exchange.failed = true;
        exchange.error = e.error_code();
        exchange.what = e.what();
    } catch (const std::exception& e) {
        exchange.failed = true;
        exchange.what = e.what();
    }
    std::lock_guard<std::mutex> lock(counts->first);
    exchange.downloads = counts->second;
    return exchange;
}

inline web::http::http_request get(const std::string& path = "/") {
    web::http::http_request request(web::http::methods::GET);
    request.set_request_uri(path);
    return request;
}

// The phases a request reported, in order.
class PhaseLog {
public:
    network::transport::performance_tracker tracker() {
        return [this](request_phase phase) {
            std::lock_guard<std::mutex> lock(mMutex);
            mPhases.push_back(static_cast<int>(phase));
        };
    }
    std::vector<int> phases() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPhases;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mPhases.clear();
    }

private:
    mutable std::mutex mMutex;
    std::vector<int> mPhases;
};

// A configuration that trusts the test root on top of the system's store.
inline network::transport::http_client_config trustingTestRoot() {
    network::transport::http_client_config config;
    config.set_extra_trust_anchors_file(testsupport::testRootFile());
    return config;
}

inline std::shared_ptr<web::http::client::http_client> client(
    const std::string& origin, const network::transport::http_client_config& config = trustingTestRoot()) {
    return network::transport::make_http_client(origin, config);
}

// A listener whose queue is full: the system drops further connection attempts, which then
// neither succeed nor fail until they give up.
using UnansweredListener = testsupport::HangingPeer;

}  // namespace transporttest
