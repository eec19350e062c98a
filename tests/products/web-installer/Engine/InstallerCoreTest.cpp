/*
 * Drives InstallerCore through meeting data parsing, the prior-installation check, download,
 * extraction, launch and telemetry reports. Scripted doubles stand in for the download manager,
 * setup manager and telemetry, while the files, digests and 7z archives are real. The fixture owns
 * the doubles and makeCore wires a new core to them, so a test first sets the manifest, archive or
 * installed version, then calls the core, then reads what the doubles recorded. A full upgrade
 * runs offer, checkPrior, downloadAndUnpack and launchHalvo in that order. Cores made within one
 * test share the same doubles, so loops over cases clear or replace them between rows.
 */
#include "products/web-installer/Engine/InstallerCore.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Adapters/UpgradeAdapter/AppManifestInfo.h"
#include "Base/StringUtils.h"
#include "Core/Guid.h"
#include "Core/LogMacros.h"
#include "Utilities/Base64.h"
#include "Utilities/FileUtils.h"
#include "Utilities/HashUtils.h"
#include "platform/system/SafeFiles.h"
#include "products/web-installer/Engine/ICorlithSetupManager.h"
#include "products/web-installer/Engine/IDownloadManager.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/platform/system/support/TmpfsMount.h"
#include "tests/products/web-installer/Engine/support/Archives.h"
#include "tests/products/web-installer/Engine/support/RecordingTelemetry.h"
#include "tests/products/web-installer/Engine/support/ScriptedSetupManager.h"
#include "tests/support/LogCapture.h"

namespace fs = std::filesystem;
using engine_support::RecordingTelemetry;
using installer_testing::ScriptedSetupManager;
using testing_support::TestFolder;
using webinstaller::InstallerCore;
using webinstaller::OperationResult;
using webinstaller::PriorInstallationState;
using webinstaller::TelemetryResultCodes;

namespace {

// A download manager that answers at once: the manifest (or a failure) the test set, and a
// download that copies a prepared file into place.
class ScriptedDownloadManager : public webinstaller::IDownloadManager {
public:
    // While this is empty a fetch fails with fetchFailure, so a test that never sets a manifest
    // exercises the failure path.
    std::optional<AppManifestInfo> manifest;
    TelemetryResultCodes fetchFailure = TelemetryResultCodes::FetchDownloadInfoFailed;
    // Must name an existing file before a download starts; otherwise the copy fails and the
    // download reports HalvoDownloadFailed.
    std::string archiveSource;
    // The download writes part of the file, then fails.
    bool failAfterWriting = false;

    struct Fetch {
        std::string channel;
        bool useMinimalVersion;
    };
    // One entry for each request, failed ones included, so the size shows whether the core asked
    // again or used a manifest it already held.
    std::vector<Fetch> fetches;

    void init(const std::shared_ptr<ICoreFramework>&, const std::shared_ptr<IUpgradeAdapter>&,
              std::shared_ptr<webinstaller::ICorlithSetupManager>) override {}
    // The callback runs before this method returns, which is what lets the tests check results
    // right after calling the core, without waiting.
    void fetchDownloadInfo(const std::string& channel, bool useMinimalVersion,
                           const std::function<void(const AppManifestInfo&)>& onSuccess,
                           const std::function<void(TelemetryResultCodes)>& onFailure) override {
        fetches.push_back({channel, useMinimalVersion});
        if (manifest) {
            onSuccess(*manifest);
        } else {
            onFailure(fetchFailure);
        }
    }
    void downloadUpgradeArchive(const std::string& path, const std::function<void(int)>& progress,
                                const std::function<void()>& onSuccess,
                                const std::function<void(TelemetryResultCodes)>& onFailure) override {
        std::error_code error;
        // The error_code overload turns a failed copy into a failure callback instead of an
        // exception, and overwrite_existing accepts a target that is already there.
        fs::copy_file(archiveSource, path, fs::copy_options::overwrite_existing, error);
        // With failAfterWriting set the copy has already succeeded here, so the file is on disk
        // when the failure is reported and the core has something to clean up.
        if (error || failAfterWriting) {
            onFailure(TelemetryResultCodes::HalvoDownloadFailed);
            return;
        }
        progress(50);
        progress(100);
        onSuccess();
    }
    std::vector<std::string> minimalInstallerPaths;
    // Writes no file and has no way to fail; it records the path and reports 100 once. Tests of
    // this step can therefore check the target path and the timing, but not the content.
    void downloadMinimalInstaller(const std::string& path, const std::function<void(int)>& progress,
                                  const std::function<void()>& onSuccess,
                                  const std::function<void(TelemetryResultCodes)>&) override {
        minimalInstallerPaths.push_back(path);
        progress(100);
        onSuccess();
    }
    void cancelUpgradeArchiveDownload() override {}
    void cancelMinimalInstallerDownload() override {}
};

// The default checksum serves tests that stop before extraction. Tests that unpack pass the
// archive's real SHA-256, as offer() does.
AppManifestInfo manifestFor(const std::string& version, const std::string& checksum = "00") {
    AppManifestInfo manifest;
    manifest.version = version;
    manifest.packageLocation = "https://cdn.test/app.7z";
    manifest.checksum = checksum;
    manifest.model = "macos";
    return manifest;
}

// Splits a launch query into its pairs without decoding the values. Text up to the first '?' is
// dropped; without a '?', find gives npos and npos + 1 wraps to 0, so the whole string is read.
std::map<std::string, std::string> queryOf(const std::string& launchQuery) {
    std::map<std::string, std::string> pairs;
    const std::string query = launchQuery.substr(launchQuery.find('?') + 1);
    size_t start = 0;
    // For "a=1&b=2" (size 7) the first pass ends at 3 and moves start to 4; the second finds no
    // '&', ends at 7 and moves start to 8, which stops the loop. An empty query takes one pass and
    // yields no pairs.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t equals = pair.find('=');
        // Cuts at the first '=', so a value may contain further '=' signs. A piece without '=' is
        // dropped, and a repeated name keeps its last value.
        if (equals != std::string::npos) pairs[pair.substr(0, equals)] = pair.substr(equals + 1);
        start = end + 1;
    }
    return pairs;
}

// The parser throws on text that is not JSON, so a malformed "jt" fails the test here and not at a
// later field check.
web::json::value decodeJoinTimes(const std::string& value) { return web::json::value::parse(Base64::URLDecode(value)); }

class InstallerCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        mSetup->extractionDestination = mFolder.makeFolder("extracted");
        // The trailing slash matters because the core gets this as a plain string, and a test
        // later checks that a download path starts with exactly this prefix.
        mDownloadFolder = mFolder.makeFolder("downloads") + "/";
    }

    // Uses the mTelemetry that is current at the time of the call, so a test wanting a fresh
    // recorder must replace it first. The callbacks capture the fixture, and errors and progress
    // of all cores in a test collect in the same two vectors.
    std::shared_ptr<InstallerCore> makeCore(const std::string& meetingData, const std::string& channel = "gold") {
        auto core = std::make_shared<InstallerCore>(std::make_shared<FileUtils>(), mSetup, mRecord, nullptr,
                                                    mDownloadFolder, channel, false);
        // Meeting data is parsed and handed to the telemetry during this call: right after
        // makeCore the recorder holds one set of query parameters, an empty one when the meeting
        // data is empty.
        core->init(mDownloads, mTelemetry, meetingData);
        core->initCallbacksEx(
            [this](int percent) {
                // The core can run a progress thread, so a callback may arrive while the test's
                // own thread reads the vector; both sides take this mutex.
                std::lock_guard<std::mutex> lock(mMutex);
                mProgress.push_back(percent);
            },
            [this](TelemetryResultCodes code) {
                std::lock_guard<std::mutex> lock(mMutex);
                mErrors.push_back(static_cast<int>(code));
            });
        return core;
    }

    // Relies on the answer arriving before checkPriorInstallation returns, since the callback
    // writes to a local. A missing answer is recorded as a failure, and the UpToDate fallback only
    // lets the function return a value.
    PriorInstallationState checkPrior(InstallerCore& core) {
        std::optional<PriorInstallationState> answer;
        core.checkPriorInstallation([&](PriorInstallationState state) { answer = state; });
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(PriorInstallationState::UpToDate);
    }

    // Runs the download and extraction steps; true when both called their completion.
    bool downloadAndUnpack(InstallerCore& core) {
        bool downloaded = false;
        core.downloadAppBundleArchive([&] { downloaded = true; });
        // Without a completed download the unpack step is not tried, so a false result alone does
        // not tell which step failed; errors() does.
        if (!downloaded) return false;
        bool unpacked = false;
        core.unpackAppBundleArchive([&] { unpacked = true; });
        return unpacked;
    }

    // Packs `files` (path -> content) with the real 7zz; empty folders are given with a "/".
    std::string pack(const std::string& name, const std::map<std::string, std::string>& files) {
        // The files go below "<name>-source" and the archive becomes "<name>.7z" directly in
        // mFolder. Tests depend on that naming: pack("damaged", ...) is later opened as
        // "damaged.7z" in mFolder.path().
        const std::string source = mFolder.makeFolder(name + "-source");
        for (const auto& [path, content] : files) {
            if (!path.empty() && path.back() == '/') {
                fs::create_directories(source + "/" + path);
            } else {
                mFolder.write(name + "-source/" + path, content);
            }
        }
        const std::string archive = mFolder / (name + ".7z");
        // A failed pack is recorded but the path is still returned, because a fatal assertion
        // cannot be used in a function that returns a value.
        EXPECT_TRUE(archive_support::pack(archive, source, {})) << name;
        return archive;
    }
    // Makes the archive the next download delivers and the manifest that names it.
    void offer(const std::string& archive, const std::string& version = "44.2.0") {
        mDownloads->archiveSource = archive;
        // The digest is taken at this moment, so an archive changed after offer() no longer
        // matches its manifest. The default version 44.2.0 is newer than the 44.1.0 the upgrade
        // tests install.
        mDownloads->manifest = manifestFor(version, HashUtils::sha256File(archive).value_or(""));
    }

    std::vector<int> errors() {
        // Returns a copy made under the lock, so the caller can compare it without holding the
        // mutex.
        std::lock_guard<std::mutex> lock(mMutex);
        return mErrors;
    }
    std::vector<int> progress() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mProgress;
    }

    TestFolder mFolder;
    std::string mDownloadFolder;
    testsupport::LogCapture mLog;
    std::shared_ptr<ScriptedSetupManager> mSetup = std::make_shared<ScriptedSetupManager>();
    std::shared_ptr<ScriptedDownloadManager> mDownloads = std::make_shared<ScriptedDownloadManager>();
    std::shared_ptr<RecordingTelemetry> mTelemetry = std::make_shared<RecordingTelemetry>();
    // The core writes its step times into this shared record. Tests preset a field to -1 and check
    // afterwards whether it was overwritten.
    std::shared_ptr<webinstaller::PerformanceMetricRecord> mRecord =
        std::make_shared<webinstaller::PerformanceMetricRecord>();
    std::mutex mMutex;
    std::vector<int> mProgress;
    std::vector<int> mErrors;
};

// --- Meeting data ---

TEST_F(InstallerCoreTest, MeetingDataPairsAndReleaseChannel) {
    // "pairs" is the number of name-value pairs the telemetry receives, and "channel" is the one
    // the manifest request must carry. The value "constructor" is the channel passed to makeCore,
    // so it marks rows where the meeting data selects none.
    struct Case {
        const char* meetingUrl;
        size_t pairs;
        const char* channel;
    };
    // In the first row "a=s", "rc=1" and "cr=c0rr-1d" give three pairs, and rc 1 selects "purple".
    // The row with 12 shows that the whole value is compared: reading only its first digit would
    // give "purple" as well.
    const Case cases[] = {
        {"https://meet.test/j/1?a=s&rc=1&cr=c0rr-1d", 3, "purple"},
        {"https://meet.test/j/1?a=s&rc=0", 2, "blue"},
        {"https://meet.test/j/1?a=s&rc=2", 2, "purple"},
        {"https://meet.test/j/1?a=s&rc=3", 2, "green"},
        {"https://meet.test/j/1?a=s&rc=4", 2, "gold"},
        // The first pair's name carries the URL before it, so this "rc" is not read.
        {"https://meet.test/j/1?rc=1&a=s", 2, "constructor"},
        {"https://meet.test/j/1?a=s&rc=7", 2, "constructor"},
        {"https://meet.test/j/1?a=s&rc=12", 2, "constructor"},
        {"https://meet.test/j/1?a=s&rc=", 2, "constructor"},
        {"", 0, "constructor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meetingUrl);
        // The download double is shared by all rows, so its record is emptied and a new telemetry
        // recorder is set before makeCore; otherwise the size checks of 1 would fail from the
        // second row on.
        mDownloads->fetches.clear();
        mTelemetry = std::make_shared<RecordingTelemetry>();
        auto core = makeCore(c.meetingUrl, "constructor");
        ASSERT_EQ(mTelemetry->queryParams().size(), 1u);
        EXPECT_EQ(mTelemetry->queryParams()[0].size(), c.pairs);
        // No manifest is set in this test, so the fetch fails and nothing is downloaded. The
        // recorded request is enough to show the channel.
        core->downloadAppBundleArchive([] {});
        ASSERT_EQ(mDownloads->fetches.size(), 1u);
        EXPECT_EQ(mDownloads->fetches[0].channel, c.channel);
    }

    mTelemetry = std::make_shared<RecordingTelemetry>();
    makeCore("https://meet.test/j/1?a=s&rc=1&cr=c0rr-1d");
    const auto pairs = mTelemetry->queryParams().at(0);
    EXPECT_EQ(pairs.at("https://meet.test/j/1?a"), "s");
    EXPECT_EQ(pairs.at("rc"), "1");
    EXPECT_EQ(pairs.at("cr"), "c0rr-1d");
}

TEST_F(InstallerCoreTest, MeetingDataValuesAreMaskedWhereTheyAreLogged) {
    makeCore("https://meet.test/j/1?a=s&tk=secret-token&cr=corr-secret&lang=the&e=");
    const auto lines = mLog.messagesWith("Embedded meeting data:");
    // The lines follow the sorted order of the names: "cr", "e", the one starting with "https",
    // "lang", "tk". The indexes below depend on this order and not on the order in the URL.
    ASSERT_EQ(lines.size(), 5u);
    // Keys in order and in the clear, except the one that carries the meeting page's
    // address; values never.
    EXPECT_NE(lines[0].find("Embedded meeting data:cr: ********"), std::string::npos) << lines[0];
    // The value of "e" is empty, so the check asks only for the name and the separator, not for
    // asterisks.
    EXPECT_NE(lines[1].find("Embedded meeting data:e: "), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("Embedded meeting data:********: ********"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("Embedded meeting data:lang: ********"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("Embedded meeting data:tk: ********"), std::string::npos) << lines[4];
    // Searches everything captured, not just the meeting data lines, so a value leaking through
    // some other message of the core would fail here too.
    for (const auto& line : mLog.all()) {
        EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
        EXPECT_EQ(line.find("corr-secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("meet.test/j/1"), std::string::npos) << line;
    }
    // Nothing is masked for the rest of the run: the same words in other lines stay.
    CORLITH_LOG_INFO("Unrelated: the secret-token of the day");
    EXPECT_EQ(mLog.messagesWith("Unrelated: the secret-token of the day").size(), 1u);
}

// --- Launch ---

TEST_F(InstallerCoreTest, LaunchQueryAfterAFreshInstallKeepsTheCorrelationId) {
    auto core = makeCore("https://meet.test/j/1?a=s&rc=1&cr=c0rr-1d&p=50%25");
    core->setInstallerStartTimeMetric(InstallerCore::TimePoint(std::chrono::seconds(1700000000)));
    EXPECT_EQ(checkPrior(*core), PriorInstallationState::NotInstalled);
    // With no client installed the check answers without requesting a manifest, as there is no
    // installed version to compare.
    EXPECT_TRUE(mDownloads->fetches.empty());

    const OperationResult result = core->launchHalvo();
    EXPECT_EQ(result.code, 0);
    ASSERT_EQ(mSetup->launches().size(), 1u);
    const std::string query = mSetup->launches()[0];
    ASSERT_EQ(query.substr(0, 1), "?");
    const auto pairs = queryOf(query);
    EXPECT_EQ(pairs.at("cr"), "c0rr-1d");
    EXPECT_EQ(pairs.at("rc"), "1");
    // Values stay encoded when read and are encoded again when composed.
    EXPECT_EQ(pairs.at("p"), "50%2525");

    const web::json::value times = decodeJoinTimes(pairs.at("jt"));
    // The six characters compared are {"dt0" including both quotes, which shows that "dt0" is the
    // first member written.
    EXPECT_EQ(times.serialize().substr(0, 6), "{\"dt0\"");  // key order
    // "dt0" is the start time in whole seconds, exactly as set above. "dt6" must lie after it,
    // while "dt1" to "dt5" stay 0 in a run that only checked and launched.
    EXPECT_EQ(times.at("dt0").as_number().to_int64(), 1700000000);
    EXPECT_EQ(times.at("ft").as_integer(), 1);
    EXPECT_GT(times.at("dt6").as_number().to_int64(), 1700000000);
    for (const char* key : {"dt1", "dt2", "dt3", "dt4", "dt5"}) EXPECT_EQ(times.at(key).as_integer(), 0) << key;
    // The meeting data handed over at start-up is all the telemetry saw.
    EXPECT_EQ(mTelemetry->queryParams().size(), 1u);
}

TEST_F(InstallerCoreTest, LaunchOfAnUntouchedInstallationGetsANewCorrelationId) {
    // Installed and offered version are both 44.1.0, so the check answers UpToDate and nothing
    // gets installed. That is the difference from the fresh install above, where the incoming "cr"
    // survives.
    mSetup->status = {webinstaller::ICorlithSetupManager::kInstalledByUser, 0};
    mSetup->installedVersion = "44.1.0";
    mDownloads->manifest = manifestFor("44.1.0");
    // The incoming "jt" decodes to members a = 1 and dt0 = 5. After the launch "a" must still be
    // 1, while dt0 must have become 1700000000.
    auto core =
        makeCore("https://meet.test/j/1?a=s&cr=c0rr-1d&jt=" + Base64::URLEncode(std::string("{\"a\":1,\"dt0\":5}")));
    core->setInstallerStartTimeMetric(InstallerCore::TimePoint(std::chrono::seconds(1700000000)));
    EXPECT_EQ(checkPrior(*core), PriorInstallationState::UpToDate);

    EXPECT_EQ(core->launchHalvo().code, 0);
    const auto pairs = queryOf(mSetup->launches().at(0));
    EXPECT_NE(pairs.at("cr"), "c0rr-1d");
    EXPECT_TRUE(corlith::guid::isValid(pairs.at("cr")));
    // The telemetry learns the new id before the launch.
    ASSERT_EQ(mTelemetry->queryParams().size(), 2u);
    // Entry 0 is the meeting data from start-up and entry 1 the update with the new id. Comparing
    // it with the launched "cr" makes sure that telemetry and client can be matched by the same
    // id.
    EXPECT_EQ(mTelemetry->queryParams()[1].at("cr"), pairs.at("cr"));
    // An existing "jt" keeps its own members; the installer's replace those of the same name.
    const web::json::value times = decodeJoinTimes(pairs.at("jt"));
    EXPECT_EQ(times.at("a").as_integer(), 1);
    EXPECT_EQ(times.at("dt0").as_number().to_int64(), 1700000000);
    EXPECT_EQ(times.at("ft").as_integer(), 0);
    // Nothing was installed, so nothing had to be closed.
    EXPECT_EQ(mSetup->closeRequests(), 0);
}

TEST_F(InstallerCoreTest, LaunchEdgeCases) {
    // No meeting data: an empty query, no "jt".
    auto bare = makeCore("");
    EXPECT_EQ(bare->launchHalvo().code, 0);
    // The query is entirely empty here, without even a lone '?'.
    EXPECT_EQ(mSetup->launches().back(), "");

    // Join times that are no JSON object are replaced, and the client still starts.
    auto broken = makeCore("https://meet.test/j/1?a=s&jt=not-base64-json!");
    EXPECT_EQ(broken->launchHalvo().code, 0);
    // The launch list already holds the entry of the first core, as both share mSetup, so the
    // newest one is read with back().
    const web::json::value times = decodeJoinTimes(queryOf(mSetup->launches().back()).at("jt"));
    EXPECT_TRUE(times.has_field("dt6"));

    // A launch the platform refuses answers 8 with its error code.
    mSetup->launchOutcome = {false, 13};
    // The same core launches a second time; the 13 scripted above has to come back unchanged as
    // the secondary code, apart from the installer's own code 8.
    const OperationResult failed = bare->launchHalvo();
    EXPECT_EQ(failed.code, 8);
    EXPECT_EQ(failed.message, "Failed to launch Halvo");
    EXPECT_EQ(failed.secondaryCode, 13);
}

// --- Results ---

TEST_F(InstallerCoreTest, ReportTelemetrySendsAndOnlyFailuresCallBack) {
    auto core = makeCore("");
    // Success is decided by the first code alone: this result has secondary code 4, yet it must be
    // sent as succeeded, with the 4 kept as its error code.
    OperationResult success(0, "", 4);
    success.writePermissionsCheckPassed = true;
    core->reportTelemetry(success, *mRecord);
    core->reportTelemetry(OperationResult(100, "Upgrade archive extraction failed. 7z error: 3", 7), *mRecord);

    const auto sent = mTelemetry->results();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].succeeded);
    EXPECT_EQ(sent[0].errorCode, 4);
    EXPECT_FALSE(sent[1].succeeded);
    EXPECT_EQ(sent[1].resultCode, 100);
    EXPECT_EQ(sent[1].message, "Upgrade archive extraction failed. 7z error: 3");
    EXPECT_EQ(sent[1].errorCode, 7);
    EXPECT_EQ(errors(), std::vector<int>{100});
    ASSERT_FALSE(mTelemetry->contexts().empty());
    // The permission flag travels in the telemetry context and not in the result. No
    // prior-installation check ran in this test, so that field must stay unset instead of reading
    // false.
    EXPECT_EQ(mTelemetry->contexts()[0].writePermissionsCheckPassed, std::optional<bool>(true));
    EXPECT_FALSE(mTelemetry->contexts()[0].priorInstallation.has_value());
}

// --- Prior installation ---

TEST_F(InstallerCoreTest, PriorInstallationAnswers) {
    using Setup = webinstaller::ICorlithSetupManager;
    // An empty "installed" stands for a version that could not be read. "flag" is checked through
    // the time metrics JSON and may be -1, 0 or 1.
    struct Case {
        const char* name;
        int status;
        std::string installed;
        std::optional<std::string> offered;  // none: the manifest request fails
        PriorInstallationState answer;
        int flag;                  // "ft" afterwards
        std::vector<int> results;  // codes sent to telemetry
    };
    // The "newer installed" row guards against comparing versions as text: 44.10.0 is newer than
    // 44.9.0 because 10 > 9, while a text comparison would put "10" before "9" and offer an
    // upgrade. That row is also the one installed by an administrator, hence 107 in place of 13.
    const Case cases[] = {
        {"not installed", Setup::kNotInstalled, "", std::string("44.2.0"), PriorInstallationState::NotInstalled, 1, {}},
        {"installation unknown",
         Setup::kInstallationUnknown,
         "",
         std::string("44.2.0"),
         PriorInstallationState::Unknown,
         -1,
         {}},
        {"version unreadable",
         Setup::kInstalledByUser,
         "",
         std::string("44.2.0"),
         PriorInstallationState::NotInstalled,
         0,
         {}},
        {"older installed",
         Setup::kInstalledByUser,
         "44.1.0",
         std::string("44.2.0"),
         PriorInstallationState::UpgradeAvailable,
         1,
         {13}},
        {"same installed",
         Setup::kInstalledByUser,
         "44.1.0",
         std::string("44.1.0"),
         PriorInstallationState::UpToDate,
         0,
         {13}},
        {"newer installed",
         Setup::kInstalledByAdministrator,
         "44.10.0",
         std::string("44.9.0"),
         PriorInstallationState::UpToDate,
         0,
         {107}},
        {"manifest unavailable",
         Setup::kInstalledByUser,
         "44.1.0",
         std::nullopt,
         PriorInstallationState::UpToDate,
         0,
         {13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mSetup->status = {c.status, 0};
        mSetup->installedVersion = c.installed;
        mDownloads->fetches.clear();
        // Cleared first so that the row without an offered version does not inherit the manifest
        // of the row before it.
        mDownloads->manifest.reset();
        if (c.offered) mDownloads->manifest = manifestFor(*c.offered);
        // Reached only by the "manifest unavailable" row. Its expected results hold 13 alone, so a
        // failed fetch during the check must leave the client usable as UpToDate and add no result
        // of its own.
        mDownloads->fetchFailure = TelemetryResultCodes::MissingMinimalVersionComponent;
        mTelemetry = std::make_shared<RecordingTelemetry>();
        auto core = makeCore("");

        EXPECT_EQ(checkPrior(*core), c.answer);
        EXPECT_EQ(mTelemetry->resultCodes(), c.results);
        EXPECT_EQ(core->getInstallerTimeMetricsJSON().at("ft").as_integer(), c.flag);
        // The manifest is requested only where an installed version could be read; the first three
        // rows have none and must cause no fetch.
        const bool asked = !c.installed.empty();
        ASSERT_EQ(mDownloads->fetches.size(), asked ? 1u : 0u);
        if (!asked) continue;
        EXPECT_TRUE(mDownloads->fetches[0].useMinimalVersion);
        const auto contexts = mTelemetry->contexts();
        ASSERT_FALSE(contexts.empty());
        EXPECT_EQ(contexts[0].priorInstallation, std::optional<bool>(true));
        EXPECT_EQ(contexts[0].fromVersion, std::optional<std::string>(c.installed));
        // The target version appears in the last context for an upgrade only; for the other
        // answers nothing will be installed, so it must stay unset.
        const bool upgrade = c.answer == PriorInstallationState::UpgradeAvailable;
        EXPECT_EQ(contexts.back().toVersion.has_value(), upgrade);
        if (!c.results.empty()) {
            EXPECT_EQ(mTelemetry->results()[0].message, c.results[0] == 13 ? "Already user installed application"
                                                                           : "Already admin installed application");
        }
    }
}

TEST_F(InstallerCoreTest, DownloadUsesTheManifestHeldFromTheCheck) {
    mSetup->status = {webinstaller::ICorlithSetupManager::kInstalledByUser, 0};
    mSetup->installedVersion = "44.1.0";
    offer(pack("app", {{"Halvo.app/Contents/Info.plist", "<plist/>"}}));
    auto core = makeCore("");
    ASSERT_EQ(checkPrior(*core), PriorInstallationState::UpgradeAvailable);
    // The check has already fetched once and may have set this time, so the marker goes in after
    // it. A second, timed fetch would overwrite the -1.
    mRecord->getAppMetadataTime = -1;

    ASSERT_TRUE(downloadAndUnpack(*core));
    EXPECT_EQ(mDownloads->fetches.size(), 1u);
    EXPECT_EQ(mRecord->getAppMetadataTime, -1);  // no second fetch was timed
    EXPECT_TRUE(fs::exists(mSetup->extractionDestination + "/Halvo.app/Contents/Info.plist"));
}

TEST_F(InstallerCoreTest, EachDownloadGoesToItsOwnCallAndIsTimedOnItsOwn) {
    offer(pack("app", {{"Halvo.app/Contents/Info.plist", "<plist/>"}}));
    auto core = makeCore("");
    // The markers are -1 because the double answers at once and a real measurement may be 0; the
    // checks therefore accept any value from 0 up as "timed".
    mRecord->downloadTime = -1;
    mRecord->downloadMsiTime = -1;

    bool downloaded = false;
    core->downloadAppBundleArchive([&] { downloaded = true; });
    ASSERT_TRUE(downloaded);
    EXPECT_GE(mRecord->downloadTime, 0);
    EXPECT_EQ(mRecord->downloadMsiTime, -1);
    EXPECT_TRUE(mDownloads->minimalInstallerPaths.empty());

    // Set back so that the next step can show it leaves the archive's time alone.
    mRecord->downloadTime = -1;
    downloaded = false;
    core->downloadMinimalInstaller([&] { downloaded = true; });
    ASSERT_TRUE(downloaded);
    EXPECT_GE(mRecord->downloadMsiTime, 0);
    EXPECT_EQ(mRecord->downloadTime, -1);
    ASSERT_EQ(mDownloads->minimalInstallerPaths.size(), 1u);
    // A search with rfind at position 0 finds the folder only at the start of the path, so this is
    // a prefix test.
    EXPECT_EQ(mDownloads->minimalInstallerPaths[0].rfind(mDownloadFolder, 0), 0u)
        << mDownloads->minimalInstallerPaths[0];
    EXPECT_EQ(mDownloads->fetches.size(), 1u);  // the manifest is fetched once and kept
    // The 50 and 100 come from the archive download, the last 100 from the minimal installer.
    EXPECT_EQ(progress(), (std::vector<int>{50, 100, 100}));
}

// --- Extraction ---

TEST_F(InstallerCoreTest, ExtractionInstallsDeletesTheArchiveAndReportsProgress) {
    offer(pack("app", {{"Halvo.app/Contents/Info.plist", std::string(4000, 'x')},
                       {"Halvo.app/Contents/MacOS/halvo", std::string(9000, 'y')}}));
    auto core = makeCore("");
    ASSERT_TRUE(downloadAndUnpack(*core));

    EXPECT_EQ(fs::file_size(mSetup->extractionDestination + "/Halvo.app/Contents/MacOS/halvo"), 9000u);
    EXPECT_TRUE(fs::is_empty(fs::path(mDownloadFolder)));
    // Download 50, 100; then the extraction from 0 to 100, rising, every value in range.
    const auto values = progress();
    // Two values come from the download and at least two, 0 and 100, from the extraction.
    ASSERT_GE(values.size(), 4u);
    EXPECT_EQ(values[0], 50);
    EXPECT_EQ(values[1], 100);
    EXPECT_EQ(values[2], 0);
    EXPECT_EQ(values.back(), 100);
    // Starts at 3 because the step from values[1] = 100 down to values[2] = 0 is the change from
    // download to extraction. Equal neighbours are allowed.
    for (size_t i = 3; i < values.size(); ++i) EXPECT_GE(values[i], values[i - 1]);
    EXPECT_TRUE(errors().empty());
    // Download and extraction together send a single result, so the download must not report a
    // success of its own.
    ASSERT_EQ(mTelemetry->results().size(), 1u);
    EXPECT_TRUE(mTelemetry->results()[0].succeeded);
}

TEST_F(InstallerCoreTest, ExtractionFailures) {
    auto core = makeCore("");

    // A damaged archive fails with the reader's code; a later failure of the same core
    // must not repeat that code or message.
    const std::string damaged = pack("damaged", {{"a.txt", std::string(100000, 'a')}});
    // Done before manifestOf computes the digest, so checksum and file agree and the failure has
    // to come from the archive reader, not from a digest mismatch.
    archive_support::overwrite(damaged, "this is not a 7z archive at all");
    // Holds an empty folder and no file. Extracting nothing counts as a failure with 7z error 0,
    // which also makes it the right second case: a code left over from the damaged archive would
    // show.
    const std::string folders = pack("folders", {{"only/a/folder/", ""}});
    const auto manifestOf = [](const std::string& archive) {
        return manifestFor("44.2.0", HashUtils::sha256File(archive).value_or(""));
    };
    EXPECT_FALSE(core->unzipAndCleanUpArchive(mFolder.path() + "/", "damaged.7z", manifestOf(damaged)));
    EXPECT_FALSE(core->unzipAndCleanUpArchive(mFolder.path() + "/", "folders.7z", manifestOf(folders)));
    // A destination that cannot be made: the report names the step's code and the system's error.
    const std::string small = pack("small", {{"a.txt", "a"}});
    // A regular file takes the place of the parent folder, so making "extracted" below it fails
    // with ENOTDIR, which is expected as the error code further down.
    mSetup->extractionDestination = mFolder.write("in-the-way", "a file") + "/extracted";
    EXPECT_FALSE(core->unzipAndCleanUpArchive(mFolder.path() + "/", "small.7z", manifestOf(small)));

    const auto sent = mTelemetry->results();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].resultCode, 100);
    EXPECT_EQ(sent[0].message.find("Upgrade archive extraction failed."), std::string::npos) << sent[0].message;
    EXPECT_EQ(sent[0].message.find(" 7z error: 0"), std::string::npos) << sent[0].message;
    EXPECT_EQ(sent[1].resultCode, 100);
    EXPECT_EQ(sent[1].message, "Upgrade archive extraction failed. 7z error: 0");
    EXPECT_EQ(sent[1].errorCode, 0);
    EXPECT_EQ(sent[2].resultCode, 100);
    EXPECT_EQ(
        sent[2].message.rfind(
            "SZ_ERROR_FAIL happened when trying to make the destination folder: " + mSetup->extractionDestination, 0),
        0u)
        << sent[2].message;
    EXPECT_NE(sent[2].message.find(" 7z error: 11"), std::string::npos) << sent[2].message;
    EXPECT_EQ(sent[2].errorCode, ENOTDIR);
    EXPECT_EQ(errors(), (std::vector<int>{100, 100, 100}));
}

// Every cause an extraction fails by is an extraction failure (100) carrying the system's
// error, never a digest that differs (1): the archive, whose digest the download checked,
// stays for a retry. Only a full volume (or quota) is told to the user as a lack of space:
// a damaged archive whose digest matches (a broken package on the service) would fail the
// same way however much space were freed, so it gets the general failure and its web-app link.
TEST_F(InstallerCoreTest, ExtractionFailuresByCause) {
    // A null "damage" leaves the archive intact, and a null "volume" extracts into a plain folder.
    struct Case {
        const char* name;
        std::function<void(const std::string& archive)> damage;  // done to the archive first
        const char* volume;                                      // tmpfs options of the destination's volume
        int extractorCode;
        int systemError;
        bool forLackOfSpace;  // the bridge shows the disk-space view for these, the general failure else
    };
    // 256 << 10 is 262144 bytes, four times the 64k volume, so the intact archive cannot fit
    // there. The truncated row passes half of it, 131072, as the new length.
    const std::string content(256u << 10, 'c');
    const Case cases[] = {
        {"data that fails its CRC", [](const std::string& a) { archive_support::flipBytes(a, 64, 8); }, nullptr, 3, 0,
         false},
        {"not an archive", [](const std::string& a) { archive_support::overwrite(a, "not a 7z archive"); }, nullptr, 17,
         0, false},
        {"truncated", [&](const std::string& a) { archive_support::truncate(a, content.size() / 2); }, nullptr, 6, 0,
         false},
        {"gone", [](const std::string& a) { fs::remove(a); }, nullptr, 8, ENOENT, false},
        {"full volume", nullptr, "size=64k", 11, ENOSPC, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder folder;
        const std::string archive = folder / "app.7z";
        ASSERT_TRUE(archive_support::write(archive, {archive_support::file("Halvo.app/Contents/big.bin", content)}));
        if (c.damage) c.damage(archive);
        const std::string volume = folder.makeFolder("volume");
        // Declared after "folder" and so destroyed before it: the mount has to end before the
        // folder holding its mount point goes away.
        std::optional<testing_support::TmpfsMount> mount;
        if (c.volume) {
            mount.emplace(volume, c.volume);
            // Skipping leaves the whole test, including the final error count. The row that needs
            // a mount is the last one, so the other causes have been checked by then.
            if (!mount->skipReason().empty()) GTEST_SKIP() << mount->skipReason();
            ASSERT_TRUE(mount->mounted()) << mount->failure();
        }
        mSetup->extractionDestination = volume + "/extracted";
        // Computed after the damage, so the digest matches the broken file and each row fails by
        // its own cause. For the removed archive there is nothing to hash and it stays empty.
        const std::string digest = fs::exists(archive) ? HashUtils::sha256File(archive).value_or("") : "";
        mTelemetry = std::make_shared<RecordingTelemetry>();
        auto core = makeCore("");

        EXPECT_FALSE(core->unzipAndCleanUpArchive(folder.path() + "/", "app.7z", manifestFor("44.2.0", digest)));
        const auto sent = mTelemetry->results();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].resultCode, 100);
        EXPECT_NE(sent[0].message.find(" 7z error: " + std::to_string(c.extractorCode)), std::string::npos)
            << sent[0].message;
        EXPECT_EQ(sent[0].errorCode, c.systemError) << sent[0].message;
        EXPECT_EQ(core->lastExtractionFailedForLackOfSpace(), c.forLackOfSpace);
        // The archive must survive each failed extraction, except in the row that deleted it
        // itself.
        EXPECT_EQ(fs::exists(archive), std::string(c.name) != "gone");
        EXPECT_FALSE(fs::exists(volume + "/extracted/Halvo.app/Contents/big.bin"));
    }
    // mErrors collects across all cores of the loop, so five rows must leave five entries of 100,
    // one callback per failure.
    EXPECT_EQ(errors(), std::vector<int>(std::size(cases), 100));
}

TEST_F(InstallerCoreTest, AFailedDownloadLeavesNothingBehind) {
    offer(pack("app", {{"Halvo.app/Contents/Info.plist", std::string(5000, 'x')}}));
    mDownloads->failAfterWriting = true;
    auto core = makeCore("");
    bool downloaded = false;
    core->downloadAppBundleArchive([&] { downloaded = true; });
    EXPECT_FALSE(downloaded);
    EXPECT_EQ(errors(), std::vector<int>{5});
    // The double had copied the whole archive before failing, so an empty folder proves that the
    // core removed it.
    EXPECT_TRUE(fs::is_empty(fs::path(mDownloadFolder)));
}

TEST_F(InstallerCoreTest, ACancelHoldsForTheRestOfTheRun) {
    // The user quits between the transition into a step and its work: the work must see it.
    offer(pack("app", {{"Halvo.app/Contents/Info.plist", "<plist/>"}}));
    auto core = makeCore("");
    bool downloaded = false;
    core->downloadAppBundleArchive([&] { downloaded = true; });
    ASSERT_TRUE(downloaded);
    // Cancelled after the download completed and before the unpack starts, so no running work
    // could notice it; the unpack must find the stop on its own and report 106 to both callback
    // and telemetry.
    core->cancelInstallation();
    bool unpacked = false;
    core->unpackAppBundleArchive([&] { unpacked = true; });
    EXPECT_FALSE(unpacked);
    EXPECT_EQ(errors(), std::vector<int>{106});
    EXPECT_EQ(mTelemetry->resultCodes(), std::vector<int>{106});
    EXPECT_FALSE(fs::exists(mSetup->extractionDestination + "/Halvo.app"));

    // A download whose manifest arrives after the stop is never begun.
    const auto filesIn = [](const std::string& folder) {
        return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    };
    // Counts are compared because the folder is not empty: the first core's archive is still
    // there, and the unpack after beginRun needs it.
    const auto before = filesIn(mDownloadFolder);
    auto fresh = makeCore("");
    fresh->cancelAppBundleDownload();
    downloaded = false;
    // The double delivers the manifest at once, so the fetch succeeds, and the earlier cancel must
    // still keep the core from writing a file.
    fresh->downloadAppBundleArchive([&] { downloaded = true; });
    EXPECT_FALSE(downloaded);
    EXPECT_EQ(filesIn(mDownloadFolder), before);

    // Only a new run lifts it.
    core->beginRun();
    // No second download takes place: the archive from before the cancel is extracted, so a
    // cancelled unpack must leave it in place.
    core->unpackAppBundleArchive([&] { unpacked = true; });
    EXPECT_TRUE(unpacked);
    EXPECT_TRUE(fs::exists(mSetup->extractionDestination + "/Halvo.app/Contents/Info.plist"));
}

// An archive extracted by a core that downloaded nothing (no download manager: the step on
// its own, as the unzip benchmark runs it) is extracted all the same.
TEST_F(InstallerCoreTest, AnArchiveWithoutADownloadOfThisRunIsReadAndExtracted) {
    const std::string archive = pack("alone", {{"Halvo.app/Contents/Info.plist", "<plist/>"}});
    // Built without makeCore because init() is deliberately left out: this core has callbacks but
    // no download manager, telemetry or meeting data, and extraction must cope with that.
    auto core = std::make_shared<InstallerCore>(std::make_shared<FileUtils>(), mSetup, mRecord, nullptr,
                                                mDownloadFolder, "gold", false);
    core->initCallbacksEx([](int) {},
                          [this](TelemetryResultCodes code) {
                              std::lock_guard<std::mutex> lock(mMutex);
                              mErrors.push_back(static_cast<int>(code));
                          });
    EXPECT_TRUE(core->unzipAndCleanUpArchive(mFolder.path() + "/", "alone.7z",
                                             manifestFor("44.2.0", HashUtils::sha256File(archive).value_or(""))));
    EXPECT_TRUE(errors().empty());
    EXPECT_TRUE(fs::exists(mSetup->extractionDestination + "/Halvo.app/Contents/Info.plist"));
}

TEST_F(InstallerCoreTest, StoppingTheProgressThreadKeepsACancel) {
    // A cancel that came before the progress thread was stopped, or that lands while it is
    // being stopped (between the request to end and the thread's end), must still stop the
    // extraction that follows.
    const std::string archive = pack("app", {{"a.txt", "text"}});
    for (const bool whileStopping : {false, true}) {
        SCOPED_TRACE(whileStopping ? "cancelled while the thread is being stopped" : "cancelled before");
        auto core = makeCore("");
        if (whileStopping) {
            // The core stores the hook, so capturing a shared pointer to that same core would form
            // a cycle and keep it alive for good.
            std::weak_ptr<InstallerCore> weakCore = core;
            core->setWhileStoppingProgressHookForTesting([weakCore] {
                if (auto strong = weakCore.lock()) strong->cancelInstallation();
            });
        } else {
            core->cancelInstallation();
        }
        core->createProgressThread(1);
        // In the second pass the hook cancels during this call. If stopping the thread reset the
        // shared stop state on its way out, that cancel would be lost and the extraction below
        // would run.
        core->stopProgressThread();
        core->setWhileStoppingProgressHookForTesting(nullptr);
        std::unique_ptr<platform::ReadOnlyFile> file;
        // open() returns an error value, so false means the file was opened. That rules out an
        // unreadable archive as the reason for the extraction returning false.
        ASSERT_FALSE(platform::ReadOnlyFile::open(archive, file));
        EXPECT_FALSE(core->doExtraction(*file, mSetup->extractionDestination));
        EXPECT_FALSE(fs::exists(mSetup->extractionDestination + "/a.txt"));
    }
}

TEST_F(InstallerCoreTest, UpgradeLaunchNeedsTheOldClientClosed) {
    mSetup->status = {webinstaller::ICorlithSetupManager::kInstalledByUser, 0};
    mSetup->installedVersion = "44.1.0";
    // Makes the request to close the running client fail, while the upgrade itself is downloaded
    // and extracted normally.
    mSetup->closesRunningApp = false;
    offer(pack("app", {{"Halvo.app/Contents/Info.plist", "<plist/>"}}));
    auto core = makeCore("https://meet.test/j/1?a=s");
    ASSERT_EQ(checkPrior(*core), PriorInstallationState::UpgradeAvailable);
    ASSERT_TRUE(downloadAndUnpack(*core));

    const OperationResult result = core->launchHalvo();
    EXPECT_EQ(result.code, 8);
    EXPECT_EQ(result.message, "Could not close already running Halvo app");
    // The one request comes from the upgrade launch; when it fails, the new client must not be
    // started, so the launch list stays empty. An untouched installation, tested above, launches
    // without such a request.
    EXPECT_EQ(mSetup->closeRequests(), 1);
    EXPECT_TRUE(mSetup->launches().empty());
}

}  // namespace
