// REST requests through squid on 127.0.0.1 asking for Basic credentials, to a plain-HTTP nginx
// origin behind it: the system-proxy answer of the client names squid, and the proxy manager
// holds (or lacks) the credentials that answer its 407.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/RequestManagerError.h"
#include "HttpTransport/CompletionLanes.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Proxies/ProxyManager.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/RawHttpRequest.h"
#include "Network/Requests/RestRequest.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "Network/Telemetry/NetworkTelemetry.h"
#include "tests/support/Inbox.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RequestManagerTestBed.h"
#include "tests/support/SquidProxy.h"
#include "tests/support/WaitUntil.h"

namespace {

using network::HttpMethod;
using network::RequestManagerError;
using network::RestRequest;
using network::RestResponse;
using network::toCode;
using testsupport::answerRoute;
using testsupport::NginxServer;
using testsupport::SquidProxy;

// Fixture shared by all the tests below. GoogleTest builds a new one for each test, so the squid
// log, the origin log and the telemetry counters start empty every time, and the absolute counts
// the tests expect hold only within one test. A test that loops over cases has to carry its counts
// forward itself.
class HttpRequestManagerProxyTest : public ::testing::Test {
protected:
    // The body runs once all three members are built, so squid already has its address. The lookup
    // captures a copy of that address, because it lives in the bed's client and the bed is
    // destroyed after mSquid.
    HttpRequestManagerProxyTest() {
        const std::string address = mSquid.address();
        mBed.client->setSystemProxyLookup(
            [address](const std::string&) { return testsupport::FakeCorlithClient::proxyAnswer({address}); });
    }

    // Static because the initializer of mOrigin calls it while the fixture is still being built.
    static NginxServer::Options originOptions() {
        NginxServer::Options options;
        // The third route is an origin that answers 407 itself, for the case where no proxy is
        // involved. The header needs `always`: nginx otherwise adds headers only to a fixed set of
        // success and redirect statuses, and 407 is not among them.
        options.add(answerRoute("= /open/json", 200, "application/json", R"({"value":"open"})"))
            .add(answerRoute("= /private/json", 200, "application/json", R"({"value":"private"})"))
            .add(answerRoute("= /refuse", 407, "text/plain", "no",
                             "add_header Proxy-Authenticate 'Basic realm=\"x\"' always;"));
        return options;
    }
    // Splits the origin's paths in two: what starts with /open/ passes squid without credentials,
    // and /private/json is let through only for alice. A test picks whether it meets a 407 by the
    // path alone.
    static SquidProxy::Options squidOptions() {
        SquidProxy::Options options;
        options.basicUsers = {{"alice", "secret"}};
        options.openPaths = {"^/open/"};
        return options;
    }

    RestRequest get(const std::string& path) const {
        return RestRequest(HttpMethod::Get, mOrigin.origin(), path, web::json::value(), {}, {});
    }
    // Gives credentials to the bed's own proxy manager, under the same address the system-proxy
    // lookup answers with. Tests that build a proxy manager of their own must call
    // setProxyCredentials on that one instead, as nothing set here reaches it.
    void holdCredentials(const std::string& user, const std::string& password) {
        mBed.proxyManager->setProxyCredentials(mSquid.address(), {user, corlith::encrypted_corlith_string(password)},
                                               false, corlith::source::location::current(__FILE__, __LINE__, "hold"));
    }
    // A missing record, node or counter reads as 0. Expecting 0 therefore also passes when nothing
    // was ever recorded, while expecting 3 needs a real record.
    int64_t proxyPrompts() const {
        auto record = mBed.telemetryService->record(network::NetworkTelemetry::kNetworkUpdatesRecord, "");
        return record && record->getNode() ? record->getNode()->getInteger("networkProxyAuthRequiredCount").value_or(0)
                                           : 0;
    }

    // A download to memory from the origin without a token: its final result and body. Without
    // `checkChain` it is made as the installer makes its downloads.
    std::pair<corlith::Result, std::string> download(const std::string& path, bool checkChain = false) {
        network::DataTransferRequest request(mOrigin.origin() + path, network::DataTransferRequest::DataFilter(),
                                             network::DataTransferTelemetry(), std::chrono::seconds(30));
        request.token = network::RequestToken::None;
        request.checkCertificateChain = checkChain;
        // Both this inbox and the body are locals that the callback captures by reference, so the
        // function must not return before the manager is done with the request. The two waits
        // below see to that.
        testsupport::Inbox<corlith::Result> finals;
        std::string body;
        mBed.manager->downloadContentToMemory(
            request,
            [&](int, network::FinishedFlag finished, const std::vector<uint8_t>& bytes, const std::string&,
                const corlith::Result& result) {
                // The content may come in several calls and the last one may carry bytes too, so
                // the bytes are appended before the finished flag is looked at.
                body.append(bytes.begin(), bytes.end());
                if (finished.get()) finals.put(result);
            },
            corlith::source::location::current(__FILE__, __LINE__, "download"));
        // EXPECT and not ASSERT, because a fatal GoogleTest assertion cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(finals.waitFor(1));
        // The final report alone does not show that the manager has let go of the request. Waiting
        // for the outstanding count to reach 0 first makes the check for exactly one final report
        // below meaningful, since a second one would have had time to come.
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 0; }));
        EXPECT_EQ(1u, finals.values().size());
        return std::make_pair(finals.values().front(), body);
    }

    // Members are destroyed in reverse order: squid first, then the origin, and the bed with its
    // client and managers last.
    testsupport::RequestManagerTestBed mBed;
    NginxServer mOrigin{originOptions()};
    SquidProxy mSquid{squidOptions()};
};

// Uses an open path first so that a client without credentials exists before any are held. If that
// client were used again, the second log entry would be a 407 with user "-" instead of a 200 for
// alice.
TEST_F(HttpRequestManagerProxyTest, CredentialsHeldAfterARequestGoWithTheNextOneAtOnce) {
    // The held credentials are part of what makes a client: the request after them gets a client
    // that carries them, not the one made before they were there, so squid never asks.
    const RestResponse open = mBed.send(get("/open/json"));
    ASSERT_TRUE(open.hasJson()) << open.errorText();
    holdCredentials("alice", "secret");

    const RestResponse response = mBed.send(get("/private/json"));
    ASSERT_TRUE(response.hasJson()) << response.errorCode() << " " << response.errorText();
    EXPECT_EQ(response.json().at("value").as_string(), "private");

    // Entry 0 is the open request and entry 1 the private one. Exactly two entries is the proof
    // that no 407 came in between, since a refused attempt would have a line of its own.
    const std::vector<SquidProxy::LogEntry> log = mSquid.accessLog(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].status, 200);
    // Squid writes "-" where it knows no user, so the open request went out without credentials.
    EXPECT_EQ(log[0].user, "-");
    EXPECT_EQ(log[1].status, 200);
    EXPECT_EQ(log[1].user, "alice");
    EXPECT_EQ(log[1].url, mOrigin.origin() + "/private/json");
    EXPECT_EQ(mOrigin.accessLog(2).size(), 2u);
    EXPECT_EQ(proxyPrompts(), 0);
}

// A request that met the 407 without credentials waits for the prompt; the credentials given
// there answer it, and the same request goes again with them, once, whichever path sent it.
TEST_F(HttpRequestManagerProxyTest, A407IsAnsweredWithThePromptedCredentialsAndTheRequestSentAgain) {
    struct Case {
        const char* name;
        // Sends the request through `manager` and puts its final outcome, "ok" or what failed,
        // in `finals`; `heads` counts the heads a raw request reported.
        std::function<void(network::HttpRequestManager& manager,
                           std::shared_ptr<testsupport::Inbox<std::string>> finals,
                           std::shared_ptr<std::atomic<int>> heads)>
            send;
    };
    const std::string url = mOrigin.origin() + "/private/json";
    const std::string privateBody = R"({"value":"private"})";
    // The outer lambdas capture by reference, as they run only inside this test's loop. The
    // callbacks they hand to the manager run after `send` has returned, so those hold shared
    // pointers and copies instead.
    const Case cases[] = {
        {"rest",
         [&](network::HttpRequestManager& manager, std::shared_ptr<testsupport::Inbox<std::string>> finals,
             std::shared_ptr<std::atomic<int>>) {
             // Anything but the expected JSON is turned into its code and text, so a failing
             // comparison with "ok" shows at once what went wrong.
             manager.httpRestRequest(
                 get("/private/json"),
                 [finals](const RestResponse& response) {
                     finals->put(response.hasJson() && response.json().at("value").as_string() == "private"
                                     ? "ok"
                                     : std::to_string(response.errorCode()) + " " + response.errorText());
                 },
                 CORLITH_LOCATION);
         }},
        {"download",
         [&](network::HttpRequestManager& manager, std::shared_ptr<testsupport::Inbox<std::string>> finals,
             std::shared_ptr<std::atomic<int>>) {
             network::DataTransferRequest request(url, network::DataTransferRequest::DataFilter(),
                                                  network::DataTransferTelemetry(), std::chrono::seconds(30));
             request.token = network::RequestToken::None;
             // Shared, because it has to outlive the call to `send`: the pieces of the body are
             // gathered over later callbacks.
             auto body = std::make_shared<std::string>();
             manager.downloadContentToMemory(
                 request,
                 [finals, body, privateBody](int, network::FinishedFlag finished, const std::vector<uint8_t>& bytes,
                                             const std::string&, const corlith::Result& result) {
                     // Appending comes before the return for unfinished calls, so each piece is
                     // kept. A body gathered from both squid's refusal and the second answer would
                     // not equal privateBody and would fail the case.
                     body->append(bytes.begin(), bytes.end());
                     if (!finished.get()) return;
                     finals->put(result && *body == privateBody ? "ok"
                                                                : std::to_string(result.errorCode()) + " " + *body);
                 },
                 CORLITH_LOCATION);
         }},
        {"raw",
         [&](network::HttpRequestManager& manager, std::shared_ptr<testsupport::Inbox<std::string>> finals,
             std::shared_ptr<std::atomic<int>> heads) {
             network::RawHttpRequest request;
             request.uri = url;
             // The status arrives in the head callback but is judged in the data callback, so the
             // two share it.
             auto status = std::make_shared<std::atomic<int>>(0);
             auto body = std::make_shared<std::string>();
             manager.rawHttpRequest(
                 request,
                 [heads, status](int code, uint64_t, const network::RawHeaders&, std::vector<std::string>) {
                     // Counted and not just stored: if the 407 were reported to the caller before
                     // the request went again, the count would be 2 although the final status is
                     // still 200.
                     ++*heads;
                     *status = code;
                 },
                 [finals, status, body, privateBody](int progress, network::FinishedFlag finished,
                                                     const std::vector<uint8_t>& bytes) {
                     body->append(bytes.begin(), bytes.end());
                     if (!finished) return;
                     // Success takes all three: the status of the answer, progress 100 on the
                     // final report, and the exact body.
                     finals->put(*status == 200 && progress == 100 && *body == privateBody
                                     ? "ok"
                                     : std::to_string(status->load()) + " " + *body);
                 },
                 CORLITH_LOCATION);
         }},
    };
    // One squid serves all the cases and its log keeps growing, so the expected length is carried
    // from case to case: 2, 4, then 6.
    size_t squidEntries = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A proxy manager that can prompt, without credentials held, for each case.
        auto proxies = std::make_shared<network::ProxyManager>(
            corlith::handle<ICoreFramework>(mBed.core), [](const std::string&) {}, mBed.tasks);
        proxies->init();
        // The manager shares the bed's services but has this case's proxy manager. Credentials
        // given in one case are therefore unknown to the next, which meets its own 407 again.
        auto manager = std::make_shared<network::HttpRequestManager>(
            mBed.microServices, proxies, mBed.authentication, mBed.networkTelemetry, mBed.timers,
            corlith::handle<ICoreFramework>(mBed.core), true, std::string());
        auto finals = std::make_shared<testsupport::Inbox<std::string>>();
        auto heads = std::make_shared<std::atomic<int>>(0);
        c.send(*manager, finals, heads);
        // The credentials may be set only once the prompt is open. Set earlier, they could go with
        // the request from the start, and the case would pass without any prompt being answered.
        // The prompt function does nothing, so the prompt stays open until then.
        ASSERT_TRUE(
            testsupport::waitUntil([&] { return proxies->isProxyAuthenticationBeingPrompted(mSquid.address()); }));
        // This is the user's answer to the prompt. It goes to the case's own proxy manager, which
        // is why holdCredentials is not used.
        proxies->setProxyCredentials(mSquid.address(), {"alice", corlith::encrypted_corlith_string("secret")}, false,
                                     CORLITH_LOCATION);
        ASSERT_TRUE(finals->waitFor(1));
        // Compares the whole list, so a second final report fails the case as much as a wrong one
        // does.
        EXPECT_EQ(finals->values(), std::vector<std::string>{"ok"});
        // Only the raw case touches `heads`; the other two ignore the argument and leave it at 0.
        if (std::string(c.name) == "raw") {
            EXPECT_EQ(heads->load(), 1) << "one head per request, whatever was sent again";
        }

        // Each case adds a refused attempt and then an answered one. For "raw", the third case,
        // squidEntries becomes 6 and the pair is at index 4 and 5.
        squidEntries += 2;
        const std::vector<SquidProxy::LogEntry> log = mSquid.accessLog(squidEntries);
        ASSERT_EQ(log.size(), squidEntries);
        const SquidProxy::LogEntry& refused = log[squidEntries - 2];
        const SquidProxy::LogEntry& answered = log[squidEntries - 1];
        EXPECT_EQ(refused.status, 407);
        EXPECT_EQ(refused.user, "-");
        EXPECT_EQ(answered.status, 200);
        EXPECT_EQ(answered.user, "alice");
        EXPECT_EQ(answered.url, url);
        // An equal tracking id shows that the request itself was sent again and not replaced by a
        // new one. It is compared for the REST case only.
        if (std::string(c.name) == "rest") {
            EXPECT_EQ(refused.trackingId, answered.trackingId) << "the same request";
        }

        // Shuts down and drops both owners, then waits for the weak pointers to expire. A callback
        // or a prompt still holding either object would keep it alive and fail here. The wait is
        // there because a last reference may be let go on another thread.
        manager->shutdown();
        std::weak_ptr<network::HttpRequestManager> weak = manager;
        std::weak_ptr<network::ProxyManager> weakProxies = proxies;
        manager.reset();
        proxies.reset();
        EXPECT_TRUE(testsupport::waitUntil([&] { return weak.expired() && weakProxies.expired(); }));
    }
    // Of squid's six entries three were refusals that squid answered itself, so only the three
    // answered attempts came this far.
    EXPECT_EQ(mOrigin.accessLog(3).size(), 3u) << "the origin saw each request once";
}

// A prompt that cannot be opened (its function throws) refuses the request that met it, of every
// kind, as a prompt already open does: the prompt runs on the ordinary lane, where the step that
// asks for it waits for its outcome, never where the manager's own steps are served first.
TEST_F(HttpRequestManagerProxyTest, APromptThatCannotBeOpenedRefusesItsRequest) {
    struct Case {
        const char* name;
        // Sends the request through `manager`; its final error code goes to `codes`.
        std::function<void(network::HttpRequestManager& manager, std::shared_ptr<testsupport::Inbox<int>> codes)> send;
    };
    const std::string url = mOrigin.origin() + "/private/json";
    const Case cases[] = {
        {"rest",
         [&](network::HttpRequestManager& manager, std::shared_ptr<testsupport::Inbox<int>> codes) {
             // The error code is put as it is, since the case expects a failure; a success would
             // show as a different value in the comparison below.
             manager.httpRestRequest(
                 get("/private/json"), [codes](const RestResponse& response) { codes->put(response.errorCode()); },
                 CORLITH_LOCATION);
         }},
        {"download",
         [&](network::HttpRequestManager& manager, std::shared_ptr<testsupport::Inbox<int>> codes) {
             network::DataTransferRequest request(url, network::DataTransferRequest::DataFilter(),
                                                  network::DataTransferTelemetry(), std::chrono::seconds(30));
             request.token = network::RequestToken::None;
             manager.downloadContentToMemory(
                 request,
                 [codes](int, network::FinishedFlag finished, const std::vector<uint8_t>&, const std::string&,
                         const corlith::Result& result) {
                     // Only the final report carries the outcome, so earlier calls are passed
                     // over.
                     if (finished.get()) codes->put(result.errorCode());
                 },
                 CORLITH_LOCATION);
         }},
        {"raw",
         [&](network::HttpRequestManager& manager, std::shared_ptr<testsupport::Inbox<int>> codes) {
             network::RawHttpRequest request;
             request.uri = url;
             // The data callback has no error code to report, so the head's status is kept here
             // and put once the data is finished. The head must come first; otherwise the value
             // put would be the initial 0.
             auto status = std::make_shared<std::atomic<int>>(0);
             manager.rawHttpRequest(
                 request,
                 [status](int code, uint64_t, const network::RawHeaders&, std::vector<std::string>) { *status = code; },
                 [codes, status](int, network::FinishedFlag finished, const std::vector<uint8_t>&) {
                     if (finished) codes->put(status->load());
                 },
                 CORLITH_LOCATION);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the count of one logged exception below belongs to this
        // case only.
        testsupport::LogCapture log;
        // Shared with the prompt function, which the proxy manager holds and runs later.
        auto lanes = std::make_shared<testsupport::Inbox<network::transport::lane>>();
        auto proxies = std::make_shared<network::ProxyManager>(
            corlith::handle<ICoreFramework>(mBed.core),
            [lanes](const std::string&) {
                // The lane is noted before the throw, so it is known although the prompt fails.
                lanes->put(network::transport::current_lane());
                throw std::runtime_error("no window to ask in");
            },
            mBed.tasks);
        proxies->init();
        auto manager = std::make_shared<network::HttpRequestManager>(
            mBed.microServices, proxies, mBed.authentication, mBed.networkTelemetry, mBed.timers,
            corlith::handle<ICoreFramework>(mBed.core), true, std::string());
        auto codes = std::make_shared<testsupport::Inbox<int>>();
        c.send(*manager, codes);
        // Nobody sets credentials in this test. If the exception did not end the wait, no final
        // code would ever come, which is what this bounded wait turns into a failure.
        ASSERT_TRUE(codes->waitFor(1)) << "the request waits for a prompt that never opened";
        // A code of its own, distinct from NoProxyCredentials, which the next test expects when
        // there are no credentials or wrong ones.
        EXPECT_EQ(codes->values(), std::vector<int>{toCode(RequestManagerError::ProxyPromptRefused)});
        // One entry means the prompt function was run once: the failed prompt was not tried again
        // for the same request.
        ASSERT_EQ(lanes->values().size(), 1u);
        EXPECT_EQ(lanes->values().front(), network::transport::lane::ordinary);
        EXPECT_EQ(log.messagesWith("Encountered exception while prompting for proxy credentials").size(), 1u);

        manager->shutdown();
        std::weak_ptr<network::HttpRequestManager> weak = manager;
        std::weak_ptr<network::ProxyManager> weakProxies = proxies;
        manager.reset();
        proxies.reset();
        EXPECT_TRUE(testsupport::waitUntil([&] { return weak.expired() && weakProxies.expired(); }));
    }
}

// Runs on the bed's own managers, so what is held in one case is still held in the next.
TEST_F(HttpRequestManagerProxyTest, MissingOrWrongCredentialsEndInTheProxyError) {
    struct Case {
        const char* name;
        std::string user;
        std::string password;
    };
    // The order matters. "none" has an empty user and skips holdCredentials, which tests missing
    // credentials only as long as no earlier case has stored any.
    const Case cases[] = {{"none", "", ""}, {"wrong", "alice", "wrong"}};
    size_t squidEntries = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.user.empty()) holdCredentials(c.user, c.password);
        // Taken before the request, as the counter already includes the failure of the previous
        // case; the check below is for a rise of exactly one.
        const int64_t failedBefore = mBed.requestCounter("count_failedRequests");
        // A request of a named service, so that its failure is reported.
        mBed.microServices->setTelemetryName(network::MicroService::Upgrade, "upgrade");
        // The failure report is tied to the service, so this request names an endpoint and an
        // operation instead of using the get() helper.
        const RestRequest request(
            HttpMethod::Get,
            network::RestRequestEndpoint(network::MicroService::Upgrade, mOrigin.origin(), "/private/json"),
            network::RestRequestContent(web::json::value(), {}), "checkUpgrade");
        const RestResponse response = mBed.send(request);
        EXPECT_TRUE(response.errorHappened());
        EXPECT_EQ(response.errorCode(), toCode(RequestManagerError::NoProxyCredentials)) << response.errorText();
        // A refusal by the proxy is not counted as a client error, and the status below is 0
        // although squid answered 407: for a REST request the error code stands in place of the
        // proxy's status. A download keeps the 407 in its result.
        EXPECT_FALSE(response.clientError());
        EXPECT_EQ(response.httpStatusCode(), 0);
        // One 407, nothing sent again.
        squidEntries += 1;
        // The log has 1 entry after "none" and 2 after "wrong". In the second case the wrong
        // credentials are already held when the request is made, and their refusal must not lead
        // to another attempt.
        const std::vector<SquidProxy::LogEntry> log = mSquid.accessLog(squidEntries);
        EXPECT_EQ(log.size(), squidEntries);
        EXPECT_EQ(log.back().status, 407);
        EXPECT_EQ(mBed.requestCounter("count_failedRequests"), failedBefore + 1);
        // The failure is reported with the proxy's scheme.
        EXPECT_TRUE(mBed.telemetryService->waitUntil([&](const auto& service) {
            // The events of both cases pile up in one service, so the matching ones are counted
            // afresh on each look.
            size_t seen = 0;
            for (const auto& event : service.events()) {
                if (event.name == "Failures" &&
                    event.node->getInteger("error_code").value_or(0) ==
                        toCode(RequestManagerError::NoProxyCredentials) &&
                    event.node->getString("error_name").value_or("") == "authenticateProxy" &&
                    event.node->getString("proxyAuthType").value_or("") == "Basic") {
                    ++seen;
                }
            }
            // `c` is a reference into `cases`, so the subtraction gives its index: the first case
            // waits for 1 matching event, the second for 2. Iterating by value would break this.
            return seen == static_cast<size_t>(&c - cases + 1);
        }));
    }
    // Squid refused both attempts, so nothing reached the origin.
    EXPECT_TRUE(mOrigin.accessLog().empty());
    // Not left marked as prompting: a later request with good credentials goes through.
    holdCredentials("alice", "secret");
    EXPECT_TRUE(mBed.send(get("/private/json")).hasJson());
}

// The same download twice with the chain check on, first without credentials and then with them.
// The origin is plain HTTP, so no certificate takes part in the outcome.
TEST_F(HttpRequestManagerProxyTest, ADownloadEndsWithNoProxyCredentialsOrCarriesTheHeldOnes) {
    const auto refused = download("/private/json", true);
    EXPECT_FALSE(static_cast<bool>(refused.first));
    EXPECT_EQ(toCode(RequestManagerError::NoProxyCredentials), refused.first.errorCode());
    // The result of a download carries the proxy's status next to the error code, unlike a REST
    // response, whose status is 0 for the same refusal.
    EXPECT_EQ(407, refused.first.httpStatusCode());

    holdCredentials("alice", "secret");
    const auto fetched = download("/private/json", true);
    ASSERT_TRUE(static_cast<bool>(fetched.first)) << fetched.first;
    EXPECT_EQ(R"({"value":"private"})", fetched.second);
    // The second download's client carries the credentials held when it was made: no 407.
    const std::vector<SquidProxy::LogEntry> log = mSquid.accessLog(2);
    // Exactly two entries: one refusal without a user and one success for alice. A client kept
    // from the first download would have added another 407.
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ(407, log[0].status);
    EXPECT_EQ("-", log[0].user);
    EXPECT_EQ(200, log[1].status);
    EXPECT_EQ("alice", log[1].user);
    EXPECT_EQ(1u, mOrigin.accessLog(1).size());
}

// The user stays the same and only the password changes, so a client chosen by proxy address and
// user name alone would be reused and the second download would fail with 407 again.
TEST_F(HttpRequestManagerProxyTest, ADownloadCarriesThePasswordHeldWhenItStarts) {
    // Another password of the same user, before squid ever accepted one: the second download
    // carries the new one, not the one the first was made with.
    holdCredentials("alice", "wrong");
    const corlith::Result wrong = download("/private/json").first;
    EXPECT_FALSE(static_cast<bool>(wrong));
    EXPECT_EQ(407, wrong.httpStatusCode());
    holdCredentials("alice", "secret");
    const corlith::Result right = download("/private/json").first;
    EXPECT_TRUE(static_cast<bool>(right)) << right;
}

// The shared clients are not cleared between the steps. The changed proxy answer by itself must
// keep a download from using a client made for the earlier way.
TEST_F(HttpRequestManagerProxyTest, ADownloadAfterTheProxyAnswerChangedGoesTheNewWay) {
    // The system's answer changes, and the proxy manager is told to forget what it cached.
    auto answer = [&](const std::string& proxy) {
        // `proxy` is captured by value because the client keeps the lookup after this call has
        // returned.
        mBed.client->setSystemProxyLookup(
            [proxy](const std::string&) { return testsupport::FakeCorlithClient::proxyAnswer({proxy}); });
        // Cleared after the new lookup is in place. The other way round, a question asked in
        // between could cache the old answer again.
        mBed.proxyManager->clearSystemProxyCache();
    };
    struct Step {
        const char* name;
        std::string proxy;
        // The total length of squid's log after the step, not what the step adds: 0, 0, 1 and 1.
        size_t squidEntries;
    };
    // The repeated direct step covers an unchanged answer, and the last two cover a change in each
    // direction: onto squid and off it again.
    const Step steps[] = {{"direct", "", 0},
                          {"direct again", "", 0},
                          {"through squid", mSquid.address(), 1},
                          {"direct once more", "", 1}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        answer(step.proxy);
        const corlith::Result result = download("/open/json").first;
        EXPECT_TRUE(static_cast<bool>(result)) << result;
        // Squid writes its log line once the exchange ended; a direct download adds none.
        EXPECT_EQ(mSquid.accessLog(step.squidEntries).size(), step.squidEntries);
    }
    // The origin sees each of the four downloads, whichever way it came.
    EXPECT_EQ(mOrigin.accessLog(4).size(), 4u);
}

TEST_F(HttpRequestManagerProxyTest, ARawRequestMeetsThe407LikeARestRequest) {
    // What the caller of a raw request gets to see. finalProgress stays -1 if no final report
    // came, which no expected value below equals.
    struct Raw {
        int status = 0;
        std::string proxyAuthenticate;
        std::string body;
        int finalProgress = -1;
    };
    // Heads and data of one raw request; waits for its final report.
    auto sendRaw = [&](const std::string& path) {
        // Both inboxes are shared with the callbacks, because the wait below has a limit and
        // sendRaw may return while the request is still running.
        auto heads = std::make_shared<testsupport::Inbox<std::pair<int, network::RawHeaders>>>();
        auto data = std::make_shared<testsupport::Inbox<std::pair<int, std::string>>>();
        network::RawHttpRequest request;
        request.uri = mOrigin.origin() + path;
        mBed.manager->rawHttpRequest(
            request,
            [heads](int status, uint64_t, const network::RawHeaders& headers, std::vector<std::string>) {
                heads->put({status, headers});
            },
            [data](int progress, network::FinishedFlag finished, const std::vector<uint8_t>& bytes) {
                // The first member marks the kind of report: -1 for a piece that is not the last,
                // and the progress itself for the final one. A body in one piece could give {-1,
                // "..."} and then {100, ""}.
                data->put({finished ? progress : -1, std::string(bytes.begin(), bytes.end())});
            },
            CORLITH_LOCATION);
        Raw raw;
        // Looks for a report with a progress of 0 or more, so a refusal that ends at 0 counts as
        // final just as a success at 100 does.
        EXPECT_TRUE(testsupport::waitUntil(
            [&] {
                for (const auto& d : data->values()) {
                    if (d.first >= 0) return true;
                }
                return false;
            },
            std::chrono::seconds(20)));
        const auto allHeads = heads->values();
        EXPECT_EQ(allHeads.size(), 1u) << "one head per request, whatever was sent again";
        // Without a head there is no front() to read, so the defaults go back and the comparisons
        // in the test fail on them.
        if (allHeads.empty()) return raw;
        raw.status = allHeads.front().first;
        for (const auto& header : allHeads.front().second) {
            if (header.first == "Proxy-Authenticate") raw.proxyAuthenticate = header.second;
        }
        // Joins the pieces in the order they came, the final one included.
        for (const auto& d : data->values()) {
            raw.body += d.second;
            if (d.first >= 0) raw.finalProgress = d.first;
        }
        return raw;
    };

    const Raw refused = sendRaw("/private/json");
    // The head callback gets the manager's error code in place of the proxy's 407, while the
    // proxy's challenge header is still passed on.
    EXPECT_EQ(refused.status, toCode(RequestManagerError::NoProxyCredentials));
    // rfind with position 0 can match only at the very start, so this tests that the header begins
    // with "Basic"; the realm follows it.
    EXPECT_EQ(refused.proxyAuthenticate.rfind("Basic", 0), 0u) << refused.proxyAuthenticate;
    // The refused request ends at progress 0 without any data, so the body of squid's own error
    // answer does not reach the caller.
    EXPECT_EQ(refused.finalProgress, 0);
    EXPECT_EQ(refused.body, "");

    holdCredentials("alice", "secret");
    const Raw answered = sendRaw("/private/json");
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body, R"({"value":"private"})");
    EXPECT_EQ(answered.finalProgress, 100);

    // The second request's client carries the credentials held when it was made: no 407.
    const std::vector<SquidProxy::LogEntry> log = mSquid.accessLog(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].status, 407);
    EXPECT_EQ(log[1].status, 200);
    EXPECT_EQ(log[1].user, "alice");
    EXPECT_EQ(mOrigin.accessLog(1).size(), 1u) << "the origin saw only the request sent with credentials";
}

// A proxy's prompt stays open for as long as the user leaves it, beyond the request manager:
// once the manager is gone the request that waits on it lets go of what it holds, calls no one,
// and an answer that comes after all sends nothing; a prompt never answered holds nothing of
// the request manager's, so the proxy manager goes when its owner lets go of it.
TEST_F(HttpRequestManagerProxyTest, AManagerGoneWhileItsProxyPromptIsOpenCallsNoOneAndLetsGo) {
    struct Case {
        const char* name;
        // Sends the request through `manager`; its callbacks count in `calls` and hold `held`.
        std::function<void(network::HttpRequestManager& manager, std::atomic<int>& calls, std::shared_ptr<int> held)>
            send;
        // Whether the prompt gets an answer after the manager is gone. False leaves it open for
        // good, to show that even then the proxy manager can be destroyed.
        bool answered;
    };
    const std::string url = mOrigin.origin() + "/private/json";
    // Each callback owns a copy of `held`, which makes its use count a measure of how many
    // callbacks are still alive. The raw case has two of them.
    const Case cases[] = {
        {"rest",
         [&](network::HttpRequestManager& manager, std::atomic<int>& calls, std::shared_ptr<int> held) {
             manager.httpRestRequest(
                 get("/private/json"), [&calls, held](const RestResponse&) { ++calls; }, CORLITH_LOCATION);
         },
         true},
        {"download",
         [&](network::HttpRequestManager& manager, std::atomic<int>& calls, std::shared_ptr<int> held) {
             network::DataTransferRequest request(url, network::DataTransferRequest::DataFilter(),
                                                  network::DataTransferTelemetry(), std::chrono::seconds(30));
             request.token = network::RequestToken::None;
             manager.downloadContentToMemory(
                 request,
                 [&calls, held](int, network::FinishedFlag, const std::vector<uint8_t>&, const std::string&,
                                const corlith::Result&) { ++calls; },
                 CORLITH_LOCATION);
         },
         false},
        {"raw",
         [&](network::HttpRequestManager& manager, std::atomic<int>& calls, std::shared_ptr<int> held) {
             network::RawHttpRequest request;
             request.uri = url;
             manager.rawHttpRequest(
                 request,
                 [&calls, held](int, uint64_t, const network::RawHeaders&, std::vector<std::string>) { ++calls; },
                 [&calls, held](int, network::FinishedFlag, const std::vector<uint8_t>&) { ++calls; },
                 CORLITH_LOCATION);
         },
         true},
    };
    size_t squidEntries = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto proxies = std::make_shared<network::ProxyManager>(
            corlith::handle<ICoreFramework>(mBed.core), [](const std::string&) {}, mBed.tasks);
        proxies->init();
        auto manager = std::make_shared<network::HttpRequestManager>(
            mBed.microServices, proxies, mBed.authentication, mBed.networkTelemetry, mBed.timers,
            corlith::handle<ICoreFramework>(mBed.core), true, std::string());
        std::atomic<int> calls{0};
        auto held = std::make_shared<int>(0);
        c.send(*manager, calls, held);
        ASSERT_TRUE(
            testsupport::waitUntil([&] { return proxies->isProxyAuthenticationBeingPrompted(mSquid.address()); }));
        // The manager is dropped here without a shutdown() first, unlike in the tests above. That
        // it expires shows that the request waiting on the open prompt does not keep it alive.
        std::weak_ptr<network::HttpRequestManager> weak = manager;
        manager.reset();
        ASSERT_TRUE(testsupport::waitUntil([&] { return weak.expired(); }));
        // A count of 1 is the test's own pointer, so each copy in a callback has been destroyed
        // while the prompt is still open.
        EXPECT_TRUE(testsupport::waitUntil([&] { return held.use_count() == 1; }))
            << "the request waiting on the prompt still holds its callbacks";

        if (c.answered) {
            // The late answer is given to the proxy manager, which is still alive, and finds no
            // request left to send again.
            proxies->setProxyCredentials(mSquid.address(), {"alice", corlith::encrypted_corlith_string("secret")},
                                         false, CORLITH_LOCATION);
            // There is no event to wait for when nothing should happen, so a wrong callback or a
            // second attempt gets a short time to show itself.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_EQ(calls.load(), 0) << "a callback of a manager that is gone was called";
        // One entry per case, the 407 that opened the prompt. A request sent again after the late
        // answer would make it two.
        squidEntries += 1;
        EXPECT_EQ(mSquid.accessLog(squidEntries).size(), squidEntries) << "sent again";
        std::weak_ptr<network::ProxyManager> weakProxies = proxies;
        proxies.reset();
        EXPECT_TRUE(testsupport::waitUntil([&] { return weakProxies.expired(); }));
    }
}

// Covers the two ways a 407 stays a plain HTTP answer: the request opted out of prompting, or
// there is no proxy to give credentials to.
TEST_F(HttpRequestManagerProxyTest, A407IsNotPromptedWithoutAProxyOrForAnIneligibleRequest) {
    testsupport::LogCapture log;
    struct Case {
        const char* name;
        bool direct;
        bool eligible;
        const char* flags;
    };
    // The flags are matched against the logged line, so they show the reason for not prompting as
    // well as the fact. Only one reason applies in each case: isEligible is 0 in the first,
    // proxyNotConfigured is 1 in the second.
    const Case cases[] = {
        {"through squid, not eligible", false, false, "proxyNotConfigured:0, hasTimedOut:0, isEligible:0"},
        {"from the origin, no proxy", true, true, "proxyNotConfigured:1, hasTimedOut:0, isEligible:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the lookup for the rest of the test, so the direct case has to come last.
        if (c.direct) mBed.client->setSystemProxyLookup(nullptr);
        // Drops the cached proxy answers and the shared clients, so the direct case neither finds
        // squid in the cache nor gets a client that still goes through it.
        mBed.proxyManager->clearCache("");
        mBed.manager->clearSharedHTTPClients();
        RestRequest request = get(c.direct ? "/refuse" : "/private/json");
        request.isEligibleForProxyPrompt = c.eligible;
        const RestResponse response = mBed.send(request);
        // Without a prompt the response keeps the real status 407, in contrast to the prompted
        // failure, where the status is 0 and the error code is NoProxyCredentials.
        EXPECT_EQ(response.httpStatusCode(), 407) << response.errorCode() << " " << response.errorText();
        EXPECT_FALSE(response.shouldRetry());
        // One capture spans both cases; the count is still 1 for each because their flags differ.
        EXPECT_EQ(log.messagesWith(std::string("Received 407 but not prompting. ") + c.flags).size(), 1u);
    }
    EXPECT_EQ(proxyPrompts(), 0);
}

// With an HTTPS origin squid sees only the CONNECT and not the request inside it, so its challenge
// is met while the tunnel is set up and not in an answer to the request.
TEST_F(HttpRequestManagerProxyTest, AnHttpsRequestsTunnelAnswersTheProxysChallengeWithHeldCredentials) {
    NginxServer::Options options;
    options.tls = testsupport::loopbackServerTls();
    // The value differs from the one the plain origin gives for the same path, so the check below
    // tells which server answered.
    options.add(answerRoute("= /private/json", 200, "application/json", R"({"value":"tunnelled"})"));
    NginxServer secure(options);
    holdCredentials("alice", "secret");

    const RestResponse response =
        mBed.send(RestRequest(HttpMethod::Get, secure.origin(), "/private/json", web::json::value(), {}, {}));
    ASSERT_TRUE(response.hasJson()) << response.errorCode() << " " << response.errorText();
    EXPECT_EQ(response.json().at("value").as_string(), "tunnelled");

    // The tunnel's first CONNECT carried no credentials; it answered squid's 407 itself with the
    // held ones, so the request manager never saw it (squid logs the tunnel once it closes, and
    // the shared client keeps it).
    const std::vector<SquidProxy::LogEntry> log = mSquid.accessLog(1);
    // At least one entry and not an exact number, because the line of the successful tunnel is
    // written only when the tunnel closes, which may be after this look.
    ASSERT_GE(log.size(), 1u);
    EXPECT_EQ(log[0].method, "CONNECT");
    EXPECT_EQ(log[0].status, 407);
    EXPECT_EQ(proxyPrompts(), 0);
    // The scheme squid asked for is known to the proxy manager although no 407 ever came back as a
    // response.
    EXPECT_TRUE(mBed.proxyManager->getWebProxyAuthSchemes().count("basic"));
    EXPECT_EQ(secure.accessLog(1).size(), 1u);
}

// A request waiting on a proxy prompt is answered at once by its cancel or the shutdown, with the
// cancel's code, as at every other wait between its sends; the prompt's late answer then sends
// nothing and calls no one. A raw request is not cancellable by its caller: the shutdown ends it.
TEST_F(HttpRequestManagerProxyTest, ACancelOrTheShutdownAnswersARequestWaitingOnAProxyPromptAtOnce) {
    enum class Kind { Rest, Download, Raw };
    struct Case {
        const char* name;
        Kind kind;
        bool shutdown;
    };
    // Pairs each kind with the ways it can be ended; the number of cases is also the number of
    // 407s squid logs in this test.
    const Case cases[] = {
        {"rest, cancelled", Kind::Rest, false},
        {"rest, shut down", Kind::Rest, true},
        {"download, cancelled", Kind::Download, false},
        {"download, shut down", Kind::Download, true},
        {"raw, shut down", Kind::Raw, true},
    };
    const std::string url = mOrigin.origin() + "/private/json";
    size_t squidEntries = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A prompt that stays open until credentials are set.
        auto proxies = std::make_shared<network::ProxyManager>(
            corlith::handle<ICoreFramework>(mBed.core), [](const std::string&) {}, mBed.tasks);
        proxies->init();
        auto manager = std::make_shared<network::HttpRequestManager>(
            mBed.microServices, proxies, mBed.authentication, mBed.networkTelemetry, mBed.timers,
            corlith::handle<ICoreFramework>(mBed.core), true, std::string());
        // Each final answer's code (0: success).
        testsupport::Inbox<int> finals;
        // Counts every callback, while the inbox above takes only final answers. Both are needed:
        // one shows a second answer, the other a call of any kind.
        std::atomic<int> calls{0};
        // Stays null for a raw request, which gives no id to cancel by; the check on waiting ids
        // below is skipped for it.
        corlith::guid id;
        if (c.kind == Kind::Rest) {
            // A REST request returns its id when it is sent. The id of a download is read from the
            // request object before it is handed over.
            id = manager->httpRestRequest(
                get("/private/json"),
                [&](const RestResponse& response) {
                    ++calls;
                    finals.put(response.errorHappened() ? response.errorCode() : 0);
                },
                CORLITH_LOCATION);
        } else if (c.kind == Kind::Download) {
            network::DataTransferRequest request(url, network::DataTransferRequest::DataFilter(),
                                                 network::DataTransferTelemetry(), std::chrono::seconds(30));
            request.token = network::RequestToken::None;
            id = request.cancellationId();
            manager->downloadContentToMemory(
                request,
                [&](int, network::FinishedFlag finished, const std::vector<uint8_t>&, const std::string&,
                    const corlith::Result& result) {
                    ++calls;
                    if (finished.get()) finals.put(result ? 0 : result.errorCode());
                },
                CORLITH_LOCATION);
        } else {
            network::RawHttpRequest request;
            request.uri = url;
            manager->rawHttpRequest(
                request,
                [&](int status, uint64_t, const network::RawHeaders&, std::vector<std::string>) {
                    ++calls;
                    // A raw request reports its outcome as the status of its head, so that is the
                    // final code here, and the data callback only adds to the count.
                    finals.put(status);
                },
                [&](int, network::FinishedFlag, const std::vector<uint8_t>&) { ++calls; }, CORLITH_LOCATION);
        }
        ASSERT_TRUE(
            testsupport::waitUntil([&] { return proxies->isProxyAuthenticationBeingPrompted(mSquid.address()); }));
        squidEntries += 1;
        if (c.shutdown) {
            manager->shutdown();
        } else {
            // True means the id was found among the requests that can still be cancelled, although
            // this one has nothing on the wire and only waits for the prompt.
            EXPECT_TRUE(manager->attemptToCancelRequest(id));
        }
        // At once: the prompt is still open.
        ASSERT_TRUE(finals.waitFor(1));
        EXPECT_EQ(finals.values().front(), RestResponse::kCancelledErrorCode);
        // The prompt is still open after the final answer, so the answer came from the cancel or
        // the shutdown and not from the prompt ending.
        EXPECT_TRUE(proxies->isProxyAuthenticationBeingPrompted(mSquid.address()));
        EXPECT_TRUE(
            testsupport::waitUntil([&] { return manager->services().outstanding->outstandingRequestCount() == 0; }));
        if (!id.isNull()) {
            EXPECT_FALSE(manager->services().outstanding->isWaiting(id));
        }
        // Read only after the outstanding count reached 0, so calls that belong to the ending
        // itself, such as the data report of a raw request, are already included.
        const int callsAtTheCancel = calls.load();

        // The prompt's late answer touches nothing.
        proxies->setProxyCredentials(mSquid.address(), {"alice", corlith::encrypted_corlith_string("secret")}, false,
                                     CORLITH_LOCATION);
        // Gives a wrong callback or a second attempt time to appear before the counts are
        // compared.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(calls.load(), callsAtTheCancel) << "called after the cancel's answer";
        EXPECT_EQ(finals.values().size(), 1u);
        EXPECT_EQ(mSquid.accessLog(squidEntries).size(), squidEntries) << "sent again";
        // The callbacks refer to `finals`, `calls` and other locals declared after `manager`,
        // which would be destroyed before it at the end of the loop body. Dropping the manager
        // here ends it while they still exist.
        manager.reset();
    }
    // Each case met one 407 and sent nothing more, so the origin saw no request at all.
    EXPECT_TRUE(mOrigin.accessLog().empty());
}

// A request without a time-out of its own runs under the default one: a 407 that comes at once is
// prompted for, as for a request with a time-out set.
TEST_F(HttpRequestManagerProxyTest, ARequestWithoutATimeOutOfItsOwnIsPromptedOnA407) {
    // 0 and -1 stand for no time-out of the request's own. If they were taken literally, the time
    // would already be over when the 407 comes, the request would count as timed out, and no
    // prompt would follow.
    for (const int seconds : {0, -1, 30}) {
        SCOPED_TRACE(seconds);
        RestRequest request = get("/private/json");
        request.timeout = std::chrono::seconds(seconds);
        const RestResponse response = mBed.send(request);
        // This code is the sign that the prompt was tried; a 407 that is not prompted for leaves
        // the status at 407 instead.
        EXPECT_EQ(response.errorCode(), toCode(RequestManagerError::NoProxyCredentials))
            << response.httpStatusCode() << " " << response.errorText();
    }
    // The counter adds up over the loop, one prompt for each of the three time-outs, so a request
    // that was skipped would leave it at 2.
    EXPECT_EQ(proxyPrompts(), 3);
}

}  // namespace
