// The whole engine at work: the state machine over the real installer core, download
// manager, upgrade adapter, extraction, setup manager and telemetry, with only the network
// manager and the front end's installer utilities standing in. The archive is a real 7z made
// by 7zz from a small client bundle whose executable records the arguments it was started
// with, so a test sees exactly what the client would receive.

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
#include "platform/Workspace.h"
#include "tests/support/FakeInstallerUtils.h"
#include "tests/products/web-installer/common/support/EngineTestFixture.h"

namespace fs = std::filesystem;
using engine_support::kClientIdentifier;
using engine_support::kPackageUrl;
using engine_support::Step;
using engine_support::TransitionRecorder;
using testsupport::FakeNetworkManager;
using webinstaller::InstallerState;
using webinstaller::RequestedInstallMode;

namespace {

using S = InstallerState;

// The same constant ends the meeting URL and goes to the base fixture's constructor, so the id in
// the link and the id the fixture works with cannot drift apart.
constexpr const char* kCorrelationId = "corr-0001-engine";
const std::string kMeetingUrl = std::string("https://meet.halvo.test/j/4711?a=s&rc=3&cr=") + kCorrelationId;
// The transitions of a run that goes through to the end undisturbed; the fresh install, the staged
// upgrade and the archive of empty files are all held to this one list.
const std::vector<Step>& kFullRun = engine_support::fullRun();

// The parts the front end would create, wired as it wires them, over the stand-in utilities.
struct Engine : engine_support::EngineParts<testsupport::FakeInstallerUtils> {
    // The order matters: the utilities must exist before they are configured and before the setup
    // manager takes them, and assemble() comes last, once both are in place. The telemetry object
    // is used without being created here, so the base has to supply it.
    Engine(const std::string& downloadFolder, RequestedInstallMode mode) {
        utils = std::make_shared<testsupport::FakeInstallerUtils>();
        utils->setDownloadDestination(downloadFolder);
        utils->setExcludedFolders({FilePathUtils::getHalvoBrumoUpgradeDirectory(),
                                   FilePathUtils::getCompatibilityUpgradeDirectory(), platform::Workspace::trashFolder()});
        telemetry->setGuestJoin(true);
        telemetry->setSendMode(webinstaller::TelemetrySendMode::OnFlush);
        setup = std::make_shared<webinstaller::CorlithSetupManager>(telemetry, utils);
        // The "gold" passed here is not the channel a manifest request shows: FreshInstall expects
        // channel=green there.
        assemble(downloadFolder, "gold", kMeetingUrl, mode);
    }
};

// Each test gets its own fixture with a newly packed client. The usual order is makeEngine(), then
// any installed client and the download answer, then start(), a wait for the closing state, and
// finish(). Whatever a test wants the run to meet has to be set before start().
class InstallerEngineTest : public engine_support::EngineTest {
protected:
    InstallerEngineTest() : EngineTest(kCorrelationId) {}

    void SetUp() override {
        // The base goes first, then the download folder is made on disk; until here
        // mDownloadFolder is only a path.
        EngineTest::SetUp();
        fs::create_directories(mDownloadFolder);
        packClient();
    }

    // Registers answers for the manifests but none for the package. A test that expects a download
    // has to call serveArchive() or set its own responder, or the download stays pending, which is
    // what StopDuringDownload relies on.
    std::unique_ptr<Engine> makeEngine(RequestedInstallMode mode = RequestedInstallMode::Default) {
        auto engine = std::make_unique<Engine>(mDownloadFolder, mode);
        answerManifests(*engine);
        return engine;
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
        // A rename does not create parent folders, so they are made first. It also moves rather
        // than copies: afterwards the download folder no longer holds Halvo.app, and a second call
        // in the same test would throw.
        fs::create_directories(folderPath);
        fs::rename(mDownloadFolder + "/Halvo.app", folderPath + "/Halvo.app");
        // The utilities learn the destination only after the move, so the path they are given
        // already has a bundle behind it.
        engine.utils->setAppDestination(folderPath + "/Halvo.app");
    }

    // Download percentages rise to 100; extraction runs from 0 to 100 without falling.
    static void expectProgress(const TransitionRecorder& recorder) {
        const auto download = recorder.progressIn(S::DownloadingAppBundle);
        // Guards the back() below, which is undefined on an empty vector. A fatal assertion in a
        // helper leaves only the helper, so the calling test still runs its remaining checks.
        ASSERT_GE(download.size(), 2u);
        // Download reports must rise strictly, so 30, 30, 100 fails here, while extraction may
        // repeat a value: 0, 0, 60, 100 passes.
        for (size_t i = 1; i < download.size(); ++i) EXPECT_GT(download[i], download[i - 1]);
        EXPECT_EQ(download.back(), 100);
        const auto extraction = recorder.progressIn(S::InstallingAppBundle);
        ASSERT_GE(extraction.size(), 2u);
        EXPECT_EQ(extraction.front(), 0);
        EXPECT_EQ(extraction.back(), 100);
        for (size_t i = 1; i < extraction.size(); ++i) EXPECT_GE(extraction[i], extraction[i - 1]);
        // No other state may report progress, so a stray percentage during the check or while
        // aborting fails too.
        for (const auto& report : recorder.progress()) {
            EXPECT_TRUE(report.state == S::DownloadingAppBundle || report.state == S::InstallingAppBundle);
        }
    }

    // Looks only at the top level of the download folder and goes by extension, so an unpacked
    // Halvo.app is neither counted nor searched.
    std::vector<std::string> archivesLeft() const {
        std::vector<std::string> archives;
        for (const auto& entry : fs::directory_iterator(mDownloadFolder)) {
            if (entry.path().extension() == ".7z") archives.push_back(entry.path().string());
        }
        return archives;
    }

    // Base classes are constructed before members, so folder() can already be used in this
    // initialiser.
    std::string mDownloadFolder = folder() / "downloads";
};

TEST_F(InstallerEngineTest, FreshInstall) {
    auto engine = makeEngine();
    serveArchive(*engine);
    engine->machine->start();
    // The run goes on after start() returns, so the test has to wait; without reaching Final the
    // recorded steps would be incomplete and the checks below meaningless.
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));

    EXPECT_EQ(engine->recorder.steps(), kFullRun);
    expectProgress(engine->recorder);
    const auto requests = manifestRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("channel=green"), std::string::npos) << requests[0];
    ASSERT_EQ(engine->network->downloads().size(), 1u);
    EXPECT_EQ(engine->network->downloads()[0].remoteUri, kPackageUrl);
    EXPECT_TRUE(archivesLeft().empty());

    moveIntoPlace(*engine, folder() / "home/Applications");
    // The new bundle is started directly, hence false; UpToDate passes true for a client opened
    // through its URL scheme.
    expectMeetingLaunch(launch(*engine, *mClient), false, 1);
    engine->finish();
}

TEST_F(InstallerEngineTest, UpToDate) {
    auto engine = makeEngine();
    // 44.2.0 counts as current, whereas 44.1.0 in UpgradeIsStaged leads to a download. No archive
    // is served here: a run that wrongly started downloading would never reach Final.
    auto installed = installClient(*engine, "44.2.0");
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));

    EXPECT_EQ(engine->recorder.steps(), (std::vector<Step>{{S::Inactive, S::CheckPriorInstallation, 0},
                                                          {S::CheckPriorInstallation, S::Final, 0}}));
    EXPECT_TRUE(engine->recorder.progress().empty());
    // Being up to date still costs one manifest request, since the installed version has to be
    // compared with something.
    EXPECT_EQ(manifestRequests().size(), 1u);
    EXPECT_TRUE(engine->network->downloads().empty());

    // The installed client is opened through its URL scheme, joining with a fresh id.
    expectMeetingLaunch(launch(*engine, *installed), true, 0);
    engine->finish();
}

TEST_F(InstallerEngineTest, UpgradeIsStaged) {
    auto engine = makeEngine();
    auto installed = installClient(*engine, "44.1.0");
    serveArchive(*engine);
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));

    EXPECT_EQ(engine->recorder.steps(), kFullRun);
    expectProgress(engine->recorder);
    // One manifest request: the download uses the manifest the check fetched.
    const auto requests = manifestRequests();
    ASSERT_EQ(requests.size(), 1u);
    // The value comes from the architecture set in installClient(). The trailing ampersand pins
    // its end, so a longer value that merely starts with macos would not match.
    EXPECT_NE(requests[0].find("model=macos&"), std::string::npos) << requests[0];

    moveIntoPlace(*engine, FilePathUtils::getHalvoBrumoUpgradeDirectory());
    expectMeetingLaunch(launch(*engine, *mClient), false, 1);
    // A zero wait only asks whether arguments have been recorded by now. It comes after the new
    // client's launch has been checked, so a launch that went to the old bundle as well could show
    // up.
    EXPECT_TRUE(installed->waitForArguments(std::chrono::seconds(0)) == std::nullopt);
    engine->finish();
}

TEST_F(InstallerEngineTest, UpgradeOnlyWithNothingInstalled) {
    auto engine = makeEngine(RequestedInstallMode::UpgradeOnly);
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Error));
    engine->finish();

    // The run ends in the check itself with code 12, before any manifest is asked for.
    EXPECT_EQ(engine->recorder.steps(), (std::vector<Step>{{S::Inactive, S::CheckPriorInstallation, 0},
                                                          {S::CheckPriorInstallation, S::Error, 12}}));
    EXPECT_TRUE(manifestRequests().empty());
}

TEST_F(InstallerEngineTest, DownloadFailureThenRetry) {
    auto engine = makeEngine();
    // The counter is shared so that copies of the responder count together and the lambda stays
    // copyable, which an atomic held by value would prevent. It is atomic because the responder
    // may be called from another thread.
    auto served = std::make_shared<std::atomic<int>>(0);
    engine->network->setDownloadResponder([served, answer = archiveAnswer()](const network::DataTransferRequest&) {
        // The old value is compared: the first call sees 0 and falls through to the failure, the
        // second sees 1 and gets the real archive.
        if ((*served)++ > 0) return std::optional<FakeNetworkManager::DownloadAnswer>(answer);
        FakeNetworkManager::DownloadAnswer failure;
        failure.failure = corlith::Result::FailedResult(1001, "connection reset", std::string());
        return std::optional<FakeNetworkManager::DownloadAnswer>(failure);
    });
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Error));
    engine->machine->retry();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));

    // The retry re-enters the state that failed and does not repeat the check. The step into Error
    // carries 5, not the network's own 1001.
    EXPECT_EQ(engine->recorder.steps(), (std::vector<Step>{{S::Inactive, S::CheckPriorInstallation, 0},
                                                          {S::CheckPriorInstallation, S::DownloadingAppBundle, 0},
                                                          {S::DownloadingAppBundle, S::Error, 5},
                                                          {S::Error, S::DownloadingAppBundle, 0},
                                                          {S::DownloadingAppBundle, S::InstallingAppBundle, 0},
                                                          {S::InstallingAppBundle, S::Final, 0}}));
    expectProgress(engine->recorder);
    // The retry downloads under a new name; nothing of the failed attempt stays behind.
    const auto downloads = engine->network->downloads();
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_NE(downloads[0].localPath, downloads[1].localPath);
    EXPECT_TRUE(archivesLeft().empty());
    EXPECT_TRUE(fs::exists(mDownloadFolder + "/Halvo.app/Contents/Info.plist"));
    engine->finish();
}

TEST_F(InstallerEngineTest, StopDuringDownload) {
    auto engine = makeEngine();  // the download never finishes by itself
    engine->machine->start();
    // The request must have been made before progress can be reported for download 0 and before
    // its id can be read.
    ASSERT_TRUE(engine->network->waitForDownloads(1));
    engine->network->reportDownloadProgress(0, 30);
    engine->machine->stop();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));
    // Both are read before finish(), so the cancellation compared below is the one stop() caused,
    // not something from shutting the engine down.
    const corlith::guid downloadId = engine->network->downloads()[0].cancellationId();
    const auto cancelled = engine->network->cancelledIds();
    engine->finish();

    EXPECT_EQ(engine->recorder.steps(), (std::vector<Step>{{S::Inactive, S::CheckPriorInstallation, 0},
                                                          {S::CheckPriorInstallation, S::DownloadingAppBundle, 0},
                                                          {S::DownloadingAppBundle, S::Aborting, 0},
                                                          {S::Aborting, S::Final, 0}}));
    EXPECT_EQ(engine->recorder.progressIn(S::DownloadingAppBundle), std::vector<int>{30});
    EXPECT_EQ(cancelled, std::vector<corlith::guid>{downloadId});
}

TEST_F(InstallerEngineTest, StopDuringExtraction) {
    auto engine = makeEngine();
    serveArchive(*engine);
    // The extraction's first report comes from the extracting thread just before it opens
    // the archive: the user quits right then, and the extraction must notice.
    Engine* raw = engine.get();
    // Set before start() so the first report cannot be missed. Waiting for Final inside the
    // callback holds the extracting thread, so the machine has to finish aborting without that
    // thread's help; if it waited for it, the two would block each other.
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
    // Exactly one report: after the stop the extraction must not announce any further percentage.
    EXPECT_EQ(engine->recorder.progressIn(S::InstallingAppBundle), std::vector<int>{0});
    EXPECT_FALSE(fs::exists(mDownloadFolder + "/Halvo.app"));
    // The run is over: its archive goes with it.
    EXPECT_TRUE(archivesLeft().empty());
}

TEST_F(InstallerEngineTest, WrongChecksum) {
    auto engine = makeEngine();
    // Set before start(), so the run meets it. The mismatch is found while still in
    // DownloadingAppBundle, with code 1, and the extraction state is never entered.
    mChecksum = std::string(64, 'a');
    serveArchive(*engine);
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Error));
    engine->finish();

    EXPECT_EQ(engine->recorder.steps(), (std::vector<Step>{{S::Inactive, S::CheckPriorInstallation, 0},
                                                          {S::CheckPriorInstallation, S::DownloadingAppBundle, 0},
                                                          {S::DownloadingAppBundle, S::Error, 1}}));
    EXPECT_FALSE(fs::exists(mDownloadFolder + "/Halvo.app"));
}

TEST_F(InstallerEngineTest, RetriedExtractionChecksTheArchiveAgain) {
    auto engine = makeEngine();
    serveArchive(*engine);
    // The first extraction cannot make its destination.
    const std::string blocked = folder().write("blocked", "a file where a folder should be");
    // Only the extraction's destination changes. The engine was assembled with mDownloadFolder, so
    // the archive still lands there, where archivesLeft() finds it.
    engine->utils->setDownloadDestination(blocked);
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Error));
    ASSERT_EQ(engine->recorder.steps().back(), (Step{S::InstallingAppBundle, S::Error, 100}));

    // The archive left behind is changed before the retry: it must not be extracted.
    const auto left = archivesLeft();
    ASSERT_EQ(left.size(), 1u);
    archive_support::flipBytes(left[0], 40, 4);
    engine->utils->setDownloadDestination(mDownloadFolder);
    engine->machine->retry();
    // Error has already been reached once, so the wait asks for the second time; a plain wait
    // would be met by the first failure.
    ASSERT_TRUE(engine->recorder.waitFor(S::Error, 2));
    // The changed archive is gone, so "Try Again" cannot fail on it for ever: the next one
    // downloads it anew.
    EXPECT_TRUE(archivesLeft().empty());
    engine->machine->retry();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));
    // Three attempts but two downloads: the first retry went back to the archive on disk, and only
    // the second had to fetch it again.
    EXPECT_EQ(engine->network->downloads().size(), 2u);
    engine->finish();

    const auto steps = engine->recorder.steps();
    // Steps 0 to 3 lead to the blocked extraction, 4 and 5 are the retry on the changed archive,
    // and 6 to 8 download and extract anew. The size is asserted first because the lines below
    // index into the list.
    ASSERT_EQ(steps.size(), 9u);
    EXPECT_EQ(steps[4], (Step{S::Error, S::InstallingAppBundle, 0}));
    // Code 1 is what WrongChecksum sees too, unlike the 100 of the blocked destination, so this
    // shows that the archive was rejected and not that the folder failed again.
    EXPECT_EQ(steps[5], (Step{S::InstallingAppBundle, S::Error, 1}));
    EXPECT_EQ(steps[6], (Step{S::Error, S::DownloadingAppBundle, 0}));
    EXPECT_EQ(steps[8], (Step{S::InstallingAppBundle, S::Final, 0}));
    EXPECT_TRUE(fs::exists(mDownloadFolder + "/Halvo.app/Contents/MacOS/client"));
    EXPECT_TRUE(archivesLeft().empty());
}

TEST_F(InstallerEngineTest, ArchiveOfEmptyFiles) {
    // A fatal failure inside the helper would end only the helper; the macro ends the test as
    // well. The packing must come before serveArchive(), as SetUp() has already packed the
    // ordinary client.
    ASSERT_NO_FATAL_FAILURE(packEmptyFiles());
    auto engine = makeEngine();
    serveArchive(*engine);
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));
    engine->finish();

    EXPECT_EQ(engine->recorder.steps(), kFullRun);
    // The step's progress is the archive read, whatever the entries' sizes: from 0 to 100.
    const std::vector<int> progress = engine->recorder.progressIn(S::InstallingAppBundle);
    // With only empty files the unpacked total is zero, so a percentage taken from unpacked bytes
    // would have nothing to divide by.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_TRUE(fs::exists(mDownloadFolder + "/Halvo.app/Contents/Resources/b.txt"));
}

}  // namespace
