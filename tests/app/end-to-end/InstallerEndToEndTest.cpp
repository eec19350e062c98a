// The installer binary, silent, against the local upgrade service: a fresh install, a client
// already up to date, a staged upgrade, an archive whose checksum is wrong, a service that is
// down, upgrade-only with nothing installed, and a quit in the middle of the download. Each
// run is checked by its exit status, the installed tree, the argument the launched client
// recorded, the result event the metrics service received, the log, and what the run left in
// its home, applications and temporary folders.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/HeldLock.h"
#include "tests/app/end-to-end/InstallerEndToEndSupport.h"
#include "tests/platform/system/support/TmpfsMount.h"
#include "tests/support/TerminationSignalCases.h"

namespace fs = std::filesystem;
using e2e::bundleVersion;
using e2e::InstallerOutcome;
using e2e::LocalUpgradeService;
using e2e::RunHome;

namespace {

const std::vector<std::string> kSilent = {"/silent", "true"};

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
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
        ASSERT_EQ(e2e::makeClientBundle(mFolder.path() + "/installed-" + version, version,
                                        mHome->applications() + "/Halvo.app"),
                  "");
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

    // The log's Error and Warn lines: a run that succeeded has none without a real fault,
    // but for those these runs always meet: the installer runs from its build folder, not a
    // disk image; the local CA is no pinned root; the archive's total size is logged at Warn.
    std::vector<std::string> faultLines() const {
        const char* const expected[] = {"excuteHDIUtilInfoTask::Error retrieving disk image path for bundle",
                                        "isCertificatePinned::Certificate is NOT pinned.", "numOfFilesEx::Total size"};
        std::vector<std::string> found;
        std::istringstream lines(mHome->log());
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" <Error> ") == std::string::npos && line.find(" <Warn> ") == std::string::npos) continue;
            if (std::none_of(std::begin(expected), std::end(expected),
                             [&](const char* text) { return line.find(text) != std::string::npos; })) {
                found.push_back(line);
            }
        }
        return found;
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
    EXPECT_EQ(faultLines(), std::vector<std::string>{});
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

    EXPECT_NE(mHome->log().find("No known architecture for the file at path"), std::string::npos);
    EXPECT_EQ(faultLines(), std::vector<std::string>{});
    bool staged = false;
    for (const auto& entry : fs::recursive_directory_iterator(mHome->home())) {
        staged = staged || (entry.path().filename() == "Halvo.app" &&
                            entry.path().string().find("_upgrades/44.2.0_") != std::string::npos);
    }
    EXPECT_TRUE(staged) << "the upgrade was not staged";
    expectOneResult("0", "Succeeded");
}

// Runs that fail, or install nothing on purpose: the exit status says which (1 for a failure,
// 0 for nothing to change), the result goes to the metrics service, nothing is promoted into
// the applications folder and no download is left behind.
TEST_F(InstallerEndToEndTest, FailedRunsReportTheirCodeAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        LocalUpgradeService::Options service;
        std::vector<std::string> arguments;
        std::string code;  // empty: the metrics service is down too
        std::string installationResult;
        const char* logLine;
        int exitStatus;
    };
    LocalUpgradeService::Options wrongChecksum;
    wrongChecksum.checksum = std::string(64, '0');
    LocalUpgradeService::Options down;
    down.down = true;
    const Case cases[] = {
        {"wrong checksum", wrongChecksum, kSilent, "1", "Failed", "Install did fail with error: 3", 1},
        {"service down", down, kSilent, "", "", "Install did fail with error: 1", 1},
        {"upgrade only, nothing installed",
         {},
         {"/silent", "true", "/upgradeOnly", "1"},
         "12",
         "NoChange",
         "Exiting",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        startService(c.service);
        const InstallerOutcome outcome = run(c.arguments);
        EXPECT_TRUE(outcome.exitedWith(c.exitStatus)) << outcome.exit.status;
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
    EXPECT_TRUE(outcome.exitedWith(1)) << outcome.exit.status;
    ASSERT_TRUE(e2e::waitFor([&] { return !mService->resultEvents().empty(); }, std::chrono::seconds(5)));
    const auto events = mService->resultEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("fields").at("errorCode").as_string(), "1");
    EXPECT_EQ(events[0].at("fields").at("installationResult").as_string(), "Failed");
    EXPECT_NE(mHome->log().find("No display available: running without a window"), std::string::npos);
    EXPECT_FALSE(fs::exists(mHome->applications() + "/Halvo.app"));
}

// Every signal by which a terminal or a session ends a program, while the archive is coming
// in: a silent run takes each as "Quit", stops the engine and ends within the quit's delay,
// with one result event (cancelled), exit status 2 and nothing left, its download folder in
// TMPDIR included. No thread of the run is left to take a signal's default action.
TEST_F(InstallerEndToEndTest, EveryEndingSignalDuringTheDownloadStopsAndCleansUp) {
    for (const testsupport::TerminationSignalCase& c : testsupport::terminationSignalCases()) {
        SCOPED_TRACE(c.name);
        const std::string root = mFolder.path() + "/" + c.name;
        mHome = std::make_unique<RunHome>(root);
        LocalUpgradeService::Options slow;
        slow.paddingMiB = 4;
        slow.limitRate = "256k";
        mService = std::make_unique<LocalUpgradeService>(root, mHome->defaultsFile(), slow);
        ASSERT_TRUE(mService->ready()) << mService->failure();
        const auto partialArchive = [&] { return e2e::archiveDownloadHasBegun(root); };
        const auto started = std::chrono::steady_clock::now();
        const InstallerOutcome outcome = run(kSilent, [&](platform::Process& installer) {
            ASSERT_TRUE(e2e::waitFor(partialArchive, std::chrono::seconds(30))) << "the download never began";
            std::string unheld;
            EXPECT_TRUE(e2e::everyThreadBlocks(installer.id(), platform::ui::terminationSignals(), unheld)) << unheld;
            installer.signal(c.signal);
        });
        EXPECT_TRUE(outcome.exitedWith(2)) << int(outcome.exit.kind) << " " << outcome.exit.status;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20))
            << "the download was not stopped";
        EXPECT_FALSE(partialArchive());
        EXPECT_FALSE(fs::exists(mHome->applications() + "/Halvo.app"));
        // The stop and the cancelled download both report the cancel, in either order, alike.
        expectOneResult("0", "NoChange");
        EXPECT_NE(mHome->log().find("Stopping the installer"), std::string::npos);
        EXPECT_EQ(withoutLogs(mHome->itemsLeft()), std::set<std::string>{});
        mService.reset();
    }
}

// A run started with signals ignored, as a shell without job control starts a job in the
// background (SIGINT and SIGQUIT) and as nohup does (SIGHUP): only the hangup stays given up.
// SIGINT, SIGQUIT and SIGTERM still end the run as a cancel; an ignored SIGHUP leaves the
// download going, and the SIGTERM after it ends the run.
TEST_F(InstallerEndToEndTest, OnlyAnInheritedIgnoreOfTheHangupHolds) {
    struct Case {
        const char* name;
        const char* ignored;
        int signal;
        bool ends;
    };
    for (const Case& c : {Case{"SIGINT with INT and QUIT ignored", "INT QUIT", SIGINT, true},
                          Case{"SIGQUIT with INT and QUIT ignored", "INT QUIT", SIGQUIT, true},
                          Case{"SIGTERM with TERM ignored", "TERM", SIGTERM, true},
                          Case{"SIGHUP with HUP ignored", "HUP", SIGHUP, false}}) {
        SCOPED_TRACE(c.name);
        const std::string root = mFolder.path() + "/" + std::to_string(c.signal) + "-" + (c.ends ? "ends" : "goes-on");
        mHome = std::make_unique<RunHome>(root);
        LocalUpgradeService::Options slow;
        slow.paddingMiB = 4;
        slow.limitRate = "256k";
        mService = std::make_unique<LocalUpgradeService>(root, mHome->defaultsFile(), slow);
        ASSERT_TRUE(mService->ready()) << mService->failure();
        const auto partialArchive = [&] { return e2e::archiveDownloadHasBegun(root); };
        // The shell's ignore outlives its exec, as it does for a job it puts in the background.
        const std::string startIgnoring = std::string("trap '' ") + c.ignored + "; exec \"$0\" \"$@\"";
        const InstallerOutcome outcome = mHome->runInstaller(
            "/bin/sh", {"-c", startIgnoring, CORLITH_INSTALLER_EXECUTABLE, "/silent", "true"}, {},
            [&](platform::Process& installer) {
                ASSERT_TRUE(e2e::waitFor(partialArchive, std::chrono::seconds(30))) << "the download never began";
                installer.signal(c.signal);
                if (c.ends) return;
                std::this_thread::sleep_for(std::chrono::seconds(2));
                EXPECT_EQ(mHome->log().find("Stopping the installer"), std::string::npos) << "the hangup stopped it";
                EXPECT_TRUE(partialArchive()) << "the hangup ended the download";
                installer.signal(SIGTERM);
            });
        EXPECT_TRUE(outcome.started);
        EXPECT_TRUE(outcome.endedInTime) << "the installer did not end by itself";
        EXPECT_TRUE(outcome.exitedWith(2)) << int(outcome.exit.kind) << " " << outcome.exit.status;
        EXPECT_FALSE(partialArchive());
        EXPECT_FALSE(fs::exists(mHome->applications() + "/Halvo.app"));
        expectOneResult("0", "NoChange");
        EXPECT_NE(mHome->log().find("Stopping the installer"), std::string::npos);
        EXPECT_EQ(withoutLogs(mHome->itemsLeft()), std::set<std::string>{});
        mService.reset();
    }
}

// SIGTERM at each moment of a run's start, the service quick enough for the whole
// installation to take a fraction of a second: as soon as the process holds the signals
// (before its loop, its log or its engine exist), while the bridge is made (before the
// engine exists), once the engine is assembled (before the download view exists), right
// after the engine starts, and while the archive is extracted (the engine's end then comes
// within moments, often before the stop reaches it, and the loop may be busy with the
// engine's end when the signal comes: the move itself takes a waiting signal just before its
// rename). A signal sent before the client is in place ends the run as a cancel: its result,
// its log, status 2 and nothing installed or left. Only at the extraction can a loaded
// machine send it after the move: the run then ends installed, as it would have without the
// signal.
TEST_F(InstallerEndToEndTest, ASignalAtAnyMomentOfTheStartEndsTheRunAsACancel) {
    struct Case {
        const char* name;
        // The log line after which the signal is sent; none: as soon as SIGTERM is held.
        const char* after;
    };
    const Case cases[] = {{"signals held", nullptr},
                          {"bridge being made", "Logger initialised"},
                          {"engine assembled", "State machine initialised"},
                          {"engine started", "Starting state machine with initial state"},
                          {"extraction", "Entered state: InstallingAppBundle"}};
    // Each moment a few times: a signal lost to a race is lost in some runs only.
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            const std::string root = mFolder.path() + "/" + std::to_string(round) + "-" + std::to_string(&c - cases);
            mHome = std::make_unique<RunHome>(root);
            mService =
                std::make_unique<LocalUpgradeService>(root, mHome->defaultsFile(), LocalUpgradeService::Options{});
            ASSERT_TRUE(mService->ready()) << mService->failure();
            const std::string client = mHome->applications() + "/Halvo.app";
            bool beforeTheMove = true;
            const InstallerOutcome outcome = run(kSilent, [&](platform::Process& installer) {
                const auto moment = [&] {
                    if (c.after) return mHome->log().find(c.after) != std::string::npos;
                    std::istringstream lines(e2e::readFile("/proc/" + std::to_string(installer.id()) + "/status"));
                    for (std::string line; std::getline(lines, line);) {
                        if (line.rfind("SigBlk:", 0) == 0)
                            return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
                    }
                    return false;
                };
                ASSERT_TRUE(e2e::waitFor(moment, std::chrono::seconds(30))) << "the moment never came";
                installer.signal(SIGTERM);
                // The move is a rename: no client yet once the signal is sent, then the signal
                // was sent before it.
                beforeTheMove = !fs::exists(client);
            });
            // The installer looks for a waiting signal just before its rename: a signal sent
            // between that look and the rename (a moment a loaded machine can stretch) is heard
            // after the move, though the client was not in place yet when it was sent.
            const bool sentAfterTheLastLook =
                beforeTheMove && std::string(c.name) == "extraction" && fs::exists(client);
            if (!beforeTheMove || sentAfterTheLastLook) {
                EXPECT_STREQ(c.name, "extraction") << "a signal at the start came after the move";
                EXPECT_TRUE(outcome.exitedWith(0)) << int(outcome.exit.kind) << " " << outcome.exit.status;
                expectOneResult("0", "Succeeded");
            } else {
                EXPECT_TRUE(outcome.exitedWith(2)) << int(outcome.exit.kind) << " " << outcome.exit.status;
                EXPECT_FALSE(fs::exists(client));
                expectOneResult("0", "NoChange");
                EXPECT_NE(mHome->log().find("Stopping the installer"), std::string::npos);
                EXPECT_EQ(withoutLogs(mHome->itemsLeft()), std::set<std::string>{});
            }
            mService.reset();
        }
    }
}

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

    // What runs killed at other steps leave, made as a run makes them: an extracted client in
    // a download folder beside the applications, and a staging folder with its client that
    // never got its version's name.
    const auto leftByARun = [](const std::string& folder) {
        std::unique_ptr<platform::HeldLock> hold;
        EXPECT_FALSE(platform::HeldLock::makeFolder(folder, hold)) << folder;
        return hold;
    };
    const std::string extracted = mHome->applications() + "/.replacement-items-Ab12Cd";
    leftByARun(extracted);
    fs::create_directories(extracted + "/Halvo.app/Contents");
    const std::string staging = upgradesFolder(*mHome) + "/_0a1b2c3d-0000-4000-8000-00000000abcd";
    fs::create_directories(upgradesFolder(*mHome));
    leftByARun(staging);
    fs::create_directories(staging + "/Halvo.app/Contents");
    // Kept: another user's download folder, one a live run holds, a folder of the user's own
    // that only looks alike, and a staged upgrade.
    const std::string foreign = mFolder.path() + "/tmp/.replacement-items-Zz99Zz";
    leftByARun(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const std::string live = mHome->applications() + "/.replacement-items-Li1e00";
    std::unique_ptr<platform::HeldLock> ownHold = leftByARun(live);
    std::unique_ptr<platform::Process> liveRun = holdLikeALiveInstaller(live);
    ASSERT_TRUE(liveRun);
    ownHold.reset();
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
                                           "opt/.replacement-items-Li1e00/.held-folder-mark",
                                           "tmp/.replacement-items-Zz99Zz/.held-folder-mark"}));
    liveRun.reset();
}

// Folders of the user's own that carry the names the installer gives its work folders, in
// every place its clean-up looks, are the user's: a run removes only what a run made.
TEST_F(InstallerEndToEndTest, TheUsersOwnFoldersNamedLikeTheInstallersSurviveARun) {
    startService();
    const std::vector<std::string> mine = {
        mHome->home() + "/Applications/.replacement-items-MINE01",
        mHome->applications() + "/.replacement-items-MINE02",
        mFolder.path() + "/tmp/.replacement-items-MINE03",
        upgradesFolder(*mHome) + "/_0a1b2c3d-0000-4000-8000-0000000000ee",
    };
    for (const std::string& folder : mine) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        std::ofstream(folder + "/notes.txt") << "mine";
    }

    const InstallerOutcome outcome = run();
    EXPECT_TRUE(outcome.exit.succeeded());
    EXPECT_EQ(bundleVersion(mHome->applications() + "/Halvo.app"), "44.2.0");
    expectOneResult("0", "Succeeded");
    for (const std::string& folder : mine) EXPECT_EQ(e2e::readFile(folder + "/notes.txt"), "mine") << folder;
}

// With no applications folder to install into, the run stops at its start: it asks the
// upgrade service nothing and downloads nothing, and its one result names the cause the log
// gives: ~/Applications could not be made, or it is refused as one another user may change.
TEST_F(InstallerEndToEndTest, NowhereToInstallStopsBeforeAnyDownloadWithItsCause) {
    const std::string blocked = mFolder.path() + "/blocked";
    struct Case {
        const char* name;
        std::function<void(const std::string& applications)> make;
        const char* code;
        const char* logged;
    };
    std::vector<Case> cases = {
        {"a file where ~/Applications goes", [](const std::string& at) { std::ofstream(at) << "a file"; }, "204",
         "Failed to create ~/Applications directory"},
    };
    if (geteuid() == 0) {
        cases.push_back({"~/Applications another user's",
                         [](const std::string& at) {
                             fs::create_directories(at);
                             ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
                         },
                         "208", "Fallback directory is not writable. Other users may change "});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        startService();
        std::ofstream(blocked) << "a file";
        c.make(mHome->home() + "/Applications");
        // The system applications folder cannot be a folder either.
        const InstallerOutcome outcome = mHome->runInstaller(CORLITH_INSTALLER_EXECUTABLE, kSilent,
                                                             {{"CORLITH_SYSTEM_APPLICATIONS_DIR", blocked + "/opt"}});
        EXPECT_TRUE(outcome.endedInTime && outcome.exitedWith(1)) << outcome.exit.status;
        expectOneResult(c.code, "Failed");
        EXPECT_EQ(mService->accessLog().find("/client-upgrade/"), std::string::npos) << mService->accessLog();
        EXPECT_EQ(mService->accessLog().find("/packages/"), std::string::npos);
        EXPECT_NE(mHome->log().find(c.logged), std::string::npos) << mHome->log();
        std::set<std::string> left = withoutLogs(mHome->itemsLeft());
        left.erase("home/Applications");
        EXPECT_EQ(left, std::set<std::string>{});
        mService.reset();
        fs::remove_all(mFolder.path());
        fs::create_directories(mFolder.path());
    }
    if (geteuid() != 0) GTEST_SKIP() << "the refused ~/Applications (208) needs root to give it to another user";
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

// What an earlier failure left in the client's place cannot go to the Trash (a file stands
// where the Trash belongs), so the move into place fails: nothing is launched, and the run's
// result is the move's failure.
TEST_F(InstallerEndToEndTest, AFailedMoveIsTheResultAndNothingIsLaunched) {
    startService();
    fs::create_directories(mHome->applications() + "/Halvo.app");
    fs::create_directories(mHome->home() + "/.local/share");
    std::ofstream(mHome->home() + "/.local/share/Trash") << "not a folder";
    const InstallerOutcome outcome = run();
    EXPECT_TRUE(outcome.exitedWith(1)) << outcome.exit.status;
    const std::string log = mHome->log();
    EXPECT_NE(log.find("Failed to move application from source directory"), std::string::npos);
    EXPECT_NE(log.find("Not launching Halvo: the client was not moved into place"), std::string::npos) << log;
    EXPECT_EQ(log.find("Launch app: "), std::string::npos) << "no launch was tried";
    EXPECT_EQ(log.find("Failed to launch"), std::string::npos);
    expectOneResult("212", "Failed");
}

// Two installers of one user at once: the second ends at its start with exit status 3 and
// sends the result 110, while the first, held slow by the service, goes on and installs.
TEST_F(InstallerEndToEndTest, ASecondInstallerWhileOneRunsEndsWith110) {
    LocalUpgradeService::Options slow;
    slow.paddingMiB = 8;
    slow.limitRate = "512k";
    startService(slow);
    const auto downloading = [&] { return e2e::archiveDownloadHasBegun(mFolder.path()); };
    const InstallerOutcome first = run(kSilent, [&](platform::Process&) {
        ASSERT_TRUE(e2e::waitFor(downloading, std::chrono::seconds(30))) << "the download never began";
        const std::string runningLog = mHome->logFolder() + "/current_log.txt";
        const std::set<std::string> logsBefore = namesIn(mHome->logFolder());
        const std::string logBefore = e2e::readFile(runningLog);
        struct stat before {};
        ASSERT_EQ(::stat(runningLog.c_str(), &before), 0);
        RunHome second(mFolder.path());
        const InstallerOutcome outcome = second.runInstaller(CORLITH_INSTALLER_EXECUTABLE, kSilent);
        EXPECT_TRUE(outcome.exitedWith(3)) << outcome.exit.status;
        // The refused run leaves one line beside the running one's log, which it neither sets
        // aside nor writes into.
        std::set<std::string> logsAfter = logsBefore;
        logsAfter.insert("refused_run.txt");
        EXPECT_EQ(namesIn(mHome->logFolder()), logsAfter);
        const std::string refused = e2e::readFile(mHome->logFolder() + "/refused_run.txt");
        EXPECT_NE(refused.find("Another installation already in progress"), std::string::npos) << refused;
        EXPECT_EQ(std::count(refused.begin(), refused.end(), '\n'), 1) << refused;
        struct stat after {};
        ASSERT_EQ(::stat(runningLog.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        const std::string logAfter = e2e::readFile(runningLog);
        EXPECT_EQ(logAfter.compare(0, logBefore.size(), logBefore), 0) << "the running log only grew";
        EXPECT_EQ(logAfter.find("Another installation"), std::string::npos);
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

// The download folder's volume fills while the archive comes in: the failure is the disk's,
// not the network's. The run reports the download's code with the system's own words and
// chooses the disk-space view, and leaves no partial archive filling the volume.
TEST_F(InstallerEndToEndTest, AFullDiskDuringTheDownloadIsReportedAsTheDisksFault) {
    LocalUpgradeService::Options large;
    large.paddingMiB = 4;
    startService(large);
    testing_support::TmpfsMount volume(mHome->applications(), "size=1m");
    if (!volume.skipReason().empty()) GTEST_SKIP() << volume.skipReason();
    ASSERT_TRUE(volume.mounted()) << volume.failure();
    const InstallerOutcome outcome = run();
    EXPECT_TRUE(outcome.exitedWith(1)) << outcome.exit.status;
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

// A file-size limit below the archive (ulimit -f) fails the download's write: the run reports
// that cause and cleans up, where the limit's signal would have killed it silently.
TEST_F(InstallerEndToEndTest, AFileSizeLimitBelowTheArchiveIsReportedNotFatal) {
    LocalUpgradeService::Options large;
    large.paddingMiB = 4;
    startService(large);
    std::vector<std::string> arguments = {"--fsize=2097152", "--", CORLITH_INSTALLER_EXECUTABLE};
    arguments.insert(arguments.end(), kSilent.begin(), kSilent.end());
    const InstallerOutcome outcome = mHome->runInstaller("/usr/bin/prlimit", arguments);
    ASSERT_TRUE(outcome.endedInTime);
    EXPECT_TRUE(outcome.exitedWith(1)) << "kind " << static_cast<int>(outcome.exit.kind) << " status "
                                       << outcome.exit.status;
    ASSERT_TRUE(e2e::waitFor([&] { return !mService->resultEvents().empty(); }, std::chrono::seconds(5)));
    const auto events = mService->resultEvents();
    ASSERT_EQ(events.size(), 1u);
    const auto& fields = events[0].at("fields");
    EXPECT_EQ(fields.at("result").as_string(), "Halvo Download Failed");
    EXPECT_NE(fields.at("errorMessage").as_string().find("File too large"), std::string::npos)
        << fields.at("errorMessage").as_string();
    EXPECT_EQ(withoutLogs(mHome->itemsLeft()), std::set<std::string>{}) << "nothing left";
}

}  // namespace
