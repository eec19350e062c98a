// The upgrade adapter and the installer telemetry over the installer's real core framework,
// network manager and request manager, against nginx on 127.0.0.1 with TLS from the test PKI:
// the manifest request, the region lookup and the metrics events travel the whole way.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Adapters/UpgradeAdapter/AppManifestRequestBuilder.h"
#include "Adapters/UpgradeAdapter/UpgradeAdapter.h"
#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "products/web-installer/Engine/DownloadManager.h"
#include "products/web-installer/Engine/MetricsServiceAddress.h"
#include "products/web-installer/Engine/PerformanceMetricRecord.h"
#include "products/web-installer/Engine/WebInstallerServicesFactory.h"
#include "products/web-installer/Engine/WebInstallerTelemetry.h"
#include "products/web-installer/FrameworkServices/CoreFramework.h"
#include "products/web-installer/FrameworkServices/NetworkManager.h"
#include "products/web-installer/FrameworkServices/WebInstallerClient.h"
#include "tests/products/web-installer/Engine/support/RecordingTelemetry.h"
#include "tests/products/web-installer/Engine/support/ScriptedSetupManager.h"
#include "tests/support/FrameworkTestHome.h"
#include "tests/support/Inbox.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/WaitUntil.h"

namespace {

using testsupport::answerRoute;
using testsupport::logField;
using testsupport::NginxServer;
using webinstaller::TelemetrySendMode;

const char* const kManifest =
    R"({"manifest":{"version":"44.1.0.100","model":"macos","packageLocation":"https://cdn.halvo.test/Halvo.7z",)"
    R"("checksum":"ABCD"},"checkBack":{"in":"PT1H"}})";
const char* const kPausedChannel = R"({"errorCode":21404001,"message":"channel paused"})";

NginxServer::Options installerServices() {
    NginxServer::Options options;
    options.tls = testsupport::loopbackServerTls();
    // The release channel decides the upgrade service's answer.
    options.locations.push_back(
        "location = /client-upgrade/api/v1/halvobrumodesktop/upgrade/@me { default_type application/json; "
        "if ($arg_channel = purple) { return 204; } "
        "if ($arg_channel = blue) { return 404 " +
        testsupport::nginxQuoted(kPausedChannel) +
        "; } "
        "return 200 " +
        testsupport::nginxQuoted(kManifest) + "; }");
    options.add(answerRoute("= /v1/region", 200, "application/json", R"({"countryCode":"DE"})"));
    options.add(testsupport::capturingRoute("/metrics/api/v1/clientmetrics-prelogin", 200, "application/json", "{}"));
    return options;
}

// A TLS server that answers every request 200 with a body of `contentType` (none when empty)
// that breaks off: 1,000 bytes announced, 10 sent.
testsupport::ScriptedServer cutAnswers(const std::string& contentType) {
    return testsupport::ScriptedServer(
        [contentType](auto& connection) {
            connection.readRequest();
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n";
            if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
            connection.write(head + "\r\n0123456789");
            connection.closeAbruptly();
        },
        testsupport::loopbackServerTls());
}

const char* const kCutTypes[] = {"text/plain", ""};

struct CheckOutcome {
    UpgradeCallbackErrorCode code;
    AppManifestInfo info;
    corlith::Result result;
};

class RequestManagerIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        mHome.setDefault(transport::AppManifestRequestBuilder::kBaseUrlSettingKey, mServer.origin() + "/");
        mHome.setDefault(webinstaller::MetricsServiceAddress::kSettingKey, mServer.origin());
        mHome.setDefault(webinstaller::NetworkManager::kRegionServiceSettingKey, mServer.origin());
        ASSERT_TRUE(mCore->init(std::make_shared<WebInstallerClient>(std::make_shared<WebInstallerServicesFactory>())));
    }
    // The exit path: what is still outstanding gets its bounded wait.
    void TearDown() override { mCore->shutdown(0, nullptr, 500); }

    CheckOutcome check(const std::string& channel) {
        UpgradeCheckParams params;
        params.productId = "HalvoBrumoDesktop";
        params.channel = channel;
        params.model = "macos";
        params.osVersion = "12.0";
        params.clientVersion = "webInstaller";
        params.compatibilityVersion = "1";
        params.r = "nonce";
        params.useFullUrl = true;
        auto adapter = std::make_shared<UpgradeAdapter>(corlith::handle<ICoreFramework>(mCore));
        auto outcomes = std::make_shared<testsupport::Inbox<CheckOutcome>>();
        adapter->checkForUpgrade(params, [outcomes](UpgradeCallbackErrorCode code, const AppManifestInfo& info,
                                                    const corlith::Result& result) {
            outcomes->put(CheckOutcome{code, info, result});
        });
        if (!outcomes->waitFor(1)) throw std::runtime_error("the check was never answered");
        return outcomes->values().front();
    }

    testsupport::FrameworkTestHome mHome;
    NginxServer mServer{installerServices()};
    std::shared_ptr<webinstaller::CoreFramework> mCore = std::make_shared<webinstaller::CoreFramework>(
        webinstaller::NetworkManager::ShutdownTimings{std::chrono::seconds(5), std::chrono::milliseconds(0)});
};

TEST_F(RequestManagerIntegrationTest, UpgradeAdapterAsksTheUpgradeService) {
    struct Case {
        const char* channel;
        UpgradeCallbackErrorCode code;
        std::string version;
    };
    const Case cases[] = {
        {"Gold", UpgradeCallbackErrorCode::Success, "44.1.0.100"},
        {"Purple", UpgradeCallbackErrorCode::NoUpdate, ""},
        {"Blue", UpgradeCallbackErrorCode::ChannelPaused, ""},
    };
    for (const Case& c : cases) {
        const CheckOutcome outcome = check(c.channel);
        EXPECT_EQ(outcome.code, c.code) << c.channel;
        EXPECT_EQ(outcome.info.version, c.version) << c.channel;
    }
    const auto log = mServer.accessLog(3);
    EXPECT_EQ(logField(log[0], "uri"),
              "/client-upgrade/api/v1/halvobrumodesktop/upgrade/@me?channel=gold&model=macos&myVersion=webInstaller"
              "&myCompatibilityVersion=1&osVersion=12.0&r=nonce");
    EXPECT_EQ(logField(log[0], "trackingId").rfind("ITCLIENT_", 0), 0u);
}

TEST_F(RequestManagerIntegrationTest, InstallerTelemetryFindsTheCountryAndSendsItsResult) {
    auto telemetry = std::make_shared<webinstaller::WebInstallerTelemetry>(
        mCore, std::make_shared<webinstaller::PerformanceMetricRecord>(), "", "");
    telemetry->init();
    ASSERT_TRUE(testsupport::waitUntil([&] { return telemetry->getRegionInfo().countryCode == "DE"; }));

    telemetry->setSendMode(TelemetrySendMode::OnFlush);
    telemetry->sendResult(corlith::Result::SuccessfulResult(0), 0, 0);
    testsupport::Inbox<bool> flushed;
    telemetry->flush([&](bool accepted) { flushed.put(accepted); });
    ASSERT_TRUE(flushed.waitFor(1));
    EXPECT_TRUE(flushed.values()[0]);

    const auto log = mServer.accessLog(2);
    const web::json::value metrics = log.back();
    EXPECT_EQ(logField(metrics, "method"), "POST");
    EXPECT_EQ(logField(metrics, "uri"), "/metrics/api/v1/clientmetrics-prelogin");
    EXPECT_FALSE(logField(metrics, "prelogin").empty());
    EXPECT_EQ(logField(metrics, "userAgent"), "HalvoBrumo");
    const web::json::value body = web::json::value::parse(logField(metrics, "body"));
    EXPECT_NE(body.serialize().find("web-installer-telemetry-V2"), std::string::npos) << body.serialize();
    EXPECT_NE(body.serialize().find("\"DE\""), std::string::npos) << "the country from the region service";
}

TEST_F(RequestManagerIntegrationTest, ARefusedResultIsReportedAsNotTaken) {
    testsupport::ScriptedServer busy(
        [](auto& connection) {
            connection.readRequest();
            connection.write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
            connection.hold();
        },
        testsupport::loopbackServerTls());
    mHome.setDefault(webinstaller::MetricsServiceAddress::kSettingKey, busy.origin());
    auto telemetry = std::make_shared<webinstaller::WebInstallerTelemetry>(
        mCore, std::make_shared<webinstaller::PerformanceMetricRecord>(), "", "");
    telemetry->setSendMode(TelemetrySendMode::OnFlush);
    testsupport::Inbox<bool> flushed;
    telemetry->flush([&](bool accepted) { flushed.put(accepted); });
    ASSERT_TRUE(flushed.waitFor(1));
    EXPECT_FALSE(flushed.values()[0]);
    EXPECT_EQ(busy.connections(), 1);
}

// The metrics service drops a result that comes on a connection it kept, unanswered, as a server
// whose keep-alive time runs out just then does, and so ends every connection it kept: the result
// goes out again on a new connection, not on the other kept one, and arrives once.
TEST_F(RequestManagerIntegrationTest, AResultDroppedOnAKeptConnectionArrivesOnANewOne) {
    std::atomic<int> dropped{0};
    testsupport::Inbox<std::string> received;
    std::mutex mutex;
    std::condition_variable arrived;
    int answered = 0;
    testsupport::ScriptedServer metrics(
        [&](auto& connection) {
            for (bool first = true;; first = false) {
                const std::string request = connection.readRequest();
                if (request.empty()) return;
                if (!first) {
                    ++dropped;
                    connection.closeAbruptly();
                    return;
                }
                received.put(request);
                {
                    // The two first results are answered once both came, on two connections.
                    std::unique_lock<std::mutex> lock(mutex);
                    ++answered;
                    arrived.notify_all();
                    arrived.wait_for(lock, std::chrono::seconds(60), [&] { return answered >= 2; });
                }
                connection.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
            }
        },
        testsupport::loopbackServerTls());
    mHome.setDefault(webinstaller::MetricsServiceAddress::kSettingKey, metrics.origin());
    // Installers' telemetry in one process: two results at once leave two kept connections, and
    // the third result rides one of them.
    auto sendResults = [&](int count) {
        std::vector<std::shared_ptr<webinstaller::WebInstallerTelemetry>> senders;
        testsupport::Inbox<bool> flushed;
        for (int i = 0; i < count; ++i) {
            senders.push_back(std::make_shared<webinstaller::WebInstallerTelemetry>(
                mCore, std::make_shared<webinstaller::PerformanceMetricRecord>(), "", ""));
            senders.back()->setSendMode(TelemetrySendMode::OnFlush);
            senders.back()->sendResult(corlith::Result::SuccessfulResult(0), 0, 0);
        }
        for (const auto& telemetry : senders) telemetry->flush([&](bool accepted) { flushed.put(accepted); });
        ASSERT_TRUE(flushed.waitFor(count));
        for (bool accepted : flushed.values()) EXPECT_TRUE(accepted);
    };
    sendResults(2);
    ASSERT_EQ(metrics.connections(), 2);
    sendResults(1);
    EXPECT_EQ(dropped, 1) << "the third result came on a kept connection";
    ASSERT_TRUE(received.waitFor(3));
    EXPECT_EQ(received.values().size(), 3u) << "a result arrived twice";
    const std::string resent = received.values()[2];
    EXPECT_EQ(resent.rfind("POST /metrics/api/v1/clientmetrics-prelogin", 0), 0u) << resent;
    EXPECT_NE(resent.find("web-installer-telemetry-V2"), std::string::npos) << resent;
    EXPECT_EQ(metrics.connections(), 3);
}

TEST_F(RequestManagerIntegrationTest, AMetricsAnswerThatBreaksOffIsNoSuccess) {
    for (const char* contentType : kCutTypes) {
        SCOPED_TRACE(*contentType ? contentType : "(no type)");
        const testsupport::ScriptedServer server = cutAnswers(contentType);
        mHome.setDefault(webinstaller::MetricsServiceAddress::kSettingKey, server.origin());
        testsupport::LogCapture log;
        auto telemetry = std::make_shared<webinstaller::WebInstallerTelemetry>(
            mCore, std::make_shared<webinstaller::PerformanceMetricRecord>(), "", "");
        // With a meeting's correlation id the call analyzer's start and end events go too.
        telemetry->setQueryParams({{"cr", "corr-1234"}});
        telemetry->setSendMode(TelemetrySendMode::OnFlush);
        telemetry->sendResult(corlith::Result::SuccessfulResult(0), 0, 0);
        testsupport::Inbox<bool> flushed;
        telemetry->flush([&](bool accepted) { flushed.put(accepted); });
        ASSERT_TRUE(flushed.waitFor(1));
        EXPECT_FALSE(flushed.values()[0]);
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return log.messagesWith("Failed to report web installer call analyzer telemetry.").size() == 2; }));
        EXPECT_EQ(log.messagesWith("Failed to report web installer telemetry.").size(), 1u);
        EXPECT_TRUE(log.messagesWith("Successfully reported").empty());
        EXPECT_EQ(server.connections(), 3);
    }
}

TEST_F(RequestManagerIntegrationTest, AManifestThatBreaksOffFailsTheFetchWithTheReadError) {
    constexpr int kHandlingFailed = network::toCode(network::RequestManagerError::HandlingFailed);
    for (const char* contentType : kCutTypes) {
        SCOPED_TRACE(*contentType ? contentType : "(no type)");
        const testsupport::ScriptedServer server = cutAnswers(contentType);
        mHome.setDefault(transport::AppManifestRequestBuilder::kBaseUrlSettingKey, server.origin() + "/");
        const CheckOutcome outcome = check("Gold");
        EXPECT_EQ(outcome.code, UpgradeCallbackErrorCode::MetadataDownloadError);
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.errorCode(), kHandlingFailed);

        // The installer fails its fetch with that error.
        auto telemetry = std::make_shared<engine_support::RecordingTelemetry>();
        auto manager = std::make_shared<webinstaller::DownloadManager>(
            telemetry, webinstaller::DownloadManagerPlatformConfig{"", "osx", "", "min-version"}, false);
        manager->init(mCore, std::make_shared<UpgradeAdapter>(corlith::handle<ICoreFramework>(mCore)),
                      std::make_shared<installer_testing::ScriptedSetupManager>());
        testsupport::Inbox<webinstaller::TelemetryResultCodes> failures;
        manager->fetchDownloadInfo(
            "Gold", false, [](const AppManifestInfo&) { ADD_FAILURE() << "a manifest was handed on"; },
            [&](webinstaller::TelemetryResultCodes code) { failures.put(code); });
        ASSERT_TRUE(failures.waitFor(1));
        EXPECT_EQ(failures.values()[0], webinstaller::TelemetryResultCodes::FetchDownloadInfoFailed);
        const auto results = telemetry->results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].errorCode, kHandlingFailed);
        EXPECT_EQ(results[0].httpStatusCode, 0);
        EXPECT_EQ(server.connections(), 2);
    }
}

}  // namespace
