// The whole engine at work: the state machine over the real installer core, download
// manager, upgrade adapter, extraction, setup manager and telemetry, with only the network
// manager and the front end's installer utilities standing in. The archive is a real 7z made
// by 7zz from a small client bundle whose executable records the arguments it was started
// with, so a test sees exactly what the client would receive.

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Adapters/UpgradeAdapter/UpgradeAdapter.h"
#include "Core/Guid.h"
#include "Core/Result.h"
#include "Network/RestResponse.h"
#include "UpgradeAdapter/UpgradeServiceSetting.h"
#include "Utilities/Base64.h"
#include "Utilities/FilePathUtils.h"
#include "Utilities/FileUtils.h"
#include "Utilities/HashUtils.h"
#include "platform/support/TestEnvironment.h"
#include "products/web-installer/common/CorlithSetupManager.h"
#include "products/web-installer/common/DownloadManager.h"
#include "products/web-installer/common/InstallerCore.h"
#include "products/web-installer/common/InstallerStateMachine.h"
#include "products/web-installer/common/WebInstallerTelemetry.h"
#include "support/AppBundleFixture.h"
#include "support/FakeCoreFramework.h"
#include "support/FakeInstallerUtils.h"
#include "support/FakeNetworkManager.h"
#include "webinstaller/support/Archives.h"
#include "webinstaller/support/TransitionRecorder.h"

namespace fs = std::filesystem;
using engine_support::Step;
using engine_support::TransitionRecorder;
using testsupport::FakeNetworkManager;
using webinstaller::InstallerState;
using webinstaller::RequestedInstallMode;

namespace {

using S = InstallerState;

// Taken from the setup manager rather than written out again, so the bundles made here, the kill
// in TearDown and the wait in launch() all follow the product if its identifier changes.
constexpr const char* kClientIdentifier = webinstaller::CorlithSetupManager::kClientBundleIdentifier;
constexpr const char* kPackageUrl = "https://cdn.halvo.test/Halvo-44.2.0.7z";
constexpr const char* kCorrelationId = "corr-0001-engine";
// Three pairs: "a", "rc" and "cr". The launch URL adds "jt" to them, which makes the four that
// expectMeetingLaunch counts.
const std::string kMeetingUrl = std::string("https://meet.halvo.test/j/4711?a=s&rc=3&cr=") + kCorrelationId;

// The parts the front end would create, wired as it wires them.
struct Engine {
    // Declared first and so destroyed last: the machine holds callbacks taken from the recorder.
    // It also outlives finish(), which is why tests can read steps and progress after that call.
    TransitionRecorder recorder;
    std::shared_ptr<FakeNetworkManager> network = std::make_shared<FakeNetworkManager>();
    std::shared_ptr<testsupport::FakeCoreFramework> framework = std::make_shared<testsupport::FakeCoreFramework>();
    std::shared_ptr<testsupport::FakeInstallerUtils> utils = std::make_shared<testsupport::FakeInstallerUtils>();
    // One record for both the telemetry and the core, which are each handed this same object.
    std::shared_ptr<webinstaller::PerformanceMetricRecord> record =
        std::make_shared<webinstaller::PerformanceMetricRecord>();
    std::shared_ptr<webinstaller::WebInstallerTelemetry> telemetry;
    std::shared_ptr<webinstaller::CorlithSetupManager> setup;
    std::shared_ptr<webinstaller::DownloadManager> downloads;
    std::shared_ptr<webinstaller::InstallerCore> core;
    std::shared_ptr<webinstaller::InstallerStateMachine> machine;

    // The order follows what each part takes: telemetry goes into setup and downloads, setup into
    // downloads and the core, downloads into the core, and the core into the machine. The
    // recorder's callbacks are in place before a test can call start(), so the first step out of
    // Inactive is recorded too.
    Engine(const std::string& downloadFolder, RequestedInstallMode mode) {
        framework->setNetworkManager(network);
        utils->setDownloadDestination(downloadFolder);
        // The first of these is the folder UpgradeIsStaged moves the new bundle into, so a staged
        // client lies in an excluded folder.
        utils->setExcludedFolders({FilePathUtils::getHalvoBrumoUpgradeDirectory(),
                                   FilePathUtils::getCompatibilityUpgradeDirectory(), platform::Workspace::trashFolder()});
        telemetry = std::make_shared<webinstaller::WebInstallerTelemetry>(framework, record, "", "");
        telemetry->init();
        telemetry->setGuestJoin(true);
        telemetry->setSendMode(webinstaller::TelemetrySendMode::OnFlush);
        setup = std::make_shared<webinstaller::CorlithSetupManager>(telemetry, utils);
        downloads = std::make_shared<webinstaller::DownloadManager>(
            telemetry, webinstaller::DownloadManagerPlatformConfig{"", "osx", "", "min-version"}, false);
        downloads->init(framework, std::make_shared<UpgradeAdapter>(corlith::handle<ICoreFramework>(framework)), setup);
        // The core keeps its own copy of the download folder, with a trailing slash. A later
        // setDownloadDestination on the utils therefore moves where the bundle is extracted but
        // not where the archive is downloaded, which RetriedExtractionChecksTheArchiveAgain
        // depends on.
        core = std::make_shared<webinstaller::InstallerCore>(std::make_shared<FileUtils>(), setup, record, nullptr,
                                                             downloadFolder + "/", "gold", false);
        core->setInstallerStartTimeMetric(
            std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
        core->init(downloads, telemetry, kMeetingUrl);
        machine = std::make_shared<webinstaller::InstallerStateMachine>(mode);
        machine->init(core, telemetry);
        machine->initCallbacks(recorder.stateCallback(), recorder.progressCallback());
    }

    // Waits until every run and network thread is over, so nothing more can be reported, and
    // lets the parts go. The network goes last, on this thread: it joins its own threads.
    void finish() {
        // Resetting the member gives up just the engine's own reference. The weak pointer expires
        // once the last other holder lets go, and that is how the loop learns that the work is
        // over. After 30 seconds the expectation fails instead of the test hanging. From here on
        // the machine, the core and the network are null, so launches and reads of the network
        // must come before finish().
        std::weak_ptr<webinstaller::InstallerStateMachine> watch = machine;
        machine.reset();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(watch.expired());
        // Makes the framework let go of the network first, so that it is not what keeps the
        // network alive past the reset at the end.
        framework->setNetworkManager(nullptr);
        core.reset();
        downloads.reset();
        setup.reset();
        telemetry.reset();
        framework.reset();
        network.reset();
    }
};

// Splits at "&" and then at the first "=" of each piece: "rc=3&cr=x&flag" gives rc to 3, cr to x
// and flag to an empty string. Values stay as they are, with no percent decoding, and a later "="
// such as Base64 padding remains part of the value. A repeated key keeps its last value.
std::map<std::string, std::string> pairsOf(const std::string& query) {
    std::map<std::string, std::string> pairs;
    size_t start = 0;
    while (start < query.size()) {
        size_t end = query.find('&', start);
        // The last pair has no "&" after it. Ending it at the query's size puts the next start one
        // past the size, which ends the loop.
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t equals = pair.find('=');
        pairs[pair.substr(0, equals)] = equals == std::string::npos ? std::string() : pair.substr(equals + 1);
        start = end + 1;
    }
    return pairs;
}

// Holds both ends of a download: SetUp packs a client bundle and hashes the archive,
// manifestResponse announces that hash, and archiveAnswer serves the bytes. The two are read at
// different times. The checksum is looked up at each manifest request, while the archive's bytes
// are copied when serveArchive is called, so a test that swaps the archive must do so before
// serving it.
class InstallerEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before any engine exists, so a part that reads the variable while it is built
        // already sees the test's own folder.
        mEnvironment.set("CORLITH_SYSTEM_APPLICATIONS_DIR", mApplications);
        fs::create_directories(mApplications);
        fs::create_directories(mDownloadFolder);
        // The client the archive carries: version 44.2.0, answering the "halvo" scheme.
        mClient = std::make_unique<testsupport::AppBundleFixture>(
            folder() / "stage/Halvo.app", testsupport::AppBundleSpec{kClientIdentifier, "44.2.0", {"halvo"}});
        mArchive = folder() / "Halvo.7z";
        // The stage folder is packed, not the bundle, so Halvo.app sits at the top of the archive
        // and comes out directly in the download folder, where moveIntoPlace and the file checks
        // look for it. The hash has to follow, as it covers the finished archive.
        ASSERT_TRUE(archive_support::pack(mArchive, folder() / "stage", {}));
        mChecksum = HashUtils::sha256File(mArchive).value_or("");
    }
    // GoogleTest runs this after a failed ASSERT as well, so a client started by a test that ended
    // early does not stay running into the next one.
    void TearDown() override { testsupport::killApplications(kClientIdentifier); }

    const testing_support::TestFolder& folder() const { return mSetting.folder(); }

    std::unique_ptr<Engine> makeEngine(RequestedInstallMode mode = RequestedInstallMode::Default) {
        auto engine = std::make_unique<Engine>(mDownloadFolder, mode);
        // The responder keeps a plain pointer to the fixture, so the engine must not outlive it;
        // each test holds its engine as a local. No download responder is set here: a test that
        // needs the download to complete calls serveArchive or sets its own.
        engine->network->setRestResponder([this](const network::RestRequest& request) {
            return manifestResponse(request);
        });
        return engine;
    }

    // The upgrade service: the manifest of 44.2.0 for whatever model was asked, with a
    // minimal-version component naming the same archive.
    std::optional<network::RestResponse> manifestResponse(const network::RestRequest& request) {
        // Other requests are declined and not recorded, so the counts the tests make of
        // manifestRequests() are of upgrade checks alone.
        if (request.path.find("client-upgrade/api/v1/halvobrumodesktop/upgrade/@me") == std::string::npos) {
            return std::nullopt;
        }
        {
            // The inner scope gives the mutex back before the JSON is built; manifestRequests()
            // waits on the same one.
            std::lock_guard<std::mutex> lock(mMutex);
            mManifestRequests.push_back(request.path);
        }
        // Without a "?" the find gives npos, and adding 1 wraps it to 0, so the whole path is
        // split as if it were the query. That does no more than leave "model" unfound, and the
        // answer then carries an empty model.
        const auto query = pairsOf(request.path.substr(request.path.find('?') + 1));
        web::json::value component;
        component["name"] = web::json::value::string("Halvo");
        component["version"] = web::json::value::string("44.2.0");
        // The same tag the Engine puts in the download manager's platform configuration; the two
        // have to change together.
        component["tags"] = web::json::value::array({web::json::value::string("min-version")});
        component["location"] = web::json::value::string(kPackageUrl);
        component["checksum"] = web::json::value::string(mChecksum);
        web::json::value manifest;
        manifest["version"] = web::json::value::string("44.2.0");
        manifest["model"] = web::json::value::string(query.count("model") ? query.at("model") : "");
        // Package and component carry the same address and checksum, so whichever of them the
        // download manager picks, the same download is expected.
        manifest["packageLocation"] = web::json::value::string(kPackageUrl);
        manifest["checksum"] = web::json::value::string(mChecksum);
        manifest["components"] = web::json::value::array({component});
        web::json::value document;
        document["manifest"] = manifest;
        return network::RestResponse(std::move(document), "tracking-1", 200, nullptr, false, false);
    }

    // A chunk size just above a quarter cuts the content into at most four pieces: 1003 bytes give
    // 251, so three pieces of 251 and one of 250. The added 1 keeps a remainder from making a
    // fifth piece and the size from being 0. Several pieces give the download more than one
    // percentage to report, and expectProgress asks for at least two.
    FakeNetworkManager::DownloadAnswer archiveAnswer() const {
        FakeNetworkManager::DownloadAnswer answer;
        answer.content = archive_support::read(mArchive);
        answer.chunkSize = answer.content.size() / 4 + 1;
        return answer;
    }
    void serveArchive(Engine& engine) {
        // The archive is read once, as the lambda is made, and each request gets a copy of that
        // answer. Changing the file afterwards does not change what is served.
        engine.network->setDownloadResponder([answer = archiveAnswer()](const network::DataTransferRequest&) {
            return std::optional<FakeNetworkManager::DownloadAnswer>(answer);
        });
    }

    // A client already installed in the applications folder.
    std::unique_ptr<testsupport::AppBundleFixture> installClient(Engine& engine, const std::string& version) {
        // The version is told twice, to the utils and to the bundle on disk, and the two must
        // agree for the installation to look real. The architecture comes back as "model=macos" in
        // the request UpgradeIsStaged checks.
        engine.utils->setInstalledClientVersion(version);
        engine.utils->setInstalledClientArchitecture("macos");
        return std::make_unique<testsupport::AppBundleFixture>(
            mApplications + "/Halvo.app", testsupport::AppBundleSpec{kClientIdentifier, version, {"halvo"}});
    }

    // What the front end does after Final: moves the new bundle into place and launches.
    void moveIntoPlace(Engine& engine, const std::string& folderPath) {
        fs::create_directories(folderPath);
        // A rename moves the bundle rather than copying it, so the download folder no longer has
        // it. It throws when the two folders are on different file systems or a filled Halvo.app
        // is already at the target, and the test then fails.
        fs::rename(mDownloadFolder + "/Halvo.app", folderPath + "/Halvo.app");
        engine.utils->setAppDestination(folderPath + "/Halvo.app");
    }
    // Launches through the core and answers the one argument the client received.
    std::string launch(Engine& engine, const testsupport::AppBundleFixture& client) {
        // Drops what an earlier launch recorded, so that the wait below can be satisfied only by
        // the launch made here.
        client.clearRecords();
        const webinstaller::OperationResult result = engine.core->launchHalvo();
        EXPECT_EQ(result.code, 0) << result.message;
        const auto arguments = client.waitForArguments();
        EXPECT_TRUE(arguments.has_value());
        // An ASSERT cannot be used in a function that returns a value, so the failure is added by
        // hand. The empty string returned then fails the prefix check in expectMeetingLaunch
        // instead of being parsed.
        if (!arguments || arguments->size() != 1) {
            ADD_FAILURE() << "the client expects exactly one argument";
            return {};
        }
        // Waits for the started client to end, so that later steps and the next launch do not find
        // it still running.
        testsupport::waitUntilNoneRuns(kClientIdentifier);
        return arguments->front();
    }
    // The launch URL carries the meeting data with the installer's join times.
    void expectMeetingLaunch(const std::string& url, bool newCorrelationId, int freshInstallFlag) {
        const std::string prefix = "halvo://meet?";
        // An ASSERT leaves just this helper: the calling test goes on to its next statement. A URL
        // shorter than the prefix is compared as it is, since substr cuts at the end without
        // throwing.
        ASSERT_EQ(url.substr(0, prefix.size()), prefix) << url;
        const auto pairs = pairsOf(url.substr(prefix.size()));
        EXPECT_EQ(pairs.size(), 4u) << url;  // the first pair, "rc", "cr" and "jt"
        // A missing pair makes at() throw, which GoogleTest reports as a failure of the test, so
        // the count above need not be an ASSERT.
        EXPECT_EQ(pairs.at("rc"), "3");
        if (newCorrelationId) {
            EXPECT_TRUE(corlith::guid::isValid(pairs.at("cr"))) << pairs.at("cr");
        } else {
            EXPECT_EQ(pairs.at("cr"), kCorrelationId);
        }
        // "jt" is JSON in URL-safe Base64. Its "ft" is 1 after a new bundle was put in place,
        // fresh or staged, and 0 when the installed client was already current.
        const web::json::value times = web::json::value::parse(Base64::URLDecode(pairs.at("jt")));
        EXPECT_EQ(times.at("ft").as_integer(), freshInstallFlag);
        EXPECT_GT(times.at("dt0").as_number().to_int64(), 0);
        // Equal times are allowed, as both may fall on the same tick of the clock.
        EXPECT_GE(times.at("dt6").as_number().to_int64(), times.at("dt0").as_number().to_int64());
    }

    // Download percentages rise to 100; extraction runs from 0 to 100 without falling.
    static void expectProgress(const TransitionRecorder& recorder) {
        const auto download = recorder.progressIn(S::DownloadingAppBundle);
        // At least two reports, so that the loop has something to compare and back() is not called
        // on an empty list.
        ASSERT_GE(download.size(), 2u);
        // Stricter than the extraction check below: 25, 25 fails here, as each percentage may be
        // reported once, while a repeated extraction percentage passes.
        for (size_t i = 1; i < download.size(); ++i) EXPECT_GT(download[i], download[i - 1]);
        EXPECT_EQ(download.back(), 100);
        const auto extraction = recorder.progressIn(S::InstallingAppBundle);
        ASSERT_GE(extraction.size(), 2u);
        EXPECT_EQ(extraction.front(), 0);
        EXPECT_EQ(extraction.back(), 100);
        for (size_t i = 1; i < extraction.size(); ++i) EXPECT_GE(extraction[i], extraction[i - 1]);
        // Progress belongs to these two states; a report tied to the check, to Aborting or to
        // Final is a failure.
        for (const auto& report : recorder.progress()) {
            EXPECT_TRUE(report.state == S::DownloadingAppBundle || report.state == S::InstallingAppBundle);
        }
    }

    std::vector<std::string> manifestRequests() {
        // Answers a copy made under the lock, so a test can go through it while further requests
        // are being recorded.
        std::lock_guard<std::mutex> lock(mMutex);
        return mManifestRequests;
    }

    // Looks at the top level of the download folder alone. The order of a directory listing is
    // unspecified, which does not matter while the tests expect one archive or none.
    std::vector<std::string> archivesLeft() const {
        std::vector<std::string> archives;
        for (const auto& entry : fs::directory_iterator(mDownloadFolder)) {
            if (entry.path().extension() == ".7z") archives.push_back(entry.path().string());
        }
        return archives;
    }

    // Processes are found system-wide, so tests that start the client take turns.
    testsupport::SharedIdentifierLock mIdentifierLock;
    // Must stay above mApplications and mDownloadFolder: members are initialised in the order they
    // are declared, and the initialisers of those two call folder(), which reads mSetting.
    upgradetest::UpgradeServiceSetting mSetting{"https://upgrade.halvo.test/"};
    testing_support::ScopedEnvironment mEnvironment;
    std::string mApplications = folder() / "apps";
    std::string mDownloadFolder = folder() / "downloads";
    std::unique_ptr<testsupport::AppBundleFixture> mClient;
    std::string mArchive;
    // Read by manifestResponse without mMutex, so a test that changes it must do so before it
    // starts the machine.
    std::string mChecksum;
    std::mutex mMutex;
    std::vector<std::string> mManifestRequests;  // under mMutex
};

// Each step is the state left, the state entered and a code, and each starts where the one before
// it ended. In these tests the code is 0 except on a step into Error.
const std::vector<Step> kFullRun = {{S::Inactive, S::CheckPriorInstallation, 0},
                                    {S::CheckPriorInstallation, S::DownloadingAppBundle, 0},
                                    {S::DownloadingAppBundle, S::InstallingAppBundle, 0},
                                    {S::InstallingAppBundle, S::Final, 0}};

TEST_F(InstallerEngineTest, FreshInstall) {
    auto engine = makeEngine();
    serveArchive(*engine);
    engine->machine->start();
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
    // mClient was made for the bundle in the stage folder, yet it also sees the arguments of the
    // extracted copy, as the copy runs the same packed executable. A new installation keeps the
    // meeting's own correlation id.
    expectMeetingLaunch(launch(*engine, *mClient), false, 1);
    engine->finish();
}

// The version on disk equals the manifest's, 44.2.0, so the check goes straight to Final. The
// manifest is still asked for once, since the comparison needs it, but no download starts.
TEST_F(InstallerEngineTest, UpToDate) {
    auto engine = makeEngine();
    auto installed = installClient(*engine, "44.2.0");
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));

    EXPECT_EQ(engine->recorder.steps(), (std::vector<Step>{{S::Inactive, S::CheckPriorInstallation, 0},
                                                          {S::CheckPriorInstallation, S::Final, 0}}));
    EXPECT_TRUE(engine->recorder.progress().empty());
    EXPECT_EQ(manifestRequests().size(), 1u);
    EXPECT_TRUE(engine->network->downloads().empty());

    // The installed client is opened through its URL scheme, joining with a fresh id.
    expectMeetingLaunch(launch(*engine, *installed), true, 0);
    engine->finish();
}

// 44.1.0 is older than the manifest's 44.2.0, so the steps are those of a fresh install. What
// differs is the model in the request and the folder the bundle goes to, with the old client left
// in place and not started.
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
    // The closing "&" pins the end of the value: a longer model that merely begins with "macos"
    // would not match.
    EXPECT_NE(requests[0].find("model=macos&"), std::string::npos) << requests[0];

    moveIntoPlace(*engine, FilePathUtils::getHalvoBrumoUpgradeDirectory());
    expectMeetingLaunch(launch(*engine, *mClient), false, 1);
    // A single look with no waiting is enough, because launch() has already waited for the
    // client's argument and for the client to end.
    EXPECT_TRUE(installed->waitForArguments(std::chrono::seconds(0)) == std::nullopt);
    engine->finish();
}

TEST_F(InstallerEngineTest, UpgradeOnlyWithNothingInstalled) {
    auto engine = makeEngine(RequestedInstallMode::UpgradeOnly);
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Error));
    // Ending the engine before the checks means no late step or request can slip in after them.
    // The recorder and the fixture's request list remain readable.
    engine->finish();

    EXPECT_EQ(engine->recorder.steps(), (std::vector<Step>{{S::Inactive, S::CheckPriorInstallation, 0},
                                                          {S::CheckPriorInstallation, S::Error, 12}}));
    EXPECT_TRUE(manifestRequests().empty());
}

TEST_F(InstallerEngineTest, DownloadFailureThenRetry) {
    auto engine = makeEngine();
    // Held through a shared pointer because std::function copies its lambda, and the copies must
    // count together; atomic because requests may come from the network's threads.
    auto served = std::make_shared<std::atomic<int>>(0);
    engine->network->setDownloadResponder([served, answer = archiveAnswer()](const network::DataTransferRequest&) {
        // The increment answers the old value: 0 for the first request, which therefore fails, and
        // 1 for the retry, which gets the archive.
        if ((*served)++ > 0) return std::optional<FakeNetworkManager::DownloadAnswer>(answer);
        FakeNetworkManager::DownloadAnswer failure;
        failure.failure = corlith::Result::FailedResult(1001, "connection reset", std::string());
        return std::optional<FakeNetworkManager::DownloadAnswer>(failure);
    });
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Error));
    // Retry takes up the step that failed: from Error straight to DownloadingAppBundle, without a
    // second CheckPriorInstallation.
    engine->machine->retry();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));

    EXPECT_EQ(engine->recorder.steps(), (std::vector<Step>{{S::Inactive, S::CheckPriorInstallation, 0},
                                                          {S::CheckPriorInstallation, S::DownloadingAppBundle, 0},
                                                          {S::DownloadingAppBundle, S::Error, 5},
                                                          {S::Error, S::DownloadingAppBundle, 0},
                                                          {S::DownloadingAppBundle, S::InstallingAppBundle, 0},
                                                          {S::InstallingAppBundle, S::Final, 0}}));
    expectProgress(engine->recorder);
    // The retry downloads under a new name; the failed attempt's file stays behind.
    const auto downloads = engine->network->downloads();
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_NE(downloads[0].localPath, downloads[1].localPath);
    EXPECT_EQ(archivesLeft(), std::vector<std::string>{downloads[0].localPath});
    EXPECT_TRUE(fs::exists(mDownloadFolder + "/Halvo.app/Contents/Info.plist"));
    engine->finish();
}

TEST_F(InstallerEngineTest, StopDuringDownload) {
    auto engine = makeEngine();  // the download never finishes by itself
    engine->machine->start();
    // The download must have been requested before progress can be reported for it, and stopping
    // earlier could miss the DownloadingAppBundle state that the expected steps contain.
    ASSERT_TRUE(engine->network->waitForDownloads(1));
    engine->network->reportDownloadProgress(0, 30);
    engine->machine->stop();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));
    // Both are copied out now because finish() resets engine->network.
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
    engine->recorder.onProgress([raw](const engine_support::ProgressReport& report) {
        // The callback also hears of download progress and of later extraction percentages; this
        // lets the stop happen at the extraction's 0 alone.
        if (report.state != S::InstallingAppBundle || report.percent != 0) return;
        raw->machine->stop();
        // Holds the extracting thread here until the machine has reached Final, so the stop must
        // complete without that thread's help, and the extraction goes on only when it is already
        // cancelled.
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
    // The 0 that triggered the stop stays the one report: a cancelled extraction says nothing
    // more, not even 100.
    EXPECT_EQ(engine->recorder.progressIn(S::InstallingAppBundle), std::vector<int>{0});
    EXPECT_FALSE(fs::exists(mDownloadFolder + "/Halvo.app/Contents/MacOS/client"));
    // Cancelled, the archive stays where it was.
    EXPECT_EQ(archivesLeft().size(), 1u);
}

TEST_F(InstallerEngineTest, WrongChecksum) {
    auto engine = makeEngine();
    // As long as a SHA-256 in hex, so it fails by its value and not its length. Setting it after
    // makeEngine works because the manifest reads the member at each request.
    mChecksum = std::string(64, 'a');
    serveArchive(*engine);
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Error));
    engine->finish();

    // The error leaves from DownloadingAppBundle, so the checksum is compared before
    // InstallingAppBundle is entered and nothing is unpacked.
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
    // Moves the extraction alone; the archive is still downloaded into mDownloadFolder, where
    // archivesLeft() finds it.
    engine->utils->setDownloadDestination(blocked);
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Error));
    ASSERT_EQ(engine->recorder.steps().back(), (Step{S::InstallingAppBundle, S::Error, 100}));

    // The archive left behind is changed before the retry: it must not be extracted.
    const auto left = archivesLeft();
    ASSERT_EQ(left.size(), 1u);
    archive_support::flipBytes(left[0], 40, 4);
    // With the destination usable again, the changed archive is the one reason left for the retry
    // to fail.
    engine->utils->setDownloadDestination(mDownloadFolder);
    engine->machine->retry();
    // Waits for the second arrival in Error. Without the count, the first one, already recorded,
    // would satisfy the wait at once.
    ASSERT_TRUE(engine->recorder.waitFor(S::Error, 2));
    engine->finish();

    const auto steps = engine->recorder.steps();
    // Three steps lead to InstallingAppBundle, the fourth is the first error, and the retry adds
    // two. The size is asserted because the next lines index up to 5. The retry returns to
    // extraction without another download and ends with code 1, as WrongChecksum does.
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(steps[4], (Step{S::Error, S::InstallingAppBundle, 0}));
    EXPECT_EQ(steps[5], (Step{S::InstallingAppBundle, S::Error, 1}));
    EXPECT_FALSE(fs::exists(mDownloadFolder + "/Halvo.app"));
}

TEST_F(InstallerEngineTest, ArchiveOfEmptyFiles) {
    const std::string source = folder().makeFolder("empty-source");
    folder().write("empty-source/Halvo.app/Contents/Resources/a.txt", "");
    folder().write("empty-source/Halvo.app/Contents/Resources/b.txt", "");
    // Replaces the archive SetUp made. The new hash and the engine come after it, so the manifest
    // and the served bytes both belong to this archive.
    ASSERT_TRUE(archive_support::pack(mArchive = folder() / "Empty.7z", source, {}));
    mChecksum = HashUtils::sha256File(mArchive).value_or("");
    auto engine = makeEngine();
    serveArchive(*engine);
    engine->machine->start();
    ASSERT_TRUE(engine->recorder.waitFor(S::Final));
    engine->finish();

    EXPECT_EQ(engine->recorder.steps(), kFullRun);
    // Nothing to measure: the extraction is done as soon as it starts.
    EXPECT_EQ(engine->recorder.progressIn(S::InstallingAppBundle), (std::vector<int>{0, 100}));
    EXPECT_TRUE(fs::exists(mDownloadFolder + "/Halvo.app/Contents/Resources/b.txt"));
}

}  // namespace
