// The whole engine once more, now with the front end's real installation utilities in
// place of the stand-in: the meeting URL and channel come from the where-from attribute of
// the disk image the installer runs from, the archive is extracted into the utilities' own
// download folder, the front end's move puts the client into the applications folder (or
// stages it beside an installed copy), the launch goes through the utilities' launch query,
// and the image is removed afterwards. Only the network manager stands in; the client is a
// small bundle whose executable records the arguments it was started with.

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
#include "UpgradeAdapter/UpgradeServiceSetting.h"
#include "Utilities/Base64.h"
#include "Utilities/FilePathUtils.h"
#include "Utilities/FileUtils.h"
#include "Utilities/HashUtils.h"
#include "app/InstallerFileUtils.h"
#include "app/InstallerTelemetry.h"
#include "app/InstallerUtils.h"
#include "platform/Bundle.h"
#include "platform/DiskImages.h"
#include "platform/FileManager.h"
#include "platform/PropertyListValue.h"
#include "platform/support/TestEnvironment.h"
#include "products/web-installer/common/CorlithSetupManager.h"
#include "products/web-installer/common/DownloadManager.h"
#include "products/web-installer/common/InstallerCore.h"
#include "products/web-installer/common/InstallerStateMachine.h"
#include "products/web-installer/common/WebInstallerTelemetry.h"
#include "support/AppBundleFixture.h"
#include "support/FakeCoreFramework.h"
#include "support/FakeNetworkManager.h"
#include "webinstaller/support/Archives.h"
#include "webinstaller/support/TransitionRecorder.h"

namespace fs = std::filesystem;
using engine_support::Step;
using engine_support::TransitionRecorder;
using testsupport::FakeNetworkManager;
using webinstaller::InstallerState;

namespace {

using S = InstallerState;

constexpr const char* kClientIdentifier = webinstaller::CorlithSetupManager::kClientBundleIdentifier;
constexpr const char* kPackageUrl = "https://cdn.halvo.test/Halvo-44.2.0.7z";
constexpr const char* kCorrelationId = "corr-0002-front-end";
const std::string kMeetingUrl = std::string("https://meet.halvo.test/j/4711?a=s&rc=3&cr=") + kCorrelationId;
const char kMountPoint[] = "/media/Halvo Installer";

// The engine as the front end assembles it, over the real installation utilities.
struct Engine {
    TransitionRecorder recorder;
    std::shared_ptr<FakeNetworkManager> network = std::make_shared<FakeNetworkManager>();
    std::shared_ptr<testsupport::FakeCoreFramework> framework = std::make_shared<testsupport::FakeCoreFramework>();
    std::shared_ptr<webinstaller::PerformanceMetricRecord> record =
        std::make_shared<webinstaller::PerformanceMetricRecord>();
    std::shared_ptr<webinstaller::WebInstallerTelemetry> telemetry;
    std::shared_ptr<InstallerUtils> utils;
    std::shared_ptr<webinstaller::CorlithSetupManager> setup;
    std::shared_ptr<webinstaller::DownloadManager> downloads;
    std::shared_ptr<webinstaller::InstallerCore> core;
    std::shared_ptr<webinstaller::InstallerStateMachine> machine;
    std::string meetingInfo;
    std::string channel;

    Engine() {
        framework->setNetworkManager(network);
        telemetry = std::make_shared<webinstaller::WebInstallerTelemetry>(framework, record, "", "");
        telemetry->init();
        utils = std::make_shared<InstallerUtils>(
            std::make_shared<InstallerFileUtils>(std::make_shared<InstallerTelemetry>(telemetry)));
        setup = std::make_shared<webinstaller::CorlithSetupManager>(telemetry, utils);
        meetingInfo = utils->extractMeetingInfo();
        telemetry->setGuestJoin(!meetingInfo.empty());
        telemetry->setSendMode(webinstaller::TelemetrySendMode::OnFlush);
        const std::optional<std::string> downloadFolder = utils->downloadDestinationURL();
        EXPECT_TRUE(downloadFolder);
        channel = utils->parseChannelFromMeetingInfo(meetingInfo);

        downloads = std::make_shared<webinstaller::DownloadManager>(
            telemetry, webinstaller::DownloadManagerPlatformConfig{"", "osx", "", "min-version"}, false);
        downloads->init(framework, std::make_shared<UpgradeAdapter>(corlith::handle<ICoreFramework>(framework)), setup);
        core = std::make_shared<webinstaller::InstallerCore>(std::make_shared<FileUtils>(), setup, record, nullptr,
                                                             downloadFolder.value_or("") + "/", channel, false);
        core->setInstallerStartTimeMetric(
            std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
        core->init(downloads, telemetry, meetingInfo);
        machine = std::make_shared<webinstaller::InstallerStateMachine>(webinstaller::RequestedInstallMode::Default);
        machine->init(core, telemetry);
        machine->initCallbacks(recorder.stateCallback(), recorder.progressCallback());
    }

    // Waits until every run and network thread is over, then lets the parts go; the network
    // goes last, on this thread, since it joins its own threads.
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

std::map<std::string, std::string> pairsOf(const std::string& query) {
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

std::string writeLauncher(const std::string& clientPath, const std::string& build) {
    const std::string bundle =
        clientPath + "/Contents/PlugIns/OrvanCorlithPlugin.bundle/Contents/PlugIns/CorlithFinder.bundle";
    fs::create_directories(bundle + "/Contents");
    std::ofstream(bundle + "/Contents/Info.plist")
        << upgradetest::propertyList("<key>CFBundleIdentifier</key><string>Orvan-Systems.Corlith.finder</string>"
                                     "<key>internal_build_version</key><string>" + build + "</string>");
    return bundle;
}

class InstallerEngineWithInstallerUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mEnvironment.set("CORLITH_SYSTEM_APPLICATIONS_DIR", mApplications);
        mEnvironment.unset("APPIMAGE");
        fs::create_directories(mApplications);

        // The installer runs from a disk image the browser downloaded from the meeting page.
        mImage = folder().write("home/Downloads/Halvo Installer.dmg", "image");
        const auto whereFroms = platform::PropertyListValue::array(
            {platform::PropertyListValue::string(kMeetingUrl),
             platform::PropertyListValue::string("https://meet.halvo.test/j/4711")});
        ASSERT_TRUE(platform::FileManager::setExtendedAttribute(mImage, "com.apple.metadata:kMDItemWhereFroms",
                                                                *whereFroms.toBinary()));
        folder().write("sys/block/loop0/dev", "7:0\n");
        folder().write("sys/block/loop0/loop/backing_file", mImage + "\n");
        folder().write("mountinfo", "40 28 7:0 / /media/Halvo\\040Installer ro - hfsplus /dev/loop0 ro\n");
        platform::DiskImages::setSourcesForTesting(
            {folder() / "sys/block", folder() / "mountinfo",
             std::string(kMountPoint) + "/Halvo Installer.app/Contents/MacOS/HalvoInstaller"});

        // The client the archive carries: version 44.2.0 with its launcher at build 101.
        mClient = std::make_unique<testsupport::AppBundleFixture>(
            folder() / "stage/Halvo.app", testsupport::AppBundleSpec{kClientIdentifier, "44.2.0", {"halvo"}});
        writeLauncher(mClient->path(), "101");
        mArchive = folder() / "Halvo.7z";
        ASSERT_TRUE(archive_support::pack(mArchive, folder() / "stage", {}));
        mChecksum = HashUtils::sha256File(mArchive).value_or("");
    }
    void TearDown() override {
        testsupport::killApplications(kClientIdentifier);
        platform::DiskImages::clearSourcesForTesting();
    }

    const testing_support::TestFolder& folder() const { return mSetting.folder(); }

    std::unique_ptr<Engine> makeEngine() {
        auto engine = std::make_unique<Engine>();
        engine->network->setRestResponder([this](const network::RestRequest& request) { return manifestResponse(request); });
        FakeNetworkManager::DownloadAnswer answer;
        answer.content = archive_support::read(mArchive);
        answer.chunkSize = answer.content.size() / 4 + 1;
        engine->network->setDownloadResponder([answer](const network::DataTransferRequest&) {
            return std::optional<FakeNetworkManager::DownloadAnswer>(answer);
        });
        return engine;
    }

    std::optional<network::RestResponse> manifestResponse(const network::RestRequest& request) {
        if (request.path.find("client-upgrade/api/v1/halvobrumodesktop/upgrade/@me") == std::string::npos) {
            return std::nullopt;
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mManifestRequests.push_back(request.path);
        }
        web::json::value component;
        component["name"] = web::json::value::string("Halvo");
        component["version"] = web::json::value::string("44.2.0");
        component["tags"] = web::json::value::array({web::json::value::string("min-version")});
        component["location"] = web::json::value::string(kPackageUrl);
        component["checksum"] = web::json::value::string(mChecksum);
        const auto query = pairsOf(request.path.substr(request.path.find('?') + 1));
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

    // Launches through the core, as the front end does after the move, and answers the one
    // argument the client received.
    std::string launch(Engine& engine, const testsupport::AppBundleFixture& client) {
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

    void expectMeetingLaunch(const std::string& url, bool newCorrelationId, int freshInstallFlag) {
        const std::string prefix = "halvo://meet?";
        ASSERT_EQ(url.substr(0, prefix.size()), prefix) << url;
        const auto pairs = pairsOf(url.substr(prefix.size()));
        EXPECT_EQ(pairs.at("rc"), "3");
        if (newCorrelationId) {
            EXPECT_TRUE(corlith::guid::isValid(pairs.at("cr"))) << pairs.at("cr");
        } else {
            EXPECT_EQ(pairs.at("cr"), kCorrelationId);
        }
        const web::json::value times = web::json::value::parse(Base64::URLDecode(pairs.at("jt")));
        EXPECT_EQ(times.at("ft").as_integer(), freshInstallFlag);
    }

    std::unique_ptr<testsupport::AppBundleFixture> installClient(const std::string& version) {
        return std::make_unique<testsupport::AppBundleFixture>(
            mApplications + "/Halvo.app", testsupport::AppBundleSpec{kClientIdentifier, version, {"halvo"}});
    }

    std::string upgradesFolder() const { return FilePathUtils::getHalvoBrumoUpgradeDirectory(); }

    // Processes are found system-wide, so tests that start the client take turns.
    testsupport::SharedIdentifierLock mIdentifierLock;
    upgradetest::UpgradeServiceSetting mSetting{"https://upgrade.halvo.test/"};
    testing_support::ScopedEnvironment mEnvironment;
    std::string mApplications = folder() / "apps";
    std::string mImage;
    std::unique_ptr<testsupport::AppBundleFixture> mClient;
    std::string mArchive;
    std::string mChecksum;
    std::mutex mMutex;
    std::vector<std::string> mManifestRequests;  // under mMutex
};

const std::vector<Step> kFullRun = {{S::Inactive, S::CheckPriorInstallation, 0},
                                    {S::CheckPriorInstallation, S::DownloadingAppBundle, 0},
                                    {S::DownloadingAppBundle, S::InstallingAppBundle, 0},
                                    {S::InstallingAppBundle, S::Final, 0}};

TEST_F(InstallerEngineWithInstallerUtilsTest, FreshInstallFromTheMeetingPagesImage) {
    auto engine = makeEngine();
    EXPECT_EQ(engine->meetingInfo, kMeetingUrl);
    EXPECT_EQ(engine->channel, "green");
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));
    EXPECT_EQ(engine->recorder.steps(), kFullRun);
    const auto requests = manifestRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("channel=green"), std::string::npos) << requests[0];
    // Extracted into the utilities' own download folder, on the applications folder's volume.
    const std::string downloadFolder = *engine->utils->downloadDestinationURL();
    EXPECT_TRUE(fs::exists(downloadFolder + "/Halvo.app/Contents/Info.plist"));

    engine->utils->moveToInstallDirectory();
    EXPECT_EQ(engine->utils->appDestinationURL(), mApplications + "/Halvo.app");
    // The moved client still records where the staged fixture told it to.
    expectMeetingLaunch(launch(*engine, *mClient), false, 1);
    // The installer's image goes once the client is launched.
    EXPECT_FALSE(fs::exists(mImage));
    EXPECT_FALSE(fs::exists(upgradesFolder()));
    engine->finish();
}

TEST_F(InstallerEngineWithInstallerUtilsTest, AnUpgradeIsStagedAndTheInstalledCopyIsLaunched) {
    auto installed = installClient("44.1.0");
    auto engine = makeEngine();
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));
    EXPECT_EQ(engine->recorder.steps(), kFullRun);

    engine->utils->moveToInstallDirectory();
    EXPECT_EQ(engine->utils->appDestinationURL(), mApplications + "/Halvo.app");
    std::vector<std::string> staged;
    for (const auto& entry : fs::directory_iterator(upgradesFolder())) staged.push_back(entry.path().filename());
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].substr(0, 7), "44.2.0_") << staged[0];
    EXPECT_TRUE(fs::exists(upgradesFolder() + "/" + staged[0] + "/Halvo.app/Contents/MacOS/client"));
    // The launcher copy came from the staged version.
    EXPECT_EQ(platform::Bundle(fs::path(upgradesFolder()).parent_path().string() + "/Halvobrumo_finder/CorlithFinder.bundle")
                  .infoString("internal_build_version"),
              "101");
    // The staged version now counts as installed.
    EXPECT_EQ(engine->setup->getInstalledVersion(), "44.2.0");

    expectMeetingLaunch(launch(*engine, *installed), false, 1);
    EXPECT_FALSE(fs::exists(mImage));
    engine->finish();
}

TEST_F(InstallerEngineWithInstallerUtilsTest, UpToDateOpensTheInstalledClientThroughItsScheme) {
    auto installed = installClient("44.2.0");
    auto engine = makeEngine();
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));
    EXPECT_EQ(engine->recorder.steps(), (std::vector<Step>{{S::Inactive, S::CheckPriorInstallation, 0},
                                                          {S::CheckPriorInstallation, S::Final, 0}}));
    EXPECT_TRUE(engine->network->downloads().empty());

    EXPECT_EQ(engine->utils->appDestinationURL(), std::nullopt);
    const std::string url = launch(*engine, *installed);
    expectMeetingLaunch(url, true, 0);
    EXPECT_FALSE(fs::exists(mImage));
    engine->finish();
}

}  // namespace
