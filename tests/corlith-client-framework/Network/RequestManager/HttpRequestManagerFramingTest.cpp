// What frames an answer is the transport's one decision, which every path of the request
// manager meets alike: REST, downloads and raw requests against a scripted server on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Core/Result.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/RawHttpRequest.h"
#include "Network/Requests/RestRequest.h"
#include "tests/support/Inbox.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/RequestManagerTestBed.h"
#include "tests/support/ScriptedServer.h"

namespace {

using network::HttpMethod;

// What one path made of the answer: the body it delivered, the length it announced to its
// caller (a raw request's head; the others announce none), whether it succeeded.
struct Seen {
    // The defaults describe a failed path, so a helper that gives up early returns a value the
    // test rejects: no success and an empty body.
    bool succeeded = false;
    std::string body;
    uint64_t announced = 0;
    bool lengthHeader = false;
};

// Waits for the answer through the bed's send and copies it field by field. It never sets
// announced, so for REST the check on that field holds by default and the header search is what
// tells.
Seen viaRest(testsupport::RequestManagerTestBed& bed, const std::string& origin) {
    const network::RestResponse response =
        bed.send(network::RestRequest(HttpMethod::Get, origin, "/", web::json::value(), {}, {}));
    Seen seen;
    seen.succeeded = !response.errorHappened() && response.httpStatusCode() == 200;
    seen.body = response.body();
    for (const auto& [name, value] : response.httpHeaders()) {
        if (name == "Content-Length" || name == "content-length") seen.lengthHeader = true;
    }
    return seen;
}

// Turns the callback-driven download into a blocking call: the callback posts each report to an
// inbox and this thread polls it until a report marked finished arrives. Neither announced nor
// lengthHeader is set here; the body and the result carry the evidence.
Seen viaDownload(testsupport::RequestManagerTestBed& bed, const std::string& origin) {
    struct Report {
        bool finished;
        std::vector<uint8_t> bytes;
        bool ok;
    };
    // Shared ownership, captured by value in the callback: should this function give up and return
    // first, a late report still has an inbox to go into.
    auto reports = std::make_shared<testsupport::Inbox<Report>>();
    network::DataTransferRequest request(origin + "/", network::DataTransferRequest::DataFilter(),
                                         network::DataTransferTelemetry(), std::chrono::seconds(30));
    request.token = network::RequestToken::None;
    bed.manager->downloadContentToMemory(
        request,
        [reports](int, network::FinishedFlag finished, const std::vector<uint8_t>& bytes, const std::string&,
                  const corlith::Result& result) {
            reports->put({static_cast<bool>(finished), bytes, static_cast<bool>(result)});
        },
        CORLITH_LOCATION);
    Seen seen;
    // Gives up after 200 waits of one second each. Every wait asks for one report more than the
    // copy just read, so a report that arrives between the copy and the wait ends that wait at
    // once.
    for (int waited = 0; waited < 200; ++waited) {
        const std::vector<Report> all = reports->values();
        if (!all.empty() && all.back().finished) {
            // The body may come in several reports, the finished one included, so it is joined
            // from all of them in order of arrival.
            for (const Report& report : all) seen.body.append(report.bytes.begin(), report.bytes.end());
            seen.succeeded = all.back().ok;
            return seen;
        }
        reports->waitFor(all.size() + 1, std::chrono::seconds(1));
    }
    ADD_FAILURE() << "the download never ended";
    return seen;
}

// Works like viaDownload, but head and body arrive through two callbacks and so in two inboxes. If
// the body never finishes, the loop just runs out and the empty body fails the test's comparison.
Seen viaRaw(testsupport::RequestManagerTestBed& bed, const std::string& origin) {
    struct Head {
        int status;
        uint64_t length;
        network::RawHeaders headers;
    };
    struct Data {
        bool finished;
        std::vector<uint8_t> bytes;
    };
    auto heads = std::make_shared<testsupport::Inbox<Head>>();
    auto data = std::make_shared<testsupport::Inbox<Data>>();
    network::RawHttpRequest request;
    request.uri = origin + "/";
    request.requestToken = network::RequestToken::None;
    bed.manager->rawHttpRequest(
        request,
        [heads](int status, uint64_t length, const network::RawHeaders& headers, std::vector<std::string>) {
            heads->put({status, length, headers});
        },
        [data](int, network::FinishedFlag finished, const std::vector<uint8_t>& bytes) {
            data->put({static_cast<bool>(finished), bytes});
        },
        CORLITH_LOCATION);
    Seen seen;
    for (int waited = 0; waited < 200; ++waited) {
        const std::vector<Data> all = data->values();
        if (!all.empty() && all.back().finished) {
            for (const Data& piece : all) seen.body.append(piece.bytes.begin(), piece.bytes.end());
            break;
        }
        data->waitFor(all.size() + 1, std::chrono::seconds(1));
    }
    // Read only after the body loop, when the head has had its time to arrive. Exactly one is
    // demanded: none or a second would make the values taken from it below meaningless.
    const std::vector<Head> all = heads->values();
    if (all.size() != 1) {
        ADD_FAILURE() << all.size() << " heads reported";
        return seen;
    }
    seen.succeeded = all[0].status == 200;
    seen.announced = all[0].length;
    for (const auto& [name, value] : all[0].headers) {
        if (name == "Content-Length" || name == "content-length") seen.lengthHeader = true;
    }
    return seen;
}

// A length beside chunked: the chunks frame the body and the length is gone before any path
// sees it, so none reads the body by it, checks the body against it or passes it on.
TEST(HttpRequestManagerFramingTest, ALengthBesideChunkedIsDroppedOnEveryPath) {
    testsupport::ScriptedServer server(
        [](testsupport::ScriptedServer::Connection& connection) {
            // Answers request after request on one connection until an empty read ends the loop,
            // so the three paths may reuse a kept-alive connection or open their own.
            while (!connection.readRequest().empty()) {
                // The two framings disagree on purpose: the length says 2, the single chunk holds
                // 4 bytes. A body cut at the length could not be ABCD, and one checked against it
                // would fail, as 4 is not 2.
                if (!connection.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n4\r\nABCD\r\n0\r\n\r\n")) {
                    return;
                }
            }
        },
        testsupport::loopbackServerTls());
    struct Path {
        const char* name;
        Seen (*send)(testsupport::RequestManagerTestBed&, const std::string&);
    };
    // One bed and one server serve all three paths in turn, so each meets the same bytes and only
    // the path differs.
    const Path paths[] = {{"REST", viaRest}, {"download", viaDownload}, {"raw", viaRaw}};
    testsupport::RequestManagerTestBed bed;
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        const Seen seen = path.send(bed, server.origin());
        EXPECT_TRUE(seen.succeeded);
        EXPECT_EQ(seen.body, "ABCD");
        // Tells something for the raw path alone, whose head would report 2 if the dropped length
        // still got through.
        EXPECT_EQ(seen.announced, 0u);
        EXPECT_FALSE(seen.lengthHeader);
    }
}

}  // namespace
