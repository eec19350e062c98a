/*
 * Checks how finished requests are turned into usage counters, one telemetry record for each kind
 * of call. A report passes the gates first (measuring on, network ready, not shutting down), then
 * host, action, service, method and event name are worked out, these form the record's id, and the
 * counters of that record go up. The fixture joins the telemetry to a fake framework that supplies
 * client, flags and telemetry service, and the tests read the records back from the service. The
 * last two tests check the path filter and the id rule alone, as static functions.
 */
#include "Network/Telemetry/HttpRequestTelemetry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/NetworkClientErrors.h"
#include "Core/NetworkPerformanceTimers.h"
#include "Core/Result.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/HttpRequest.h"
#include "Network/Requests/RawHttpRequest.h"
#include "Network/Requests/RestRequest.h"
#include "Services/TelemetryService/TelemetryEventContext.h"
#include "Services/TelemetryService/TelemetryEventNode.h"
#include "Utilities/UriUtils.h"
#include "tests/support/FakeCoreFramework.h"
#include "tests/support/FakeCorlithClient.h"
#include "tests/support/FakeMicroServices.h"
#include "tests/support/FakeSettingsProvider.h"
#include "tests/support/RecordingTelemetryService.h"

using network::HttpMethod;
using network::HttpRequestTelemetry;
using network::RequestStatus;

namespace {

// All usage records share this name; the id made from the request's dimensions tells them apart.
constexpr const char* kRecord = "client_networkrequest_usage";

// The request manager's record of a REST request, as far as the usage telemetry reads it.
struct RequestRecord {
    RequestRecord(const network::RestRequest& request, std::shared_ptr<network::IMicroServices>, bool itClient)
        : baseUri(request.baseUrl),
          actionUri(request.path),
          method(request.method),
          eventName(request.telemetryEventName),
          itClient(itClient) {}

    std::string getBaseUri() const { return baseUri; }
    std::string getActionUri() const { return actionUri; }
    HttpMethod getMethod() const { return method; }
    std::string getTelemetryEventName() const { return eventName; }

    std::string baseUri;
    std::string actionUri;
    HttpMethod method;
    std::string eventName;
    bool itClient;
};

network::RestRequest restRequest(HttpMethod method, const std::string& baseUrl, const std::string& path,
                                 const std::string& eventName = "") {
    network::RestRequest request(method, baseUrl, path, web::json::value(), {}, {});
    request.telemetryEventName = eventName;
    return request;
}

class HttpRequestTelemetryTest : public ::testing::Test {
protected:
    // These go in before a test calls init() or reports, since the telemetry finds its flags and
    // the service through the framework.
    void SetUp() override {
        mCore->setClient(mClient);
        mCore->setSettingsProvider(mFlags);
        mCore->setService<ITelemetryService>(mService);
    }

    // Measuring, ready and registered, as after the framework's start.
    std::shared_ptr<HttpRequestTelemetry> makeReady() {
        // The order is that of a real start: init() first, then the Ready event, without which
        // reports are dropped. A test that changes a flag or the client kind does so before it
        // calls this.
        auto telemetry = makeTelemetry();
        telemetry->init();
        mCore->notifyNetworkStatusChanged(NetworkEvent::Ready);
        return telemetry;
    }
    // Neither initialised nor ready: for tests that check the gates or call a method directly.
    std::shared_ptr<HttpRequestTelemetry> makeTelemetry() {
        return std::make_shared<HttpRequestTelemetry>(corlith::handle<ICoreFramework>(mCore), mMicroServices);
    }

    // Null when no record with this id was made, which is how a test sees that a report was
    // dropped.
    std::shared_ptr<model::TelemetryEventNode> record(const std::string& id) {
        auto context = mService->record(kRecord, id);
        return context ? context->getNode() : nullptr;
    }
    // -1 stands for a missing record or field, so it cannot be taken for a counter still at 0.
    int64_t counter(const std::string& id, const std::string& field) {
        auto node = record(id);
        return node ? node->getInteger(field).value_or(-1) : -1;
    }

    std::shared_ptr<testsupport::FakeCoreFramework> mCore = std::make_shared<testsupport::FakeCoreFramework>();
    std::shared_ptr<testsupport::FakeCorlithClient> mClient = std::make_shared<testsupport::FakeCorlithClient>();
    std::shared_ptr<testsupport::FakeSettingsProvider> mFlags = std::make_shared<testsupport::FakeSettingsProvider>();
    std::shared_ptr<testsupport::RecordingTelemetryService> mService =
        std::make_shared<testsupport::RecordingTelemetryService>();
    std::shared_ptr<testsupport::FakeMicroServices> mMicroServices = std::make_shared<testsupport::FakeMicroServices>();
};

TEST_F(HttpRequestTelemetryTest, CountsOnlyWhenMeasuringReadyAndNotShuttingDown) {
    const auto request = restRequest(HttpMethod::Get, "https://api.example.com", "/status");
    const std::string id = "GET/api.example.com/status";
    // The result defaults to a success of 10 bytes; a test passes its own to report a failure.
    auto report = [&](HttpRequestTelemetry& telemetry, const corlith::Result& result = corlith::Result(10)) {
        telemetry.reportRequest<RequestRecord>(request, 10, RequestStatus::Sent, result);
    };

    auto telemetry = makeTelemetry();
    report(*telemetry);  // before init
    telemetry->init();
    report(*telemetry);  // before the network is ready
    EXPECT_FALSE(telemetry->isReady());
    // Connected is not enough: only Ready opens the gate, so the three reports so far have made no
    // record.
    mCore->notifyNetworkStatusChanged(NetworkEvent::Connected);
    report(*telemetry);
    EXPECT_TRUE(mService->recordKeys().empty());

    mCore->notifyNetworkStatusChanged(NetworkEvent::Ready);
    EXPECT_TRUE(telemetry->isReady());
    report(*telemetry);
    // A request that never reached a server is not usage.
    report(*telemetry, corlith::Result::FailedResultClientError(ETIMEDOUT));
    // Two reports came after Ready, but the one with a client error was not counted, which leaves
    // 1.
    EXPECT_EQ(counter(id, "count_sendhttprequest"), 1);

    telemetry->setShuttingDown();
    // Shutting down closes the gate again although the network is still ready.
    EXPECT_FALSE(telemetry->isReady());
    report(*telemetry);
    EXPECT_EQ(counter(id, "count_sendhttprequest"), 1);

    // The flag off: nothing, ever.
    mFlags->set("measure-network-requests", "false");
    auto unmeasured = makeReady();
    report(*unmeasured);
    EXPECT_EQ(counter(id, "count_sendhttprequest"), 1);
}

TEST_F(HttpRequestTelemetryTest, RecordIsMadeWithItsFieldsAndCategory) {
    auto telemetry = makeTelemetry();
    auto context = std::make_shared<model::TelemetryEventContext>();
    // Called directly with an empty context, in place of the service that calls it when it opens a
    // record. It has to fill in category, name and fields.
    telemetry->onCreateEvent(kRecord, "GET/h", context);
    EXPECT_EQ(context->getCategory(), model::TelemetryMetricCategory::Operational);
    EXPECT_FALSE(context->isSubmittable());
    EXPECT_EQ(context->getEventName(), kRecord);
    std::vector<std::string> keys;
    for (const auto& entry : context->getNode()->getValues()) keys.push_back(entry.first);
    // The keys are compared as a whole list in order, so a field added to or taken from the record
    // must be changed here too. queued_tasks is not among them: it appears once a report has
    // written it.
    EXPECT_EQ(keys, (std::vector<std::string>{"action",
                                              "connect",
                                              "connectivity_status",
                                              "count_failedRequests",
                                              "count_redirectedRequests",
                                              "count_retriedRequests",
                                              "count_sendbytes",
                                              "count_sendhttprequest",
                                              "dnsLookup",
                                              "extractJson",
                                              "host",
                                              "http2_option_enabled",
                                              "http_method",
                                              "http_request_type",
                                              "microservice",
                                              "receiveResponse",
                                              "requestQueued",
                                              "sendRequest",
                                              "telemetry_event_name",
                                              "waitExtractJson"}));
    EXPECT_EQ(context->getNode()->getBoolean("http2_option_enabled"), false);

    // A record of another name is left alone: its context gets no node.
    auto other = std::make_shared<model::TelemetryEventContext>();
    telemetry->onCreateEvent("network_updates_record", "", other);
    EXPECT_FALSE(other->getNode());
}

TEST_F(HttpRequestTelemetryTest, RestRequestsCountUnderMethodServiceActionAndEvent) {
    // A service with a telemetry name takes the host's place in the id; the host is still written
    // as a field.
    mMicroServices->setTelemetryName(network::MicroService::Upgrade, "upgradeService");
    mClient->setClientSetting("win32-http2-enabled", "true");
    mService->setTaskQueue(std::make_shared<testsupport::RecordingTelemetryService::CountingQueue>(5));
    auto telemetry = makeReady();

    // The action drops "api", "v1" and the query, so this path becomes
    // client-upgrade/halvo/upgrade/@me, and the host is turned to lower case.
    auto upgrade = restRequest(HttpMethod::Get, "https://Upgrade.Example.com",
                               "/client-upgrade/api/v1/halvo/upgrade/@me?channel=gold", "getManifest");
    upgrade.service = network::MicroService::Upgrade;
    auto timers = std::make_shared<network::NetworkPerformanceTimers>();
    // The connect phase lasts 60 - 10 = 50.
    timers->setTime(10, network::PhasePoint::ConnectStart);
    timers->setTime(60, network::PhasePoint::ConnectEnd);
    corlith::Result sent(300);
    sent.setNetworkPerformanceTimers(timers);
    // Two sends, one retry and one redirect of the same request: they share one id and so one
    // record.
    telemetry->reportRequest<RequestRecord>(upgrade, 300, RequestStatus::Sent, sent);
    telemetry->reportRequest<RequestRecord>(upgrade, 200, RequestStatus::Sent, sent);
    telemetry->reportRequest<RequestRecord>(upgrade, 0, RequestStatus::Retried, sent);
    telemetry->reportRequest<RequestRecord>(upgrade, 0, RequestStatus::Redirected, sent);

    const std::string id = "GET/upgradeService/client-upgrade/halvo/upgrade/@me/getManifest";
    auto node = record(id);
    ASSERT_TRUE(node) << "records: " << mService->recordKeys().size();
    // Only the two sends add to the count and to the bytes, 300 + 200 = 500; a retry or a redirect
    // raises its own counter alone.
    EXPECT_EQ(node->getInteger("count_sendhttprequest"), 2);
    EXPECT_EQ(node->getInteger("count_sendbytes"), 500);
    EXPECT_EQ(node->getInteger("count_retriedRequests"), 1);
    EXPECT_EQ(node->getInteger("count_redirectedRequests"), 1);
    EXPECT_EQ(node->getInteger("count_failedRequests"), 0);
    EXPECT_EQ(node->getString("host"), "upgrade.example.com");
    EXPECT_EQ(node->getString("action"), "client-upgrade/halvo/upgrade/@me");
    EXPECT_EQ(node->getString("microservice"), "upgradeService");
    EXPECT_EQ(node->getString("http_request_type"), "rest_request_type");
    EXPECT_EQ(node->getString("http_method"), "GET");
    EXPECT_EQ(node->getString("telemetry_event_name"), "getManifest");
    EXPECT_EQ(node->getBoolean("http2_option_enabled"), true);
    // Still 50 after two sends of 50 each, so phase times are not added up as the counters are.
    EXPECT_EQ(node->getInteger("connect"), 50);
    EXPECT_EQ(node->getInteger("queued_tasks"), 5);

    // Failures count without their phase times; the largest queue seen stays.
    mService->setTaskQueue(std::make_shared<testsupport::RecordingTelemetryService::CountingQueue>(2));
    auto slowTimers = std::make_shared<network::NetworkPerformanceTimers>();
    // A phase of 900, far from the 50 so far, so that it would show if a failure's times were
    // taken in.
    slowTimers->setTime(0, network::PhasePoint::ConnectStart);
    slowTimers->setTime(900, network::PhasePoint::ConnectEnd);
    corlith::Result failed = corlith::Result::FailedResultWithStatusCode(500, 0, "");
    failed.setNetworkPerformanceTimers(slowTimers);
    telemetry->reportRequest<RequestRecord>(upgrade, 0, RequestStatus::Failed, failed);
    EXPECT_EQ(node->getInteger("count_failedRequests"), 1);
    EXPECT_EQ(node->getInteger("connect"), 50);
    // The queue now holds 2, less than the 5 seen earlier, and the larger number is kept.
    EXPECT_EQ(node->getInteger("queued_tasks"), 5);
}

// Notes which client kind the request records were built for.
struct ClientKindProbe : RequestRecord {
    ClientKindProbe(const network::RestRequest& request, std::shared_ptr<network::IMicroServices> services,
                    bool itClient)
        : RequestRecord(request, services, itClient) {
        // The record is built inside reportRequest and out of the test's reach, so the constructor
        // leaves its argument in a static list.
        seen.push_back(itClient);
    }
    static std::vector<bool> seen;
};
std::vector<bool> ClientKindProbe::seen;

TEST_F(HttpRequestTelemetryTest, RequestRecordsAreBuiltForTheClientKind) {
    // The list is static and outlives a test, so a repeated run would otherwise start with the old
    // entries.
    ClientKindProbe::seen.clear();
    const auto request = restRequest(HttpMethod::Get, "https://h.example", "/a");
    mCore->setITClient(false);
    makeReady()->reportRequest<ClientKindProbe>(request, 1, RequestStatus::Sent, corlith::Result(1));
    // Set before a new telemetry object is made, so the test holds whether the kind is read when
    // the object is made or when it reports.
    mCore->setITClient(true);
    makeReady()->reportRequest<ClientKindProbe>(request, 1, RequestStatus::Sent, corlith::Result(1));
    EXPECT_EQ(ClientKindProbe::seen, (std::vector<bool>{false, true}));
}

TEST_F(HttpRequestTelemetryTest, RedactedRequestsShareOneRecordWithoutHostOrBytes) {
    auto telemetry = makeReady();
    auto hidden = restRequest(HttpMethod::Post, "https://secret.example", "/user/42", "postSecret");
    // Each kind of request has its own switch for hiding its address: uriLogLevel here,
    // urlLoggingLevel for the raw request and logRemoteUri for the transfer. All three must lead
    // to the same record.
    hidden.uriLogLevel = network::UriLogLevel::None;
    telemetry->reportRequest<RequestRecord>(hidden, 999, RequestStatus::Sent, corlith::Result(999));

    network::RawHttpRequest raw;
    raw.method = HttpMethod::Delete;
    raw.uri = "https://secret.example/raw";
    raw.body = "payload";
    raw.urlLoggingLevel = 2;
    telemetry->reportRequest(raw, RequestStatus::Sent, corlith::Result());

    network::DataTransferRequest transfer("https://cdn.example/file.7z", {}, std::chrono::seconds(30));
    transfer.logRemoteUri = false;
    telemetry->reportRequest(transfer, HttpMethod::Get, 4096, RequestStatus::Sent, corlith::Result());

    // One id for three requests that differ in host, path and method: none of these may show in
    // the key.
    EXPECT_EQ(mService->recordKeys(),
              (std::vector<std::pair<std::string, std::string>>{{kRecord, "redacted_microservice"}}));
    auto node = record("redacted_microservice");
    EXPECT_EQ(node->getInteger("count_sendhttprequest"), 3);
    // The requests are counted, but their 999, 7 and 4096 bytes are withheld, so the sum stays 0.
    EXPECT_EQ(node->getInteger("count_sendbytes"), 0);
    EXPECT_EQ(node->getString("host"), "");
    EXPECT_EQ(node->getString("action"), "");
    // The last report's dimensions; a redacted REST request keeps its event name.
    EXPECT_EQ(node->getString("http_request_type"), "data_request_type");
    auto calls = mService->calls();
    // Looked up in the log of calls, because the later reports write to the same record and its
    // present value need not show what the first one wrote.
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "setRecordString client_networkrequest_usage/redacted_microservice telemetry_event_name"),
              calls.end());
}

TEST_F(HttpRequestTelemetryTest, RawRequestsAndTransfersUseTheirUrls) {
    auto telemetry = makeReady();
    network::RawHttpRequest raw;
    raw.method = HttpMethod::Put;
    // The version segment and the query are dropped, which leaves Documents/report for the action.
    raw.uri = "https://files.example.com/v2/Documents/report?draft=1";
    raw.body = "12345";
    telemetry->reportRequest(raw, RequestStatus::Sent, corlith::Result());
    auto rawNode = record("PUT/files.example.com/Documents/report");
    ASSERT_TRUE(rawNode);
    // A raw request is reported without a byte count; the size of its body is used, 5 here.
    EXPECT_EQ(rawNode->getInteger("count_sendbytes"), 5);
    // No service is known for a raw request, so its host stands in the id.
    EXPECT_EQ(rawNode->getString("microservice"), "unknown_microservice");
    EXPECT_EQ(rawNode->getString("http_method"), "PUT");

    // A transfer's path is never reported, and more than 4 GiB is counted whole.
    network::DataTransferRequest transfer("https://cdn.example.com/pkg/halvo.7z", {}, std::chrono::seconds(30));
    // 5 GiB is 5368709120, above the 4294967295 that 32 bits can hold; a 32-bit count would wrap
    // to 1 GiB.
    const uint64_t large = 5ull * 1024 * 1024 * 1024;
    telemetry->reportRequest(transfer, HttpMethod::Get, large, RequestStatus::Sent, corlith::Result());
    auto transferNode = record("GET/cdn.example.com");
    ASSERT_TRUE(transferNode);
    EXPECT_EQ(transferNode->getInteger("count_sendbytes"), static_cast<int64_t>(large));
    EXPECT_EQ(transferNode->getString("http_request_type"), "data_request_type");

    // URLs that do not parse report nothing.
    raw.uri = "https://bad host/";
    // The same request object with only its address changed, so the address alone explains why no
    // record is made.
    telemetry->reportRequest(raw, RequestStatus::Sent, corlith::Result());
    network::DataTransferRequest broken("http://[broken", {}, std::chrono::seconds(30));
    telemetry->reportRequest(broken, HttpMethod::Get, 1, RequestStatus::Sent, corlith::Result());
    // The two records from above and no third.
    EXPECT_EQ(mService->recordKeys().size(), 2u);
}

// The request manager's own record reports where the request goes as the record made from
// the request does: a base URL's path and query go before the request's path.
TEST_F(HttpRequestTelemetryTest, RequestManagerRecordReportsWhereTheRequestGoes) {
    auto telemetry = makeReady();
    // A plain address, one with capitals, a port and a doubled slash, one whose base URL has a
    // query of its own, and one without any base URL.
    const struct {
        const char* baseUrl;
        const char* path;
    } cases[] = {
        {"https://h.example", "/status"},
        {"https://H.Example:8443/base/", "/items/list?page=2"},
        {"https://h.example/base?tenant=a", "/items"},
        {"", "/nowhere"},
    };
    for (const auto& c : cases) {
        const network::RestRequest request = restRequest(HttpMethod::Post, c.baseUrl, c.path, "event");
        // Built from the same request as the report below, so its base and action addresses give
        // the values to expect without writing them out by hand.
        const network::HttpRequest made(request, mMicroServices, false);
        std::string host;
        // The host stays empty when none can be read, as with the empty base URL; the record must
        // then agree with that.
        UriUtils::getHost(made.getBaseUri(), host);
        const std::string action = HttpRequestTelemetry::getFilteredAction(made.getActionUri());
        const size_t before = mService->recordKeys().size();
        // Without a template argument the telemetry builds its own default record of the request,
        // and that is the one under test.
        telemetry->reportRequest(request, 3, RequestStatus::Sent, corlith::Result(3));
        const auto keys = mService->recordKeys();
        // Each case must open a record of its own; if two shared an id, the count would not grow
        // and the search below could find the earlier one.
        ASSERT_EQ(keys.size(), before + 1) << c.baseUrl << c.path;
        std::shared_ptr<model::TelemetryEventNode> node;
        for (const auto& key : keys) {
            auto candidate = record(key.second);
            // Found by its fields and not by its id, so this test does not depend on how ids are
            // put together.
            if (candidate && candidate->getString("action") == action && candidate->getString("host") == host) {
                node = candidate;
            }
        }
        ASSERT_TRUE(node) << c.baseUrl << c.path << ": no record for host " << host << ", action " << action;
        EXPECT_EQ(node->getInteger("count_sendhttprequest"), 1) << c.baseUrl << c.path;
        EXPECT_EQ(node->getString("http_method"), "POST");
        EXPECT_EQ(node->getString("telemetry_event_name"), "event");
    }
}

TEST_F(HttpRequestTelemetryTest, UnknownStatusWritesOnlyTheDimensions) {
    auto telemetry = makeReady();
    // The cast makes a status that none of the counters belongs to.
    telemetry->reportRequest<RequestRecord>(restRequest(HttpMethod::Head, "https://h.example", "/ping"), 7,
                                            static_cast<RequestStatus>(9), corlith::Result(7));
    auto node = record("HEAD/h.example/ping");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->getString("host"), "h.example");
    for (const char* counter : {"count_sendhttprequest", "count_sendbytes", "count_retriedRequests",
                                "count_failedRequests", "count_redirectedRequests"}) {
        // The fields are present and still 0: the record was opened as usual, but neither a count
        // nor the 7 bytes were added.
        EXPECT_EQ(node->getInteger(counter), 0) << counter;
    }
}

TEST_F(HttpRequestTelemetryTest, FailingServiceOrFrameworkNeverReachesTheCaller) {
    auto telemetry = makeReady();
    const auto request = restRequest(HttpMethod::Get, "https://h.example", "/a");
    // Three failures follow in turn: a service that throws, a service that is missing, and a
    // framework that is gone.
    mService->failWith("service down");
    EXPECT_NO_THROW(telemetry->reportRequest<RequestRecord>(request, 1, RequestStatus::Sent, corlith::Result(1)));
    mService->failWith("");
    mCore->setService<ITelemetryService>(nullptr);
    EXPECT_NO_THROW(telemetry->reportRequest<RequestRecord>(request, 1, RequestStatus::Sent, corlith::Result(1)));
    // The exception does arise in this inner step; it is reportRequest that catches it. Code that
    // calls this method directly must handle the exception itself.
    EXPECT_THROW(telemetry->reportHttpRequestTelemetry(network::TelemetryData(), nullptr),
                 corlith::expired_reference_exception);
    // Done last, because the telemetry reaches everything through its handle to the framework. The
    // fixture still holds the service, so its records can be read below.
    mCore.reset();
    network::RawHttpRequest raw;
    raw.uri = "https://h.example/";
    EXPECT_NO_THROW(telemetry->reportRequest(raw, RequestStatus::Sent, corlith::Result()));
    EXPECT_TRUE(mService->recordKeys().empty());
}

TEST_F(HttpRequestTelemetryTest, FlagsThatCannotBeReadLeaveMeasuringOff) {
    // The installer's framework throws when asked for its flags.
    auto core = std::make_shared<testsupport::FakeCoreFramework>();
    // Everything but a settings provider is in place, so the unreadable flags are the only reason
    // for a report to be dropped.
    core->setClient(mClient);
    core->setService<ITelemetryService>(mService);
    auto telemetry = std::make_shared<HttpRequestTelemetry>(corlith::handle<ICoreFramework>(core), mMicroServices);
    // init() keeps the exception to itself and leaves measuring off, so the framework's start goes
    // on.
    EXPECT_NO_THROW(telemetry->init());
    core->notifyNetworkStatusChanged(NetworkEvent::Ready);
    telemetry->reportRequest<RequestRecord>(restRequest(HttpMethod::Get, "https://h.example", "/a"), 1,
                                            RequestStatus::Sent, corlith::Result(1));
    EXPECT_TRUE(mService->recordKeys().empty());
}

TEST(HttpRequestTelemetryActionTest, SimplifiesPaths) {
    struct Case {
        const char* path;
        const char* action;
    };
    // A path is split at its slashes and each segment judged alone. Ids such as the GUID or
    // ABCDEFGH12 are dropped, a repeated segment is kept once, and a long one is cut to 16
    // characters. A query ends only its own segment, so in "/items?id=7&x=/y" the y remains. Some
    // first segments have rules of their own: ncsi.txt drops the rest, vesk keeps two more, and
    // personal loses the name after it only when at least two segments follow that name.
    const Case cases[] = {
        {"/api/v1/users/3f2504e0-4f89-41d3-9a0c-0305e82c3301/settings?x=1", "users/settings"},
        {"/v2/devices/ABCDEFGH12/status", "devices/status"},
        {"/api/v1/", ""},
        {"", ""},
        // Eight characters are never random; nine upper-case are; exactly one fifth counts.
        {"/Settings/SETTINGSX/abcdefgh12/abcdefghi1", "Settings/abcdefghi1"},
        // Host names need two dots, neither at an end.
        {"/abc.def/abc.def.gh/.abc.def", "abc.def/.abc.def"},
        {"/files/files/list", "files/list"},
        {"/ncsi.txt/x/y", "ncsi.txt"},
        {"/vesk/a/b/schema/c", "vesk/a/b"},
        {"/personal/alice/web/docs", "personal/web/docs"},
        {"/personal/alice/web", "personal/alice/web"},
        {"/aaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaa"},
        {"/V1.0/_API/../Items", "Items"},
        {"/items?id=7&x=/y", "items/y"},
    };
    for (const Case& c : cases) EXPECT_EQ(HttpRequestTelemetry::getFilteredAction(c.path), c.action) << c.path;

    // At most 128 characters.
    std::string longPath;
    // 26 segments of 12 letters, 338 characters with their slashes. Each has a letter of its own,
    // so none is dropped as a repeat, and lower-case letters without digits do not look random.
    for (char letter = 'a'; letter <= 'z'; ++letter) longPath += "/" + std::string(12, letter);
    const std::string action = HttpRequestTelemetry::getFilteredAction(longPath);
    // Nine segments with their slashes take 9 * 13 = 117 characters, so the limit falls inside the
    // tenth: the cut does not wait for a slash.
    EXPECT_EQ(action.size(), 128u);
    EXPECT_EQ(action.substr(0, 26), "aaaaaaaaaaaa/bbbbbbbbbbbb/");
}

TEST(HttpRequestTelemetryActionTest, RecordIds) {
    struct Case {
        network::TelemetryData data;
        const char* id;
    };
    // The method is the same for all cases; only the parts that decide the form of the id vary.
    auto data = [](std::string host, std::string action, std::string service, std::string event) {
        network::TelemetryData d;
        d.host = std::move(host);
        d.action = std::move(action);
        d.microservice = std::move(service);
        d.httpMethod = "GET";
        d.telemetryEventName = std::move(event);
        return d;
    };
    // The id is method, service or host, action and event name, joined by slashes; an empty part
    // is left out together with its slash. The host is used only while the service is unknown. A
    // redacted service is the whole id, so even method and event name are left out of it.
    const Case cases[] = {
        {data("h", "a/b", "unknown_microservice", ""), "GET/h/a/b"},
        {data("h", "", "", ""), "GET/h"},
        {data("h", "a", "upgrade", "getManifest"), "GET/upgrade/a/getManifest"},
        {data("h", "", "upgrade", "e"), "GET/upgrade/e"},
        {data("h", "a", "redacted_microservice", "e"), "redacted_microservice"},
    };
    for (const Case& c : cases) EXPECT_EQ(HttpRequestTelemetry::getRecordId(c.data), c.id) << c.id;
}

}  // namespace
