/*
 * Checks the installer's setup manager against real bundles and processes in a private home:
 * whether a client counts as installed, which one is launched and with what URL, how running
 * clients are closed, and what cleaning up may delete. The manager gets its answers on versions,
 * folders and launch URLs from a fake utilities object that also records calls, while bundles are
 * written to disk and, where needed, started. Results are judged by return values, by the
 * arguments a started client recorded and by the captured log, in which meeting data has to stay
 * masked.
 */
#include "products/web-installer/Engine/CorlithSetupManager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/FilePathUtils.h"
#include "Utilities/UriUtils.h"
#include "platform/system/HeldLock.h"
#include "platform/system/Workspace.h"
#include "tests/platform/system/support/FolderReadFailure.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/AppBundleFixture.h"
#include "tests/support/FakeInstallerUtils.h"
#include "tests/support/LogCapture.h"

namespace fs = std::filesystem;
using testsupport::AppBundleContents;
using testsupport::AppBundleFixture;
using testsupport::ClientBehaviour;
using webinstaller::CorlithSetupManager;

namespace {

const std::string kClient = CorlithSetupManager::kClientBundleIdentifier;
// Meeting data and a join token that must never reach a log line.
const std::string kLaunchQuery = "?cr=corr-4711&jt=eyJzZWNyZXQiOiJqb2luIn0&rc=1";
const std::string kClientUrl = "halvo://meet?cr=corr-4711&jt=eyJzZWNyZXQiOiJqb2luIn0&rc=1";

class CorlithSetupManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first, so that nothing later in the test deals with clients that other test
        // processes run under the same identifier.
        mConfinement.confineTo(mHome.folder().path());
        // The system's applications folder is replaced by one inside the test folder, so a client
        // really installed on the machine cannot change the results.
        mHome.environment().set("CORLITH_SYSTEM_APPLICATIONS_DIR", systemFolder());
        fs::create_directories(systemFolder());
        mUtils = std::make_shared<testsupport::FakeInstallerUtils>();
        // Copies below these folders do not count as installed: trashed ones and those staged for
        // an upgrade.
        mUtils->setExcludedFolders({trashFolder(), FilePathUtils::getHalvoBrumoUpgradeDirectory(),
                                    FilePathUtils::getCompatibilityUpgradeDirectory()});
        mManager = std::make_unique<CorlithSetupManager>(nullptr, mUtils);
    }
    // Some clients ignore the request to quit and would outlive the test. This also runs after a
    // failed assertion, and before the members are destroyed, so the confinement still holds.
    void TearDown() override { testsupport::killApplications(kClient); }

    std::string systemFolder() const { return mHome.folder() / "system"; }
    std::string userFolder() const { return mHome.home() + "/Applications"; }
    std::string trashFolder() const { return mHome.home() + "/.local/share/Trash/files"; }

    static AppBundleContents client(ClientBehaviour behaviour = ClientBehaviour::Exit,
                                    std::vector<std::string> schemes = {}) {
        AppBundleContents contents;
        contents.identifier = kClient;
        contents.behaviour = behaviour;
        contents.urlSchemes = std::move(schemes);
        return contents;
    }

    // A client that runs until the test is over (or it is asked to quit).
    AppBundleFixture startClient(const std::string& bundlePath, ClientBehaviour behaviour) {
        // Returns once the client reports that it is ready, so a later request to quit meets the
        // chosen behaviour and not a process still starting up. openApplication answers with an
        // error, hence EXPECT_FALSE for success.
        AppBundleFixture app(bundlePath, client(behaviour));
        int processId = 0;
        EXPECT_FALSE(platform::Workspace().openApplication(app.path(), {}, processId));
        EXPECT_TRUE(app.waitUntilReady());
        return app;
    }

    // Searches every captured line, whatever its message, since a secret must be absent from the
    // whole log and not just from the launch lines.
    bool loggedAnywhere(const std::string& text) {
        for (const auto& line : mLog.lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Lifted last: other test processes run clients with the same identifier.
    testsupport::RunningApplicationsConfinement mConfinement;
    testing_support::TestHome mHome;
    testsupport::LogCapture mLog;
    std::shared_ptr<testsupport::FakeInstallerUtils> mUtils;
    std::unique_ptr<CorlithSetupManager> mManager;
};

TEST_F(CorlithSetupManagerTest, InstalledOnlyWhenACopyLiesOutsideTheTrashAndTheUpgradeFolders) {
    struct Case {
        const char* name;
        std::vector<std::string> copies;  // where the client's bundles are
        // 1 stands for installed and 2 for not installed; the second half of the returned pair is
        // 0 in all these cases.
        int32_t status;
        std::string foundAt;  // the copy logged as installed
    };
    const std::string upgrades = FilePathUtils::getHalvoBrumoUpgradeDirectory();
    const std::string fullUpgrade = FilePathUtils::getCompatibilityUpgradeDirectory();
    const std::vector<Case> cases = {
        {"nothing installed", {}, 2, ""},
        {"only in the Trash", {trashFolder() + "/Halvo.app"}, 2, ""},
        {"only staged for an upgrade", {upgrades + "/x86_64/Halvo.app"}, 2, ""},
        {"only in the full-upgrade folder", {fullUpgrade + "/Halvo.app"}, 2, ""},
        {"in the user's applications", {userFolder() + "/Halvo.app"}, 1, userFolder() + "/Halvo.app"},
        {"in the system's applications, another copy in the Trash",
         {trashFolder() + "/Halvo.app", systemFolder() + "/Halvo/Halvo.app"},
         1,
         systemFolder() + "/Halvo/Halvo.app"},
        {"beside a staged upgrade",
         {upgrades + "/Halvo.app", userFolder() + "/Halvo.app"},
         1,
         userFolder() + "/Halvo.app"},
    };
    const std::string marker = "Found Halvo is already installed at: ";
    for (const auto& c : cases) {
        // Bundles stay on disk when their fixture object goes away, which is why the temporary
        // ones below work and why each case has to start by emptying the folders.
        for (const auto& folder : {systemFolder(), userFolder(), trashFolder(), upgrades, fullUpgrade}) {
            fs::remove_all(folder);
        }
        for (const auto& copy : c.copies) AppBundleFixture(copy, client());
        AppBundleContents other = client();
        // A bundle with another identifier lies in the applications folder in every case and must
        // never be taken for the client, not even when nothing else is there.
        other.identifier = "Orvan-Systems.Other";
        AppBundleFixture(systemFolder() + "/Other.app", other);

        // The log keeps growing over the cases, so each one compares with the count before its own
        // call.
        const size_t before = mLog.messagesWith(marker).size();
        EXPECT_EQ(mManager->getInstalledStatus(), std::make_pair(c.status, 0)) << c.name;
        const auto lines = mLog.messagesWith(marker);
        if (c.foundAt.empty()) {
            EXPECT_EQ(lines.size(), before) << c.name;
        } else {
            // Stops the test here on a mismatch, because back() below needs at least one line.
            ASSERT_EQ(lines.size(), before + 1) << c.name;
            EXPECT_EQ(lines.back(), marker + c.foundAt) << c.name;
        }
    }
}

TEST_F(CorlithSetupManagerTest, ReportsTheInstalledVersionAndArchitecture) {
    mUtils->setInstalledClientVersion(std::string("44.1.0.28"));
    mUtils->setInstalledClientArchitecture(std::string("arm64"));
    EXPECT_EQ(mManager->getInstalledVersion(), "44.1.0.28");
    EXPECT_EQ(mManager->getInstalledArchitecture(), std::optional<std::string>("arm64"));
    // The version is looked up by the client's identifier, and asking for the architecture adds no
    // second version query.
    EXPECT_EQ(mUtils->versionQueries(), std::vector<std::string>{kClient});
    EXPECT_EQ(mLog.messagesWith("Found Halvo client version").size(), 1u);
    EXPECT_EQ(mLog.messagesWith("Found architecture [arm64] for installed client").size(), 1u);

    // A missing version is answered with an empty string, a missing architecture with nullopt.
    mUtils->setInstalledClientVersion(std::nullopt);
    mUtils->setInstalledClientArchitecture(std::nullopt);
    EXPECT_EQ(mManager->getInstalledVersion(), "");
    EXPECT_EQ(mManager->getInstalledArchitecture(), std::nullopt);
    EXPECT_EQ(mLog.messagesWith("Unable to find an installed version of the client").size(), 1u);
}

TEST_F(CorlithSetupManagerTest, ExtractsIntoTheDownloadFolderWhateverTheName) {
    const std::string downloads = mHome.folder() / "tmp/download-1";
    mUtils->setDownloadDestination(downloads);
    EXPECT_EQ(mManager->getExtractionDestination("Halvo"), downloads);
    EXPECT_EQ(mManager->getExtractionDestination("something else"), downloads);
    EXPECT_TRUE(mLog.messagesWith("Failed to locate a valid extraction destination").empty());

    // No destination and an empty one are treated alike: the answer is empty, and each call logs
    // the failure once.
    for (const auto& missing : {std::optional<std::string>(), std::optional<std::string>("")}) {
        mUtils->setDownloadDestination(missing);
        EXPECT_EQ(mManager->getExtractionDestination("Halvo"), "");
    }
    EXPECT_EQ(mLog.messagesWith("Failed to locate a valid extraction destination").size(), 2u);
}

// An applications folder that could not be read may hold the client: whether it is installed
// is unknown, which is not "not installed".
TEST_F(CorlithSetupManagerTest, AnApplicationsFolderThatCannotBeReadLeavesTheInstallationUnknown) {
    AppBundleFixture installed(systemFolder() + "/Halvo.app", client());
    {
        // Reading the system folder fails with EIO only while this object lives; the block ends
        // the failure before the second query.
        testing_support::ScopedFolderReadFailure failing({0, EIO, systemFolder()});
        EXPECT_EQ(mManager->getInstalledStatus(), std::make_pair(CorlithSetupManager::kInstallationUnknown, 0));
    }
    // The unknown result is not remembered: the same copy is found as soon as the folder can be
    // read again.
    EXPECT_EQ(mManager->getInstalledStatus(), std::make_pair(CorlithSetupManager::kInstalledByUser, 0));
}

// Processes that could not be listed may include a running client: none is known to have
// ended.
TEST_F(CorlithSetupManagerTest, AProcessListThatCannotBeReadClosesNothing) {
    // A process folder without a single entry cannot be a true listing, as this test itself is
    // running, so it has to count as a failure and not as "no client runs".
    platform::Workspace::setProcessFolderForTesting(mHome.folder().makeFolder("empty-proc"));
    const bool closed = mManager->closeAlreadyRunningApp();
    // Reset before the checks, because the setting is shared by the whole process and later tests
    // need the real list.
    platform::Workspace::setProcessFolderForTesting("");
    EXPECT_FALSE(closed);
    EXPECT_EQ(mLog.messagesWith("Could not list the running processes").size(), 1u);
}

TEST_F(CorlithSetupManagerTest, CleansUpWhatItNamesAndOnlyInTheDownloadFolder) {
    // Made as the installer makes its download folder: held, and marked as a run's.
    const std::string downloads = mHome.folder() / "tmp/downloads";
    // Holds the folder's lock for as long as the installer run is meant to last; it is released on
    // purpose at the end of the test.
    std::unique_ptr<platform::HeldLock> hold;
    ASSERT_FALSE(platform::HeldLock::makeFolder(downloads, hold));
    mUtils->setDownloadDestination(downloads);
    mHome.folder().write("tmp/downloads/earlier.7z", "an earlier attempt's archive");
    mHome.folder().write("tmp/downloads/current.7z", "the archive being extracted");
    mHome.folder().write("tmp/downloads/Halvo.app/Contents/MacOS/client", "half extracted");
    mHome.folder().write("tmp/downloads/.hidden", "extracted too");
    // A link whose target does not exist: exists() would report nothing there, so the clean-up has
    // to deal with the link itself.
    fs::create_symlink("Versions/missing", downloads + "/Current");
    const std::string outside = mHome.folder().write("outside.7z", "not the installer's");

    // The download part: the archive named, nothing else.
    EXPECT_TRUE(mManager->cleanUpAppBundleDownloadPart(downloads + "/", "earlier.7z"));
    EXPECT_FALSE(fs::exists(downloads + "/earlier.7z"));
    EXPECT_TRUE(fs::exists(downloads + "/current.7z"));
    EXPECT_TRUE(mManager->cleanUpAppBundleDownloadPart(downloads + "/", "earlier.7z"));  // nothing left of it
    EXPECT_TRUE(mManager->cleanUpAppBundleDownloadPart(downloads + "/", ""));            // nothing downloaded yet
    // A name that cannot be looked up is not taken for nothing there.
    EXPECT_FALSE(mManager->cleanUpAppBundleDownloadPart(downloads + "/", std::string(300, 'x') + ".7z"));
    // No minimal installer is ever downloaded or installed here: nothing of one to clean is
    // no failure.
    EXPECT_TRUE(mManager->cleanUpMinimalInstallerDownloadPart(downloads + "/", ""));
    EXPECT_TRUE(mManager->cleanUpMinimalInstallerInstallPart(downloads + "/", ""));

    // The install part: everything an extraction left beside the archive. The folder keeps
    // the mark that lets a later run remove it should this one be killed.
    EXPECT_TRUE(mManager->cleanUpAppBundleInstallPart(downloads));
    std::vector<std::string> left;
    // Lists hidden files and dangling links too, so anything left from the extraction would
    // appear. Only the folder's own mark is left out, since it has to stay.
    for (const auto& entry : fs::directory_iterator(downloads)) {
        if (!platform::isHeldFolderMark(entry.path().filename())) left.push_back(entry.path().filename());
    }
    EXPECT_EQ(left, std::vector<std::string>{"current.7z"});

    // Never outside the download folder, whatever the names say.
    EXPECT_FALSE(mManager->cleanUpAppBundleDownloadPart(mHome.folder().path() + "/", "outside.7z"));
    // From tmp/downloads this name leads two folders up to the outside.7z written above, so the
    // file exists and would be deleted if the name were simply appended.
    EXPECT_FALSE(mManager->cleanUpAppBundleDownloadPart(downloads + "/", "../../outside.7z"));
    // The folder given here contains the download folder; being a parent of it is not enough.
    EXPECT_FALSE(mManager->cleanUpAppBundleInstallPart(mHome.folder().path()));
    mUtils->setDownloadDestination(std::nullopt);
    // The same folder was accepted before: without a known download destination there is nothing
    // to compare it with, so it is refused.
    EXPECT_FALSE(mManager->cleanUpAppBundleInstallPart(downloads));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(downloads + "/current.7z"));

    // With the lock released the folder counts as left behind. removeUnheldFolder answers with an
    // error, so false means it was removed.
    hold.reset();
    EXPECT_FALSE(platform::removeUnheldFolder(downloads)) << "once its run has ended, a later run removes it";
}

TEST_F(CorlithSetupManagerTest, LaunchesTheNewlyMovedApplicationWithTheOneLaunchURL) {
    // An installed copy that claims the URL scheme must not be the one started.
    AppBundleFixture installed(systemFolder() + "/Halvo.app", client(ClientBehaviour::Exit, {"halvo"}));
    AppBundleFixture moved(userFolder() + "/Halvo.app", client());
    // With an application destination set, launchHalvo starts the bundle at that path.
    mUtils->setAppDestination(moved.path());

    EXPECT_EQ(mManager->launchHalvo(kLaunchQuery), std::make_pair(true, 0));
    EXPECT_EQ(moved.waitForArguments(), std::vector<std::string>{kClientUrl});
    // The query is handed on for conversion unchanged, and only once.
    EXPECT_EQ(mUtils->launchQueries(), std::vector<std::string>{kLaunchQuery});
    EXPECT_EQ(mUtils->deleteInstallerDMGCalls(), 1);
    // A started client records its arguments in this file, so a missing file shows that the
    // installed copy was not run.
    EXPECT_FALSE(fs::exists(installed.argumentsPath()));

    // The names of the query's pairs stay readable in the log and each value is replaced by the
    // same eight stars, so not even its length shows.
    EXPECT_EQ(
        mLog.messagesWith("Launch app: "),
        std::vector<std::string>{"Launch app: " + moved.path() + " with args: ?cr=********&jt=********&rc=********"});
    EXPECT_FALSE(loggedAnywhere("eyJzZWNyZXQiOiJqb2luIn0"));
    EXPECT_FALSE(loggedAnywhere("corr-4711"));
}

// The engine splits the whole meeting URL into pairs, so the meeting page's host, path and
// meeting id become the first pair's name: no launch line may show them, in either launch.
TEST_F(CorlithSetupManagerTest, TheLaunchLineNeverShowsTheMeetingAddress) {
    UriUtils::UriDetails details;
    ASSERT_TRUE(UriUtils::decomposeUri("halvo://?https://meet.halvo.test/j/4711?a=s&rc=3&cr=corr-4711", details));
    std::string launchQuery;
    ASSERT_TRUE(UriUtils::composeUri(details, launchQuery));
    // Makes sure the query still carries the meeting id; otherwise its absence from the log would
    // prove nothing.
    ASSERT_NE(launchQuery.find("4711"), std::string::npos) << launchQuery;

    AppBundleFixture installed(systemFolder() + "/Halvo.app", client(ClientBehaviour::Exit, {"halvo"}));
    // No application destination is set yet, so this goes to the installed client; the second
    // launch below goes to the moved one.
    EXPECT_TRUE(mManager->launchHalvo(launchQuery).first);
    AppBundleFixture moved(userFolder() + "/Halvo.app", client());
    mUtils->setAppDestination(moved.path());
    EXPECT_TRUE(mManager->launchHalvo(launchQuery).first);

    const auto lines = mLog.messagesWith(" with args: ");
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        // "%2Fj" also catches the path in its percent-encoded form.
        for (const char* secret : {"meet", "halvo.test", "4711", "%2Fj", "https"}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
        // An ordinary name is still shown, so the line is masked and not simply dropped.
        EXPECT_NE(line.find("rc=********"), std::string::npos) << line;
    }
}

TEST_F(CorlithSetupManagerTest, OpensAnInstalledClientThroughItsURLScheme) {
    struct Case {
        const char* name;
        std::string query;
        std::function<std::optional<std::string>(const std::string&)> answer;  // empty: the front end's rule
        std::string opened;
    };
    // Without a usable client URL the client is still opened, with the bare scheme and no meeting.
    // That covers an empty query, no answer at all and an answer that is not a URL.
    const std::vector<Case> cases = {
        {"meeting data", kLaunchQuery, nullptr, kClientUrl},
        {"empty launch query", "", nullptr, "halvo://"},
        {"no client URL", kLaunchQuery, [](const std::string&) { return std::nullopt; }, "halvo://"},
        {"client URL that is no URL", kLaunchQuery, [](const std::string&) { return std::string("meet me"); },
         "halvo://"},
    };
    AppBundleFixture installed(systemFolder() + "/Halvo.app", client(ClientBehaviour::Exit, {"halvo"}));
    int deletions = 0;
    for (const auto& c : cases) {
        // The arguments recorded in the case before would otherwise satisfy waitForArguments at
        // once.
        installed.clearRecords();
        mUtils->setLaunchQueryAnswer(c.answer);
        EXPECT_EQ(mManager->launchHalvo(c.query), std::make_pair(true, 0)) << c.name;
        EXPECT_EQ(installed.waitForArguments(), std::vector<std::string>{c.opened}) << c.name;
        // The disk image is deleted once per launch, including the launches that fall back to the
        // bare scheme.
        EXPECT_EQ(mUtils->deleteInstallerDMGCalls(), ++deletions) << c.name;
    }
    EXPECT_EQ(mLog.messagesWith("Launch already installed app with args: ?cr=********&jt=********&rc=********").size(),
              3u);
    EXPECT_FALSE(loggedAnywhere("eyJzZWNyZXQiOiJqb2luIn0"));
}

// The meeting goes to the client found and checked as installed, by its path, never to
// whatever else declares the client's scheme first.
TEST_F(CorlithSetupManagerTest, AnInstalledClientIsStartedByItsPathNotThroughTheScheme) {
    // Only this foreign bundle declares the scheme and the client declares none, so a launch
    // through the scheme would end up here.
    AppBundleContents other = client(ClientBehaviour::Exit, {"halvo"});
    other.identifier = "org.example.other";
    AppBundleFixture claimant(systemFolder() + "/Other.app", other);
    AppBundleFixture installed(userFolder() + "/Halvo.app", client());

    EXPECT_EQ(mManager->launchHalvo(kLaunchQuery), std::make_pair(true, 0));
    EXPECT_EQ(installed.waitForArguments(), std::vector<std::string>{kClientUrl});
    EXPECT_FALSE(fs::exists(claimant.argumentsPath()));
}

TEST_F(CorlithSetupManagerTest, AFailedLaunchAnswersThePlatformErrorAndStillRemovesTheDiskImage) {
    AppBundleContents locked = client();
    // Without the execute permission the start fails with EACCES, which must come back unchanged
    // as the second half of the pair.
    locked.executable = false;
    AppBundleFixture moved(userFolder() + "/Halvo.app", locked);
    mUtils->setAppDestination(moved.path());

    EXPECT_EQ(mManager->launchHalvo(kLaunchQuery), std::make_pair(false, EACCES));
    EXPECT_EQ(mUtils->deleteInstallerDMGCalls(), 1);
    const auto errors = mLog.messagesWith("Failed to launch the app - error: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(std::string(", reason: ") + std::strerror(EACCES)), std::string::npos) << errors[0];

    // Nothing installed claims the client's scheme and the desktop has no handler for it.
    mHome.environment().set("XDG_DATA_DIRS", mHome.folder() / "no-desktop-data");
    mHome.environment().set("XDG_CONFIG_DIRS", mHome.folder() / "no-desktop-config");
    mHome.environment().set("GIO_USE_VFS", "local");
    // Clears the destination, so this second launch takes the route for an already installed
    // client.
    mUtils->setAppDestination(std::nullopt);
    const auto outcome = mManager->launchHalvo(kLaunchQuery);
    EXPECT_FALSE(outcome.first);
    // Which error the platform gives is left open; it only has to be one, so that a failure never
    // comes with the code for success.
    EXPECT_NE(outcome.second, 0);
    EXPECT_EQ(mUtils->deleteInstallerDMGCalls(), 2);
    EXPECT_EQ(mLog.messagesWith("Failed to launch the app - error: ").size(), 2u);
    EXPECT_FALSE(loggedAnywhere("eyJzZWNyZXQiOiJqb2luIn0"));
}

TEST_F(CorlithSetupManagerTest, NoRunningClientIsClosedAtOnce) {
    int pauses = 0;
    // Replaces the wait between checks, so the test counts the waits without spending the time.
    mManager->setPauseForTesting([&] { ++pauses; });
    // The client is installed but not started: a bundle on disk must not be taken for a running
    // client.
    AppBundleFixture(userFolder() + "/Halvo.app", client());
    // Nothing to close counts as success, without a single wait.
    EXPECT_TRUE(mManager->closeAlreadyRunningApp());
    EXPECT_EQ(pauses, 0);
    EXPECT_TRUE(mLog.messagesWith("Termiante running client").empty());
}

TEST_F(CorlithSetupManagerTest, AClientThatQuitsWhenAskedIsClosed) {
    AppBundleFixture running = startClient(userFolder() + "/Halvo.app", ClientBehaviour::QuitOnTerminate);
    int pauses = 0;
    // A generous wait in place of the one-second pause, so a slow machine does not fail it.
    mManager->setPauseForTesting([&] {
        ++pauses;
        testsupport::waitUntilNoneRuns(kClient, std::chrono::seconds(10));
    });
    EXPECT_TRUE(mManager->closeAlreadyRunningApp());
    // The check after the first wait finds no client, so no further wait follows.
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(mLog.messagesWith("Termiante running client: "),
              std::vector<std::string>{"Termiante running client: '" + running.path() + "'"});
}

TEST_F(CorlithSetupManagerTest, AClientThatQuitsDuringTheSecondWaitIsClosed) {
    // The fixture is dropped at once, but the process goes on and ignores the request to quit
    // until the second pause kills it.
    startClient(userFolder() + "/Halvo.app", ClientBehaviour::IgnoreTerminate);
    int pauses = 0;
    mManager->setPauseForTesting([&] {
        // Ending the client in the second wait shows that the manager looks again after each wait
        // and does not give up after the first.
        if (++pauses == 2) testsupport::killApplications(kClient);
    });
    EXPECT_TRUE(mManager->closeAlreadyRunningApp());
    EXPECT_EQ(pauses, 2);
}

TEST_F(CorlithSetupManagerTest, AClientThatKeepsRunningFailsAfterThreeWaits) {
    AppBundleFixture quitting = startClient(systemFolder() + "/Halvo.app", ClientBehaviour::QuitOnTerminate);
    // This copy runs from the Trash. It would not count as installed, yet it is a running client
    // and has to be asked to quit as well.
    AppBundleFixture stubborn = startClient(trashFolder() + "/Halvo.app", ClientBehaviour::IgnoreTerminate);
    int pauses = 0;
    mManager->setPauseForTesting([&] { ++pauses; });

    EXPECT_FALSE(mManager->closeAlreadyRunningApp());
    // The replaced pauses take no time, so the limit is a number of waits and not a length of
    // time.
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(mLog.messagesWith("Termiante running client: ").size(), 2u);

    // Both were asked: the one that listens goes, the other stays.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<platform::RunningApplication> left;
    // The client that obeys may still be on its way out, because the pauses above did not really
    // wait. The list is polled every 20 ms until one client is left or the deadline passes.
    do {
        left.clear();
        platform::Workspace().runningApplications(kClient, left);
        if (left.size() == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    // Stops here on any other count, as left[0] below needs an entry.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].bundlePath, stubborn.path());
}

}  // namespace
