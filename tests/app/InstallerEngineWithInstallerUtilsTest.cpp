// The whole engine once more, now with the front end's real installation utilities in
// place of the stand-in: the meeting URL and channel come from the where-from attribute of
// the disk image the installer runs from, the archive is extracted into the utilities' own
// download folder, the front end's move puts the client into the applications folder (or
// stages it beside an installed copy), the launch goes through the utilities' launch query,
// and the image is removed afterwards. Only the network manager stands in; the client is a
// small bundle whose executable records the arguments it was started with.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Utilities/FilePathUtils.h"
#include "app/InstallerFileUtils.h"
#include "app/InstallerTelemetry.h"
#include "app/InstallerUtils.h"
#include "platform/Bundle.h"
#include "platform/DiskImages.h"
#include "platform/FileManager.h"
#include "platform/PropertyListValue.h"
#include "tests/platform/support/MainBundle.h"
#include "tests/products/web-installer/common/support/EngineTestFixture.h"

namespace fs = std::filesystem;
using engine_support::Step;
using webinstaller::InstallerState;

namespace {

using S = InstallerState;

constexpr const char* kCorrelationId = "corr-0002-front-end";
const std::string kMeetingUrl = std::string("https://meet.halvo.test/j/4711?a=s&rc=3&cr=") + kCorrelationId;
const char kMountPoint[] = "/media/Halvo Installer";
const std::vector<Step>& kFullRun = engine_support::fullRun();

// The engine as the front end assembles it, over the real installation utilities.
struct Engine : engine_support::EngineParts<InstallerUtils> {
    std::string meetingInfo;
    std::string channel;

    Engine() {
        utils = std::make_shared<InstallerUtils>(
            std::make_shared<InstallerFileUtils>(std::make_shared<InstallerTelemetry>(telemetry)));
        setup = std::make_shared<webinstaller::CorlithSetupManager>(telemetry, utils);
        meetingInfo = utils->extractMeetingInfo();
        telemetry->setGuestJoin(!meetingInfo.empty());
        telemetry->setSendMode(webinstaller::TelemetrySendMode::OnFlush);
        const std::optional<std::string> downloadFolder = utils->downloadDestinationURL();
        EXPECT_TRUE(downloadFolder);
        channel = utils->parseChannelFromMeetingInfo(meetingInfo);
        assemble(downloadFolder.value_or(""), channel, meetingInfo, webinstaller::RequestedInstallMode::Default);
    }
};

std::string writeLauncher(const std::string& clientPath, const std::string& build) {
    const std::string bundle =
        clientPath + "/Contents/PlugIns/OrvanCorlithPlugin.bundle/Contents/PlugIns/CorlithFinder.bundle";
    fs::create_directories(bundle + "/Contents");
    std::ofstream(bundle + "/Contents/Info.plist")
        << testing_support::propertyList("<key>CFBundleIdentifier</key><string>Orvan-Systems.Corlith.finder</string>"
                                     "<key>internal_build_version</key><string>" + build + "</string>");
    return bundle;
}

class InstallerEngineWithInstallerUtilsTest : public engine_support::EngineTest {
protected:
    InstallerEngineWithInstallerUtilsTest() : EngineTest(kCorrelationId) {}

    void SetUp() override {
        EngineTest::SetUp();
        mEnvironment.unset("APPIMAGE");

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

        // The client the archive carries, with its launcher at build 101.
        writeLauncher(mClient->path(), "101");
        packClient();
    }
    void TearDown() override {
        EngineTest::TearDown();
        platform::DiskImages::clearSourcesForTesting();
    }

    std::unique_ptr<Engine> makeEngine() {
        auto engine = std::make_unique<Engine>();
        answerManifests(*engine);
        serveArchive(*engine);
        return engine;
    }

    std::unique_ptr<testsupport::AppBundleFixture> installClient(const std::string& version) {
        return std::make_unique<testsupport::AppBundleFixture>(mApplications + "/Halvo.app",
                                                               engine_support::clientSpec(version));
    }

    std::string upgradesFolder() const { return FilePathUtils::getHalvoBrumoUpgradeDirectory(); }

    std::string mImage;
};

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
