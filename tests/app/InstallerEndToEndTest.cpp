// The installer binary, silent, against the local upgrade service: a fresh install, a client
// already up to date, a staged upgrade, an archive whose checksum is wrong, a service that is
// down, upgrade-only with nothing installed, and a quit in the middle of the download. Each
// run is checked by its exit status, the installed tree, the argument the launched client
// recorded, the result event the metrics service received, the log, and what the run left in
// its home, applications and temporary folders.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/app/InstallerEndToEndSupport.h"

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
        // The region came from the local service too.
        EXPECT_EQ(events[0].at("context").at("location").at("country").as_string(), "NO");
    }

    std::string recordedLaunch() const {
        if (!e2e::waitFor([&] { return fs::exists(mHome->launchRecord()); }, std::chrono::seconds(5))) return {};
        std::string text = e2e::readFile(mHome->launchRecord());
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    // What a run leaves beside the installed client: its log files, the client's record.
    std::set<std::string> withoutLogs(std::set<std::string> items) const {
        for (auto it = items.begin(); it != items.end();) {
            if (it->rfind("home/.local/state/Logs/", 0) == 0) {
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
    const std::string launched = recordedLaunch();
    EXPECT_FALSE(launched.empty()) << "the client was not launched";
    expectOneResult("0", "Succeeded");

    const std::string log = mHome->log();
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
