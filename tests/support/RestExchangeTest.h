#pragma once

// What the tests of REST answers and retries share: nginx routes on 127.0.0.1 over the test
// PKI, and a fixture that sends requests through a RequestManagerTestBed and collects every
// answer, so that a second one would show.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Network/Interfaces/RestResponse.h"
#include "Network/Requests/RestRequest.h"
#include "tests/support/Inbox.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RequestManagerTestBed.h"

namespace testsupport {

// Answers `status` with "Location: target".
inline NginxRoute redirectRoute(const std::string& path, int status, const std::string& target) {
    return {"location = " + path + " { add_header Location " + nginxQuoted(target) + " always; return " +
                std::to_string(status) + "; }",
            ""};
}

// An https server of the test PKI that answers "/json" with {"value":42}.
inline NginxServer::Options restTlsOptions() {
    NginxServer::Options options;
    options.tls = loopbackServerTls();
    options.add(answerRoute("= /json", 200, "application/json", R"({"value":42})"));
    return options;
}

inline network::RestRequest restGet(const std::string& origin, const std::string& path) {
    return network::RestRequest(network::HttpMethod::Get, origin, path, web::json::value(), {}, {});
}

class RestExchangeTest : public ::testing::Test {
protected:
    // Sends and collects every answer, so that a second one would show.
    corlith::guid start(const network::RestRequest& request) { return start(request, mAnswers); }
    // The same into `answers`, for a test that follows several requests.
    corlith::guid start(const network::RestRequest& request, Inbox<network::RestResponse>& answers) {
        return mBed.manager->httpRestRequest(
            request, [&answers](const network::RestResponse& response) { answers.put(response); },
            corlith::source::location::current(__FILE__, __LINE__, "start"));
    }
    network::RestResponse onlyAnswer() {
        EXPECT_TRUE(mAnswers.waitFor(1));
        // A second answer would come right behind the first.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::vector<network::RestResponse> answers = mAnswers.values();
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? network::RestResponse() : answers.front();
    }

    RequestManagerTestBed mBed;
    Inbox<network::RestResponse> mAnswers;
};

}  // namespace testsupport
