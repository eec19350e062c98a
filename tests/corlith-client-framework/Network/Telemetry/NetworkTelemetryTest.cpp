/*
 * Drives NetworkTelemetry against a recording telemetry service and a fake core framework, then
 * asserts on the events, records, submissions and log lines that result. The fixture puts both
 * into mCore and gives each reporter a handle to it, so a test can remove a service, or the whole
 * core, while the reporter is alive. Failure, token and PKCE reports are checked straight after
 * the call. Certificate pinning reports run as queued tasks, so those tests wait for the result or
 * hold the tasks back. Tests in which records are made or reconstituted call init() first, because
 * that is where the reporter registers its record names.
 */
#include "Network/Telemetry/NetworkTelemetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Certificates/CertificateContext.h"
#include "Certificates/CertificateInfo.h"
#include "Certificates/CertificatePinning.h"
#include "Certificates/CertificateUtils.h"
#include "Core/Assert.h"
#include "Core/ILifecycleManager.h"
#include "Core/NetworkPerformanceTimers.h"
#include "Core/RequestManagerError.h"
#include "Core/TimeUtils.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Tasks/TaskManager.h"
#include "Network/Telemetry/HttpRequestTelemetry.h"
#include "Services/TelemetryService/TelemetryEventContext.h"
#include "Services/TelemetryService/TelemetryEventNode.h"
#include "tests/corlith-client-framework/OpenSSLHelpers/support/TestCertificates.h"
#include "tests/support/FakeCoreFramework.h"
#include "tests/support/FakeCorlithClient.h"
#include "tests/support/FakeMicroServices.h"
#include "tests/support/FakeSettingsProvider.h"
#include "tests/support/HeldTasks.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingTelemetryService.h"
#include "tests/support/ShiftableClock.h"
#include "tests/support/WaitUntil.h"

using model::TelemetryMetricCategory;
using network::NetworkTelemetry;
using testsupport::RecordingTelemetryService;

namespace {

// 24 * 60 * 60 * 1000, so clock shifts built from it are in milliseconds.
constexpr int64_t kDay = 86'400'000;

// The fields the network telemetry reads from the request manager's record of a request.
struct RecordedRequest {
    // The defaults describe a request that does get reported: both names are set and the endpoint
    // is not refused. Tests copy it and change one field, so a different outcome can be put down
    // to that field.
    network::MicroService endpoint = network::MicroService::Upgrade;
    std::string serviceName = "upgrade";
    std::string eventName = "getManifest";
    std::string trackingId = "CLIENT_1";
    uint64_t retryCount = 2;
    bool federated = true;
    bool retried401 = false;
    // Null unless a test sets it. The report must still go out then, with each phase it carries
    // left at zero.
    std::shared_ptr<network::NetworkPerformanceTimers> timers;

    // reportError() takes this struct although it shares no base class with the real request, so
    // it binds to these accessors by name. Renaming one here or in the reporter breaks the build
    // of these tests.
    network::MicroService getEndpoint() const { return endpoint; }
    std::string getServiceName() const { return serviceName; }
    std::string getTelemetryEventName() const { return eventName; }
    std::string getTrackingId() const { return trackingId; }
    uint64_t getRetryCount() const { return retryCount; }
    bool isFederated() const { return federated; }
    bool is401Retry() const { return retried401; }
    std::shared_ptr<network::NetworkPerformanceTimers> getNetworkPerformanceTimers() const { return timers; }
};

// Supplies the login state that the intercepted-chain event copies into its isLoggedIn field.
class LoggedIn : public ILifecycleManager {
public:
    bool isLoggedIn() const override { return true; }
};

class NetworkTelemetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        mCore->setClient(std::make_shared<testsupport::FakeCorlithClient>());
        // mService keeps its own reference to the same object, so a test can still read what was
        // recorded after it has replaced the core's service with null.
        mCore->setService<ITelemetryService>(mService);
    }

    // A report task that runs holds its reporter; the fixture must outlive every such task.
    void TearDown() override {
        // The test body's own shared pointers are gone by now, so a reporter that has not expired
        // is being held by a task that is still running. The wait ends when that task lets go.
        for (const auto& made : mMade) EXPECT_TRUE(testsupport::waitUntil([&] { return made.expired(); }));
    }

    std::shared_ptr<NetworkTelemetry> makeTelemetry() {
        auto telemetry =
            std::make_shared<NetworkTelemetry>(corlith::handle<ICoreFramework>(mCore), mMicroServices, mTasks);
        // This has to be a weak reference. A strong one would keep each reporter alive and the
        // wait in TearDown() could not succeed.
        mMade.push_back(telemetry);
        return telemetry;
    }

    // Filters by event name and keeps the order of sending, so back() is the latest event of that
    // name and indexes follow the order of the reports.
    std::vector<RecordingTelemetryService::SentEvent> events(const std::string& name) {
        std::vector<RecordingTelemetryService::SentEvent> named;
        for (const auto& event : mService->events()) {
            if (event.name == name) named.push_back(event);
        }
        return named;
    }

    std::shared_ptr<testsupport::FakeCoreFramework> mCore = std::make_shared<testsupport::FakeCoreFramework>();
    std::shared_ptr<RecordingTelemetryService> mService = std::make_shared<RecordingTelemetryService>();
    std::shared_ptr<testsupport::FakeMicroServices> mMicroServices = std::make_shared<testsupport::FakeMicroServices>();
    // Members are destroyed in reverse order, so the task manager goes before the services and the
    // core declared above it.
    std::shared_ptr<network::TaskManager> mTasks = std::make_shared<network::TaskManager>("TelemetryTests");
    std::vector<std::weak_ptr<NetworkTelemetry>> mMade;
};

TEST_F(NetworkTelemetryTest, InitRegistersForItsRecordsAndTheRequestTelemetry) {
    auto telemetry = makeTelemetry();
    telemetry->init();
    std::vector<std::vector<std::string>> names;
    for (const auto& registration : mService->registrations()) {
        names.push_back(registration.recordNames);
        EXPECT_EQ(registration.options, 0);
    }
    // The comparison covers order and grouping: the reporter registers its two records in one
    // call, and the request telemetry follows with a registration of its own.
    EXPECT_EQ(names, (std::vector<std::vector<std::string>>{{"network_updates_record", "AuthenticationRecord"},
                                                            {"client_networkrequest_usage"}}));
    EXPECT_FALSE(telemetry->getTelemetryService().expired());
    // Comparing two calls shows that the getter hands out one shared object instead of building a
    // new one each time.
    EXPECT_EQ(telemetry->getHttpRequestTelemetry(), telemetry->getHttpRequestTelemetry());

    // Without a telemetry service there is nothing to register with.
    mCore->setService<ITelemetryService>(nullptr);
    EXPECT_TRUE(makeTelemetry()->getTelemetryService().expired());
    // init() is allowed to throw when the service is missing, unlike the report methods, which
    // must swallow the same condition.
    EXPECT_THROW(makeTelemetry()->init(), corlith::expired_reference_exception);
}

TEST_F(NetworkTelemetryTest, RecordsAreMadeWithTheirFields) {
    auto telemetry = makeTelemetry();
    telemetry->init();
    // Starts out without a node. onCreateEvent() attaches one when it recognises the record name,
    // and that is how the last check of this test tells a foreign record apart.
    auto updates = std::make_shared<model::TelemetryEventContext>();
    telemetry->onCreateEvent("network_updates_record", "", updates);
    for (const char* counter : {"networkLostCount", "networkRestoredCount", "networkProxySettingChangedCount",
                                "networkProxyAuthRequiredCount"}) {
        EXPECT_EQ(updates->getNode()->getInteger(counter), 0) << counter;
    }
    // The event name differs from the record name it was created under, so the two can't be used
    // interchangeably. For the authentication record below they are the same.
    EXPECT_EQ(updates->getEventName(), "networkUpdatesMetric");
    EXPECT_FALSE(updates->isSubmittable());

    // Token results go into "AuthenticationRecord", which the service makes on first use.
    telemetry->reportTokenSuccess("access");
    // Two failures with different values show that entries are appended and counted: failure_count
    // becomes 2 and index 1 holds the second call's data, not the first's.
    telemetry->reportTokenFailure("refresh", "CLIENT_9", 400, "invalid_grant");
    telemetry->reportTokenFailure("refresh", "CLIENT_10", 401, "expired");
    auto record = mService->record("AuthenticationRecord", "");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->getEventName(), "AuthenticationRecord");
    EXPECT_FALSE(record->isSubmittable());
    auto node = record->getNode();
    EXPECT_EQ(node->getInteger("success_count"), 1);
    EXPECT_EQ(node->getInteger("failure_count"), 2);
    const auto values = node->getValues();
    ASSERT_EQ(values.at("successes").mNodeArray.size(), 1u);
    ASSERT_EQ(values.at("failures").mNodeArray.size(), 2u);
    auto success = values.at("successes").mNodeArray[0];
    EXPECT_EQ(success->getString("token_type"), "access");
    // The time is taken inside the reporter, so it can't be matched exactly. A tolerance of 60000
    // ms allows for a slow run.
    EXPECT_NEAR(static_cast<double>(*success->getTime("when")), static_cast<double>(TimeUtils::getNowUTC()), 60000.0);
    auto failure = values.at("failures").mNodeArray[1];
    EXPECT_EQ(failure->getString("trackingId"), "CLIENT_10");
    EXPECT_EQ(failure->getInteger("http_status_code"), 401);
    EXPECT_EQ(failure->getString("error_message"), "expired");

    // Other records are not this reporter's.
    auto other = std::make_shared<model::TelemetryEventContext>();
    telemetry->onCreateEvent("file_transfer_record", "x", other);
    EXPECT_FALSE(other->getNode());
}

TEST_F(NetworkTelemetryTest, ReconstitutedRecordsAreSubmitted) {
    auto telemetry = makeTelemetry();
    telemetry->init();
    auto context = std::make_shared<model::TelemetryEventContext>();
    // The handler for each name was registered by init(). The third name belongs to the request
    // telemetry and is submitted as well, while the fourth was registered by nobody and must leave
    // no submission.
    mService->reconstitute("network_updates_record", "a", context);
    mService->reconstitute("AuthenticationRecord", "", context);
    mService->reconstitute("client_networkrequest_usage", "GET/h", context);
    mService->reconstitute("file_transfer_record", "b", context);
    std::vector<std::string> submitted;
    for (const auto& s : mService->submissions()) {
        // Joining name and id checks that the id is passed on unchanged. An empty id leaves a
        // trailing slash, and the id GET/h brings a slash of its own.
        submitted.push_back(s.recordName + "/" + s.recordId);
        EXPECT_FALSE(s.urgent);
        EXPECT_TRUE(s.persist);
        EXPECT_FALSE(s.keepRecord);
    }
    EXPECT_EQ(submitted, (std::vector<std::string>{"network_updates_record/a", "AuthenticationRecord/",
                                                   "client_networkrequest_usage/GET/h"}));
}

TEST_F(NetworkTelemetryTest, FailedRequestsAreReportedByTheRules) {
    // There is no init() here: failures are sent as events of their own and don't depend on the
    // record registrations.
    auto telemetry = makeTelemetry();
    struct Case {
        const char* name;
        RecordedRequest request;
        int errorCode;
        // Forcing makes up for a missing service name, but it does not override the refusal of a
        // first 401 or of service 17.
        bool force;
        std::string proxyAuthenticate;
        bool sent;
        std::string errorName;
    };
    RecordedRequest plain;
    RecordedRequest retried401 = plain;
    retried401.retried401 = true;
    RecordedRequest noService = plain;
    noService.serviceName = "";
    RecordedRequest noEvent = plain;
    noEvent.eventName = "";
    RecordedRequest neverReported = plain;
    neverReported.endpoint = static_cast<network::MicroService>(17);
    // A proxy challenge replaces the event name before the name is checked. With an empty name,
    // code 500 and no challenge nothing is sent, yet code 407 with NTLM goes out as
    // authenticateProxy. A 401 counts as a failure once the request has already been retried for
    // it; on the first attempt it is dropped.
    const Case cases[] = {
        {"plain", plain, 500, false, "", true, "getManifest"},
        {"401 of a first attempt", plain, 401, true, "", false, ""},
        {"401 after a refresh", retried401, 401, false, "", true, "getManifest"},
        {"no service", noService, 500, false, "", false, ""},
        {"no service, forced", noService, 500, true, "", true, "getManifest"},
        {"no event name", noEvent, 500, false, "", false, ""},
        {"no event name but a proxy challenge", noEvent, 407, false, "NTLM", true, "authenticateProxy"},
        {"proxy challenge renames", plain, 407, false, "Basic realm=\"corp\"", true, "authenticateProxy"},
        {"service 17", neverReported, 500, true, "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Events pile up in the one service across all cases, so each case compares against the
        // count before it: one more if sent, the same if not.
        const size_t before = events("Failures").size();
        telemetry->reportError(c.request, c.errorCode, c.force, "boom", 1234, c.proxyAuthenticate);
        const auto sent = events("Failures");
        ASSERT_EQ(sent.size(), before + (c.sent ? 1 : 0));
        if (!c.sent) continue;
        const auto& event = sent.back();
        EXPECT_EQ(event.category, TelemetryMetricCategory::Business);
        EXPECT_FALSE(event.urgent);
        EXPECT_TRUE(event.persist);
        EXPECT_EQ(event.samplingRate, 1u);
        EXPECT_EQ(event.priority, 0);
        EXPECT_EQ(event.node->getString("error_name"), c.errorName);
        EXPECT_EQ(event.node->getInteger("error_code"), c.errorCode);
        EXPECT_EQ(event.node->getString("service"), c.request.serviceName);
        // The expected value comes from the parser itself, so this checks that its result is
        // stored. What the parser returns for a given header is covered by its own test below.
        EXPECT_EQ(
            event.node->getString("proxyAuthType"),
            c.proxyAuthenticate.empty() ? "" : NetworkTelemetry::parseProxyAuthenticateHeader(c.proxyAuthenticate));
    }
}

TEST_F(NetworkTelemetryTest, FailureEventCarriesTheRequestAndItsPhases) {
    auto telemetry = makeTelemetry();
    RecordedRequest request;
    // The first report is made while the request has no timers and the second after they are set,
    // so sent[0] and sent[1] differ in their phase times alone.
    telemetry->reportError(request, 503, false, "Service Unavailable", 77, "");
    request.timers = std::make_shared<network::NetworkPerformanceTimers>();
    // A phase time is end minus start: 145 - 100 gives 45 for dnsLookup and 230 - 200 gives 30 for
    // connect. Phases without points, such as extractJson, stay at 0.
    request.timers->setTime(100, network::PhasePoint::DnsLookupStart);
    request.timers->setTime(145, network::PhasePoint::DnsLookupEnd);
    request.timers->setTime(200, network::PhasePoint::ConnectStart);
    request.timers->setTime(230, network::PhasePoint::ConnectEnd);
    telemetry->reportError(request, 503, false, "Service Unavailable", 77, "");

    const auto sent = events("Failures");
    ASSERT_EQ(sent.size(), 2u);
    const auto fields = sent[0].node->getValues();
    std::vector<std::string> keys;
    for (const auto& entry : fields) keys.push_back(entry.first);
    // The whole key list is compared, so adding, removing or renaming a field fails here. It also
    // shows that the phase fields are present when there are no timers. The names are listed in
    // sorted order, as the node yields them.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"connect", "dnsLookup", "endpoint_error_code", "error_code", "error_name",
                                        "error_text", "extractJson", "isFederated", "proxyAuthType", "receiveResponse",
                                        "retry_count", "sendRequest", "service", "tracking_id"}));
    EXPECT_EQ(sent[0].node->getString("error_text"), "Service Unavailable");
    EXPECT_EQ(sent[0].node->getString("tracking_id"), "CLIENT_1");
    EXPECT_EQ(sent[0].node->getInteger("retry_count"), 2);
    EXPECT_EQ(sent[0].node->getInteger("endpoint_error_code"), 77);
    EXPECT_EQ(sent[0].node->getBoolean("isFederated"), true);
    // Phase times are kept as times: without timers every one is the epoch.
    EXPECT_EQ(sent[0].node->getTime("dnsLookup"), 0);
    EXPECT_EQ(sent[1].node->getTime("dnsLookup"), 45);
    EXPECT_EQ(sent[1].node->getTime("connect"), 30);
    EXPECT_EQ(sent[1].node->getTime("extractJson"), 0);
}

TEST_F(NetworkTelemetryTest, FailedTransfersNeedBothNames) {
    auto telemetry = makeTelemetry();
    network::DataTransferRequest named("https://cdn.example/a.7z", nullptr,
                                       network::DataTransferTelemetry("cdn", "downloadArchive"),
                                       std::chrono::seconds(30));
    network::DataTransferRequest unnamed("https://cdn.example/a.7z", nullptr, network::DataTransferTelemetry("cdn", ""),
                                         std::chrono::seconds(30));
    telemetry->reportError(named, network::toCode(network::RequestManagerError::TransferFailed), false, "ignored");
    // Passing true for force does not help here: a transfer without an event name is dropped,
    // whereas a forced request without a service name is sent.
    telemetry->reportError(unnamed, network::toCode(network::RequestManagerError::TransferFailed), true, "ignored");
    const auto sent = events("Failures");
    ASSERT_EQ(sent.size(), 1u);
    // Name, code and service are the whole event. The text passed as the last argument is not
    // carried along.
    EXPECT_EQ(sent[0].node->getValues().size(), 3u);
    EXPECT_EQ(sent[0].node->getString("error_name"), "downloadArchive");
    EXPECT_EQ(sent[0].node->getInteger("error_code"), network::toCode(network::RequestManagerError::TransferFailed));
    EXPECT_EQ(sent[0].node->getString("service"), "cdn");
}

TEST_F(NetworkTelemetryTest, ReportsNeverThrowAndNeverChangeTheCaller) {
    // Created before the first report so that the messages of every stage are captured. The stages
    // take away more and more: first the service, then a working service, then the core itself.
    testsupport::LogCapture log;
    auto telemetry = makeTelemetry();
    network::DataTransferRequest transfer("https://cdn.example/a.7z", nullptr,
                                          network::DataTransferTelemetry("cdn", "download"), std::chrono::seconds(30));

    // No telemetry service, as in the installer.
    mCore->setService<ITelemetryService>(nullptr);
    EXPECT_NO_THROW(telemetry->reportError(RecordedRequest(), 500, true, "x", 0, ""));
    EXPECT_NO_THROW(
        telemetry->reportError(transfer, network::toCode(network::RequestManagerError::TransferFailed), true, "x"));
    EXPECT_NO_THROW(telemetry->reportTokenSuccess("access"));
    EXPECT_NO_THROW(telemetry->sendAuthenticationPkceTelemetry({true, true}, "pkce"));
    // Four reports were made without a service, yet this message must appear exactly once.
    EXPECT_EQ(log.messagesWith("TelemetryService no longer exists.").size(), 1u);

    // A service that fails.
    mCore->setService<ITelemetryService>(mService);
    // Registration has to happen while the service still works, so that the reconstitute call
    // further down has a handler to reach.
    telemetry->init();
    mService->failWith("service down");
    EXPECT_NO_THROW(telemetry->reportError(RecordedRequest(), 500, true, "x", 0, ""));
    EXPECT_NO_THROW(
        telemetry->reportError(transfer, network::toCode(network::RequestManagerError::TransferFailed), true, "x"));
    EXPECT_NO_THROW(telemetry->reportTokenFailure("access", "", 500, ""));
    EXPECT_NO_THROW(telemetry->sendAuthenticationPkceTelemetry({true, true}, "pkce"));
    // Covers the callback direction: the service calls into the reporter, and a failing submission
    // must not escape back into the service.
    EXPECT_NO_THROW(mService->reconstitute("AuthenticationRecord", "", nullptr));

    // A core framework that is gone.
    mService->failWith("");
    // Drops the fixture's reference while the reporter lives on. The recording service survives
    // through mService, so the final check can still be made.
    mCore.reset();
    EXPECT_NO_THROW(telemetry->reportError(RecordedRequest(), 500, true, "x", 0, ""));
    EXPECT_EQ(log.messagesWith("CoreFramework no longer exists.").size(), 1u);
    // Covers the entire test: none of the reports above, in whichever stage, left an event behind.
    EXPECT_TRUE(mService->events().empty());
}

TEST_F(NetworkTelemetryTest, PkceAvailabilityIsAnOperationalEvent) {
    auto telemetry = makeTelemetry();
    telemetry->init();
    // The two flags differ so that swapping them would be noticed. The second argument becomes the
    // name of the event.
    telemetry->sendAuthenticationPkceTelemetry({true, false}, "authorizePkce");
    const auto sent = events("authorizePkce");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].category, TelemetryMetricCategory::Operational);
    EXPECT_EQ(sent[0].node->getBoolean("isCodeChallengeAvailable"), true);
    EXPECT_EQ(sent[0].node->getBoolean("isCodeVerifierAvailable"), false);
}

TEST(ProxyAuthenticateHeaderTest, OffersSortedSchemesWithoutRealms) {
    struct Case {
        std::string header;
        std::string schemes;
    };
    // Sorting compares character codes, so capitals come before small letters: NTLM precedes
    // Negotiate because T sorts before e. Empty parts between commas are dropped and spaces
    // trimmed, which turns the last header into two schemes. A realm with no scheme in front
    // yields an empty result.
    const Case cases[] = {
        {"", ""},
        {"NTLM", "NTLM"},
        {"Negotiate, NTLM, Basic realm=\"corp\"", "Basic,NTLM,Negotiate"},
        {"realm=\"corp\"", ""},
        // Everything from the realm to the last quote goes, further parameters included.
        {"Basic realm=\"corp\", charset=\"UTF-8\"", "Basic"},
        // A realm without a closing quote after it runs to the end.
        {"Digest realm=corp, Basic", "Digest"},
        {"Basic,, NTLM ,", "Basic,NTLM"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NetworkTelemetry::parseProxyAuthenticateHeader(c.header), c.schemes) << c.header;
}

class CertificatePinningReportTest : public NetworkTelemetryTest {
protected:
    // Runs the real chain verification on a test chain, so the reporter gets a genuine verdict.
    // With false the chain is refused. With true it is accepted but marked as man-in-the-middle,
    // unless the domain is allow-listed at the time of the call.
    std::shared_ptr<cert::CertificateContext> judge(bool verifiedByTls) {
        auto& pki = testing_certs::TestPki::instance();
        auto info = std::make_shared<network::certificate_info>("server.server.test", pki.chain(pki.serverLeaf()));
        info->verified = verifiedByTls;
        return cert::CertificateUtils::verifyCertificateChain(info);
    }
};

TEST_F(CertificatePinningReportTest, RefusedChainsAreForwardedEveryTime) {
    auto telemetry = makeTelemetry();
    auto refused = judge(false);
    ASSERT_FALSE(refused->isCertificateChainValid());
    telemetry->reportCertPinningTelemetry(refused);
    // The same context is reported twice on purpose: refused chains are not limited to one report
    // a day, so both must arrive.
    telemetry->reportCertPinningTelemetry(refused);
    // The report is delivered from a task, so the count has to be waited for and can't be read
    // right after the call.
    ASSERT_TRUE(
        mService->waitUntil([](const RecordingTelemetryService& s) { return s.certPinningFailures().size() == 2; }));
    const auto failure = mService->certPinningFailures()[0];
    EXPECT_EQ(failure.first, refused->getUrl());
    EXPECT_EQ(failure.second, refused->toString());
}

TEST_F(CertificatePinningReportTest, ManInTheMiddleChainsAreReportedOncePerDay) {
    auto flags = std::make_shared<testsupport::FakeSettingsProvider>();
    // The event carries just the part after the @, so this address must come out as corp.example.
    flags->set("user-email", "someone@corp.example");
    mCore->setSettingsProvider(flags);
    mCore->setLifecycleManager(std::make_shared<LoggedIn>());
    auto telemetry = makeTelemetry();
    auto intercepted = judge(true);
    ASSERT_TRUE(intercepted->isCertificateChainValid());
    ASSERT_TRUE(intercepted->isMITMCertificate());
    // Measured from this first report, the second comes at 86,340,000 ms and is suppressed, and
    // the third at 86,460,000 ms and is sent. The third is just two minutes after the second, so a
    // suppressed report does not restart the day.
    telemetry->reportCertPinningTelemetry(intercepted);
    // A minute short of a day later: still the same day's report.
    testsupport::ShiftableClock::shift(kDay - 60'000);
    telemetry->reportCertPinningTelemetry(intercepted);
    // Waits for the first event before the clock moves again, so that it is delivered before the
    // next day begins.
    ASSERT_TRUE(mService->waitUntil([](const RecordingTelemetryService& s) { return !s.events().empty(); }));
    testsupport::ShiftableClock::shift(120'000);
    telemetry->reportCertPinningTelemetry(intercepted);
    ASSERT_TRUE(mService->waitUntil([](const RecordingTelemetryService& s) { return s.events().size() == 2; }));

    const auto sent = events("CertPinningMITMAllowed");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].category, TelemetryMetricCategory::Business);
    EXPECT_EQ(sent[0].node->getString("domainName"), "corp.example");
    EXPECT_EQ(sent[0].node->getString("endpoint"), intercepted->getUrl());
    EXPECT_EQ(sent[0].node->getBoolean("isLoggedIn"), true);
    EXPECT_EQ(sent[0].node->getValues().at("certificateInfo").mJson, intercepted->toString());
    // An accepted but intercepted chain is sent as an ordinary event and must not also go down the
    // path for refused chains.
    EXPECT_TRUE(mService->certPinningFailures().empty());
}

TEST_F(CertificatePinningReportTest, ChainAcceptedByThePolicyIsNotReported) {
    std::vector<std::string> asserted;
    // The hook is global and holds a reference to the local vector, so it is set back to null
    // before the vector goes out of scope.
    corlith::overrideable::g_corlithAssertFunc =
        [&asserted](const std::string&, int, const std::string&, const std::string& expression,
                    const std::string& message) { asserted.push_back(expression + ": " + message); };
    // The allow list is global too and matters just while the chain is judged. The verdict stays
    // in the context, so the list can be reset at once and the checks below still hold.
    cert::PinningTablesTestAPI::setAllowListedDomains({"server.test"});
    auto allowListed = judge(true);
    cert::PinningTablesTestAPI::reset();
    ASSERT_TRUE(allowListed->isCertificateChainValid());
    ASSERT_FALSE(allowListed->isMITMCertificate());

    auto telemetry = makeTelemetry();
    {
        // With tasks held, a count of zero proves that nothing was queued. Without this the test
        // would have to wait for something that should not happen.
        testsupport::HeldTasks held;
        telemetry->reportCertPinningTelemetry(allowListed);
        // A null context is accepted and queues nothing. The two calls together must raise a
        // single assertion.
        telemetry->reportCertPinningTelemetry(nullptr);
        EXPECT_EQ(held.heldCount(), 0u);
    }
    corlith::overrideable::g_corlithAssertFunc = nullptr;
    EXPECT_EQ(asserted,
              std::vector<std::string>{"false: Report cert-pinning telemetry called but no failure happend."});
    EXPECT_TRUE(mService->events().empty());
}

TEST_F(CertificatePinningReportTest, ReportsOfAGoneReporterAreDropped) {
    auto refused = judge(false);
    {
        // Declared before the reporter and therefore destroyed after it: by the time the held task
        // is let go, its reporter no longer exists. Swapping the two declarations would defeat the
        // test.
        testsupport::HeldTasks held;
        auto telemetry = makeTelemetry();
        telemetry->reportCertPinningTelemetry(refused);
        // Confirms that a report really was pending. Otherwise the empty result at the end would
        // prove nothing about dropped reports.
        ASSERT_EQ(held.heldCount(), 1u);
    }
    // Without a telemetry service (the installer) the queued report ends quietly too.
    mCore->setService<ITelemetryService>(nullptr);
    testsupport::LogCapture log;
    auto telemetry = makeTelemetry();
    telemetry->reportCertPinningTelemetry(refused);
    // The log line is written when the task runs, so it is polled for. Once it is there the second
    // report has been given up, and the check below covers both reports.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !log.messagesWith("Network telemetry not reported").empty(); }));
    EXPECT_TRUE(mService->certPinningFailures().empty());
}

}  // namespace
