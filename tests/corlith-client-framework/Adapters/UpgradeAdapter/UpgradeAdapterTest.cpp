/*
 * Drives UpgradeAdapter against a fake network manager and a fake core, so that a test chooses the
 * service's or CDN's answer and then inspects what the adapter asked for, reported, cancelled or
 * logged. For upgrade checks, check() installs the answer, starts the request and hands back the
 * callback's arguments once they reach an inbox. For downloads, start() feeds progress and
 * completion into two inboxes that are shared by the downloads of one test. Where no responder is
 * installed, a request stays open until the test answers, serves or cancels it, which makes
 * lifetime and cancellation testable. The service address comes from a setting object that has to
 * exist before the adapter is used.
 */
#include "Adapters/UpgradeAdapter/UpgradeAdapter.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include "Core/ILifecycleManager.h"
#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "Network/Interfaces/RestResponse.h"
#include "tests/corlith-client-framework/Adapters/UpgradeAdapter/UpgradeServiceSetting.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/FakeCoreFramework.h"
#include "tests/support/FakeNetworkManager.h"
#include "tests/support/Inbox.h"
#include "tests/support/LogCapture.h"

using testing_support::fileContent;

namespace {

using testsupport::FakeNetworkManager;
using testsupport::Inbox;

// Holds copies of the callback's arguments, because info and result arrive as references and the
// assertions run after the callback has returned.
struct CheckOutcome {
    UpgradeCallbackErrorCode code;
    AppManifestInfo info;
    corlith::Result result;
};

// Builds the answer that passes the good case with model "macos" and a checksum; the tests spoil
// one part at a time. With withChecksum false the key is absent, not empty.
web::json::value manifestDocument(const std::string& model, bool withChecksum) {
    web::json::value manifest;
    manifest["version"] = web::json::value::string("44.1.0.100");
    manifest["model"] = web::json::value::string(model);
    // The query has to survive into the reported packageLocation but must not show up in the log
    // line, so both tests depend on it.
    manifest["packageLocation"] = web::json::value::string("https://cdn.halvo.test/Halvo.7z?sig=secret");
    if (withChecksum) manifest["checksum"] = web::json::value::string("ABCD");
    web::json::value document;
    document["manifest"] = manifest;
    // An ISO 8601 duration of one hour, which the tests expect back as 60 * 60 * 1000 = 3600000
    // milliseconds in checkBackIn.
    document["checkBack"]["in"] = web::json::value::string("PT1H");
    document["clientFlags"]["forcedInstall"] = web::json::value::boolean(true);
    return document;
}

network::RestResponse jsonResponse(uint16_t status, web::json::value body) {
    return network::RestResponse(std::move(body), "tracking-1", status, nullptr, false, false);
}

// The body's errorCode is separate from the HTTP status: two answers with status 404 can differ in
// it and lead to different callback codes.
network::RestResponse serviceError(uint16_t status, int errorCode) {
    web::json::value body;
    body["errorCode"] = web::json::value::number(errorCode);
    body["message"] = web::json::value::string("from the service");
    return jsonResponse(status, body);
}

// Product id and channel are in mixed case on purpose: the request is expected to carry them in
// lower case, while the reported record keeps "Gold" as given here.
UpgradeCheckParams installerCheckParams() {
    UpgradeCheckParams params;
    params.productId = "HalvoBrumoDesktop";
    params.channel = "Gold";
    params.model = "macos";
    params.osVersion = "13.4.1";
    params.clientVersion = "webInstaller";
    params.compatibilityVersion = "1";
    params.r = "0123456789abcdefghijklmnopqrstuvwxyzA";
    params.useFullUrl = true;
    return params;
}

class UpgradeAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        mCore->setNetworkManager(mNetwork);
        mAdapter = std::make_shared<UpgradeAdapter>(corlith::handle<ICoreFramework>(mCore));
    }

    // Runs one check against the answer and waits for its outcome.
    std::optional<CheckOutcome> check(const network::RestResponse& answer,
                                      const UpgradeCheckParams& params = installerCheckParams()) {
        // The answer is captured by value because the responder stays installed after check()
        // returns, when a temporary passed by the caller is already gone.
        mNetwork->setRestResponder([answer](const network::RestRequest&) { return answer; });
        // The callback shares ownership of the inbox, so one that comes after the wait has given
        // up still writes into a live object.
        auto inbox = std::make_shared<Inbox<CheckOutcome>>();
        mAdapter->checkForUpgrade(
            params, [inbox](UpgradeCallbackErrorCode code, const AppManifestInfo& info, const corlith::Result& result) {
                inbox->put(CheckOutcome{code, info, result});
            });
        // An empty optional means that no callback came in time. Callers assert on it before they
        // dereference the outcome.
        if (!inbox->waitFor(1)) return std::nullopt;
        return inbox->values().front();
    }

    // Declared first, so the setting is in place before the other members are built and is undone
    // after they are destroyed. The adapter, declared last, goes before the core and network
    // manager it works with.
    upgradetest::UpgradeServiceSetting mSetting{"https://upgrade.halvo.test/"};
    std::shared_ptr<FakeNetworkManager> mNetwork = std::make_shared<FakeNetworkManager>();
    std::shared_ptr<testsupport::FakeCoreFramework> mCore = std::make_shared<testsupport::FakeCoreFramework>();
    std::shared_ptr<UpgradeAdapter> mAdapter;
};

// The 204 answer merely lets the check finish; what counts is the recorded request. Product id and
// channel appear in lower case, whereas the client version "webInstaller" keeps its capital
// letter.
TEST_F(UpgradeAdapterTest, SendsTheInstallersRequest) {
    ASSERT_TRUE(check(network::RestResponse::success(204)));

    const auto requests = mNetwork->restRequests();
    ASSERT_EQ(requests.size(), 1u);
    // Base and path are joined before the comparison, so the test fixes the complete address but
    // not the point where the adapter splits it.
    EXPECT_EQ(requests[0].baseUrl + requests[0].path,
              "https://upgrade.halvo.test/client-upgrade/api/v1/halvobrumodesktop/upgrade/@me"
              "?channel=gold&model=macos&myVersion=webInstaller&myCompatibilityVersion=1&osVersion=13.4.1"
              "&r=0123456789abcdefghijklmnopqrstuvwxyzA");
    EXPECT_EQ(requests[0].method, network::HttpMethod::Get);
    EXPECT_EQ(requests[0].uriLogLevel, network::UriLogLevel::BaseOnly);
    // The installer's network manager lets requests out without a user: the token stays.
    EXPECT_EQ(requests[0].requestToken, network::RequestToken::HalvoBrumo);
}

// Maps answers to the callback's code and to the Result beside it. NoUpdate counts as success.
// Refusals decided from a 200 answer, such as a wrong model, carry their own error code and HTTP
// status 0, while service errors keep the status and the errorCode of the body.
TEST_F(UpgradeAdapterTest, AnswersOfTheService) {
    struct Case {
        const char* name;
        network::RestResponse answer;
        UpgradeCallbackErrorCode code;
        bool succeeded;
        int errorCode;
        int httpStatus;
        // When false, the reported record has to hold its defaults.
        bool recordFilled;
    };
    // The two 404 rows show that the body decides: 21404001 gives ChannelPaused and 21404002 gives
    // MetadataDownloadError, both with status 404. The bare 500 has no body code, so errorCode is
    // 0, and a lost connection has an error code but no status.
    const Case cases[] = {
        {"200 with a good manifest", jsonResponse(200, manifestDocument("macos", true)),
         UpgradeCallbackErrorCode::Success, true, 0, 0, true},
        {"200 for another model", jsonResponse(200, manifestDocument("macos_arm", true)),
         UpgradeCallbackErrorCode::ModelMismatch, false, 45002, 0, false},
        {"200 without checksum", jsonResponse(200, manifestDocument("macos", false)),
         UpgradeCallbackErrorCode::MissingManifestData, false, 45004, 0, false},
        {"204", network::RestResponse::success(204), UpgradeCallbackErrorCode::NoUpdate, true, 0, 0, false},
        {"200 without JSON", network::RestResponse(200, "t", nullptr, std::string("<html/>")),
         UpgradeCallbackErrorCode::NoUpdate, true, 0, 0, false},
        {"404 of a paused channel", serviceError(404, 21404001), UpgradeCallbackErrorCode::ChannelPaused, false,
         21404001, 404, false},
        {"other 404", serviceError(404, 21404002), UpgradeCallbackErrorCode::MetadataDownloadError, false, 21404002,
         404, false},
        {"500", network::RestResponse::httpError(500), UpgradeCallbackErrorCode::MetadataDownloadError, false, 0, 500,
         false},
        {"connection lost", network::RestResponse::disconnectedError(), UpgradeCallbackErrorCode::MetadataDownloadError,
         false, network::toCode(network::RequestManagerError::Disconnected), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The default parameters ask for model "macos", which is why the "macos_arm" manifest
        // counts as a mismatch.
        const auto outcome = check(c.answer);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, c.code);
        EXPECT_EQ(static_cast<bool>(outcome->result), c.succeeded);
        EXPECT_EQ(outcome->result.errorCode(), c.errorCode);
        EXPECT_EQ(outcome->result.httpStatusCode(), c.httpStatus);
        if (c.recordFilled) {
            // The document has no channel; the value comes from the check's parameters, in their
            // original case.
            EXPECT_EQ(outcome->info.channel, "Gold");
            EXPECT_EQ(outcome->info.version, "44.1.0.100");
            EXPECT_EQ(outcome->info.packageLocation, "https://cdn.halvo.test/Halvo.7z?sig=secret");
            EXPECT_EQ(outcome->info.checksum, "ABCD");
            EXPECT_EQ(outcome->info.checkBackIn, 3600000);
            EXPECT_TRUE(outcome->info.forcedInstall);
        } else {
            EXPECT_EQ(outcome->info.channel, "");
            EXPECT_EQ(outcome->info.version, "");
            EXPECT_EQ(outcome->info.checkBackIn, 0);
            EXPECT_FALSE(outcome->info.forcedInstall);
        }
    }
}

// Differs from a 204, where the record stays empty: here the code is also NoUpdate, but the
// check-back time and flags in the document are still reported, together with the channel.
TEST_F(UpgradeAdapterTest, AnswerWithoutManifestKeepsChannelAndFlags) {
    web::json::value document = manifestDocument("macos", true);
    document.erase("manifest");

    const auto outcome = check(jsonResponse(200, document));

    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, UpgradeCallbackErrorCode::NoUpdate);
    EXPECT_TRUE(outcome->result);
    EXPECT_EQ(outcome->info.channel, "Gold");
    EXPECT_TRUE(outcome->info.forcedInstall);
    EXPECT_EQ(outcome->info.checkBackIn, 3600000);
    EXPECT_EQ(outcome->info.version, "");
}

// The URL is logged up to the question mark, so "Halvo.7z?sig=secret" becomes "Halvo.7z", and the
// forced-install flag is printed as 1.
TEST_F(UpgradeAdapterTest, ManifestLogShowsThePackageUrlWithoutItsSignature) {
    // Capturing has to begin before the check, as the line is written while the answer is handled.
    testsupport::LogCapture log;
    ASSERT_TRUE(check(jsonResponse(200, manifestDocument("macos", true))));
    const auto lines = log.messagesWith("Version: 44.1.0.100");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "Version: 44.1.0.100, platform: macos, url: https://cdn.halvo.test/Halvo.7z, sha256: ABCD "
              "checkbackIn: 3600000ms, clientFlags: forcedInstall: 1");
}

// No responder is installed, so the request is still open when the adapter goes. A pending request
// must neither keep the adapter alive nor call back on its behalf.
TEST_F(UpgradeAdapterTest, NoCallbackOnceTheAdapterIsGone) {
    bool called = false;
    mAdapter->checkForUpgrade(installerCheckParams(), [&called](UpgradeCallbackErrorCode, const AppManifestInfo&,
                                                                const corlith::Result&) { called = true; });
    mAdapter.reset();
    // Answers the first recorded request by hand with a manifest that would otherwise give
    // Success, so silence can't be put down to a bad answer.
    mNetwork->answerRest(0, jsonResponse(200, manifestDocument("macos", true)));
    EXPECT_FALSE(called);
}

// Counterpart of SendsTheInstallersRequest: the token is dropped when the network manager does not
// let requests out without a user and the lifecycle manager reports nobody signed in.
TEST_F(UpgradeAdapterTest, WithoutSignedInUserTheRequestCarriesNoToken) {
    struct SignedOut : ILifecycleManager {
        bool isLoggedIn() const override { return false; }
    };
    struct CoreWithLifecycle : testsupport::FakeCoreFramework {
        // The core owns the lifecycle manager, so the handle it gives out stays valid as long as
        // the core does.
        std::shared_ptr<ILifecycleManager> lifecycle = std::make_shared<SignedOut>();
        corlith::handle<ILifecycleManager> getLifecycleManager() override { return lifecycle; }
    };
    auto core = std::make_shared<CoreWithLifecycle>();
    core->setNetworkManager(mNetwork);
    mNetwork->setNonAuthenticated(false);
    // Replaces the fixture's adapter so that check() can be reused. The local core has to live
    // until the check is over.
    mAdapter = std::make_shared<UpgradeAdapter>(corlith::handle<ICoreFramework>(core));

    ASSERT_TRUE(check(network::RestResponse::success(204)));
    EXPECT_EQ(mNetwork->restRequests().at(0).requestToken, network::RequestToken::None);
}

// Missing collaborators are reported by an exception on the calling thread, not through a
// callback, which is why empty callbacks will do here.
TEST_F(UpgradeAdapterTest, GoneCollaboratorsThrowToTheCaller) {
    EXPECT_THROW(UpgradeAdapter(corlith::handle<ICoreFramework>()), corlith::expired_reference_exception);

    // Both the core's setting and the fixture's own reference are cleared, so that neither keeps a
    // network manager within the adapter's reach.
    mCore->setNetworkManager(nullptr);
    mNetwork.reset();
    EXPECT_THROW(mAdapter->checkForUpgrade(installerCheckParams(), {}), corlith::expired_reference_exception);
    EXPECT_THROW(mAdapter->downloadUpgrade("https://cdn.halvo.test/a.7z", "/nonexistent/a.7z", {}, {}, nullptr),
                 corlith::expired_reference_exception);
    EXPECT_THROW(mAdapter->cancelUpgradeDownload(), corlith::expired_reference_exception);
}

// The inboxes are shared by the downloads of one test, so an index into mCompletions tells the
// order of completion, not the order of starting.
class UpgradeAdapterDownloadTest : public UpgradeAdapterTest {
protected:
    struct Progress {
        unsigned long percent;
        bool finished;
    };

    void start(const std::string& url, ComponentType type = ComponentType::Upgrade) {
        // The callbacks capture these copies instead of the fixture, so a late call never touches
        // a destroyed test object.
        auto progress = mProgress;
        auto completions = mCompletions;
        mAdapter->download(
            url, mTarget,
            [progress](unsigned long percent, bool finished) {
                progress->put(Progress{percent, finished});
            },
            [completions](DownloadUpgradeResult result) { completions->put(result); }, type, nullptr);
    }

    testing_support::TestFolder mFolder;
    // Built from mFolder, which therefore has to be declared before it.
    std::string mTarget = mFolder / "Halvo.7z";
    std::shared_ptr<Inbox<Progress>> mProgress = std::make_shared<Inbox<Progress>>();
    std::shared_ptr<Inbox<DownloadUpgradeResult>> mCompletions = std::make_shared<Inbox<DownloadUpgradeResult>>();
};

// Of the four progress reports the first three must be below 100 and unfinished. The value 100 is
// kept for the closing report, even though the last data arrives before it.
TEST_F(UpgradeAdapterDownloadTest, DownloadsTheArchiveIntoTheFile) {
    const std::string content(10000, 'z');
    mNetwork->setDownloadResponder([&content](const network::DataTransferRequest&) {
        return FakeNetworkManager::DownloadAnswer{content, 4000, std::nullopt, "cdn: edge-7"};
    });

    start("https://cdn.halvo.test/Halvo.7z?sig=secret");

    ASSERT_TRUE(mCompletions->waitFor(1));
    const DownloadUpgradeResult result = mCompletions->values().at(0);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.percent, 100);
    EXPECT_EQ(result.trackingText, "cdn: edge-7");
    EXPECT_TRUE(result.result);
    EXPECT_EQ(fileContent(mTarget), content);

    // Read without a wait of its own, so the closing report has to be in the inbox before the
    // completion is delivered.
    const auto progress = mProgress->values();
    ASSERT_EQ(progress.size(), 4u);
    for (size_t i = 0; i + 1 < progress.size(); ++i) {
        EXPECT_FALSE(progress[i].finished);
        EXPECT_LT(progress[i].percent, 100u);
    }
    EXPECT_EQ(progress.back().percent, 100u);
    EXPECT_TRUE(progress.back().finished);

    const auto requests = mNetwork->downloads();
    ASSERT_EQ(requests.size(), 1u);
    const network::DataTransferRequest& request = requests[0];
    // The request needs the full address with its signature; the query is left out only in the
    // logs.
    EXPECT_EQ(request.remoteUri, "https://cdn.halvo.test/Halvo.7z?sig=secret");
    EXPECT_EQ(request.localPath, mTarget);
    EXPECT_EQ(request.telemetry.service, "UpgradeService");
    EXPECT_EQ(request.telemetry.action, "DownloadUpgrade");
    EXPECT_EQ(request.timeout, std::chrono::seconds(30));
    EXPECT_FALSE(request.dataFilter);
    // Unlike the upgrade check, which goes out with the HalvoBrumo token, the package download
    // carries none.
    EXPECT_EQ(request.requestToken(), network::RequestToken::None);
    EXPECT_FALSE(request.checkCertificateChain);
    EXPECT_TRUE(request.validateCertificates);
    // This id is what a later cancel call passes on. A null id is what goes out when nothing has
    // been started.
    EXPECT_FALSE(request.cancellationId().isNull());
}

// The transfer's error code and the tracking text must both reach the completion, although content
// was served before the failure.
TEST_F(UpgradeAdapterDownloadTest, FailedDownloadCompletesWithoutAFinalProgress) {
    mNetwork->setDownloadResponder([](const network::DataTransferRequest&) {
        return FakeNetworkManager::DownloadAnswer{
            std::string(5000, 'z'), 5000,
            corlith::Result::FailedResult(network::toCode(network::RequestManagerError::TransferFailed), "reset", "t"),
            "cdn: edge-9"};
    });

    start("https://cdn.halvo.test/Halvo.7z");

    ASSERT_TRUE(mCompletions->waitFor(1));
    const DownloadUpgradeResult result = mCompletions->values().at(0);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.trackingText, "cdn: edge-9");
    EXPECT_EQ(result.result.errorCode(), network::toCode(network::RequestManagerError::TransferFailed));
    // Passes with no reports at all; the rule is just that a failed download never announces
    // itself as finished.
    for (const auto& p : mProgress->values()) EXPECT_FALSE(p.finished);
}

// The adapter remembers one cancellation id per component type, and a new start replaces it. After
// first, second and stub, cancelling the upgrade therefore hits the second download: the first was
// replaced and the stub has its own id.
TEST_F(UpgradeAdapterDownloadTest, CancelReachesOnlyTheLatestDownloadOfItsKind) {
    // Nothing started yet: the null id goes out unchanged.
    mAdapter->cancelMinimalInstallerDownload();
    ASSERT_EQ(mNetwork->cancelledIds().size(), 1u);
    EXPECT_TRUE(mNetwork->cancelledIds()[0].isNull());

    start("https://cdn.halvo.test/first.7z");
    start("https://cdn.halvo.test/second.7z");
    start("https://cdn.halvo.test/stub.pkg", ComponentType::MinimalInstaller);
    const auto requests = mNetwork->downloads();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[0].cancellationId(), requests[1].cancellationId());
    EXPECT_EQ(requests[2].telemetry.action, "HalvoStub");

    mAdapter->cancelUpgradeDownload();
    ASSERT_EQ(mNetwork->cancelledIds().size(), 2u);
    EXPECT_EQ(mNetwork->cancelledIds()[1], requests[1].cancellationId());

    // The cancelled second download completes first, so it sits at index 0 although it was started
    // later than first.7z.
    ASSERT_TRUE(mCompletions->waitFor(1));
    EXPECT_FALSE(mCompletions->values().at(0).success);
    EXPECT_EQ(mCompletions->values().at(0).result.errorCode(), FakeNetworkManager::kCancelledDownloadCode);

    // Serves the first download by hand to show that it was left running: losing its place as the
    // latest one does not stop it from completing.
    mNetwork->serveDownload(0, FakeNetworkManager::DownloadAnswer{"first", 4096, std::nullopt, ""});
    ASSERT_TRUE(mCompletions->waitFor(2));
    EXPECT_TRUE(mCompletions->values().at(1).success);
}

TEST_F(UpgradeAdapterDownloadTest, LogsShowDownloadUrlsWithoutTheirQuery) {
    testsupport::LogCapture log;
    // The address picks the outcome, so one responder covers both the success and the error
    // message.
    mNetwork->setDownloadResponder([](const network::DataTransferRequest& request) {
        std::optional<corlith::Result> failure;
        if (request.remoteUri.find("bad") != std::string::npos)
            failure =
                corlith::Result::FailedResult(network::toCode(network::RequestManagerError::TransferFailed), "", "");
        return FakeNetworkManager::DownloadAnswer{"x", 4096, failure, ""};
    });

    start("https://cdn.halvo.test/good.7z?Signature=s3cr3t&Expires=1");
    // Waiting here keeps the downloads apart, since both write to the same target. The next wait
    // is for two because the inbox counts arrivals from both.
    ASSERT_TRUE(mCompletions->waitFor(1));
    start("https://cdn.halvo.test/bad.7z?Signature=s3cr3t&Expires=1");
    ASSERT_TRUE(mCompletions->waitFor(2));

    EXPECT_TRUE(log.messagesWith("s3cr3t").empty());
    // The text searched for stops before the local path, which differs with the test folder.
    EXPECT_EQ(log.messagesWith("Attempting to download software upgrade with URL https://cdn.halvo.test/good.7z "
                               "to path: ")
                  .size(),
              1u);
    EXPECT_EQ(
        log.messagesWith("Successfully downloaded software upgrade from URL: https://cdn.halvo.test/good.7z").size(),
        1u);
    EXPECT_EQ(
        log.messagesWith("Error during downloading software upgrade with URL: https://cdn.halvo.test/bad.7z").size(),
        1u);
}

}  // namespace
