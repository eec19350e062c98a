// The whole engine once more, now with the front end's real installation utilities in
// place of the stand-in: the meeting URL and channel come from the where-from attribute of
// the disk image the installer runs from, the archive is extracted into the utilities' own
// download folder, the front end's move puts the client into the applications folder (or
// stages it beside an installed copy), the launch goes through the utilities' launch query,
// and the image is removed afterwards. Runs that fail or are stopped at each step are
// followed to the installer's exit, and every folder they touched is listed afterwards.
// Only the network manager stands in; the client is a small bundle whose executable records
// the arguments it was started with.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Core/RequestManagerError.h"
#include "Utilities/FilePathUtils.h"
#include "Utilities/HashUtils.h"
#include "app/InstallerFileUtils.h"
#include "app/InstallerTelemetry.h"
#include "app/InstallerUtils.h"
#include "platform/system/Bundle.h"
#include "platform/system/DiskImages.h"
#include "platform/system/FileManager.h"
#include "platform/system/HeldLock.h"
#include "platform/system/PropertyListValue.h"
#include "tests/platform/system/support/MainBundle.h"
#include "tests/products/web-installer/Engine/support/Archives.h"
#include "tests/products/web-installer/Engine/support/EngineTestFixture.h"
#include "tests/support/WaitUntil.h"

namespace fs = std::filesystem;
using engine_support::Step;
using testsupport::FakeNetworkManager;
using webinstaller::InstallerState;

namespace {

using State = InstallerState;

constexpr const char* kCorrelationId = "corr-0002-front-end";
const std::string kMeetingUrl = std::string("https://meet.halvo.test/j/4711?a=s&rc=3&cr=") + kCorrelationId;
const std::vector<Step>& kFullRun = engine_support::fullRun();

// The product's engine assembly over the real installation utilities.
struct Engine : engine_support::EngineParts<InstallerUtils> {
    std::string meetingInfo;
    std::string channel;

    Engine() {
        attachUtilities(std::make_shared<InstallerUtils>(
            std::make_shared<InstallerFileUtils>(std::make_shared<InstallerTelemetry>(telemetry))));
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
    std::ofstream(bundle + "/Contents/Info.plist") << testing_support::propertyList(
        "<key>CFBundleIdentifier</key><string>Orvan-Systems.Corlith.finder</string>"
        "<key>internal_build_version</key><string>" +
        build + "</string>");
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
        const auto whereFroms =
            platform::PropertyListValue::array({platform::PropertyListValue::string(kMeetingUrl),
                                                platform::PropertyListValue::string("https://meet.halvo.test/j/4711")});
        ASSERT_FALSE(platform::FileManager::setExtendedAttribute(mImage, "com.apple.metadata:kMDItemWhereFroms",
                                                                 *whereFroms.toBinary()));
        // Mounted read-only, the installer's bundle alone at its root.
        const std::string mountPoint = folder().makeFolder("media/Halvo Installer");
        folder().makeFolder("media/Halvo Installer/Halvo Installer.app/Contents/MacOS");
        std::string escaped;
        for (char c : mountPoint) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
        folder().write("sys/block/loop0/dev", "7:0\n");
        folder().write("sys/block/loop0/loop/backing_file", mImage + "\n");
        folder().write("mountinfo", "40 28 7:0 / " + escaped + " ro - hfsplus /dev/loop0 ro\n");
        platform::DiskImages::setSourcesForTesting({folder() / "sys/block", folder() / "mountinfo",
                                                    mountPoint + "/Halvo Installer.app/Contents/MacOS/HalvoInstaller"});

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

    // Every item below the places a run can touch (the applications folder, the home with
    // the user's applications and the client's data, the temporary folder), relative to the
    // test folder.
    std::set<std::string> itemsTouched() const {
        std::set<std::string> items;
        for (const std::string& top : {mApplications, folder() / "home", folder() / "tmp"}) {
            if (!fs::exists(top)) continue;
            for (const auto& entry : fs::recursive_directory_iterator(top)) {
                items.insert(entry.path().string().substr(folder().path().size()));
            }
        }
        return items;
    }

    static std::vector<std::string> downloadFolderEntries(Engine& engine) {
        std::vector<std::string> names;
        const std::string download = *engine.utils->downloadDestinationURL();
        for (const auto& entry : fs::directory_iterator(download)) {
            const std::string name = entry.path().filename().string();
            // The mark that makes the folder a run's stays for as long as the folder does.
            if (platform::isHeldFolderMark(name)) continue;
            names.push_back(entry.path().extension() == ".7z" ? "<archive>" : name);
        }
        return names;
    }

    // A download that writes half the archive, then fails.
    FakeNetworkManager::DownloadAnswer brokenDownload() const {
        FakeNetworkManager::DownloadAnswer answer = archiveAnswer();
        answer.content.resize(answer.content.size() / 2);
        answer.failure = corlith::Result::FailedResult(network::toCode(network::RequestManagerError::TransferFailed),
                                                       "connection reset", std::string());
        return answer;
    }

    std::string mImage;
};

// What a run that fails or is stopped leaves: in its download folder, until the installer
// exits, only what a retry of the failed step needs; after the exit nothing at all of its own.
TEST_F(InstallerEngineWithInstallerUtilsTest, AFailedOrStoppedRunLeavesNothingOfItsOwn) {
    using Drive = std::function<void(Engine&)>;
    struct Case {
        const char* name;
        Drive drive;
        Step last;
        std::vector<std::string> keptForRetry;
    };
    const Drive startAndFail = [](Engine& engine) {
        engine.machine->start();
        ASSERT_TRUE(engine.recorder.waitFor(State::Error));
    };
    const Case cases[] = {
        {"the download fails",
         [&](Engine& engine) {
             engine.network->setDownloadResponder([answer = brokenDownload()](const network::DataTransferRequest&) {
                 return std::optional<FakeNetworkManager::DownloadAnswer>(answer);
             });
             startAndFail(engine);
         },
         {State::DownloadingAppBundle, State::Error, 5},
         {}},
        {"the archive's checksum is wrong",
         [&](Engine& engine) {
             mChecksum = std::string(64, 'a');
             answerManifests(engine);
             serveArchive(engine);
             startAndFail(engine);
         },
         {State::DownloadingAppBundle, State::Error, 1},
         {}},
        {"the extraction fails, and again on retry",
         [&](Engine& engine) {
             // Damaged before it was published: the checksum matches, the content does no
             archive_support::flipBytes(mArchive, 40, 64);
             mChecksum = HashUtils::sha256File(mArchive).value_or("");
             answerManifests(engine);
             serveArchive(engine);
             startAndFail(engine);
             EXPECT_EQ(downloadFolderEntries(engine), std::vector<std::string>{"<archive>"});
             engine.machine->retry();
             ASSERT_TRUE(engine.recorder.waitFor(State::Error, 2));
         },
         {State::InstallingAppBundle, State::Error, 100},
         {"<archive>"}},
        {"the user stops the download",
         [](Engine& engine) {
             engine.network->setDownloadResponder(nullptr);  // the download never ends by itself
             engine.machine->start();
             ASSERT_TRUE(engine.network->waitForDownloads(1));
             std::ofstream(engine.network->downloads()[0].localPath) << "the first part of the archive";
             engine.network->reportDownloadProgress(0, 10);
             engine.machine->stop();
             ASSERT_TRUE(engine.recorder.waitFor(State::Final));
         },
         {State::Aborting, State::Final, 0},
         {}},
        {"the user stops before the download begins",
         [this](Engine& engine) {
             engine.network->setRestResponder(nullptr);
             engine.machine->start();
             ASSERT_TRUE(engine.network->waitForRestRequests(1));
             engine.machine->stop();
             ASSERT_TRUE(engine.recorder.waitFor(State::Final));
             // The manifest comes after all: nothing is downloaded for a run that is over.
             engine.network->answerRest(0, *manifestResponse(engine.network->restRequests()[0]));
             EXPECT_TRUE(engine.network->downloads().empty());
         },
         {State::Aborting, State::Final, 0},
         {}},
        {"the user stops the extraction",
         [](Engine& engine) {
             Engine* raw = &engine;
             engine.recorder.onProgress([raw](const engine_support::ProgressReport& report) {
                 if (report.state != State::InstallingAppBundle || report.percent != 0) return;
                 raw->machine->stop();
                 EXPECT_TRUE(raw->recorder.waitFor(State::Final));
             });
             engine.machine->start();
             ASSERT_TRUE(engine.recorder.waitFor(State::Final));
         },
         {State::Aborting, State::Final, 0},
         {}},
    };
    const std::string pristine = testing_support::fileContent(mArchive);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        archive_support::overwrite(mArchive, pristine);
        mChecksum = HashUtils::sha256File(mArchive).value_or("");
        const std::set<std::string> before = itemsTouched();
        auto engine = makeEngine();
        c.drive(*engine);
        EXPECT_EQ(engine->recorder.steps().back(), c.last);
        // A state's clean-up runs once its transition has been reported.
        testsupport::waitUntil([&] { return downloadFolderEntries(*engine) == c.keptForRetry; });
        EXPECT_EQ(downloadFolderEntries(*engine), c.keptForRetry);
        EXPECT_FALSE(fs::exists(mApplications + "/Halvo.app"));

        // What every exit of the installer does.
        engine->utils->removeDownloadDestination();
        EXPECT_EQ(itemsTouched(), before);
        engine->finish();
        // The image stays: the client was never launched.
        EXPECT_TRUE(fs::exists(mImage));
    }
}

TEST_F(InstallerEngineWithInstallerUtilsTest, ARetryAfterAFailedDownloadInstallsAndLeavesOnlyTheClient) {
    const std::set<std::string> before = itemsTouched();
    auto engine = makeEngine();
    auto served = std::make_shared<std::atomic<int>>(0);
    engine->network->setDownloadResponder(
        [served, broken = brokenDownload(), whole = archiveAnswer()](const network::DataTransferRequest&) {
            return std::optional<FakeNetworkManager::DownloadAnswer>((*served)++ == 0 ? broken : whole);
        });
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(State::Error));
    EXPECT_TRUE(downloadFolderEntries(*engine).empty());
    engine->machine->retry();
    ASSERT_TRUE(engine->recorder.waitFor(State::Final));
    EXPECT_EQ(engine->recorder.steps().back(), (Step{State::InstallingAppBundle, State::Final, 0}));

    engine->utils->moveToInstallDirectory();
    std::set<std::string> added;
    for (const std::string& item : itemsTouched()) {
        if (!before.count(item)) added.insert(item);
    }
    ASSERT_FALSE(added.empty());
    const std::string client = mApplications.substr(folder().path().size()) + "/Halvo.app";
    for (const std::string& item : added) EXPECT_EQ(item.rfind(client, 0), 0u) << item;
    expectMeetingLaunch(launch(*engine, *mClient), false, 1);
    engine->finish();
}

TEST_F(InstallerEngineWithInstallerUtilsTest, AnArchiveOfEmptyFilesIsInstalled) {
    ASSERT_NO_FATAL_FAILURE(packEmptyFiles());
    auto engine = makeEngine();
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(State::Final));
    EXPECT_EQ(engine->recorder.steps(), kFullRun);
    EXPECT_EQ(downloadFolderEntries(*engine), std::vector<std::string>{"Halvo.app"});

    const std::string download = *engine->utils->downloadDestinationURL();
    engine->utils->moveToInstallDirectory();
    EXPECT_TRUE(fs::is_empty(mApplications + "/Halvo.app/Contents/Resources/b.txt"));
    EXPECT_FALSE(fs::exists(download));
    engine->finish();
}

TEST_F(InstallerEngineWithInstallerUtilsTest, FreshInstallFromTheMeetingPagesImage) {
    auto engine = makeEngine();
    EXPECT_EQ(engine->meetingInfo, kMeetingUrl);
    EXPECT_EQ(engine->channel, "green");
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(State::Final));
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
    ASSERT_TRUE(engine->recorder.waitFor(State::Final));
    EXPECT_EQ(engine->recorder.steps(), kFullRun);

    engine->utils->moveToInstallDirectory();
    EXPECT_EQ(engine->utils->appDestinationURL(), mApplications + "/Halvo.app");
    std::vector<std::string> staged;
    for (const auto& entry : fs::directory_iterator(upgradesFolder())) staged.push_back(entry.path().filename());
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].substr(0, 7), "44.2.0_") << staged[0];
    EXPECT_TRUE(fs::exists(upgradesFolder() + "/" + staged[0] + "/Halvo.app/Contents/MacOS/client"));
    // The launcher copy came from the staged version.
    EXPECT_EQ(
        platform::Bundle(fs::path(upgradesFolder()).parent_path().string() + "/Halvobrumo_finder/CorlithFinder.bundle")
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
    ASSERT_TRUE(engine->recorder.waitFor(State::Final));
    EXPECT_EQ(engine->recorder.steps(), (std::vector<Step>{{State::Inactive, State::CheckPriorInstallation, 0},
                                                           {State::CheckPriorInstallation, State::Final, 0}}));
    EXPECT_TRUE(engine->network->downloads().empty());

    EXPECT_EQ(engine->utils->appDestinationURL(), std::nullopt);
    const std::string url = launch(*engine, *installed);
    expectMeetingLaunch(url, true, 0);
    EXPECT_FALSE(fs::exists(mImage));
    engine->finish();
}

}  // namespace
