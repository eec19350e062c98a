// The installer binary, silent, against the local upgrade service: a fresh install, a client
// already up to date, a staged upgrade, an archive whose checksum is wrong, a service that is
// down, upgrade-only with nothing installed, and a quit in the middle of the download. Each
// run is checked by its exit status, the installed tree, the argument the launched client
// recorded, the result event the metrics service received, the log, and what the run left in
// its home, applications and temporary folders.

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/app/end-to-end/InstallerEndToEndSupport.h"

namespace fs = std::filesystem;
using e2e::InstallerOutcome;
using e2e::LocalUpgradeService;
using e2e::RunHome;

namespace {

const std::vector<std::string> kSilent = {"/silent", "true"};

std::string bundleVersion(const std::string& app) {
    const std::string plist = e2e::readFile(app + "/Contents/Info.plist");
    const std::string key = "<key>CFBundleShortVersionString</key><string>";
    const size_t at = plist.find(key);
    if (at == std::string::npos) return {};
    return plist.substr(at + key.size(), plist.find('<', at + key.size()) - at - key.size());
}

class InstallerEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override { mHome = std::make_unique<RunHome>(mFolder.path()); }

    void startService(const LocalUpgradeService::Options& options = {}) {
        mService = std::make_unique<LocalUpgradeService>(mFolder.path(), mHome->defaultsFile(), options);
        ASSERT_TRUE(mService->ready()) << mService->failure();
    }

    InstallerOutcome run(std::vector<std::string> arguments = kSilent,
                         const std::function<void(platform::Process&)>& whileRunning = {}) {
        InstallerOutcome outcome = mHome->runInstaller(CORLITH_INSTALLER_EXECUTABLE, arguments, {}, whileRunning);
        EXPECT_TRUE(outcome.started);
        EXPECT_TRUE(outcome.endedInTime) << "the installer did not end by itself";
        return outcome;
    }

    // An installed client: the sample client's bundle at `version`, in the applications folder.
    void installClient(const std::string& version) {
        LocalUpgradeService::Options options;
        options.version = version;
        options.down = true;
        const std::string stage = mFolder.path() + "/installed-" + version;
        fs::create_directories(stage);
        LocalUpgradeService maker(stage, stage + "/unused.plist", options);
        ASSERT_TRUE(maker.ready()) << maker.failure();
        fs::rename(stage + "/service/stage/Halvo.app", mHome->applications() + "/Halvo.app");
        fs::remove_all(stage);
    }

    // The one result event the run sent, with the code expected.
    void expectOneResult(const std::string& code, const std::string& installationResult) {
        ASSERT_TRUE(e2e::waitFor([&] { return !mService->resultEvents().empty(); }, std::chrono::seconds(5)));
        const auto events = mService->resultEvents();
        ASSERT_EQ(events.size(), 1u) << "one result event per process";
        const auto& fields = events[0].at("fields");
        EXPECT_EQ(fields.at("errorCode").as_string(), code);
        EXPECT_EQ(fields.at("installationResult").as_string(), installationResult);
        EXPECT_TRUE(fields.at("silent").as_bool());
    }

    std::string recordedLaunch() const {
        if (!e2e::waitFor([&] { return fs::exists(mHome->launchRecord()); }, std::chrono::seconds(5))) return {};
        std::string text = e2e::readFile(mHome->launchRecord());
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    // What a run leaves beside the installed client: its log files, its lock file, the
    // client's record.
    std::set<std::string> withoutLogs(std::set<std::string> items) const {
        for (auto it = items.begin(); it != items.end();) {
            if (it->rfind("home/.local/state/Logs/", 0) == 0 ||
                it->rfind("home/.local/state/Orvan-Systems.Corlith.WebInstaller/", 0) == 0) {
                it = items.erase(it);
            } else {
                ++it;
            }
        }
        return items;
    }

    testing_support::TestFolder mFolder;
    std::unique_ptr<RunHome> mHome;
    std::unique_ptr<LocalUpgradeService> mService;
};

}  // namespace

TEST_F(InstallerEndToEndTest, FreshInstallMovesTheClientIntoPlaceAndLaunchesIt) {
    startService();
    const InstallerOutcome outcome = run();
    EXPECT_TRUE(outcome.exit.succeeded()) << outcome.exit.status;

    const std::string app = mHome->applications() + "/Halvo.app";
    EXPECT_EQ(bundleVersion(app), "44.2.0");
    EXPECT_TRUE(fs::exists(app + "/Contents/MacOS/Halvo"));
    // Not started from a disk image: there is no meeting to join, so no launch argument.
    ASSERT_TRUE(e2e::waitFor([&] { return fs::exists(mHome->launchRecord()); }, std::chrono::seconds(5)))
        << "the client was not launched";
    EXPECT_EQ(recordedLaunch(), "");
    expectOneResult("0", "Succeeded");
    EXPECT_EQ(mService->resultEvents()[0].at("context").at("location").at("country").as_string(), "NO")
        << "the region comes from the local service too";

    const std::string log = mHome->log();
    EXPECT_NE(log.find("Logger initialised"), std::string::npos) << "the run's first line is kept";
    EXPECT_NE(log.find("State machine initialised"), std::string::npos);
    EXPECT_NE(log.find("Certificate is NOT pinned."), std::string::npos) << "the local CA is no known root";
    EXPECT_NE(log.find("Exiting the installer"), std::string::npos) << "the exit flushed the log";
    EXPECT_NE(mService->accessLog().find("/packages/Halvo-44.2.0.7z"), std::string::npos);

    // Nothing of the run is left but the installed client, the client's record and the log.
    std::set<std::string> left = withoutLogs(mHome->itemsLeft());
    for (auto it = left.begin(); it != left.end();) {
        it = it->rfind("opt/Halvo.app/", 0) == 0 ? left.erase(it) : std::next(it);
    }
    EXPECT_EQ(left, (std::set<std::string>{"home/.local/state/halvo-sample-client/launch-arguments.txt"}));
}

// A real disk image, where the machine lets the test mount one: the installer bundle on a
// read-only ext4 image whose where-from attribute carries the meeting URL. The launched client
// then receives the meeting, and the image file is removed after the launch.
TEST_F(InstallerEndToEndTest, FromADiskImageTheClientJoinsTheMeetingAndTheImageGoes) {
    const std::string image = mFolder.path() + "/Downloads/Halvo Installer.img";
    const std::string mountPoint = mFolder.path() + "/mnt";
    const std::string meeting = "https://meet.halvo.test/j/4711?a=s&rc=3&cr=corr-e2e-0001";
    e2e::DiskImage::Made made = e2e::DiskImage::make(image, mountPoint, CORLITH_INSTALLER_BUNDLE, meeting);
    if (!made.skipReason.empty()) GTEST_SKIP() << made.skipReason;
    ASSERT_TRUE(made.image) << made.failure;
    const std::unique_ptr<e2e::DiskImage> mounted = std::move(made.image);
    startService();

    InstallerOutcome outcome = mHome->runInstaller(mounted->executable(), kSilent);
    EXPECT_TRUE(outcome.endedInTime && outcome.exit.succeeded()) << outcome.exit.status;

    EXPECT_EQ(bundleVersion(mHome->applications() + "/Halvo.app"), "44.2.0");
    const std::string launched = recordedLaunch();
    EXPECT_EQ(launched.rfind("halvo://", 0), 0u) << launched;
    EXPECT_NE(launched.find("cr=corr-e2e-0001"), std::string::npos) << launched;
    EXPECT_NE(launched.find("rc=3"), std::string::npos) << launched;
    expectOneResult("0", "Succeeded");
    EXPECT_FALSE(fs::exists(image)) << "the installer's image is removed after the launch";
}

TEST_F(InstallerEndToEndTest, AClientUpToDateIsOpenedWithoutADownload) {
    ASSERT_NO_FATAL_FAILURE(installClient("44.2.0"));
    startService();
    const InstallerOutcome outcome = run();
    EXPECT_TRUE(outcome.exit.succeeded());

    EXPECT_EQ(bundleVersion(mHome->applications() + "/Halvo.app"), "44.2.0");
    EXPECT_TRUE(e2e::waitFor([&] { return fs::exists(mHome->launchRecord()); }, std::chrono::seconds(5)))
        << "the installed client is opened";
    EXPECT_EQ(mService->accessLog().find("/packages/"), std::string::npos) << "nothing was downloaded";
    expectOneResult("0", "NoChange");
}

TEST_F(InstallerEndToEndTest, AnOlderClientGetsTheUpgradeStagedBesideIt) {
    ASSERT_NO_FATAL_FAILURE(installClient("44.1.0"));
    startService();
    const InstallerOutcome outcome = run();
    EXPECT_TRUE(outcome.exit.succeeded());

    EXPECT_EQ(bundleVersion(mHome->applications() + "/Halvo.app"), "44.1.0") << "the installed copy stays";
    // The upgrade waits in the client's upgrades folder below the home.
    std::vector<std::string> staged;
    for (const auto& entry : fs::recursive_directory_iterator(mHome->home())) {
        if (entry.path().filename() == "Halvo.app") staged.push_back(entry.path().string());
    }
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_NE(staged[0].find("_upgrades/44.2.0_"), std::string::npos) << staged[0];
    EXPECT_EQ(bundleVersion(staged[0]), "44.2.0");
    expectOneResult("0", "Succeeded");
}

// The installed client's executable is a script that `file` names no processor of: the
// lookup only chooses the upgrades folder, and the upgrade staged there is still a success.
TEST_F(InstallerEndToEndTest, AnInstalledClientOfUnknownArchitectureStillGetsItsUpgradeReportedAsSuccess) {
    ASSERT_NO_FATAL_FAILURE(installClient("44.1.0"));
    const std::string executable = mHome->applications() + "/Halvo.app/Contents/MacOS/Halvo";
    fs::rename(executable, executable + ".bin");
    std::ofstream(executable) << "#!/bin/sh\nexec \"$0.bin\" \"$@\"\n";
    fs::permissions(executable, fs::perms::owner_all);
    startService();
    const InstallerOutcome outcome = run();
    EXPECT_TRUE(outcome.exit.succeeded());

    EXPECT_NE(mHome->log().find("Error retrieving architecture for file at path"), std::string::npos);
    bool staged = false;
    for (const auto& entry : fs::recursive_directory_iterator(mHome->home())) {
        staged = staged || (entry.path().filename() == "Halvo.app" &&
                            entry.path().string().find("_upgrades/44.2.0_") != std::string::npos);
    }
    EXPECT_TRUE(staged) << "the upgrade was not staged";
    expectOneResult("0", "Succeeded");
}

// Runs that fail: the exit status stays 0 (the installer ends by its own exit), the failure
// goes to the metrics service, nothing is promoted into the applications folder and no
// download is left behind.
TEST_F(InstallerEndToEndTest, FailedRunsReportTheirCodeAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        LocalUpgradeService::Options service;
        std::vector<std::string> arguments;
        std::string code;  // empty: the metrics service is down too
        std::string installationResult;
        const char* logLine;
    };
    LocalUpgradeService::Options wrongChecksum;
    wrongChecksum.checksum = std::string(64, '0');
    LocalUpgradeService::Options down;
    down.down = true;
    const Case cases[] = {
        {"wrong checksum", wrongChecksum, kSilent, "1", "Failed", "Install did fail with error: 3"},
        {"service down", down, kSilent, "", "", "Install did fail with error: 1"},
        {"upgrade only, nothing installed", {}, {"/silent", "true", "/upgradeOnly", "1"}, "12", "NoChange", "Exiting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        startService(c.service);
        const InstallerOutcome outcome = run(c.arguments);
        EXPECT_TRUE(outcome.exit.succeeded());
        EXPECT_FALSE(fs::exists(mHome->applications() + "/Halvo.app"));
        if (!c.code.empty()) expectOneResult(c.code, c.installationResult);
        EXPECT_NE(mHome->log().find(c.logLine), std::string::npos);
        EXPECT_EQ(withoutLogs(mHome->itemsLeft()), std::set<std::string>{}) << "nothing left";
        mService.reset();
        fs::remove_all(mFolder.path());
        fs::create_directories(mFolder.path());
    }
}

// No display and no /silent: the run cannot show its failure view to anyone, so it ends by
// itself as a silent one does, sends its result and says why in its log.
TEST_F(InstallerEndToEndTest, WithoutADisplayAFailedRunEndsAndReportsAsASilentOne) {
    LocalUpgradeService::Options wrongChecksum;
    wrongChecksum.checksum = std::string(64, '0');
    startService(wrongChecksum);
    const InstallerOutcome outcome = mHome->runInstaller(CORLITH_INSTALLER_EXECUTABLE, {"/upgradeOnly", "0"},
                                                         {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
                                                         {}, std::chrono::seconds(60));
    ASSERT_TRUE(outcome.started);
    EXPECT_TRUE(outcome.endedInTime) << "the installer waited for a click nobody can make";
    EXPECT_TRUE(outcome.exit.succeeded());
    ASSERT_TRUE(e2e::waitFor([&] { return !mService->resultEvents().empty(); }, std::chrono::seconds(5)));
    const auto events = mService->resultEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("fields").at("errorCode").as_string(), "1");
    EXPECT_EQ(events[0].at("fields").at("installationResult").as_string(), "Failed");
    EXPECT_NE(mHome->log().find("No display available: running without a window"), std::string::npos);
    EXPECT_FALSE(fs::exists(mHome->applications() + "/Halvo.app"));
}

// SIGTERM while the archive is coming in: a silent run takes it as "Quit", stops the engine
// and ends within the quit's delay, with one result event (cancelled) and no partial archive.
TEST_F(InstallerEndToEndTest, AQuitDuringTheDownloadStopsAndCleansUp) {
    LocalUpgradeService::Options slow;
    slow.paddingMiB = 4;
    slow.limitRate = "256k";
    startService(slow);
    const auto partialArchive = [&] { return e2e::archiveDownloadHasBegun(mFolder.path()); };
    const auto started = std::chrono::steady_clock::now();
    const InstallerOutcome outcome = run(kSilent, [&](platform::Process& installer) {
        ASSERT_TRUE(e2e::waitFor(partialArchive, std::chrono::seconds(30))) << "the download never began";
        installer.signal(SIGTERM);
    });
    EXPECT_TRUE(outcome.exit.succeeded());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "the download was not stopped";
    EXPECT_FALSE(partialArchive());
    EXPECT_FALSE(fs::exists(mHome->applications() + "/Halvo.app"));
    expectOneResult("106", "NoChange");
    EXPECT_NE(mHome->log().find("Stopping the installer"), std::string::npos);
    EXPECT_EQ(withoutLogs(mHome->itemsLeft()), std::set<std::string>{});
}

namespace {

// The upgrades folder of an Intel client below the run's home.
std::string upgradesFolder(const RunHome& home) {
    return home.home() + "/.local/share/Orvan Corlith/Halvobrumo_upgrades";
}

// Another process holding the folder as a live installer does, until it is killed.
std::unique_ptr<platform::Process> holdLikeALiveInstaller(const std::string& folder) {
    const std::string held = folder + ".held";
    platform::ProcessOptions options;
    options.arguments = {"sh", "-c", "exec 9<\"$0\"; flock -s 9; : > \"$1\"; exec sleep 600", folder, held};
    std::unique_ptr<platform::Process> holder;
    if (platform::Process::start(options, holder)) return nullptr;
    if (!e2e::waitFor([&] { return fs::exists(held); }, std::chrono::seconds(10))) return nullptr;
    fs::remove(held);
    return holder;
}

}  // namespace

// A run killed with SIGKILL in the middle of the download leaves its folder and its lock;
// staging folders and download folders of other killed runs lie about too. The next run
// removes all of its user's that no live run holds, keeps another user's and a live run's,
// and installs as if nothing had happened.
TEST_F(InstallerEndToEndTest, WhatKilledRunsLeftGoesWithTheNextRun) {
    LocalUpgradeService::Options slow;
    slow.paddingMiB = 2;
    slow.limitRate = "512k";
    startService(slow);
    const auto partialArchive = [&] { return e2e::archiveDownloadHasBegun(mFolder.path()); };
    mHome->runInstaller(CORLITH_INSTALLER_EXECUTABLE, kSilent, {}, [&](platform::Process& installer) {
        ASSERT_TRUE(e2e::waitFor(partialArchive, std::chrono::seconds(30))) << "the download never began";
        installer.signal(SIGKILL);
    });
    ASSERT_TRUE(partialArchive()) << "the killed run left its partial archive";

    // What runs killed at other steps leave: an extracted client in a download folder
    // beside the applications, and a staging folder with its client that never got its
    // version's name.
    const std::string extracted = mHome->applications() + "/.replacement-items-Ab12Cd";
    fs::create_directories(extracted + "/Halvo.app/Contents");
    const std::string staging = upgradesFolder(*mHome) + "/_0a1b2c3d-0000-4000-8000-00000000abcd";
    fs::create_directories(staging + "/Halvo.app/Contents");
    // Kept: another user's download folder, one a live run holds, a folder of the user's own
    // that only looks alike, and a staged upgrade.
    const std::string foreign = mFolder.path() + "/tmp/.replacement-items-Zz99Zz";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const std::string live = mHome->applications() + "/.replacement-items-Li1e00";
    fs::create_directories(live);
    std::unique_ptr<platform::Process> liveRun = holdLikeALiveInstaller(live);
    ASSERT_TRUE(liveRun);
    const std::string lookalike = upgradesFolder(*mHome) + "/_not-a-staging-folder";
    fs::create_directories(lookalike);

    const InstallerOutcome outcome = run();
    EXPECT_TRUE(outcome.exit.succeeded());
    EXPECT_EQ(bundleVersion(mHome->applications() + "/Halvo.app"), "44.2.0") << "the killed run's lock does not block";
    expectOneResult("0", "Succeeded");
    EXPECT_FALSE(partialArchive());
    EXPECT_FALSE(fs::exists(extracted));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(fs::exists(foreign)) << "another user's folder stays";
    EXPECT_TRUE(fs::exists(live)) << "a live run's folder stays";
    EXPECT_TRUE(fs::exists(lookalike));

    std::set<std::string> left = withoutLogs(mHome->itemsLeft());
    for (auto it = left.begin(); it != left.end();) {
        it = it->rfind("opt/Halvo.app/", 0) == 0 ? left.erase(it) : std::next(it);
    }
    EXPECT_EQ(left, (std::set<std::string>{"home/.local/state/halvo-sample-client/launch-arguments.txt",
                                           "home/.local/share/Orvan Corlith/Halvobrumo_upgrades/_not-a-staging-folder",
                                           "opt/.replacement-items-Li1e00", "tmp/.replacement-items-Zz99Zz"}));
    liveRun.reset();
}

// With no applications folder to install into, the run stops at its start: it asks the
// upgrade service nothing and downloads nothing, and its one result says why.
TEST_F(InstallerEndToEndTest, NowhereToInstallStopsBeforeAnyDownload) {
    startService();
    // Neither the system applications folder nor ~/Applications can be a folder.
    const std::string blocked = mFolder.path() + "/blocked";
    std::ofstream(blocked) << "a file";
    std::ofstream(mHome->home() + "/Applications") << "a file";
    const InstallerOutcome outcome = mHome->runInstaller(CORLITH_INSTALLER_EXECUTABLE, kSilent,
                                                         {{"CORLITH_SYSTEM_APPLICATIONS_DIR", blocked + "/opt"}});
    EXPECT_TRUE(outcome.endedInTime && outcome.exit.succeeded());
    expectOneResult("6", "Failed");
    EXPECT_EQ(mService->accessLog().find("/client-upgrade/"), std::string::npos) << mService->accessLog();
    EXPECT_EQ(mService->accessLog().find("/packages/"), std::string::npos);
    EXPECT_NE(mHome->log().find("Failed to locate a writable download directory"), std::string::npos);
    std::set<std::string> left = withoutLogs(mHome->itemsLeft());
    left.erase("home/Applications");
    EXPECT_EQ(left, std::set<std::string>{});
}

// An empty Halvo.app, or one without a readable description, left by an earlier failure, is
// no installation: the client is installed in its place, the item goes to the Trash, and a
// second run finds the client up to date with nothing staged.
TEST_F(InstallerEndToEndTest, ABrokenClientFolderIsReplacedAndGoesToTheTrash) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"empty", [](const std::string& app) { fs::create_directories(app); }},
        {"no readable description",
         [](const std::string& app) {
             fs::create_directories(app + "/Contents/MacOS");
             fs::create_directories(app + "/Contents/Info.plist");  // a folder where the file belongs
             std::ofstream(app + "/Contents/MacOS/Halvo") << "left";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        startService();
        const std::string app = mHome->applications() + "/Halvo.app";
        c.make(app);
        for (int attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE(attempt);
            const InstallerOutcome outcome = run();
            EXPECT_TRUE(outcome.exit.succeeded());
            EXPECT_EQ(bundleVersion(app), "44.2.0");
        }
        const std::string access = mService->accessLog();
        size_t downloads = 0;
        for (size_t at = access.find("/packages/"); at != std::string::npos; at = access.find("/packages/", at + 1)) {
            ++downloads;
        }
        EXPECT_EQ(downloads, 1u) << "the second run finds the client installed";
        EXPECT_TRUE(fs::exists(mHome->home() + "/.local/share/Trash/files/Halvo.app")) << "moved to the Trash";
        EXPECT_TRUE(fs::exists(mHome->home() + "/.local/share/Trash/info/Halvo.app.trashinfo"));
        EXPECT_FALSE(fs::exists(upgradesFolder(*mHome)) && !fs::is_empty(upgradesFolder(*mHome))) << "nothing staged";
        const auto events = mService->resultEvents();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].at("fields").at("errorCode").as_string(), "0");
        EXPECT_EQ(events[0].at("fields").at("installationResult").as_string(), "Succeeded");
        mService.reset();
        fs::remove_all(mFolder.path());
        fs::create_directories(mFolder.path());
    }
}

// Two installers of one user at once: the second ends at its start with 110 and sends that
// result, while the first, held slow by the service, goes on and installs.
TEST_F(InstallerEndToEndTest, ASecondInstallerWhileOneRunsEndsWith110) {
    LocalUpgradeService::Options slow;
    slow.paddingMiB = 8;
    slow.limitRate = "512k";
    startService(slow);
    const auto downloading = [&] { return e2e::archiveDownloadHasBegun(mFolder.path()); };
    const InstallerOutcome first = run(kSilent, [&](platform::Process&) {
        ASSERT_TRUE(e2e::waitFor(downloading, std::chrono::seconds(30))) << "the download never began";
        RunHome second(mFolder.path());
        const InstallerOutcome outcome = second.runInstaller(CORLITH_INSTALLER_EXECUTABLE, kSilent);
        EXPECT_TRUE(outcome.endedInTime && outcome.exit.succeeded());
        ASSERT_TRUE(e2e::waitFor([&] { return !mService->resultEvents().empty(); }, std::chrono::seconds(5)));
        const auto events = mService->resultEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].at("fields").at("errorCode").as_string(), "110");
        EXPECT_EQ(events[0].at("fields").at("installationResult").as_string(), "Failed");
        const std::string access = mService->accessLog();
        EXPECT_EQ(access.find("/client-upgrade/"), access.rfind("/client-upgrade/")) << "one manifest request";
        EXPECT_EQ(access.find("/packages/"), std::string::npos) << "the first's download still runs, no other began";
    });
    EXPECT_TRUE(first.exit.succeeded());
    EXPECT_EQ(bundleVersion(mHome->applications() + "/Halvo.app"), "44.2.0");
    const auto events = mService->resultEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].at("fields").at("errorCode").as_string(), "0");
}

namespace {

// A tmpfs of a given size mounted on a folder for as long as it lives, unmounted on every
// way out. Mounting needs the right to; mounted() says whether it was given.
class SmallVolume {
public:
    SmallVolume(const std::string& folder, const std::string& size) : mFolder(folder) {
        mMounted = succeeds({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", folder});
    }
    ~SmallVolume() {
        if (mMounted && !succeeds({"umount", mFolder})) succeeds({"umount", "-l", mFolder});
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool mounted() const { return mMounted; }

private:
    static bool succeeds(std::vector<std::string> arguments) {
        platform::ProcessOptions options;
        options.arguments = std::move(arguments);
        platform::ProcessRun run;
        return !platform::Process::run(options, run, std::chrono::seconds(30)) && run.exit.succeeded();
    }

    std::string mFolder;
    bool mMounted = false;
};

}  // namespace

// The download folder's volume fills while the archive comes in: the failure is the disk's,
// not the network's. The run reports the download's code with the system's own words and
// chooses the disk-space view, and leaves no partial archive filling the volume.
TEST_F(InstallerEndToEndTest, AFullDiskDuringTheDownloadIsReportedAsTheDisksFault) {
    LocalUpgradeService::Options large;
    large.paddingMiB = 4;
    startService(large);
    SmallVolume volume(mHome->applications(), "1m");
    if (!volume.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    const InstallerOutcome outcome = run();
    EXPECT_TRUE(outcome.exit.succeeded());
    ASSERT_TRUE(e2e::waitFor([&] { return !mService->resultEvents().empty(); }, std::chrono::seconds(5)));
    const auto events = mService->resultEvents();
    ASSERT_EQ(events.size(), 1u);
    const auto& fields = events[0].at("fields");
    EXPECT_EQ(fields.at("result").as_string(), "Halvo Download Failed");
    EXPECT_EQ(fields.at("installationResult").as_string(), "Failed");
    EXPECT_NE(fields.at("errorMessage").as_string().find("No space left on device"), std::string::npos)
        << fields.at("errorMessage").as_string();
    EXPECT_NE(mHome->log().find("Install did fail with error: 2"), std::string::npos) << "the disk-space view";
    EXPECT_EQ(mHome->log().find("Install did fail with error: 1"), std::string::npos) << "not the download view";
    EXPECT_EQ(withoutLogs(mHome->itemsLeft()), std::set<std::string>{}) << "nothing left";
}
