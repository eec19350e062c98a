#pragma once

// The whole installer engine for tests that drive it end to end: the state machine over the
// real installer core, download manager, upgrade adapter, extraction, setup manager and
// telemetry, with the network manager standing in. The fixture serves an upgrade manifest of
// version 44.2.0 and a real 7z archive, packed by 7zz, of a small client bundle whose
// executable records the arguments it was started with, so a test sees exactly what the
// client would receive.

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Adapters/UpgradeAdapter/UpgradeAdapter.h"
#include "Core/Guid.h"
#include "Network/RestResponse.h"
#include "tests/corlith-client-framework/Adapters/UpgradeAdapter/UpgradeServiceSetting.h"
#include "Utilities/Base64.h"
#include "Utilities/FileUtils.h"
#include "Utilities/HashUtils.h"
#include "tests/platform/support/TestEnvironment.h"
#include "products/web-installer/common/CorlithSetupManager.h"
#include "products/web-installer/common/DownloadManager.h"
#include "products/web-installer/common/InstallerCore.h"
#include "products/web-installer/common/InstallerStateMachine.h"
#include "products/web-installer/common/WebInstallerTelemetry.h"
#include "tests/support/AppBundleFixture.h"
#include "tests/support/FakeCoreFramework.h"
#include "tests/support/FakeNetworkManager.h"
#include "tests/products/web-installer/common/support/Archives.h"
#include "tests/products/web-installer/common/support/TransitionRecorder.h"

namespace engine_support {

constexpr const char* kClientIdentifier = webinstaller::CorlithSetupManager::kClientBundleIdentifier;
constexpr const char* kPackageUrl = "https://cdn.halvo.test/Halvo-44.2.0.7z";

// Check, download, extraction, done.
inline const std::vector<Step>& fullRun() {
    using S = InstallerState;
    static const std::vector<Step> steps = {{S::Inactive, S::CheckPriorInstallation, 0},
                                            {S::CheckPriorInstallation, S::DownloadingAppBundle, 0},
                                            {S::DownloadingAppBundle, S::InstallingAppBundle, 0},
                                            {S::InstallingAppBundle, S::Final, 0}};
    return steps;
}

// The name=value pairs of a query, values as written.
inline std::map<std::string, std::string> pairsOf(const std::string& query) {
    std::map<std::string, std::string> pairs;
    size_t start = 0;
    while (start < query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t equals = pair.find('=');
        pairs[pair.substr(0, equals)] = equals == std::string::npos ? std::string() : pair.substr(equals + 1);
        start = end + 1;
    }
    return pairs;
}

// The client at `version`, answering the "halvo" scheme.
inline testsupport::AppBundleContents clientSpec(const std::string& version) {
    testsupport::AppBundleContents contents;
    contents.identifier = kClientIdentifier;
    contents.version = version;
    contents.urlSchemes = {"halvo"};
    return contents;
}

// The engine's parts as a front end wires them, over installation utilities of type `Utils`.
// The constructor makes the network, framework and telemetry; the caller makes `utils` and
// `setup`, then calls assemble().
template <typename Utils>
struct EngineParts {
    TransitionRecorder recorder;
    std::shared_ptr<testsupport::FakeNetworkManager> network = std::make_shared<testsupport::FakeNetworkManager>();
    std::shared_ptr<testsupport::FakeCoreFramework> framework = std::make_shared<testsupport::FakeCoreFramework>();
    std::shared_ptr<webinstaller::PerformanceMetricRecord> record =
        std::make_shared<webinstaller::PerformanceMetricRecord>();
    std::shared_ptr<webinstaller::WebInstallerTelemetry> telemetry;
    std::shared_ptr<Utils> utils;
    std::shared_ptr<webinstaller::CorlithSetupManager> setup;
    std::shared_ptr<webinstaller::DownloadManager> downloads;
    std::shared_ptr<webinstaller::InstallerCore> core;
    std::shared_ptr<webinstaller::InstallerStateMachine> machine;

    EngineParts() {
        framework->setNetworkManager(network);
        telemetry = std::make_shared<webinstaller::WebInstallerTelemetry>(framework, record, "", "");
        telemetry->init();
    }

    void assemble(const std::string& downloadFolder, const std::string& channel, const std::string& meetingData,
                  webinstaller::RequestedInstallMode mode) {
        downloads = std::make_shared<webinstaller::DownloadManager>(
            telemetry, webinstaller::DownloadManagerPlatformConfig{"", "osx", "", "min-version"}, false);
        downloads->init(framework, std::make_shared<UpgradeAdapter>(corlith::handle<ICoreFramework>(framework)), setup);
        core = std::make_shared<webinstaller::InstallerCore>(std::make_shared<FileUtils>(), setup, record, nullptr,
                                                             downloadFolder + "/", channel, false);
        core->setInstallerStartTimeMetric(
            std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
        core->init(downloads, telemetry, meetingData);
        machine = std::make_shared<webinstaller::InstallerStateMachine>(mode);
        machine->init(core, telemetry);
        machine->initCallbacks(recorder.stateCallback(), recorder.progressCallback());
    }

    // Waits until every run and network thread is over, so nothing more can be reported, and
    // lets the parts go. The network goes last, on this thread: it joins its own threads.
    void finish() {
        std::weak_ptr<webinstaller::InstallerStateMachine> watch = machine;
        machine.reset();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(watch.expired());
        framework->setNetworkManager(nullptr);
        core.reset();
        downloads.reset();
        setup.reset();
        utils.reset();
        telemetry.reset();
        framework.reset();
        network.reset();
    }
};

// A temporary home with the upgrade service's address set, an applications folder the setup
// manager searches, and the client bundle staged for packing. A subclass adds what its run
// needs to SetUp() and then calls packClient().
class EngineTest : public ::testing::Test {
protected:
    // The meeting data the runs carry names `correlationId`.
    explicit EngineTest(std::string correlationId) : mCorrelationId(std::move(correlationId)) {}

    void SetUp() override {
        mConfinement.confineTo(folder().path());
        mEnvironment.set("CORLITH_SYSTEM_APPLICATIONS_DIR", mApplications);
        std::filesystem::create_directories(mApplications);
        mClient = std::make_unique<testsupport::AppBundleFixture>(folder() / "stage/Halvo.app", clientSpec("44.2.0"));
    }
    void TearDown() override { testsupport::killApplications(kClientIdentifier); }

    const testing_support::TestFolder& folder() const { return mSetting.folder(); }

    // Packs the staged client into the archive the download delivers.
    void packClient() {
        mArchive = folder() / "Halvo.7z";
        ASSERT_TRUE(archive_support::pack(mArchive, folder() / "stage", {}));
        mChecksum = HashUtils::sha256File(mArchive).value_or("");
    }

    // Makes the archive the download delivers one of a bundle holding only empty files.
    void packEmptyFiles() {
        const std::string source = folder().makeFolder("empty-source");
        folder().write("empty-source/Halvo.app/Contents/Resources/a.txt", "");
        folder().write("empty-source/Halvo.app/Contents/Resources/b.txt", "");
        mArchive = folder() / "Empty.7z";
        ASSERT_TRUE(archive_support::pack(mArchive, source, {}));
        mChecksum = HashUtils::sha256File(mArchive).value_or("");
    }

    template <typename Utils>
    void answerManifests(EngineParts<Utils>& engine) {
        engine.network->setRestResponder([this](const network::RestRequest& request) { return manifestResponse(request); });
    }

    // The upgrade service: the manifest of 44.2.0 for whatever model was asked, with a
    // minimal-version component naming the same archive.
    std::optional<network::RestResponse> manifestResponse(const network::RestRequest& request) {
        if (request.path.find("client-upgrade/api/v1/halvobrumodesktop/upgrade/@me") == std::string::npos) {
            return std::nullopt;
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mManifestRequests.push_back(request.path);
        }
        const auto query = pairsOf(request.path.substr(request.path.find('?') + 1));
        web::json::value component;
        component["name"] = web::json::value::string("Halvo");
        component["version"] = web::json::value::string("44.2.0");
        component["tags"] = web::json::value::array({web::json::value::string("min-version")});
        component["location"] = web::json::value::string(kPackageUrl);
        component["checksum"] = web::json::value::string(mChecksum);
        web::json::value manifest;
        manifest["version"] = web::json::value::string("44.2.0");
        manifest["model"] = web::json::value::string(query.count("model") ? query.at("model") : "");
        manifest["packageLocation"] = web::json::value::string(kPackageUrl);
        manifest["checksum"] = web::json::value::string(mChecksum);
        manifest["components"] = web::json::value::array({component});
        web::json::value document;
        document["manifest"] = manifest;
        return network::RestResponse(std::move(document), "tracking-1", 200, nullptr, false, false);
    }

    std::vector<std::string> manifestRequests() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mManifestRequests;
    }

    testsupport::FakeNetworkManager::DownloadAnswer archiveAnswer() const {
        testsupport::FakeNetworkManager::DownloadAnswer answer;
        answer.content = testing_support::fileContent(mArchive);
        answer.chunkSize = answer.content.size() / 4 + 1;
        return answer;
    }
    template <typename Utils>
    void serveArchive(EngineParts<Utils>& engine) {
        engine.network->setDownloadResponder([answer = archiveAnswer()](const network::DataTransferRequest&) {
            return std::optional<testsupport::FakeNetworkManager::DownloadAnswer>(answer);
        });
    }

    // Launches through the core, as the front end does after the move, and answers the one
    // argument the client received.
    template <typename Utils>
    std::string launch(EngineParts<Utils>& engine, const testsupport::AppBundleFixture& client) {
        client.clearRecords();
        const webinstaller::OperationResult result = engine.core->launchHalvo();
        EXPECT_EQ(result.code, 0) << result.message;
        const auto arguments = client.waitForArguments();
        EXPECT_TRUE(arguments.has_value());
        if (!arguments || arguments->size() != 1) {
            ADD_FAILURE() << "the client expects exactly one argument";
            return {};
        }
        testsupport::waitUntilNoneRuns(kClientIdentifier);
        return arguments->front();
    }

    // The launch URL carries the meeting data with the installer's join times.
    void expectMeetingLaunch(const std::string& url, bool newCorrelationId, int freshInstallFlag) {
        const std::string prefix = "halvo://meet?";
        ASSERT_EQ(url.substr(0, prefix.size()), prefix) << url;
        const auto pairs = pairsOf(url.substr(prefix.size()));
        EXPECT_EQ(pairs.size(), 4u) << url;  // the first pair, "rc", "cr" and "jt"
        EXPECT_EQ(pairs.at("rc"), "3");
        if (newCorrelationId) {
            EXPECT_TRUE(corlith::guid::isValid(pairs.at("cr"))) << pairs.at("cr");
        } else {
            EXPECT_EQ(pairs.at("cr"), mCorrelationId);
        }
        const web::json::value times = web::json::value::parse(Base64::URLDecode(pairs.at("jt")));
        EXPECT_EQ(times.at("ft").as_integer(), freshInstallFlag);
        EXPECT_GT(times.at("dt0").as_number().to_int64(), 0);
        EXPECT_GE(times.at("dt6").as_number().to_int64(), times.at("dt0").as_number().to_int64());
    }

    // Other test processes run clients with the same identifier.
    testsupport::RunningApplicationsConfinement mConfinement;
    upgradetest::UpgradeServiceSetting mSetting{"https://upgrade.halvo.test/"};
    testing_support::ScopedEnvironment mEnvironment;
    const std::string mCorrelationId;
    std::string mApplications = folder() / "apps";
    std::unique_ptr<testsupport::AppBundleFixture> mClient;
    std::string mArchive;
    std::string mChecksum;
    std::mutex mMutex;
    std::vector<std::string> mManifestRequests;  // under mMutex
};

}  // namespace engine_support
