// The whole engine at work: the state machine over the real installer core, download
// manager, upgrade adapter, extraction, setup manager and telemetry, on the installer's real
// core framework, network manager and request manager against nginx, with only the front
// end's installer utilities standing in. The archive is a real 7z made by 7zz from a small
// client bundle whose executable records the arguments it was started with, so a test sees
// exactly what the client would receive.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Result.h"
#include "Utilities/FilePathUtils.h"
#include "Utilities/HashUtils.h"
#include "platform/system/Workspace.h"
#include "tests/products/web-installer/Engine/support/EngineTestFixture.h"
#include "tests/support/FakeInstallerUtils.h"
#include "tests/support/WaitUntil.h"

namespace fs = std::filesystem;
using engine_support::kClientIdentifier;
using engine_support::Step;
using engine_support::TransitionRecorder;
using webinstaller::InstallerState;
using webinstaller::RequestedInstallMode;

namespace {

using S = InstallerState;

constexpr const char* kCorrelationId = "corr-0001-engine";
const std::string kMeetingUrl = std::string("https://meet.halvo.test/j/4711?a=s&rc=3&cr=") + kCorrelationId;
const std::vector<Step>& kFullRun = engine_support::fullRun();

// The product's engine assembly over the stand-in utilities.
struct Engine : engine_support::EngineParts<testsupport::FakeInstallerUtils> {
    Engine(const std::string& downloadFolder, RequestedInstallMode mode) : EngineParts(engine_support::Network::Real) {
        auto fakeUtils = std::make_shared<testsupport::FakeInstallerUtils>();
        fakeUtils->setDownloadDestination(downloadFolder);
        fakeUtils->setExcludedFolders({FilePathUtils::getHalvoBrumoUpgradeDirectory(),
                                       FilePathUtils::getCompatibilityUpgradeDirectory(),
                                       platform::Workspace::trashFolder()});
        telemetry->setGuestJoin(true);
        telemetry->setSendMode(webinstaller::TelemetrySendMode::OnFlush);
        attachUtilities(std::move(fakeUtils));
        assemble(downloadFolder, "gold", kMeetingUrl, mode);
    }
};

class InstallerEngineTest : public engine_support::EngineTest {
protected:
    InstallerEngineTest() : EngineTest(kCorrelationId) {}

    void SetUp() override {
        EngineTest::SetUp();
        fs::create_directories(mDownloadFolder);
        packClient();
    }

    // The engine on the installer's services, started first unless a test started them.
    std::unique_ptr<Engine> makeEngine(RequestedInstallMode mode = RequestedInstallMode::Default) {
        if (!mServices) startServices();
        return std::make_unique<Engine>(mDownloadFolder, mode);
    }

    // A client already installed in the applications folder.
    std::unique_ptr<testsupport::AppBundleFixture> installClient(Engine& engine, const std::string& version) {
        engine.utils->setInstalledClientVersion(version);
        engine.utils->setInstalledClientArchitecture("macos");
        return std::make_unique<testsupport::AppBundleFixture>(mApplications + "/Halvo.app",
                                                               engine_support::clientSpec(version));
    }

    // What the front end does after Final: moves the new bundle into place and launches.
    void moveIntoPlace(Engine& engine, const std::string& folderPath) {
        fs::create_directories(folderPath);
        fs::rename(mDownloadFolder + "/Halvo.app", folderPath + "/Halvo.app");
        engine.utils->setAppDestination(folderPath + "/Halvo.app");
    }

    // Download percentages rise to 100; extraction runs from 0 to 100 without falling.
    static void expectProgress(const TransitionRecorder& recorder) {
        const auto download = recorder.progressIn(S::DownloadingAppBundle);
        ASSERT_GE(download.size(), 2u);
        for (size_t i = 1; i < download.size(); ++i) EXPECT_GT(download[i], download[i - 1]);
        EXPECT_EQ(download.back(), 100);
        const auto extraction = recorder.progressIn(S::InstallingAppBundle);
        ASSERT_GE(extraction.size(), 2u);
        EXPECT_EQ(extraction.front(), 0);
        EXPECT_EQ(extraction.back(), 100);
        for (size_t i = 1; i < extraction.size(); ++i) EXPECT_GE(extraction[i], extraction[i - 1]);
        for (const auto& report : recorder.progress()) {
            EXPECT_TRUE(report.state == S::DownloadingAppBundle || report.state == S::InstallingAppBundle);
        }
    }

    std::vector<std::string> archivesLeft() const {
        std::vector<std::string> archives;
        for (const auto& entry : fs::directory_iterator(mDownloadFolder)) {
            if (entry.path().extension() == ".7z") archives.push_back(entry.path().string());
        }
        return archives;
    }

    std::string mDownloadFolder = folder() / "downloads";
};

TEST_F(InstallerEngineTest, FreshInstall) {
    auto engine = makeEngine();
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));

    EXPECT_EQ(engine->recorder.steps(), kFullRun);
    expectProgress(engine->recorder);
    const auto requests = mServices->manifestRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("channel=green"), std::string::npos) << requests[0];
    EXPECT_EQ(mServices->archiveRequests(), 1u);
    EXPECT_TRUE(archivesLeft().empty());

    moveIntoPlace(*engine, folder() / "home/Applications");
    expectMeetingLaunch(launch(*engine, *mClient), false, 1);
    engine->finish();
}

TEST_F(InstallerEngineTest, UpToDate) {
    auto engine = makeEngine();
    auto installed = installClient(*engine, "44.2.0");
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));

    EXPECT_EQ(engine->recorder.steps(), (std::vector<Step>{{S::Inactive, S::CheckPriorInstallation, 0},
                                                           {S::CheckPriorInstallation, S::Final, 0}}));
    EXPECT_TRUE(engine->recorder.progress().empty());
    EXPECT_EQ(mServices->manifestRequests().size(), 1u);
    EXPECT_EQ(mServices->archiveRequests(), 0u);

    // The installed client is opened through its URL scheme, joining with a fresh id.
    expectMeetingLaunch(launch(*engine, *installed), true, 0);
    engine->finish();
}

TEST_F(InstallerEngineTest, UpgradeIsStaged) {
    auto engine = makeEngine();
    auto installed = installClient(*engine, "44.1.0");
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));

    EXPECT_EQ(engine->recorder.steps(), kFullRun);
    expectProgress(engine->recorder);
    // One manifest request: the download uses the manifest the check fetched.
    const auto requests = mServices->manifestRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("model=macos&"), std::string::npos) << requests[0];

    moveIntoPlace(*engine, FilePathUtils::getHalvoBrumoUpgradeDirectory());
    expectMeetingLaunch(launch(*engine, *mClient), false, 1);
    EXPECT_TRUE(installed->waitForArguments(std::chrono::seconds(0)) == std::nullopt);
    engine->finish();
}

TEST_F(InstallerEngineTest, UpgradeOnlyWithNothingInstalled) {
    auto engine = makeEngine(RequestedInstallMode::UpgradeOnly);
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Error));
    engine->finish();

    EXPECT_EQ(engine->recorder.steps(), (std::vector<Step>{{S::Inactive, S::CheckPriorInstallation, 0},
                                                           {S::CheckPriorInstallation, S::Error, 12}}));
    EXPECT_TRUE(mServices->manifestRequests().empty());
}

TEST_F(InstallerEngineTest, DownloadFailureThenRetry) {
    // The archive is not on the server yet: the first download is refused.
    startServices(false);
    auto engine = makeEngine();
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Error));
    EXPECT_TRUE(archivesLeft().empty()) << "nothing of the failed attempt stays behind";
    mServices->serveArchive(mArchive);
    engine->machine->retry();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));

    EXPECT_EQ(engine->recorder.steps(), (std::vector<Step>{{S::Inactive, S::CheckPriorInstallation, 0},
                                                           {S::CheckPriorInstallation, S::DownloadingAppBundle, 0},
                                                           {S::DownloadingAppBundle, S::Error, 5},
                                                           {S::Error, S::DownloadingAppBundle, 0},
                                                           {S::DownloadingAppBundle, S::InstallingAppBundle, 0},
                                                           {S::InstallingAppBundle, S::Final, 0}}));
    expectProgress(engine->recorder);
    EXPECT_EQ(mServices->archiveRequests(), 2u);
    EXPECT_TRUE(archivesLeft().empty());
    EXPECT_TRUE(fs::exists(mDownloadFolder + "/Halvo.app/Contents/Info.plist"));
    engine->finish();
}

TEST_F(InstallerEngineTest, StopDuringDownload) {
    // An archive large enough to report progress before its end (the download reads up to
    // 960 KiB at a time), sent slowly enough that the user quits while it is on its way.
    startServices(false, 512 * 1024);
    mServices->serveArchive(folder().write("slow.7z", std::string(3 * 1024 * 1024, 'x')));
    auto engine = makeEngine();
    engine->machine->start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !engine->recorder.progressIn(S::DownloadingAppBundle).empty(); }));
    engine->machine->stop();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));
    engine->finish();

    EXPECT_EQ(engine->recorder.steps(), (std::vector<Step>{{S::Inactive, S::CheckPriorInstallation, 0},
                                                           {S::CheckPriorInstallation, S::DownloadingAppBundle, 0},
                                                           {S::DownloadingAppBundle, S::Aborting, 0},
                                                           {S::Aborting, S::Final, 0}}));
    for (int percent : engine->recorder.progressIn(S::DownloadingAppBundle)) EXPECT_LT(percent, 100);
    // nginx writes an access-log line when it notices the client has gone, which may come
    // a moment after the engine has already settled.
    EXPECT_TRUE(testsupport::waitUntil([&] { return mServices->archiveRequests() >= 1u; }));
    EXPECT_EQ(mServices->archiveRequests(), 1u);
    EXPECT_TRUE(archivesLeft().empty()) << "the cancelled download's part is removed";
}

TEST_F(InstallerEngineTest, StopDuringExtraction) {
    auto engine = makeEngine();
    // The extraction's first report comes from the extracting thread just before it opens
    // the archive: the user quits right then, and the extraction must notice.
    Engine* raw = engine.get();
    engine->recorder.onProgress([raw](const engine_support::ProgressReport& report) {
        if (report.state != S::InstallingAppBundle || report.percent != 0) return;
        raw->machine->stop();
        EXPECT_TRUE(raw->recorder.waitFor(S::Final));
    });
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));
    engine->finish();

    EXPECT_EQ(engine->recorder.steps(), (std::vector<Step>{{S::Inactive, S::CheckPriorInstallation, 0},
                                                           {S::CheckPriorInstallation, S::DownloadingAppBundle, 0},
                                                           {S::DownloadingAppBundle, S::InstallingAppBundle, 0},
                                                           {S::InstallingAppBundle, S::Aborting, 0},
                                                           {S::Aborting, S::Final, 0}}));
    EXPECT_EQ(engine->recorder.progressIn(S::InstallingAppBundle), std::vector<int>{0});
    EXPECT_FALSE(fs::exists(mDownloadFolder + "/Halvo.app"));
    // The run is over: its archive goes with it.
    EXPECT_TRUE(archivesLeft().empty());
}

TEST_F(InstallerEngineTest, WrongChecksum) {
    mChecksum = std::string(64, 'a');
    auto engine = makeEngine();
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Error));
    engine->finish();

    EXPECT_EQ(engine->recorder.steps(), (std::vector<Step>{{S::Inactive, S::CheckPriorInstallation, 0},
                                                           {S::CheckPriorInstallation, S::DownloadingAppBundle, 0},
                                                           {S::DownloadingAppBundle, S::Error, 1}}));
    EXPECT_FALSE(fs::exists(mDownloadFolder + "/Halvo.app"));
}

// An extraction that failed for a cause of its own leaves the archive the download checked:
// "Try Again" extracts that same file, without downloading it again. Only this user can have
// written it since, in a folder nobody else may enter.
TEST_F(InstallerEngineTest, ARetriedExtractionExtractsTheArchiveTheDownloadChecked) {
    auto engine = makeEngine();
    // The first extraction cannot make its destination.
    const std::string blocked = folder().write("blocked", "a file where a folder should be");
    engine->utils->setDownloadDestination(blocked);
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Error));
    ASSERT_EQ(engine->recorder.steps().back(), (Step{S::InstallingAppBundle, S::Error, 100}));
    EXPECT_EQ(archivesLeft().size(), 1u) << "the checked archive stays for the retry";

    engine->utils->setDownloadDestination(mDownloadFolder);
    engine->machine->retry();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));
    EXPECT_EQ(mServices->archiveRequests(), 1u);
    engine->finish();

    const auto steps = engine->recorder.steps();
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(steps[4], (Step{S::Error, S::InstallingAppBundle, 0}));
    EXPECT_EQ(steps[5], (Step{S::InstallingAppBundle, S::Final, 0}));
    EXPECT_TRUE(fs::exists(mDownloadFolder + "/Halvo.app/Contents/MacOS/client"));
    EXPECT_TRUE(archivesLeft().empty());
}

TEST_F(InstallerEngineTest, ArchiveOfEmptyFiles) {
    ASSERT_NO_FATAL_FAILURE(packEmptyFiles());
    auto engine = makeEngine();
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));
    engine->finish();

    EXPECT_EQ(engine->recorder.steps(), kFullRun);
    // The step's progress is the archive read, whatever the entries' sizes: from 0 to 100.
    const std::vector<int> progress = engine->recorder.progressIn(S::InstallingAppBundle);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_TRUE(fs::exists(mDownloadFolder + "/Halvo.app/Contents/Resources/b.txt"));
}

}  // namespace
