#include "app/InstallerUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/system/Bundle.h"
#include "platform/system/Placement.h"
#include "products/web-installer/Engine/CorlithSetupManager.h"
#include "tests/app/InstallerUtilsTestSupport.h"
#include "tests/platform/system/support/FolderReadFailure.h"
#include "tests/support/LogCapture.h"

namespace fs = std::filesystem;
using installer_testing::InstallerUtilsTest;
using installer_testing::writeBundle;
using installer_testing::writeClient;

namespace {

std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    if (!fs::is_directory(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string infoValue(const std::string& bundle, const std::string& key) {
    return platform::Bundle(bundle).infoString(key).value_or("");
}

// ---- Install and download destinations ----

TEST_F(InstallerUtilsTest, AWritableSystemFolderIsTheDestinationAndTheDownloadFolderSitsOnItsVolume) {
    const std::optional<std::string> download = mUtils->downloadDestinationURL();
    ASSERT_TRUE(download);
    EXPECT_EQ(mUtils->installDestinationURL(), mSystemApplications);
    EXPECT_TRUE(fs::is_directory(*download));
    EXPECT_EQ(fs::status(*download).permissions() & fs::perms::all, fs::perms::owner_all);
    // Kept for the run: the engine's extraction and the later move see the same folders.
    EXPECT_EQ(mUtils->downloadDestinationURL(), download);
    EXPECT_EQ(mUtils->downloadDestinationPath(), download);
    EXPECT_TRUE(mTelemetry->reports().empty());
    EXPECT_EQ(mTelemetry->writePermissionChecks(), std::vector<bool>{true});
    EXPECT_FALSE(fs::exists(userApplications()));
}

TEST_F(InstallerUtilsTest, AReadOnlySystemFolderFallsBackToTheUsersFolderMadeOnTheWay) {
    mFileUtils->notWritable.insert(mSystemApplications);
    EXPECT_EQ(mUtils->installDestinationURL(), userApplications());
    EXPECT_TRUE(fs::is_directory(userApplications()));
    // A user's installation is the normal case: a fact for telemetry, never a failed result.
    EXPECT_TRUE(mTelemetry->reports().empty());
    EXPECT_EQ(mTelemetry->writePermissionChecks(), std::vector<bool>{false});
    // Found once, kept: not checked again.
    EXPECT_EQ(mUtils->installDestinationURL(), userApplications());
    EXPECT_EQ(mTelemetry->writePermissionChecks().size(), 1u);
}

TEST_F(InstallerUtilsTest, NoUsableApplicationsFolderGivesNoDestinationAndIsAskedAgainNextTime) {
    struct Case {
        const char* name;
        bool blockUserFolder;  // a file where ~/Applications would be made
        std::vector<int64_t> codes;
    } cases[] = {
        {"user folder not writable", false, {8}},
        {"user folder cannot be made", true, {4}},
    };
    for (const Case& c : cases) {
        fs::remove_all(userApplications());
        if (c.blockUserFolder) mHome.folder().write("home/Applications", "in the way");
        mFileUtils->notWritable = {mSystemApplications, userApplications()};
        InstallerUtils utils(mFileUtils);
        mTelemetry->clear();

        EXPECT_EQ(utils.installDestinationURL(), std::nullopt) << c.name;
        EXPECT_EQ(mTelemetry->codes(), c.codes) << c.name;
        EXPECT_EQ(utils.installDestinationURL(), std::nullopt) << c.name;
        EXPECT_EQ(mTelemetry->codes().size(), 2 * c.codes.size()) << c.name;
    }
}

// The client goes only where the search for installed clients finds it again: never into a
// folder other users may change, while a sticky folder is as good as a private one. What is
// moved into place, even as a umask of 002 made it, is found installed by the next run.
TEST_F(InstallerUtilsTest, TheClientGoesOnlyWhereTheNextRunFindsIt) {
    const gid_t staff = 50, users = 100;
    const uid_t nobody = 65534;
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::optional<std::string> destination;
        std::vector<int64_t> codes;
    };
    auto share = [](const std::string& folder, uid_t owner, gid_t group, mode_t mode) {
        fs::create_directories(folder);
        ASSERT_EQ(chown(folder.c_str(), owner, group), 0);
        ASSERT_EQ(chmod(folder.c_str(), mode), 0);
    };
    const std::vector<Case> cases = {
        {"system folder of a shared group",
         [&] { share(mSystemApplications, 0, staff, 02775); },
         userApplications(),
         {}},
        {"system folder world-writable and sticky",
         [&] { share(mSystemApplications, 0, 0, 01777); },
         mSystemApplications,
         {}},
        {"system folder world-writable", [&] { share(mSystemApplications, 0, 0, 0777); }, userApplications(), {}},
        {"the user's own folder writable by a shared group",
         [&] {
             share(mSystemApplications, 0, staff, 02775);
             share(userApplications(), 0, users, 02775);
         },
         userApplications(),
         {}},
        {"a user folder of another user",
         [&] {
             share(mSystemApplications, 0, staff, 02775);
             share(userApplications(), nobody, users, 0775);
         },
         std::nullopt,
         {8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(userApplications());
        fs::remove_all(mSystemApplications);
        c.prepare();
        mTelemetry->clear();
        InstallerUtils utils(mFileUtils);
        EXPECT_EQ(utils.installDestinationURL(), c.destination);
        EXPECT_EQ(mTelemetry->codes(), c.codes);
        if (!c.destination) continue;
        EXPECT_TRUE(platform::isPlacedByUserOrRoot(*c.destination, platform::PlacementRole::Holder));

        const std::string download = *utils.downloadDestinationURL();
        writeClient(download + "/Halvo.app", "44.1.0", "");
        for (const auto& item : fs::recursive_directory_iterator(download + "/Halvo.app")) {
            fs::permissions(item.path(), fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
        }
        utils.moveToInstallDirectory();
        EXPECT_EQ(utils.appDestinationURL(), *c.destination + "/Halvo.app");
        EXPECT_EQ(InstallerUtils(mFileUtils).installedBundleVersion("Orvan-Systems.Corlith"), "44.1.0")
            << "the next run finds the client it installed";
        EXPECT_FALSE(fs::exists(trashFiles()));
    }
}

// Another user (uid 54321) may add items of its own to a sticky shared folder (1777) and
// may place one at the client's name. Such an item is never moved, trashed or replaced: the
// client goes on to the user's own folder, whether the item was there when the folder was
// chosen or came while the client downloaded.
TEST_F(InstallerUtilsTest, AnotherUsersItemAtTheClientsNameStaysAndTheClientGoesToTheUsersFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give an item to another user";
    const uid_t stranger = 54321;
    const auto giveAway = [&](const std::string& item) {
        if (fs::is_directory(fs::symlink_status(item))) {
            for (const auto& entry : fs::recursive_directory_iterator(item)) {
                ASSERT_EQ(lchown(entry.path().c_str(), stranger, stranger), 0);
            }
        }
        ASSERT_EQ(lchown(item.c_str(), stranger, stranger), 0);
    };
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        bool cameDuringTheDownload;
    };
    const Case cases[] = {
        {"a bundle", [](const std::string& app) { writeClient(app, "99.0.0", ""); }, false},
        {"an empty folder", [](const std::string& app) { fs::create_directories(app); }, false},
        {"a file", [](const std::string& app) { std::ofstream(app) << "not a client"; }, false},
        {"a link to nothing", [](const std::string& app) { fs::create_symlink("/nonexistent", app); }, false},
        {"a bundle that came during the download", [](const std::string& app) { writeClient(app, "99.0.0", ""); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(userApplications());
        fs::remove_all(mSystemApplications);
        fs::remove_all(mHome.home() + "/.local/share/Trash");
        fs::create_directories(mSystemApplications);
        ASSERT_EQ(chmod(mSystemApplications.c_str(), 01777), 0);
        const std::string theirs = mSystemApplications + "/Halvo.app";
        struct stat before {};
        const auto place = [&] {
            c.make(theirs);
            giveAway(theirs);
            ASSERT_EQ(lstat(theirs.c_str(), &before), 0);
        };
        if (!c.cameDuringTheDownload) place();
        mTelemetry->clear();
        InstallerUtils utils(mFileUtils);

        EXPECT_EQ(utils.installDestinationURL(), c.cameDuringTheDownload ? mSystemApplications : userApplications());
        const std::string download = *utils.downloadDestinationURL();
        writeClient(download + "/Halvo.app", "44.1.0", "");
        if (c.cameDuringTheDownload) place();
        EXPECT_TRUE(utils.moveToInstallDirectory());

        EXPECT_EQ(mTelemetry->codes(), std::vector<int64_t>{});
        EXPECT_EQ(utils.appDestinationURL(), userApplications() + "/Halvo.app");
        EXPECT_EQ(infoValue(userApplications() + "/Halvo.app", "CFBundleShortVersionString"), "44.1.0");
        EXPECT_EQ(InstallerUtils(mFileUtils).installedApplicationPath("Orvan-Systems.Corlith"),
                  userApplications() + "/Halvo.app")
            << "the next run finds the client it installed";
        struct stat after {};
        ASSERT_EQ(lstat(theirs.c_str(), &after), 0) << "the other user's item is where it was";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, stranger);
        EXPECT_EQ(after.st_mtime, before.st_mtime) << "nothing put into it or taken out";
        if (fs::is_directory(fs::symlink_status(theirs)) && !fs::is_empty(theirs)) {
            EXPECT_EQ(infoValue(theirs, "CFBundleShortVersionString"), "99.0.0");
        }
        EXPECT_FALSE(fs::exists(mHome.home() + "/.local/share/Trash")) << "nothing went to the Trash";
    }
}

// A neighbour who may add to the sticky shared folder plants an item at the client's name
// after every check and just before the move, which then finds the name taken (EEXIST): the
// client goes on to the user's own folder, as it would have had the item been there from the
// start, and what the launch opens is the client moved there.
TEST_F(InstallerUtilsTest, AnItemPlantedBetweenTheCheckAndTheMoveSendsTheClientToTheUsersFolder) {
    ASSERT_EQ(chmod(mSystemApplications.c_str(), 01777), 0);
    const std::string theirs = mSystemApplications + "/Halvo.app";
    const std::string download = *mUtils->downloadDestinationURL();
    EXPECT_EQ(mUtils->installDestinationURL(), mSystemApplications);
    writeClient(download + "/Halvo.app", "44.1.0", "");
    std::vector<std::string> moves;
    mFileUtils->beforeMove = [&](const std::string&, const std::string& destination) {
        moves.push_back(destination);
        if (destination != theirs) return;
        writeClient(theirs, "99.0.0", "");
        // Another user's, where root can make it so.
        if (geteuid() == 0) {
            for (const auto& entry : fs::recursive_directory_iterator(theirs)) {
                ASSERT_EQ(lchown(entry.path().c_str(), 54321, 54321), 0);
            }
            ASSERT_EQ(lchown(theirs.c_str(), 54321, 54321), 0);
        }
    };

    EXPECT_TRUE(mUtils->moveToInstallDirectory());
    EXPECT_EQ(moves, (std::vector<std::string>{theirs, userApplications() + "/Halvo.app"}));
    EXPECT_EQ(mTelemetry->codes(), std::vector<int64_t>{});
    EXPECT_EQ(mUtils->appDestinationURL(), userApplications() + "/Halvo.app") << "what the launch opens";
    EXPECT_EQ(infoValue(userApplications() + "/Halvo.app", "CFBundleShortVersionString"), "44.1.0");
    EXPECT_EQ(infoValue(theirs, "CFBundleShortVersionString"), "99.0.0") << "the planted item stays as it is";
    EXPECT_EQ(mUtils->installDestinationURL(), userApplications());
    EXPECT_FALSE(fs::exists(download));
}

// The user's own folder, when a umask such as 002 left it writable for a shared group, is
// kept to the user alone: a change the user must be able to find out about and undo, so the
// log says it once, as a warning, with the folder and the mode it had.
TEST_F(InstallerUtilsTest, TakingTheGroupsWritePermissionFromTheUsersFolderIsWarnedOnceWithTheOldMode) {
    fs::create_directories(userApplications());
    ASSERT_EQ(chown(userApplications().c_str(), geteuid(), 100), 0);  // Debian's "users" group
    ASSERT_EQ(chmod(userApplications().c_str(), 02775), 0);
    mFileUtils->notWritable.insert(mSystemApplications);
    testsupport::LogCapture log;

    EXPECT_EQ(mUtils->installDestinationURL(), userApplications());
    EXPECT_EQ(mUtils->installDestinationURL(), userApplications());
    EXPECT_EQ(InstallerUtils(mFileUtils).installDestinationURL(), userApplications());
    EXPECT_EQ(testing_support::modeOf(userApplications()), 02755u);
    std::vector<corlith::LogComponents> told;
    for (const corlith::LogComponents& record : log.records()) {
        if (record.message.find("write permission") != std::string::npos) told.push_back(record);
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].level, "Warn");
    EXPECT_NE(told[0].message.find(userApplications()), std::string::npos) << told[0].message;
    EXPECT_NE(told[0].message.find("02775"), std::string::npos) << told[0].message;
}

TEST_F(InstallerUtilsTest, AFailedDownloadFolderIsReportedAndNotKept) {
    mFileUtils->itemReplacementError = true;
    EXPECT_EQ(mUtils->downloadDestinationURL(), std::nullopt);
    EXPECT_EQ(mTelemetry->reports(),
              (std::vector<std::pair<int64_t, std::string>>{{2, "Failed to create temporary download directory"}}));
    mFileUtils->itemReplacementError = false;
    EXPECT_TRUE(mUtils->downloadDestinationURL());
}

// ---- Moving into place ----

TEST_F(InstallerUtilsTest, AFreshInstallMovesTheApplicationIntoTheApplicationsFolder) {
    const std::string download = *mUtils->downloadDestinationURL();
    writeClient(download + "/Halvo.app", "44.1.0", "100");
    mHome.folder().write("tmp/unrelated.7z.part", "");

    mUtils->moveToInstallDirectory();
    EXPECT_EQ(mUtils->appDestinationURL(), mSystemApplications + "/Halvo.app");
    EXPECT_EQ(infoValue(mSystemApplications + "/Halvo.app", "CFBundleShortVersionString"), "44.1.0");
    EXPECT_FALSE(fs::exists(download + "/Halvo.app"));
    EXPECT_TRUE(mTelemetry->reports().empty());
    // Nothing was staged, so no launcher copy was made either.
    EXPECT_FALSE(fs::exists(upgradesFolder()));
    EXPECT_FALSE(fs::exists(finderFolder()));
}

TEST_F(InstallerUtilsTest, TheEarlierBundleNameIsInstalledUnderTheCurrentOne) {
    const std::string download = *mUtils->downloadDestinationURL();
    writeClient(download + "/Halvo Brumo.app", "44.1.0", "");
    mUtils->moveToInstallDirectory();
    EXPECT_EQ(mUtils->appDestinationURL(), mSystemApplications + "/Halvo.app");
    EXPECT_EQ(entriesOf(mSystemApplications), std::vector<std::string>{"Halvo.app"});
}

TEST_F(InstallerUtilsTest, AnInstalledCopyMakesTheNewVersionWaitInTheUpgradesFolder) {
    writeClient(mSystemApplications + "/Halvo.app", "44.1.0", "");
    writeBundle(finderFolder() + "/CorlithFinder.bundle",
                {"Orvan-Systems.Corlith.finder", "44.1.0", "100", "CorlithFinder"});
    const std::string download = *mUtils->downloadDestinationURL();
    writeClient(download + "/Halvo.app", "44.2.0", "101");

    mUtils->moveToInstallDirectory();
    EXPECT_TRUE(mTelemetry->reports().empty());
    // The launch opens the copy in place; the new version waits.
    EXPECT_EQ(mUtils->appDestinationURL(), mSystemApplications + "/Halvo.app");
    EXPECT_EQ(infoValue(mSystemApplications + "/Halvo.app", "CFBundleShortVersionString"), "44.1.0");

    const std::vector<std::string> staged = entriesOf(upgradesFolder());
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_TRUE(std::regex_match(staged[0],
                                 std::regex("44\\.2\\.0_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << staged[0];
    EXPECT_EQ(infoValue(upgradesFolder() + "/" + staged[0] + "/Halvo.app", "CFBundleShortVersionString"), "44.2.0");
    EXPECT_EQ(entriesOf(upgradesFolder() + "/" + staged[0]), std::vector<std::string>{"Halvo.app"});
    // The launcher copy was refreshed from the staged application, with nothing left over.
    EXPECT_EQ(entriesOf(finderFolder()), std::vector<std::string>{"CorlithFinder.bundle"});
    EXPECT_EQ(infoValue(finderFolder() + "/CorlithFinder.bundle", "internal_build_version"), "101");
    // A staged upgrade counts as the installed version.
    EXPECT_EQ(mUtils->getAlreadyInstalledClientVersion("Orvan-Systems.Corlith"), "44.2.0");
}

// An applications folder that cannot be read whole may hold an installed client: what is at
// the client's name is left as an installed one would be, never replaced nor trashed.
TEST_F(InstallerUtilsTest, AnInstalledCopyTheSearchCouldNotReadIsLeftAsItIs) {
    writeClient(mSystemApplications + "/Halvo.app", "44.1.0", "");
    const std::string download = *mUtils->downloadDestinationURL();
    writeClient(download + "/Halvo.app", "44.2.0", "101");

    {
        testing_support::ScopedFolderReadFailure failing({0, EIO, mSystemApplications});
        EXPECT_FALSE(mUtils->canSearchApplications("Orvan-Systems.Corlith"));
        EXPECT_EQ(mUtils->installedApplicationPath("Orvan-Systems.Corlith"), std::nullopt);
        mUtils->moveToInstallDirectory();
    }
    EXPECT_EQ(infoValue(mSystemApplications + "/Halvo.app", "CFBundleShortVersionString"), "44.1.0");
    EXPECT_FALSE(fs::exists(mHome.home() + "/.local/share/Trash")) << "nothing went to the Trash";
}

// A folder below an applications folder that opened and could then not be read whole (EACCES
// after one entry) may hold the installed client too: the applications cannot be searched, so
// the run ends as for an unreadable applications folder instead of installing a second copy.
TEST_F(InstallerUtilsTest, AFolderBelowRefusedPartWayIsNoFolderWithoutAClient) {
    const std::string vendor = mSystemApplications + "/vendor";
    writeClient(vendor + "/Halvo.app", "44.1.0", "");
    std::filesystem::create_directories(vendor + "/Other");
    EXPECT_TRUE(mUtils->canSearchApplications("Orvan-Systems.Corlith"));

    testing_support::ScopedFolderReadFailure failing({1, EACCES, vendor});
    EXPECT_FALSE(mUtils->canSearchApplications("Orvan-Systems.Corlith"));
    EXPECT_EQ(mUtils->installedApplicationPath("Orvan-Systems.Corlith"), std::nullopt);
}

// A version staged already (by a run that raced this one, say) is not staged again: one
// copy per version is all the client can use.
TEST_F(InstallerUtilsTest, AVersionStagedAlreadyIsNotStagedAgain) {
    writeClient(mSystemApplications + "/Halvo.app", "44.1.0", "");
    const std::string earlier = upgradesFolder() + "/44.2.0_0a1b2c3d-0000-4000-8000-00000000abcd";
    writeClient(earlier + "/Halvo.app", "44.2.0", "");
    const std::string download = *mUtils->downloadDestinationURL();
    writeClient(download + "/Halvo.app", "44.2.0", "");

    EXPECT_TRUE(mUtils->moveToInstallDirectory()) << "the copy in place is the client to launch";
    EXPECT_TRUE(mTelemetry->reports().empty());
    EXPECT_EQ(entriesOf(upgradesFolder()), std::vector<std::string>{"44.2.0_0a1b2c3d-0000-4000-8000-00000000abcd"});
    EXPECT_EQ(mUtils->appDestinationURL(), mSystemApplications + "/Halvo.app") << "the launch opens the copy in place";
    EXPECT_FALSE(std::filesystem::exists(download)) << "the download folder goes all the same";
}

TEST_F(InstallerUtilsTest, TheLauncherCopyIsReplacedOnlyByANewerBuildAndNeverLostToAFailedCopy) {
    struct Case {
        const char* name;
        std::string existingBuild;  // empty: no copy yet
        std::string newBuild;       // empty: the staged application carries no launcher
        bool copyFails;
        std::string expectedBuild;
        std::vector<int64_t> codes;
    } cases[] = {
        {"newer build replaces", "100", "101", false, "101", {}},
        {"same build kept", "100", "100", false, "100", {}},
        {"older build kept", "100", "99", false, "100", {}},
        {"first copy made", "", "100", false, "100", {}},
        {"no launcher in the application", "100", "", false, "100", {}},
        {"a failed copy keeps the old one", "100", "101", true, "100", {13}},
    };
    for (const Case& c : cases) {
        fs::remove_all(finderFolder());
        if (!c.existingBuild.empty()) {
            writeBundle(finderFolder() + "/CorlithFinder.bundle",
                        {"Orvan-Systems.Corlith.finder", "1", c.existingBuild, "CorlithFinder"});
        }
        const std::string staged =
            writeClient(mHome.folder() / (std::string(c.name) + "/Halvo.app"), "44.2.0", c.newBuild);
        mTelemetry->clear();
        mFileUtils->copyError = c.copyFails;

        mUtils->checkShouldUpdateLauncher(staged);
        EXPECT_EQ(mTelemetry->codes(), c.codes) << c.name;
        EXPECT_EQ(entriesOf(finderFolder()), std::vector<std::string>{"CorlithFinder.bundle"}) << c.name;
        EXPECT_EQ(infoValue(finderFolder() + "/CorlithFinder.bundle", "internal_build_version"), c.expectedBuild)
            << c.name;
    }
}

TEST_F(InstallerUtilsTest, AVersionThatIsNoPlainNameLeavesTheStagingFolderAsItIs) {
    writeClient(mSystemApplications + "/Halvo.app", "44.1.0", "");
    for (const std::string version : {"../../escaped", "44/2", "", ".."}) {
        fs::remove_all(upgradesFolder());
        InstallerUtils utils(mFileUtils);
        const std::string download = *utils.downloadDestinationURL();
        writeClient(download + "/Halvo.app", version, "101");
        mTelemetry->clear();

        utils.moveToInstallDirectory();
        EXPECT_EQ(mTelemetry->codes(), std::vector<int64_t>{6}) << version;
        const std::vector<std::string> staged = entriesOf(upgradesFolder());
        ASSERT_EQ(staged.size(), 1u) << version;
        EXPECT_EQ(staged[0][0], '_') << version;
        EXPECT_EQ(entriesOf(supportFolder()), std::vector<std::string>{"Halvobrumo_upgrades"}) << version;
        EXPECT_EQ(entriesOf(mHome.home() + "/.local/share"), std::vector<std::string>{"Orvan Corlith"}) << version;
        // A staging folder that kept its "_" name holds no usable upgrade: the installed
        // copy's version stands.
        EXPECT_EQ(utils.getAlreadyInstalledClientVersion("Orvan-Systems.Corlith"), "44.1.0") << version;
    }
}

TEST_F(InstallerUtilsTest, EachFailureOfTheMoveIsReportedAndMovesNothing) {
    // No download folder yet.
    EXPECT_FALSE(mUtils->moveToInstallDirectory());
    EXPECT_EQ(mTelemetry->codes(), std::vector<int64_t>{9});

    // A download folder without an application.
    const std::string download = *mUtils->downloadDestinationURL();
    fs::create_directory(download + "/Halvo.apps");
    mTelemetry->clear();
    EXPECT_FALSE(mUtils->moveToInstallDirectory());
    EXPECT_EQ(mTelemetry->reports(),
              (std::vector<std::pair<int64_t, std::string>>{{11, "Unable to find the application in directory"}}));

    // A folder that cannot be listed.
    mTelemetry->clear();
    EXPECT_EQ(mUtils->findAppInDirectory(mHome.folder() / "absent"), std::nullopt);
    EXPECT_EQ(mTelemetry->codes(), std::vector<int64_t>{10});

    // The move itself fails: the destination's folder is gone.
    writeClient(download + "/Halvo.app", "44.1.0", "");
    mTelemetry->clear();
    EXPECT_FALSE(mUtils->moveAppFromSourceDirectory(download + "/Halvo.app", mHome.folder() / "absent/Halvo.app"));
    EXPECT_EQ(mTelemetry->reports(),
              (std::vector<std::pair<int64_t, std::string>>{{12, "Failed to move application from source directory"}}));
    EXPECT_TRUE(fs::exists(download + "/Halvo.app"));
}

TEST_F(InstallerUtilsTest, AFailedMoveIntoTheUpgradesFolderLeavesNoStagingFolder) {
    writeClient(mSystemApplications + "/Halvo.app", "44.1.0", "");
    const std::string download = *mUtils->downloadDestinationURL();
    writeClient(download + "/Halvo.app", "44.2.0", "101");
    mFileUtils->moveErrorFrom.insert(download + "/Halvo.app");

    EXPECT_FALSE(mUtils->moveToInstallDirectory());
    EXPECT_EQ(mTelemetry->codes(), std::vector<int64_t>{12});
    // An empty "_" folder left there would read as an installed upgrade without a version,
    // and every later run would download and stage again.
    EXPECT_TRUE(entriesOf(upgradesFolder()).empty());
    EXPECT_EQ(mUtils->getAlreadyInstalledClientVersion("Orvan-Systems.Corlith"), "44.1.0");
    // The download folder goes whatever became of the move.
    EXPECT_FALSE(fs::exists(download));
}

// A stop heard at the last moment, after every check and just before the rename: nothing is
// put in place, nothing is reported as a failure, and neither the download folder nor a
// staging folder made for the move is left, for a fresh install and for a staged upgrade.
TEST_F(InstallerUtilsTest, AStopHeardJustBeforeTheRenameLeavesNothingInPlaceNorBehind) {
    for (bool upgrade : {false, true}) {
        SCOPED_TRACE(upgrade ? "a staged upgrade" : "a fresh install");
        fs::remove_all(mSystemApplications);
        fs::remove_all(upgradesFolder());
        fs::create_directories(mSystemApplications);
        if (upgrade) writeClient(mSystemApplications + "/Halvo.app", "44.1.0", "");
        mTelemetry->clear();
        InstallerUtils utils(mFileUtils);
        const std::string download = *utils.downloadDestinationURL();
        writeClient(download + "/Halvo.app", "44.2.0", "101");
        std::vector<std::string> moves;
        mFileUtils->beforeMove = [&](const std::string&, const std::string& destination) {
            moves.push_back(destination);
        };
        int asked = 0;
        utils.setMoveWanted([&] {
            ++asked;
            return false;
        });

        EXPECT_FALSE(utils.moveToInstallDirectory());
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(moves, std::vector<std::string>{});
        EXPECT_EQ(mTelemetry->codes(), std::vector<int64_t>{});
        EXPECT_FALSE(fs::exists(download));
        EXPECT_EQ(entriesOf(mSystemApplications),
                  upgrade ? std::vector<std::string>{"Halvo.app"} : std::vector<std::string>{});
        if (upgrade) {
            EXPECT_EQ(infoValue(mSystemApplications + "/Halvo.app", "CFBundleShortVersionString"), "44.1.0");
        }
        EXPECT_TRUE(entriesOf(upgradesFolder()).empty()) << "no staging folder is left";
        mFileUtils->beforeMove = nullptr;
    }
}

TEST_F(InstallerUtilsTest, TheDownloadFolderGoesAfterTheMoveAndWithTheUtilities) {
    const std::string download = *mUtils->downloadDestinationURL();
    writeClient(download + "/Halvo.app", "44.1.0", "");
    mHome.folder().write(download.substr(mHome.folder().path().size() + 1) + "/left.7z", "what a run left");
    mUtils->moveToInstallDirectory();
    EXPECT_TRUE(fs::exists(mSystemApplications + "/Halvo.app/Contents/Info.plist"));
    EXPECT_FALSE(fs::exists(download));

    // A run that ends without a move (a failure, a stop) loses its folder with the utilities.
    std::string another;
    {
        InstallerUtils utils(mFileUtils);
        another = *utils.downloadDestinationURL();
        mHome.folder().write(another.substr(mHome.folder().path().size() + 1) + "/partial.7z", "partial");
        utils.removeDownloadDestination();
        EXPECT_FALSE(fs::exists(another));
        utils.removeDownloadDestination();  // nothing left to do
        another = *utils.downloadDestinationURL();
        EXPECT_FALSE(fs::exists(another));  // kept for the run, not made anew
        fs::create_directories(another);
    }
    EXPECT_FALSE(fs::exists(another));
}

// The download folder must share a file system with where the application goes, or the move
// on the main thread becomes a copy of the whole application. The temporary folder is put on
// another file system than the user's folders, which needs one at hand.
TEST_F(InstallerUtilsTest, TheDownloadFolderSharesTheFileSystemOfTheStagingFolder) {
    struct stat shm {};
    struct stat home {};
    if (stat("/dev/shm", &shm) != 0 || stat(mHome.home().c_str(), &home) != 0 || shm.st_dev == home.st_dev ||
        access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second writable file system at /dev/shm";
    }
    testing_support::ScopedEnvironment environment;
    char pattern[] = "/dev/shm/corlith-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string otherSystem = pattern;
    struct RemovedAtEnd {
        std::string path;
        ~RemovedAtEnd() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removedAtEnd{otherSystem};
    environment.set("TMPDIR", otherSystem);
    environment.set("CORLITH_SYSTEM_APPLICATIONS_DIR", otherSystem + "/opt");
    fs::create_directories(otherSystem + "/opt");
    writeClient(otherSystem + "/opt/Halvo.app", "44.1.0", "");

    // A copy is installed: the new version goes to the upgrades folder below the home.
    InstallerUtils utils(mFileUtils);
    const std::string download = *utils.downloadDestinationURL();
    struct stat folder {};
    ASSERT_EQ(stat(download.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_dev, home.st_dev) << download;
    writeClient(download + "/Halvo.app", "44.2.0", "101");
    utils.moveToInstallDirectory();
    EXPECT_TRUE(mTelemetry->reports().empty());
    EXPECT_EQ(entriesOf(upgradesFolder()).size(), 1u);

    // A fresh install goes to the applications folder on the other file system.
    fs::remove_all(otherSystem + "/opt/Halvo.app");
    InstallerUtils fresh(mFileUtils);
    const std::string freshDownload = *fresh.downloadDestinationURL();
    ASSERT_EQ(stat(freshDownload.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_dev, shm.st_dev) << freshDownload;

    // Should the two ever differ after all, the move is refused rather than made a copy.
    writeClient(freshDownload + "/Halvo.app", "44.2.0", "");
    fs::create_directories(mHome.home() + "/elsewhere");
    mTelemetry->clear();
    fresh.moveAppFromSourceDirectory(freshDownload + "/Halvo.app", mHome.home() + "/elsewhere/Halvo.app");
    EXPECT_EQ(mTelemetry->codes(), std::vector<int64_t>{12});
    EXPECT_TRUE(fs::exists(freshDownload + "/Halvo.app/Contents/Info.plist"));
    EXPECT_FALSE(fs::exists(mHome.home() + "/elsewhere/Halvo.app"));
}

// ---- What earlier runs left ----

// Folders of the user's own that carry the names a run gives its folders are the user's:
// the clean-up at start removes only what a run made.
TEST_F(InstallerUtilsTest, TheCleanUpKeepsTheUsersFoldersThatOnlyLookLikeARuns) {
    const std::vector<std::string> mine = {
        userApplications() + "/.replacement-items-MINE01",
        mSystemApplications + "/.replacement-items-MINE02",
        mHome.folder() / "tmp/.replacement-items-MINE03",
        upgradesFolder() + "/.replacement-items-MINE04",
        upgradesFolder() + "/_0a1b2c3d-0000-4000-8000-0000000000ee",
    };
    for (const std::string& folder : mine) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        std::ofstream(folder + "/notes.txt") << "mine";
    }
    mUtils->removeItemsLeftByEarlierRuns();
    for (const std::string& folder : mine) EXPECT_TRUE(fs::exists(folder + "/notes.txt")) << folder;
}

// Where other users may rename what is in a folder (a shared group's, 2775), they could
// exchange a left folder's name for another folder's between the checks and the removal: the
// clean-up leaves such a folder alone, while it still cleans the user's own.
TEST_F(InstallerUtilsTest, TheCleanUpLeavesFoldersThatOthersMayChangeAlone) {
    const gid_t staff = 50;
    fs::create_directories(userApplications());
    const std::vector<std::string> places = {mSystemApplications, mHome.folder() / "tmp", userApplications()};
    for (const std::string& place : places) {
        std::unique_ptr<platform::HeldLock> hold;
        ASSERT_FALSE(platform::HeldLock::makeFolder(place + "/.replacement-items-Left01", hold));
        std::ofstream(place + "/.replacement-items-Left01/archive.7z") << "partial";
    }
    for (const std::string& place : {mSystemApplications, mHome.folder() / "tmp"}) {
        ASSERT_EQ(chown(place.c_str(), geteuid(), staff), 0);
        ASSERT_EQ(chmod(place.c_str(), 02775), 0);
    }

    mUtils->removeItemsLeftByEarlierRuns();
    EXPECT_TRUE(fs::exists(mSystemApplications + "/.replacement-items-Left01/archive.7z"));
    EXPECT_TRUE(fs::exists(mHome.folder() / "tmp/.replacement-items-Left01/archive.7z"));
    EXPECT_FALSE(fs::exists(userApplications() + "/.replacement-items-Left01")) << "the user's own folder is cleaned";
}

// Another run's clean-up may come at any moment, also the moment after one of this run's
// folders is made: the folder it hands out is already this run's.
TEST_F(InstallerUtilsTest, AnotherRunsCleanUpJustAfterAFolderIsMadeLeavesItToThisRun) {
    writeClient(mSystemApplications + "/Halvo.app", "44.1.0", "");
    InstallerUtils otherRun(std::make_shared<InstallerFileUtils>(nullptr));
    int cleanUps = 0;
    mFileUtils->afterFolderMade = [&] {
        otherRun.removeItemsLeftByEarlierRuns();
        ++cleanUps;
    };

    const std::optional<std::string> download = mUtils->downloadDestinationURL();
    ASSERT_TRUE(download);
    EXPECT_TRUE(fs::is_directory(*download)) << "the download folder was taken for a killed run's";
    writeClient(*download + "/Halvo.app", "44.2.0", "101");
    mUtils->moveToInstallDirectory();  // stages the new version beside the installed one
    EXPECT_TRUE(mTelemetry->reports().empty()) << mTelemetry->reports().front().second;
    const std::vector<std::string> staged = entriesOf(upgradesFolder());
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].rfind("44.2.0_", 0), 0u) << staged[0];
    EXPECT_TRUE(fs::exists(upgradesFolder() + "/" + staged[0] + "/Halvo.app/Contents/Info.plist"));
    EXPECT_GE(cleanUps, 2) << "a clean-up ran after the download folder and after the staging folder were made";
}

// A folder this run cannot hold is not its download folder: a run that can open no more
// files makes none, reports the failure and says why in its log.
TEST_F(InstallerUtilsTest, ADownloadFolderThatCannotBeHeldIsReportedAndNotMade) {
    ASSERT_EQ(mUtils->installDestinationURL(), mSystemApplications);
    testsupport::LogCapture log;
    mFileUtils->heldFolderError = true;
    const std::optional<std::string> download = mUtils->downloadDestinationURL();
    EXPECT_EQ(download, std::nullopt);
    EXPECT_EQ(mTelemetry->reports(),
              (std::vector<std::pair<int64_t, std::string>>{{2, "Failed to create temporary download directory"}}));
    const auto lines = log.messagesWith("Failed to create temporary download directory");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("could not be made and held for this run: Too many open files"), std::string::npos)
        << lines[0];
    EXPECT_TRUE(fs::is_empty(mHome.folder() / "tmp")) << "nothing made, nothing left of the making";
    EXPECT_TRUE(entriesOf(mSystemApplications).empty());
}

// The same race on two threads, left to the scheduler: a run makes download folders one
// after another while another run's clean-up sweeps the same folders without pause. Not one
// folder goes before the run that made it is done with it.
TEST_F(InstallerUtilsTest, FoldersMadeWhileAnotherRunCleansUpStayWithTheirRun) {
    constexpr int kRuns = 4000;
    std::atomic<bool> done{false};
    std::atomic<int> sweeps{0};
    std::thread otherRun([&] {
        InstallerUtils utils(std::make_shared<InstallerFileUtils>(nullptr));
        while (!done) {
            utils.removeItemsLeftByEarlierRuns();
            ++sweeps;
        }
    });
    while (sweeps == 0) std::this_thread::yield();
    int lost = 0;
    for (int run = 0; run < kRuns; ++run) {
        InstallerUtils utils(mFileUtils);
        const std::optional<std::string> download = utils.downloadDestinationURL();
        if (!download || !fs::is_directory(*download)) {
            ++lost;
            continue;
        }
        std::ofstream(*download + "/archive.7z") << "partial";
        if (!fs::exists(*download + "/archive.7z")) ++lost;
    }
    done = true;
    otherRun.join();
    EXPECT_EQ(lost, 0) << "of " << kRuns << " download folders, while the other run swept " << sweeps << " times";
}

// ---- Installed version and architecture ----

TEST_F(InstallerUtilsTest, TheInstalledClientsArchitectureComesFromItsExecutable) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> architecture;
    } cases[] = {
        {"ELF x86-64", installer_testing::elfX86_64(), std::string("macos")},
        {"ELF aarch64", installer_testing::elfAarch64(), std::string("macos_arm")},
        {"Mach-O x86_64", installer_testing::machOX86_64(), std::string("macos")},
        {"Mach-O arm64", installer_testing::machOArm64(), std::string("macos_arm")},
        {"a text", "#!/bin/sh\n", std::nullopt},
    };
    for (const Case& c : cases) {
        fs::remove_all(mSystemApplications + "/Halvo.app");
        writeClient(mSystemApplications + "/Halvo.app", "44.1.0", "", c.bytes);
        // A second file whose name sorts first: the declared executable is the one asked about.
        mHome.folder().write("opt/Halvo.app/Contents/MacOS/AAA helper", installer_testing::elfAarch64());
        EXPECT_EQ(mUtils->getAlreadyInstalledClientArchitecture(), c.architecture) << c.name;
    }
    // The answer only chooses a folder: a lookup that finds none is no result of the run's.
    EXPECT_EQ(mTelemetry->codes(), std::vector<int64_t>{});
}

TEST_F(InstallerUtilsTest, ACopyInTheTrashHasNoArchitectureNorVersionButStagedUpgradesStillCount) {
    writeClient(trashFiles() + "/Halvo.app", "44.1.0", "");
    EXPECT_EQ(mUtils->getAlreadyInstalledClientArchitecture(), std::nullopt);
    EXPECT_EQ(mUtils->getAlreadyInstalledClientVersion("Orvan-Systems.Corlith"), std::nullopt);

    fs::create_directories(upgradesFolder() + "/44.9.0_1");
    EXPECT_EQ(mUtils->getAlreadyInstalledClientVersion("Orvan-Systems.Corlith"), "44.9.0");
}

TEST_F(InstallerUtilsTest, TheNewestStagedVersionIsTheGreatestByVersionOrder) {
    writeClient(mSystemApplications + "/Halvo.app", "44.1.0", "");
    // No upgrades folder: the installed bundle's version.
    EXPECT_EQ(mUtils->getAlreadyInstalledClientVersion("Orvan-Systems.Corlith"), "44.1.0");
    EXPECT_EQ(mUtils->latestInstalledUpgradeVersion(upgradesFolder()), std::nullopt);

    // A working folder of a run (hidden) is no staged version, even alone.
    fs::create_directories(upgradesFolder() + "/.replacement-items-Ab12Cd");
    EXPECT_EQ(mUtils->latestInstalledUpgradeVersion(upgradesFolder()), std::nullopt);
    EXPECT_EQ(mUtils->getAlreadyInstalledClientVersion("Orvan-Systems.Corlith"), "44.1.0");

    // Text order would answer 44.9.0; the names that are no version rank below every version.
    fs::create_directories(upgradesFolder() + "/44.9.0_aaa");
    fs::create_directories(upgradesFolder() + "/44.10.0_bbb");
    fs::create_directories(upgradesFolder() + "/44.2.0_ccc");
    fs::create_directories(upgradesFolder() + "/zz_ddd");
    mHome.folder().write("home/.local/share/Orvan Corlith/Halvobrumo_upgrades/45.0.0_file", "not a folder");
    EXPECT_EQ(mUtils->latestInstalledUpgradeVersion(upgradesFolder()), "44.10.0");
    EXPECT_EQ(mUtils->getAlreadyInstalledClientVersion("Orvan-Systems.Corlith"), "44.10.0");
    EXPECT_EQ(mUtils->getAlreadyInstalledClientVersion("Other.Identifier"), "44.10.0");
    EXPECT_EQ(mUtils->installedBundleVersion("Other.Identifier"), std::nullopt);

    fs::create_directories(upgradesFolder() + "/100.0.0_eee");
    EXPECT_EQ(mUtils->latestInstalledUpgradeVersion(upgradesFolder()), "100.0.0");
}

TEST_F(InstallerUtilsTest, AnAppleSiliconClientUnderTranslationUsesTheArmUpgradesFolder) {
    platform::Machine::Overrides overrides;
    overrides.translated = true;
    platform::Machine::setOverridesForTesting(overrides);
    writeClient(mSystemApplications + "/Halvo.app", "44.1.0", "", installer_testing::elfAarch64());
    fs::create_directories(upgradesFolder() + "/44.5.0_intel");
    fs::create_directories(upgradesFolder() + "_arm/44.6.0_arm");
    EXPECT_EQ(mUtils->getAlreadyInstalledClientVersion("Orvan-Systems.Corlith"), "44.6.0");

    fs::remove_all(mSystemApplications + "/Halvo.app");
    writeClient(mSystemApplications + "/Halvo.app", "44.1.0", "", installer_testing::elfX86_64());
    EXPECT_EQ(mUtils->getAlreadyInstalledClientVersion("Orvan-Systems.Corlith"), "44.5.0");
}

TEST_F(InstallerUtilsTest, InstalledStatusVersionAndArchitectureDescribeOneCopy) {
    auto utils = std::make_shared<InstallerUtils>(mFileUtils);
    webinstaller::CorlithSetupManager setup(nullptr, utils);
    const std::string fullUpgrade = supportFolder() + "/Halvobrumo_fullupgrade";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> copies;  // path, executable bytes
        int32_t status;
        std::string version;
        std::optional<std::string> architecture;
    } cases[] = {
        {"nothing", {}, 2, "", std::nullopt},
        {"only in the full-upgrade folder",
         {{fullUpgrade + "/Halvo.app", installer_testing::elfX86_64()}},
         2,
         "",
         std::nullopt},
        // The workspace meets the excluded copy first; the one that counts lies further on.
        {"an excluded copy found first",
         {{mSystemApplications + "/Halvobrumo_upgrades/Halvo.app", installer_testing::elfAarch64()},
          {userApplications() + "/Halvo.app", installer_testing::elfX86_64()}},
         1,
         "44.1.0",
         std::string("macos")},
    };
    for (const Case& c : cases) {
        for (const auto& folder : {mSystemApplications, userApplications(), supportFolder()}) fs::remove_all(folder);
        fs::create_directories(mSystemApplications);
        std::string version = "44.0.0";
        for (const auto& [path, bytes] : c.copies) {
            writeClient(path, version, "", bytes);
            version = "44.1.0";
        }
        EXPECT_EQ(setup.getInstalledStatus(), std::make_pair(c.status, 0)) << c.name;
        EXPECT_EQ(setup.getInstalledVersion(), c.version) << c.name;
        EXPECT_EQ(setup.getInstalledArchitecture(), c.architecture) << c.name;
    }
}

TEST_F(InstallerUtilsTest, TrashAndUpgradeCopiesDoNotCountAsInstalled) {
    struct Case {
        std::string path;
        bool excluded;
    } cases[] = {
        {"/Users/u/.Trash/Halvo.app", true},
        {"/media/disk/.Trash-1000/files/Halvo.app", true},
        {trashFiles() + "/Halvo.app", true},
        {supportFolder() + "/Halvobrumo_upgrades/44.2.0_x/Halvo.app", true},
        {supportFolder() + "/Halvobrumo_upgrades_arm/44.2.0_x/Halvo.app", true},
        {supportFolder() + "/Halvobrumo_upgrades_old/44.2.0_x/Halvo.app", false},
        {"/opt/My.Trash/Halvo.app", false},
        {"/opt/Halvo.app", false},
    };
    for (const Case& c : cases) EXPECT_EQ(mUtils->isExcludedInstallDirectory(c.path), c.excluded) << c.path;
}

TEST(InstallerUtilsText, RemovingTheSuffixAfterTheLastUnderscore) {
    EXPECT_EQ(InstallerUtils::removeSubstringFromLastUnderscore("44.2.0_6f1c"), "44.2.0");
    EXPECT_EQ(InstallerUtils::removeSubstringFromLastUnderscore("a_b_c"), "a_b");
    EXPECT_EQ(InstallerUtils::removeSubstringFromLastUnderscore("_6f1c"), "");
    EXPECT_EQ(InstallerUtils::removeSubstringFromLastUnderscore("44.2.0"), "44.2.0");
}

}  // namespace
