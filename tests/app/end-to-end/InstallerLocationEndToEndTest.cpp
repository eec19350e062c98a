// Where the installer puts the client and what it takes for an installed client, run by run:
// applications folders that other users may write to (a shared group's, or world-writable
// with the sticky bit), and a client reached through a link. The installer must find on the
// next run what it installed, never put away a client it may trust, and never start one that
// another user could have placed.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/app/end-to-end/InstallerEndToEndSupport.h"

namespace fs = std::filesystem;
using e2e::bundleVersion;
using e2e::InstallerOutcome;
using e2e::LocalUpgradeService;
using e2e::RunHome;

namespace {

const gid_t kStaffGroup = 50;  // Debian's shared "staff" and "users" groups
const gid_t kUsersGroup = 100;
const uid_t kNobody = 65534;

class InstallerLocationEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        mHome = std::make_unique<RunHome>(mFolder.path());
        mService = std::make_unique<LocalUpgradeService>(mFolder.path(), mHome->defaultsFile(),
                                                         LocalUpgradeService::Options{});
        ASSERT_TRUE(mService->ready()) << mService->failure();
    }

    // Runs the silent installer with the process's umask set to `mask`, and answers the
    // installation result of the event it sent.
    std::string run(mode_t mask = 022) {
        const size_t before = mService->resultEvents().size();
        const mode_t previous = umask(mask);
        const InstallerOutcome outcome = mHome->runInstaller(CORLITH_INSTALLER_EXECUTABLE, {"/silent", "true"});
        umask(previous);
        EXPECT_TRUE(outcome.started && outcome.endedInTime && outcome.exit.succeeded()) << outcome.exit.status;
        if (!e2e::waitFor([&] { return mService->resultEvents().size() > before; }, std::chrono::seconds(5)))
            return "no result event";
        const auto fields = mService->resultEvents().back().at("fields");
        return fields.at("installationResult").as_string() + " " + fields.at("errorCode").as_string();
    }

    // Everything in the run's Trash folders, wherever a desktop would look.
    std::vector<std::string> trashed() const {
        std::vector<std::string> items;
        for (const char* top : {"home", "opt"}) {
            for (const auto& entry : fs::recursive_directory_iterator(mFolder.path() + "/" + top)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind(".Trash", 0) == 0 || name == "Trash") items.push_back(entry.path().string());
            }
        }
        return items;
    }

    size_t downloads() const {
        const std::string access = mService->accessLog();
        size_t count = 0;
        for (size_t at = access.find("/packages/"); at != std::string::npos; at = access.find("/packages/", at + 1)) {
            ++count;
        }
        return count;
    }

    static mode_t modeOf(const std::string& path) {
        struct stat status {};
        return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }

    std::string systemApplications() const { return mHome->applications(); }
    std::string userApplications() const { return mHome->home() + "/Applications"; }

    testing_support::TestFolder mFolder;
    std::unique_ptr<RunHome> mHome;
    std::unique_ptr<LocalUpgradeService> mService;
};

void share(const std::string& folder, gid_t group, mode_t mode) {
    fs::create_directories(folder);
    ASSERT_EQ(chown(folder.c_str(), 0, group), 0);
    ASSERT_EQ(chmod(folder.c_str(), mode), 0);
}

// The client goes where the next run finds it again: a folder that a shared group may change
// is passed over for one nobody else may, a sticky folder protects the client like a private
// one. The second and third runs find it up to date, and nothing ever goes to the Trash.
TEST_F(InstallerLocationEndToEndTest, AClientInASharedOrStickyFolderIsFoundAgainAndNeverTrashed) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        mode_t umask;
        // Where the client is to end up, relative to the run's folder.
        std::string installedIn;
    };
    const Case cases[] = {
        {"system folder of the staff group (2775)", [this] { share(systemApplications(), kStaffGroup, 02775); }, 022,
         "home/Applications"},
        {"system folder world-writable and sticky (1777)", [this] { share(systemApplications(), 0, 01777); }, 022,
         "opt"},
        // Without per-user groups, umask 002 leaves everything a user makes writable by the
        // group of all users.
        {"user folder of the users group (2775), umask 002",
         [this] {
             share(systemApplications(), kStaffGroup, 02775);
             share(userApplications(), kUsersGroup, 02775);
             share(mFolder.path() + "/tmp", kUsersGroup, 02775);
         },
         002, "home/Applications"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            ASSERT_NO_FATAL_FAILURE(SetUp());
        }
        c.prepare();
        EXPECT_EQ(run(c.umask), "Succeeded 0");
        const std::string app = mFolder.path() + "/" + c.installedIn + "/Halvo.app";
        EXPECT_EQ(bundleVersion(app), "44.2.0");
        for (int again = 2; again <= 3; ++again) {
            SCOPED_TRACE(again);
            EXPECT_EQ(run(c.umask), "NoChange 0");
        }
        EXPECT_EQ(downloads(), 1u);
        EXPECT_EQ(trashed(), std::vector<std::string>{});
        EXPECT_EQ(bundleVersion(app), "44.2.0");
        for (const std::string& part :
             {app, app + "/Contents", app + "/Contents/MacOS", app + "/Contents/Info.plist"}) {
            EXPECT_EQ(modeOf(part) & 022, 0u) << part << " may be changed by others";
        }
        mService.reset();
        fs::remove_all(mFolder.path());
        fs::create_directories(mFolder.path());
    }
}

// A newer client reached through a link in the system applications folder: started as the
// installed client when only root could have placed the link, never when another user owns
// it. A refused link, being another user's, stays as it is: the client goes to the user's
// own folder, and the client the link led to stays untouched.
TEST_F(InstallerLocationEndToEndTest, AClientBehindALinkCountsOnlyWhenItsOwnerIsTheUserOrRoot) {
    struct Case {
        const char* name;
        uid_t linkOwner;
        bool trusted;
    };
    const Case cases[] = {
        {"root's link", 0, true},
        {"another user's link", kNobody, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            ASSERT_NO_FATAL_FAILURE(SetUp());
        }
        const std::string newer = mFolder.path() + "/clients/Halvo.app";
        ASSERT_EQ(e2e::makeClientBundle(mFolder.path() + "/made", "99.0.0", newer), "");
        // The newer client tells apart its own start from the sample client's.
        const std::string marker = mFolder.path() + "/newer-client-started";
        const std::string executable = newer + "/Contents/MacOS/Halvo";
        fs::remove(executable);
        std::ofstream(executable) << "#!/bin/sh\necho started > '" << marker << "'\n";
        fs::permissions(executable, fs::perms(0755));
        const std::string link = systemApplications() + "/Halvo.app";
        fs::create_directory_symlink(newer, link);
        ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);

        if (c.trusted) {
            EXPECT_EQ(run(), "NoChange 0");
            EXPECT_TRUE(e2e::waitFor([&] { return fs::exists(marker); }, std::chrono::seconds(5)))
                << "the newer client is started";
            EXPECT_EQ(downloads(), 0u);
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(trashed(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(run(), "Succeeded 0");
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(fs::read_symlink(link), newer);
            EXPECT_EQ(bundleVersion(userApplications() + "/Halvo.app"), "44.2.0");
            EXPECT_TRUE(e2e::waitFor([&] { return fs::exists(mHome->launchRecord()); }, std::chrono::seconds(5)))
                << "the client just installed is started";
            EXPECT_FALSE(fs::exists(marker)) << "another user's link is never followed to a program";
            EXPECT_EQ(trashed(), std::vector<std::string>{});
        }
        EXPECT_EQ(bundleVersion(newer), "99.0.0") << "the linked client is left as it was";
        mService.reset();
        fs::remove_all(mFolder.path());
        fs::create_directories(mFolder.path());
    }
}

// In a sticky shared folder (1777) another user (uid 54321) placed a bundle of its own at the
// client's name. It is neither started, moved, trashed nor replaced: the client goes to the
// user's own folder, where the next run finds it up to date.
TEST_F(InstallerLocationEndToEndTest, AnotherUsersBundleInAStickyFolderStaysAndTheClientGoesToTheUsersFolder) {
    const uid_t stranger = 54321;
    share(systemApplications(), 0, 01777);
    const std::string theirs = systemApplications() + "/Halvo.app";
    ASSERT_EQ(e2e::makeClientBundle(mFolder.path() + "/made", "99.0.0", theirs), "");
    const std::string marker = mFolder.path() + "/their-bundle-started";
    const std::string executable = theirs + "/Contents/MacOS/Halvo";
    fs::remove(executable);
    std::ofstream(executable) << "#!/bin/sh\necho started > '" << marker << "'\n";
    fs::permissions(executable, fs::perms(0755));
    ASSERT_EQ(lchown(theirs.c_str(), stranger, stranger), 0);
    for (const auto& entry : fs::recursive_directory_iterator(theirs)) {
        ASSERT_EQ(lchown(entry.path().c_str(), stranger, stranger), 0);
    }
    struct stat before {};
    ASSERT_EQ(lstat(theirs.c_str(), &before), 0);

    EXPECT_EQ(run(), "Succeeded 0");
    EXPECT_EQ(bundleVersion(userApplications() + "/Halvo.app"), "44.2.0");
    EXPECT_TRUE(e2e::waitFor([&] { return fs::exists(mHome->launchRecord()); }, std::chrono::seconds(5)))
        << "the client just installed is started";
    EXPECT_EQ(run(), "NoChange 0");
    EXPECT_EQ(downloads(), 1u);

    struct stat after {};
    ASSERT_EQ(lstat(theirs.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, stranger);
    EXPECT_EQ(bundleVersion(theirs), "99.0.0");
    EXPECT_FALSE(fs::exists(marker)) << "another user's bundle is never started";
    EXPECT_EQ(trashed(), std::vector<std::string>{});
}

}  // namespace
