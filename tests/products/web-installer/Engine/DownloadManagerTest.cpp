/*
 * Tests the download manager through a fake network, a telemetry recorder and a stub setup
 * manager, so no real server or installed client takes part. The usual path is to fetch a
 * manifest, which the manager then holds, then to download the package it names and have the
 * digest of the written bytes compared with the manifest's checksum. Handlers put what they
 * receive into inboxes that tests wait on, since answers may arrive on the fake's threads. Inboxes
 * and telemetry accumulate during a test, so repeated steps compare against earlier counts.
 * Downloads depend on a manifest having been fetched by the same manager first.
 */
#include "products/web-installer/Engine/DownloadManager.h"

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
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <cpprest/json.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Adapters/UpgradeAdapter/UpgradeAdapter.h"
#include "Base/Random.h"
#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Requests/WrittenFileDigest.h"
#include "Utilities/SystemUtilsOSUtils.h"
#include "platform/system/Machine.h"
#include "platform/system/SafeFiles.h"
#include "products/web-installer/Engine/ICorlithSetupManager.h"
#include "products/web-installer/Engine/IWebInstallerTelemetry.h"
#include "tests/corlith-client-framework/Adapters/UpgradeAdapter/UpgradeServiceSetting.h"
#include "tests/platform/system/support/LoopMount.h"
#include "tests/platform/system/support/TmpfsMount.h"
#include "tests/products/web-installer/Engine/support/RecordingTelemetry.h"
#include "tests/support/FakeCoreFramework.h"
#include "tests/support/FakeNetworkManager.h"
#include "tests/support/Inbox.h"
#include "tests/support/LogCapture.h"

using engine_support::RecordingTelemetry;
using testsupport::FakeNetworkManager;
using testsupport::Inbox;
using webinstaller::DownloadManager;
using webinstaller::DownloadManagerPlatformConfig;
using webinstaller::TelemetryResultCodes;

namespace fs = std::filesystem;

namespace {

// The two transfer errors the fake downloads fail with. The manager treats them differently:
// without an HTTP status, kOutputFile counts as a local write failure, while kTransferFailed
// counts as an ordinary failed download.
constexpr int kOutputFile = network::toCode(network::RequestManagerError::OutputFile);
constexpr int kTransferFailed = network::toCode(network::RequestManagerError::TransferFailed);

// SHA-256 of "abc".
constexpr const char* kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The same digest in capitals. manifestDocument puts this form in the manifest, so a download of
// "abc" passes only while the comparison ignores letter case.
constexpr const char* kAbcSha256Upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
// The query part stands for something that must not leak: the request has to carry the whole
// address, while log and telemetry texts are expected to stop at "Halvo.7z".
constexpr const char* kPackageUrl = "https://cdn.halvo.test/Halvo.7z?Signature=s3cr3t";

// Answers only what the download manager asks of the platform: the installed client's
// architecture.
class ArchitectureOnlySetupManager : public webinstaller::ICorlithSetupManager {
public:
    // Public and changeable so that a test can alter the answer between calls: the manager shares
    // this object, and a new value counts at its next question without rebuilding the manager.
    // nullopt means no installed client, which sends the manager on to the machine's own
    // architecture.
    std::optional<std::string> installedArchitecture;

    std::optional<std::string> getInstalledArchitecture() override { return installedArchitecture; }

    // This and the overrides below throw, so that a new dependency of the manager on the setup
    // manager shows up instead of quietly receiving a default value.
    InstallationStatus getInstalledStatus() override { throw unexpected(); }
    webinstaller::OperationResult installMinimalInstaller(const std::string&, const std::string&) override {
        throw unexpected();
    }
    webinstaller::OperationResult installAppBundle(const std::string&) override { throw unexpected(); }
    std::string getMinimalInstallerExtension() override { throw unexpected(); }
    std::string getArchiveExtension() override { throw unexpected(); }
    std::string getExtractionDestination(const std::string&) override { throw unexpected(); }
    LaunchOutcome launchHalvo(const std::string&) override { throw unexpected(); }
    bool cleanUpDownloadPart(const std::string&, const std::string&, const std::string&) override {
        throw unexpected();
    }
    bool cleanUpInstallPart(const std::string&, const std::string&, const std::string&) override { throw unexpected(); }
    bool finalizeInstallation() override { throw unexpected(); }
    bool cleanUpMinimalInstallerDownloadPart(const std::string&, const std::string&) override { throw unexpected(); }
    bool cleanUpMinimalInstallerInstallPart(const std::string&, const std::string&) override { throw unexpected(); }
    bool cleanUpAppBundleDownloadPart(const std::string&, const std::string&) override { throw unexpected(); }
    bool cleanUpAppBundleInstallPart(const std::string&) override { throw unexpected(); }
    std::string getPlatformName() override { throw unexpected(); }
    std::string getInstalledVersion() override { throw unexpected(); }
    bool closeAlreadyRunningApp() override { throw unexpected(); }
    bool supportsMinimalInstaller() override { throw unexpected(); }
    bool isUpgradeDisabled() override { throw unexpected(); }
    bool isOSSupported() override { throw unexpected(); }
    std::shared_ptr<IFileUtils> getFileUtils() override { throw unexpected(); }

private:
    // Returns the exception rather than throwing it, so that each override has a throw expression
    // of its own and needs no return value.
    static std::logic_error unexpected() { return std::logic_error("not used by the download manager"); }
};

// Makes the process appear to run on the given machine for the lifetime of the object. The
// destructor clears the overrides instead of restoring earlier ones, so two of these must not be
// nested: the inner one's end would also end the outer one's effect.
struct MachineOverride {
    MachineOverride(const std::string& architecture, bool translated) {
        platform::Machine::Overrides overrides;
        overrides.architectureName = architecture;
        overrides.translated = translated;
        platform::Machine::setOverridesForTesting(overrides);
    }
    ~MachineOverride() { platform::Machine::clearOverridesForTesting(); }
};

// Replaces the process-wide random function for the lifetime of the object. Unlike MachineOverride
// it saves what was there and puts it back, so nested overrides unwind correctly, and a test that
// ends early on a failed assertion still restores the function.
struct RandOverride {
    explicit RandOverride(std::function<int(int, int, bool)> rand) : mSaved(corlith::overrideable::g_randFunc) {
        corlith::overrideable::g_randFunc = std::move(rand);
    }
    ~RandOverride() { corlith::overrideable::g_randFunc = mSaved; }
    std::function<int(int, int, bool)> mSaved;
};

// Builds one entry of the manifest's component list. The tags are what the manager selects by; the
// name plays no part in the expectations of these tests.
web::json::value component(const std::string& name, const std::vector<std::string>& tags, const std::string& version,
                           const std::string& location, const std::string& checksum) {
    web::json::value value;
    value["name"] = web::json::value::string(name);
    value["version"] = web::json::value::string(version);
    value["location"] = web::json::value::string(location);
    value["checksum"] = web::json::value::string(checksum);
    std::vector<web::json::value> tagValues;
    for (const auto& tag : tags) tagValues.push_back(web::json::value::string(tag));
    value["tags"] = web::json::value::array(tagValues);
    return value;
}

// Builds a complete answer of the upgrade service, with the manifest nested under "manifest". A
// check for another model is made by passing a model that differs from the one requested, and a
// damaged manifest by erasing a field from the result. Without components the list is still
// present, as an empty array.
web::json::value manifestDocument(const std::string& model, std::vector<web::json::value> components = {}) {
    web::json::value manifest;
    manifest["version"] = web::json::value::string("44.1.0.100");
    manifest["model"] = web::json::value::string(model);
    manifest["packageLocation"] = web::json::value::string(kPackageUrl);
    manifest["checksum"] = web::json::value::string(kAbcSha256Upper);
    manifest["components"] = web::json::value::array(components);
    web::json::value document;
    document["manifest"] = manifest;
    return document;
}

// The tracking id is fixed so that tests can tell when it reaches a telemetry message: it is
// expected for the 404 answers with an error body, but not for a 200 whose manifest is rejected.
network::RestResponse jsonResponse(uint16_t status, web::json::value body) {
    return network::RestResponse(std::move(body), "tracking-1", status, nullptr, false, false);
}

// Hands out the handlers a test passes to the manager and collects what they receive. The inboxes
// are held by shared pointers and the handlers copy those pointers, so a handler called late still
// writes to a live inbox, even after the test has replaced its Callbacks object with a fresh one.
struct Callbacks {
    std::shared_ptr<Inbox<AppManifestInfo>> manifests = std::make_shared<Inbox<AppManifestInfo>>();
    std::shared_ptr<Inbox<int>> progress = std::make_shared<Inbox<int>>();
    std::shared_ptr<Inbox<bool>> successes = std::make_shared<Inbox<bool>>();
    std::shared_ptr<Inbox<TelemetryResultCodes>> failures = std::make_shared<Inbox<TelemetryResultCodes>>();
    // One entry per manifest or failure handed on.
    std::shared_ptr<Inbox<bool>> answers = std::make_shared<Inbox<bool>>();

    std::function<void(const AppManifestInfo&)> onManifest() const {
        auto inbox = manifests;
        auto answered = answers;
        return [inbox, answered](const AppManifestInfo& info) {
            // The value goes in before the answer is counted. A test woken by the answers inbox
            // can therefore read the manifest at once; the other order would let it look into an
            // inbox that is still empty.
            inbox->put(info);
            answered->put(true);
        };
    }
    std::function<void(int)> onProgress() const {
        auto inbox = progress;
        return [inbox](int percent) { inbox->put(percent); };
    }
    std::function<void()> onSuccess() const {
        auto inbox = successes;
        return [inbox] { inbox->put(true); };
    }
    std::function<void(TelemetryResultCodes)> onFailure() const {
        auto inbox = failures;
        auto answered = answers;
        return [inbox, answered](TelemetryResultCodes code) {
            inbox->put(code);
            // False marks a failure, true a manifest, which lets fetch() wait on one inbox for
            // either outcome and then read the outcome from its last entry.
            answered->put(false);
        };
    }
};

class DownloadManagerTest : public ::testing::Test {
protected:
    // The network has to be in the core before the manager is initialised with that core. The
    // installed architecture is preset to "macos", which matches the model of most manifests used
    // here, so a fetch succeeds unless a test changes one of the two. The target's folder is
    // created because the download is written into it.
    void SetUp() override {
        mCore->setNetworkManager(mNetwork);
        mSetup->installedArchitecture = "macos";
        makeManager(DownloadManagerPlatformConfig{"", "osx", "", "min-version"}, false);
        std::filesystem::create_directories(std::filesystem::path(mTarget).parent_path());
    }

    // A handler still running on one of the fake's threads may hold the last reference to
    // the manager, and through it to the core framework: the fake must not go with them, as
    // it joins its own threads. It goes here, on the test's thread.
    void TearDown() override {
        mCore->setNetworkManager(nullptr);
        mNetwork.reset();
    }

    // Replaces the current manager with one that has fetched nothing yet. It takes whatever
    // mTelemetry points to at this moment, so a test that wants a fresh recorder must assign it
    // before calling this.
    void makeManager(const DownloadManagerPlatformConfig& config, bool minimalInstallerSupported) {
        mManager = std::make_shared<DownloadManager>(mTelemetry, config, minimalInstallerSupported);
        mManager->init(mCore, std::make_shared<UpgradeAdapter>(corlith::handle<ICoreFramework>(mCore)), mSetup);
    }

    // The answer is copied into the responder and given to each later request until another
    // responder is set, so one call serves several fetches.
    void answerChecksWith(const network::RestResponse& answer) {
        mNetwork->setRestResponder([answer](const network::RestRequest&) { return answer; });
    }

    // Fetches the manifest; true when it was handed on.
    bool fetch(bool useMinimalVersion = false) {
        // Counts earlier answers first, so that an answer left from a previous fetch is not taken
        // for this one. For example, with one answer already there the wait is for the second. The
        // result is false both when the fetch fails and when the wait gives up.
        const size_t before = mCallbacks.answers->values().size();
        mManager->fetchDownloadInfo("Gold", useMinimalVersion, mCallbacks.onManifest(), mCallbacks.onFailure());
        return mCallbacks.answers->waitFor(before + 1) && mCallbacks.answers->values().back();
    }

    void serveDownloadsWith(const std::string& content, std::optional<corlith::Result> failure = std::nullopt,
                            const std::string& trackingText = "edge-42") {
        // Captures by value, because the responder outlives this call and its arguments. With no
        // failure given, the content is served as a successful download; the tracking text goes
        // with either outcome.
        mNetwork->setDownloadResponder([=](const network::DataTransferRequest&) {
            return FakeNetworkManager::DownloadAnswer{content, 1, failure, trackingText};
        });
    }

    void downloadArchive() {
        mManager->downloadUpgradeArchive(mTarget, mCallbacks.onProgress(), mCallbacks.onSuccess(),
                                         mCallbacks.onFailure());
    }

    // Declared before mTarget, which is initialised from its folder; members are initialised in
    // the order of declaration, so swapping the two would read an object that does not exist yet.
    upgradetest::UpgradeServiceSetting mSetting{"https://upgrade.halvo.test/"};
    std::string mTarget = mSetting.folder() / "download/archive.7z";
    std::shared_ptr<FakeNetworkManager> mNetwork = std::make_shared<FakeNetworkManager>();
    std::shared_ptr<testsupport::FakeCoreFramework> mCore = std::make_shared<testsupport::FakeCoreFramework>();
    std::shared_ptr<RecordingTelemetry> mTelemetry = std::make_shared<RecordingTelemetry>();
    std::shared_ptr<ArchitectureOnlySetupManager> mSetup = std::make_shared<ArchitectureOnlySetupManager>();
    Callbacks mCallbacks;
    // Declared last and so destroyed first, while the telemetry, setup manager and callbacks it
    // was given are still held by the fixture.
    std::shared_ptr<DownloadManager> mManager;
};

TEST_F(DownloadManagerTest, AsksTheUpgradeServiceTheInstallersQuestion) {
    // Each draw returns its lower bound, which turns the random part of the address into 37 times
    // "A" and lets the whole URL be compared as text.
    RandOverride firstLetter([](int low, int, bool) { return low; });
    answerChecksWith(network::RestResponse::success(204));

    EXPECT_FALSE(fetch());

    // The channel is given as "Gold" and expected as "gold" in the query, while the model comes
    // from the setup manager's "macos". The operating system version is asked of the machine
    // running the test, so the expectation holds on any of them.
    const auto requests = mNetwork->restRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].baseUrl + requests[0].path,
              "https://upgrade.halvo.test/client-upgrade/api/v1/halvobrumodesktop/upgrade/@me"
              "?channel=gold&model=macos&myVersion=webInstaller&myCompatibilityVersion=1&osVersion=" +
                  SystemUtils::OSUtils::getOSVersion() + "&r=" + std::string(37, 'A'));

    // 204: no update is a failed fetch for the installer.
    EXPECT_EQ(mCallbacks.failures->values(),
              std::vector<TelemetryResultCodes>{TelemetryResultCodes::FetchDownloadInfoFailed});
    // Read without a further wait: fetch() returned once the failure handler had run, so the
    // manager must send its telemetry before calling that handler. The same order is relied on by
    // the other failure tests that read the results directly.
    const auto sent = mTelemetry->results();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].resultCode, 3);
    EXPECT_EQ(sent[0].message, "Failed to fetch upgrade info, tracking id: ");
    EXPECT_EQ(sent[0].trackingId, "");
    EXPECT_EQ(sent[0].errorCode, 0);
    EXPECT_EQ(sent[0].httpStatusCode, 0);
}

TEST_F(DownloadManagerTest, EachRequestCarriesAFreshNonce) {
    answerChecksWith(network::RestResponse::success(204));
    fetch();
    fetch();
    const auto requests = mNetwork->restRequests();
    ASSERT_EQ(requests.size(), 2u);
    std::vector<std::string> nonces;
    // The end anchor requires the nonce to be the last parameter, and exactly 37 letters or digits
    // long; a longer, shorter or differently placed one does not match.
    const std::regex nonce("&r=([A-Za-z0-9]{37})$");
    for (const auto& request : requests) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(request.path, match, nonce)) << request.path;
        nonces.push_back(match[1]);
    }
    EXPECT_NE(nonces[0], nonces[1]);
}

// Covers the order of decisions: an installed client's architecture is used as reported, even
// against the machine; without one the machine decides, and an x86_64 process under translation
// counts as ARM. An unknown machine falls back to "macos" with a log line.
TEST_F(DownloadManagerTest, ModelOfTheManifestRequest) {
    struct Case {
        const char* name;
        std::optional<std::string> installed;
        const char* machine;
        bool translated;
        const char* model;
        // The log text expected exactly once, or null where the row makes no claim about logging.
        const char* logged;
    };
    const Case cases[] = {
        {"installed client decides", std::string("macos"), "aarch64", true, "macos",
         "Using existing client architecture [macos]"},
        {"installed client as reported", std::string("macos_arm"), "x86_64", false, "macos_arm",
         "Using existing client architecture [macos_arm]"},
        {"Intel machine", std::nullopt, "x86_64", false, "macos", nullptr},
        {"Intel machine under translation", std::nullopt, "x86_64", true, "macos_arm",
         "Installer running under Rosetta, update architecture (arm)"},
        {"ARM machine", std::nullopt, "aarch64", false, "macos_arm", nullptr},
        {"unknown machine", std::nullopt, "riscv64", false, "macos", "Unknown machine='0'. Falling back to macos"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew in each round, so the overrides of one row are cleared before the next row
        // sets its own. The log capture below is per row as well, which keeps the count of
        // messages at one.
        MachineOverride machine(c.machine, c.translated);
        testsupport::LogCapture log;
        mSetup->installedArchitecture = c.installed;
        EXPECT_EQ(mManager->getModelInfo(), c.model);
        if (c.logged) {
            EXPECT_EQ(log.messagesWith(c.logged).size(), 1u);
        }
    }
}

// Runs different failed checks through one manager. A manifest rejected for its content reports a
// code of the check itself and HTTP status 0, though the answer was a 200. A 404 with an error
// body reports the body's code together with the status: the paused channel gives 21404001 and
// 404. A plain 500 has no body code, so it gives 0 and 500.
TEST_F(DownloadManagerTest, FailedChecksReportCode3WithTheRequestsOutcome) {
    web::json::value paused;
    paused["errorCode"] = web::json::value::number(21404001);
    web::json::value notFound;
    notFound["errorCode"] = web::json::value::number(404000);
    web::json::value noChecksum = manifestDocument("macos");
    // Erased from the nested object, so the answer is well formed in all other respects and the
    // missing checksum alone causes the failure.
    noChecksum["manifest"].erase("checksum");
    struct Case {
        const char* name;
        network::RestResponse answer;
        const char* message;
        int errorCode;
        int httpStatusCode;
    };
    const Case cases[] = {
        {"manifest for another model", jsonResponse(200, manifestDocument("macos_arm")),
         "Failed to fetch upgrade info, tracking id: ", 45002, 0},
        {"manifest without checksum", jsonResponse(200, noChecksum),
         "Failed to fetch upgrade info, tracking id: ", 45004, 0},
        {"paused channel", jsonResponse(404, paused), "Failed to fetch upgrade info, tracking id: tracking-1", 21404001,
         404},
        {"other 404", jsonResponse(404, notFound), "Failed to fetch upgrade info, tracking id: tracking-1", 404000,
         404},
        {"500", network::RestResponse::httpError(500), "Failed to fetch upgrade info, tracking id: ", 0, 500},
    };
    size_t reported = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answerChecksWith(c.answer);
        mManager->fetchDownloadInfo("Gold", false, mCallbacks.onManifest(), mCallbacks.onFailure());
        // Failures add up over the rows, so the first row waits for one, the second for two, and
        // so on. The increment sits inside the wait, and the telemetry count below uses the same
        // number; a row that reported twice would break that equality.
        ASSERT_TRUE(mCallbacks.failures->waitFor(++reported));
        EXPECT_EQ(mCallbacks.failures->values().back(), TelemetryResultCodes::FetchDownloadInfoFailed);
        const auto sent = mTelemetry->results();
        ASSERT_EQ(sent.size(), reported);
        EXPECT_EQ(sent.back().resultCode, 3);
        EXPECT_EQ(sent.back().message, c.message);
        EXPECT_EQ(sent.back().errorCode, c.errorCode);
        EXPECT_EQ(sent.back().httpStatusCode, c.httpStatusCode);
    }
    EXPECT_TRUE(mCallbacks.manifests->values().empty());
    // A version is recorded for accepted manifests only, so none of the rejected ones may leave a
    // trace here.
    EXPECT_TRUE(mTelemetry->versions().empty());
}

TEST_F(DownloadManagerTest, DownloadsAndVerifiesTheHeldManifestsArchive) {
    answerChecksWith(jsonResponse(200, manifestDocument("macos")));
    ASSERT_TRUE(fetch());
    const AppManifestInfo manifest = mCallbacks.manifests->values().at(0);
    EXPECT_EQ(manifest.version, "44.1.0.100");
    EXPECT_EQ(manifest.channel, "Gold");
    EXPECT_EQ(mTelemetry->versions(), std::vector<std::string>{"44.1.0.100"});

    // Starts after the fetch, so the captured messages are those of the download and its check.
    testsupport::LogCapture log;
    serveDownloadsWith("abc");
    downloadArchive();

    ASSERT_TRUE(mCallbacks.successes->waitFor(1));
    EXPECT_TRUE(mCallbacks.failures->values().empty());
    EXPECT_TRUE(mTelemetry->results().empty());
    // The three bytes give 33, 66 and 99, and the finished download adds 100. The inbox is read
    // after the success arrived, so the handler for 100 must have run before the one for success.
    EXPECT_EQ(mCallbacks.progress->values(), (std::vector<int>{33, 66, 99, 100}));
    // The request needs the full address including its query, whereas the log line checked next
    // shows the address without it.
    EXPECT_EQ(mNetwork->downloads().at(0).remoteUri, kPackageUrl);
    EXPECT_EQ(
        log.messagesWith("integrity check passed!"),
        std::vector<std::string>{"\"https://cdn.halvo.test/Halvo.7z\" (" + mTarget + "): integrity check passed!"});
    EXPECT_TRUE(log.messagesWith("s3cr3t").empty());
}

TEST_F(DownloadManagerTest, AnArchiveThatDoesNotMatchIsRefused) {
    answerChecksWith(jsonResponse(200, manifestDocument("macos")));
    ASSERT_TRUE(fetch());
    // Differs from "abc" in its last byte only, so the transfer itself succeeds and the failure
    // can come from nothing but the digest comparison.
    serveDownloadsWith("abd");

    testsupport::LogCapture log;
    downloadArchive();

    ASSERT_TRUE(mCallbacks.failures->waitFor(1));
    EXPECT_EQ(mCallbacks.failures->values(), std::vector<TelemetryResultCodes>{TelemetryResultCodes::InvalidSha256});
    EXPECT_TRUE(mCallbacks.successes->values().empty());
    const auto sent = mTelemetry->results();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].resultCode, 1);
    EXPECT_EQ(sent[0].message, "\"https://cdn.halvo.test/Halvo.7z\" (" + mTarget + "): integrity check failed");
    // For integrity failures the error code repeats the result code, and the HTTP status stays 0
    // because the transfer did not fail.
    EXPECT_EQ(sent[0].errorCode, 1);
    EXPECT_EQ(sent[0].httpStatusCode, 0);
    EXPECT_EQ(log.messagesWith("expected: ").size(), 1u);
}

// The check compares the digest the download made of its file as it wrote it: the text
// ignoring letter case only. A file that could not be read back for it (a failing disk, no
// memory) is no archive that differs: it fails as a digest that could not be computed (2),
// naming the system's reason, never as a wrong archive (1).
TEST_F(DownloadManagerTest, IntegrityCheckComparesHexTextIgnoringCaseOnly) {
    // Feeds a digest the way a download does: the file is opened first, then bytes are added at
    // their offset. A digest that never went through this is the "nothing written" row, expected
    // to fail with the system's text for ENODATA.
    const auto written = [](const std::string& content) {
        auto digest = std::make_shared<network::WrittenFileDigest>();
        digest->opened();
        digest->add(0, content.data(), content.size());
        return digest;
    };
    // Some bytes had already been added when the error struck. The stored error has to win over
    // the incomplete hash, or the row would end as code 1, a mismatch, instead of 2.
    const auto failed = [&](int error) {
        auto digest = written("ab");
        digest->fail(std::error_code(error, std::system_category()));
        return digest;
    };
    struct Case {
        const char* name;
        std::shared_ptr<network::WrittenFileDigest> digest;
        std::string expected;
        int code;  // 0 when it passes
        const char* message;
    };
    // The expected words are taken from the system at run time, as they differ between platforms.
    // The strings must outlive the table below, whose rows keep bare pointers into them.
    const std::string eio = std::error_code(EIO, std::system_category()).message();
    const std::string enomem = std::error_code(ENOMEM, std::system_category()).message();
    const std::string enodata = std::error_code(ENODATA, std::system_category()).message();
    // The blank row shows that the expected text is not trimmed, and the empty row that a missing
    // expectation fails the check rather than skipping it.
    const Case cases[] = {
        {"lower case", written("abc"), kAbcSha256, 0, nullptr},
        {"upper case", written("abc"), kAbcSha256Upper, 0, nullptr},
        {"blank around", written("abc"), std::string(" ") + kAbcSha256, 1, "integrity check failed"},
        {"another file's hash", written("abd"), kAbcSha256, 1, "integrity check failed"},
        {"empty expectation", written("abc"), "", 1, "integrity check failed"},
        {"read back failed", failed(EIO), kAbcSha256, 2, eio.c_str()},
        {"no memory to read back", failed(ENOMEM), kAbcSha256, 2, enomem.c_str()},
        {"nothing written", std::make_shared<network::WrittenFileDigest>(), kAbcSha256, 2, enodata.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A plain vector is enough here: doIntegrityCheck is called directly and its result,
        // callback and telemetry are all examined as soon as it returns.
        std::vector<TelemetryResultCodes> failures;
        const size_t sentBefore = mTelemetry->results().size();
        const bool passed =
            mManager->doIntegrityCheck(kPackageUrl, "/downloads/a.7z", c.expected, *c.digest,
                                       [&failures](TelemetryResultCodes code) { failures.push_back(code); });
        EXPECT_EQ(passed, c.code == 0);
        if (c.code == 0) {
            EXPECT_TRUE(failures.empty());
            EXPECT_EQ(mTelemetry->results().size(), sentBefore);
            continue;
        }
        EXPECT_EQ(failures, std::vector<TelemetryResultCodes>{static_cast<TelemetryResultCodes>(c.code)});
        ASSERT_EQ(mTelemetry->results().size(), sentBefore + 1);
        const auto sent = mTelemetry->results().back();
        EXPECT_EQ(sent.resultCode, c.code);
        EXPECT_EQ(sent.errorCode, c.code);
        EXPECT_NE(sent.message.find(c.message), std::string::npos) << sent.message;
    }
}

// Covers errors thrown during the handling of a mismatch. "abd" against the hash of "abc" always
// takes the mismatch path, and in both parts the exception must stay inside doIntegrityCheck,
// which answers false.
TEST_F(DownloadManagerTest, FailureWhileReportingAMismatch) {
    const std::string abd = "/downloads/abd.bin";
    network::WrittenFileDigest digest;
    digest.opened();
    digest.add(0, "abd", 3);

    // The report itself fails: the check becomes a failed computation.
    mTelemetry->throwOnNextSend();
    std::vector<TelemetryResultCodes> failures;
    EXPECT_FALSE(mManager->doIntegrityCheck(kPackageUrl, abd, kAbcSha256, digest,
                                            [&failures](TelemetryResultCodes code) { failures.push_back(code); }));
    // One entry, and not InvalidSha256: the report is sent before the callback, so when sending
    // throws the callback has not run yet and is called once, with the code of the failed
    // computation. The exception's text ends the message of the second report.
    EXPECT_EQ(failures, std::vector<TelemetryResultCodes>{TelemetryResultCodes::Sha256Failed});
    ASSERT_EQ(mTelemetry->results().size(), 1u);
    EXPECT_EQ(mTelemetry->results()[0].resultCode, 2);
    EXPECT_EQ(mTelemetry->results()[0].message,
              "\"https://cdn.halvo.test/Halvo.7z\" (" + abd + "): SHA256 Function failed, metrics store full");
    EXPECT_EQ(mTelemetry->results()[0].errorCode, 2);

    // The failure callback throws: it has run, so it is not run a second time.
    int calls = 0;
    EXPECT_FALSE(mManager->doIntegrityCheck(kPackageUrl, abd, kAbcSha256, digest, [&calls](TelemetryResultCodes) {
        ++calls;
        throw std::runtime_error("core busy");
    }));
    EXPECT_EQ(calls, 1);
    // The second call adds one result, the mismatch with code 1, sent before the callback threw.
    // No further report with code 2 follows it.
    ASSERT_EQ(mTelemetry->results().size(), 2u);
    EXPECT_EQ(mTelemetry->results()[1].resultCode, 1);
}

// Reported values 0, 0, 5, 5, 10 come out as 5 and 10: repeats are dropped, and so is a leading 0,
// since it is no advance over the start.
TEST_F(DownloadManagerTest, ProgressPassesEachNewPercentageOnce) {
    answerChecksWith(jsonResponse(200, manifestDocument("macos")));
    ASSERT_TRUE(fetch());
    // No download responder is set, so the fake keeps this download open and the test drives it by
    // index. Waiting for it first makes sure that index 0 exists.
    downloadArchive();
    ASSERT_TRUE(mNetwork->waitForDownloads(1));
    for (int percent : {0, 0, 5, 5, 10}) mNetwork->reportDownloadProgress(0, percent);
    EXPECT_EQ(mCallbacks.progress->values(), (std::vector<int>{5, 10}));

    // The fake has to run the handlers before this call returns, because the failure is read right
    // after it without a wait; the progress check above relies on the same.
    mNetwork->failDownload(0, corlith::Result::FailedResult(kTransferFailed, "reset", ""));
    EXPECT_EQ(mCallbacks.failures->values(),
              std::vector<TelemetryResultCodes>{TelemetryResultCodes::HalvoDownloadFailed});
}

TEST_F(DownloadManagerTest, AFailedDownloadIsReportedWithTheCdnTrackingText) {
    answerChecksWith(jsonResponse(200, manifestDocument("macos")));
    ASSERT_TRUE(fetch());
    // The tracking text contains a blank and brackets to show that it is passed on whole. The HTTP
    // status and the transfer's code arrive in separate telemetry fields, while the text "t"
    // appears nowhere in the message.
    serveDownloadsWith("", corlith::Result::FailedResultWithStatusCode(503, kTransferFailed, "t"),
                       "edge-42 (cache miss)");

    downloadArchive();

    ASSERT_TRUE(mCallbacks.failures->waitFor(1));
    EXPECT_EQ(mCallbacks.failures->values(),
              std::vector<TelemetryResultCodes>{TelemetryResultCodes::HalvoDownloadFailed});
    const auto sent = mTelemetry->results();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].resultCode, 5);
    EXPECT_EQ(sent[0].message, "Upgrade package download Failed, cdn tracking id: edge-42 (cache miss)");
    EXPECT_EQ(sent[0].errorCode, kTransferFailed);
    EXPECT_EQ(sent[0].httpStatusCode, 503);
    EXPECT_TRUE(mCallbacks.successes->values().empty());
}

// A file that cannot be written here is the disk's fault, not the network's: the download's
// code stays, the system's words go with it, and the manager says so until the next download.
TEST_F(DownloadManagerTest, ADownloadThatCannotWriteItsFileIsALocalWriteFailure) {
    struct Case {
        const char* name;
        corlith::Result transfer;
        bool localWrite;
        std::string message;
    };
    const std::string prefix = "Upgrade package download Failed, cdn tracking id: edge-42";
    // A local write failure needs the output file code and no HTTP status: the last row has that
    // code together with a 503 and still counts as a server error. Where the system gave no text,
    // "unknown error" fills its place, so the message never ends in an empty reason.
    const Case cases[] = {
        {"no space", corlith::Result::FailedResultClientError(kOutputFile).setErrorText("No space left on device"),
         true, prefix + ", the download could not be written: No space left on device"},
        {"no right", corlith::Result::FailedResultClientError(kOutputFile).setErrorText("Permission denied"), true,
         prefix + ", the download could not be written: Permission denied"},
        {"no words from the system", corlith::Result::FailedResultClientError(kOutputFile), true,
         prefix + ", the download could not be written: unknown error"},
        {"connection reset", corlith::Result::FailedResultClientError(ECONNRESET), false, prefix},
        {"body cut short", corlith::Result::FailedResult(kTransferFailed, std::string(), std::string()), false, prefix},
        {"server error", corlith::Result::FailedResultWithStatusCode(503, kOutputFile, "t"), false, prefix},
    };
    answerChecksWith(jsonResponse(200, manifestDocument("macos")));
    ASSERT_TRUE(fetch());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DownloadManager::isLocalWriteFailure(c.transfer), c.localWrite);
        const size_t before = mCallbacks.failures->values().size();
        serveDownloadsWith("", c.transfer);
        downloadArchive();
        ASSERT_TRUE(mCallbacks.failures->waitFor(before + 1));
        EXPECT_EQ(mCallbacks.failures->values().back(), TelemetryResultCodes::HalvoDownloadFailed);
        // Read as soon as the failure has arrived, so the manager must set the flag before it
        // calls the failure handler; a caller can then ask for the reason from within that
        // handler.
        EXPECT_EQ(mManager->lastDownloadFailedOnLocalWrite(), c.localWrite);
        const auto sent = mTelemetry->results();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().resultCode, 5);
        EXPECT_EQ(sent.back().message, c.message);
        EXPECT_EQ(sent.back().errorCode, c.transfer.errorCode());
    }

    // A retried download starts with no fault of its own: the last one's is no answer for it.
    serveDownloadsWith("",
                       corlith::Result::FailedResultClientError(kOutputFile).setErrorText("No space left on device"));
    downloadArchive();
    // The six rows above left six failures, so this one is the seventh. It sets the flag again,
    // because the last row had cleared it and the check that follows would otherwise prove
    // nothing.
    ASSERT_TRUE(mCallbacks.failures->waitFor(std::size(cases) + 1));
    ASSERT_TRUE(mManager->lastDownloadFailedOnLocalWrite());
    // Without a responder the next download stays open, which allows the flag to be read while the
    // transfer is running. It is the eighth download, and the flag must already be cleared when
    // the request reaches the network, not when the transfer ends.
    mNetwork->setDownloadResponder(nullptr);
    downloadArchive();
    ASSERT_TRUE(mNetwork->waitForDownloads(std::size(cases) + 2));
    EXPECT_FALSE(mManager->lastDownloadFailedOnLocalWrite());
}

TEST_F(DownloadManagerTest, CancelledDownloadsGoToTelemetryOnly) {
    answerChecksWith(jsonResponse(200, manifestDocument("macos")));
    ASSERT_TRUE(fetch());
    downloadArchive();
    ASSERT_TRUE(mNetwork->waitForDownloads(1));

    // Cancelling calls neither the success nor the failure handler, so the test can wait on
    // telemetry alone.
    mManager->cancelUpgradeArchiveDownload();

    ASSERT_TRUE(mTelemetry->waitForResults(1));
    ASSERT_EQ(mTelemetry->results().size(), 1u);
    EXPECT_EQ(mTelemetry->results()[0].resultCode, 106);
    EXPECT_EQ(mTelemetry->results()[0].message, "Download app bundle process canceled");
    EXPECT_EQ(mTelemetry->results()[0].errorCode, 0);
    // The cancellation must name the id of the running download; any other id would leave the
    // transfer going.
    EXPECT_EQ(mNetwork->cancelledIds().at(0), mNetwork->downloads().at(0).cancellationId());

    // The mark stays: a later download that succeeds still counts as cancelled for telemetry.
    serveDownloadsWith("abc");
    downloadArchive();
    ASSERT_TRUE(mCallbacks.successes->waitFor(1));
    // Waited for separately, because the success handler's arrival does not tell whether the
    // telemetry result has been sent yet.
    ASSERT_TRUE(mTelemetry->waitForResults(2));
    ASSERT_EQ(mTelemetry->results().size(), 2u);
    EXPECT_EQ(mTelemetry->results()[1].resultCode, 106);
    EXPECT_TRUE(mCallbacks.failures->values().empty());
}

// With two components tagged "min-version", the first in the list is taken: 40.2 and not the
// higher 40.3. Its tag stands second among its own tags, so the whole tag list has to be searched.
// The component's version, location and checksum replace those of the manifest around it.
TEST_F(DownloadManagerTest, MinimalVersionComponent) {
    answerChecksWith(jsonResponse(
        200, manifestDocument(
                 "macos", {component("other", {"beta"}, "45.0", "https://cdn.halvo.test/beta.7z", "11"),
                           component("min", {"x", "min-version"}, "40.2", "https://cdn.halvo.test/min.7z", kAbcSha256),
                           component("min-later", {"min-version"}, "40.3", "https://cdn.halvo.test/later.7z", "22")})));
    ASSERT_TRUE(fetch(true));
    const AppManifestInfo manifest = mCallbacks.manifests->values().at(0);
    EXPECT_EQ(manifest.version, "40.2");
    EXPECT_EQ(manifest.packageLocation, "https://cdn.halvo.test/min.7z");
    EXPECT_EQ(manifest.checksum, kAbcSha256);
    // Both versions are recorded in this order: the manifest's own when it is accepted, then the
    // component's once it is chosen.
    EXPECT_EQ(mTelemetry->versions(), (std::vector<std::string>{"44.1.0.100", "40.2"}));

    // The archive download follows the component.
    serveDownloadsWith("abc");
    downloadArchive();
    ASSERT_TRUE(mCallbacks.successes->waitFor(1));
    EXPECT_EQ(mNetwork->downloads().at(0).remoteUri, "https://cdn.halvo.test/min.7z");
}

// The manifest is valid but has a "beta" component only. The first row asks for the minimal
// version and fails with 11; the second does not ask for it but supports the minimal installer,
// and fails with 108. Each message names the configured tag that was not found.
TEST_F(DownloadManagerTest, MissingComponentsFailTheFetch) {
    struct Case {
        const char* name;
        bool useMinimalVersion;
        bool minimalInstallerSupported;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"no minimal version", true, false, 11, "Could not find a min-version component in the upgrade manifest"},
        {"no minimal installer", false, true, 108, "Could not find a stub-pkg component in the upgrade manifest"},
    };
    answerChecksWith(jsonResponse(200, manifestDocument("macos", {component("c", {"beta"}, "1", "u", "s")})));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder is replaced before makeManager, which passes it to the new manager. With
        // fresh callbacks as well, each row can expect exactly one failure and one result.
        mTelemetry = std::make_shared<RecordingTelemetry>();
        mCallbacks = Callbacks();
        makeManager(DownloadManagerPlatformConfig{"", "osx", "stub-pkg", "min-version"}, c.minimalInstallerSupported);
        EXPECT_FALSE(fetch(c.useMinimalVersion));
        ASSERT_EQ(mCallbacks.failures->values().size(), 1u);
        EXPECT_EQ(static_cast<int>(mCallbacks.failures->values()[0]), c.code);
        const auto sent = mTelemetry->results();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].resultCode, c.code);
        EXPECT_EQ(sent[0].message, c.message);
        EXPECT_EQ(sent[0].errorCode, c.code);
        EXPECT_EQ(sent[0].httpStatusCode, 0);
    }
}

// The minimal installer comes from the component tagged "stub-pkg", found during the fetch, and
// not from the manifest's main package. Its download has a telemetry action, a failure code and a
// message of its own, but uses the same digest check, here with the hash in capitals.
TEST_F(DownloadManagerTest, MinimalInstallerDownloadUsesItsComponent) {
    makeManager(DownloadManagerPlatformConfig{"", "osx", "stub-pkg", "min-version"}, true);
    answerChecksWith(jsonResponse(
        200, manifestDocument("macos", {component("stub", {"stub-pkg"}, "1.0", "https://cdn.halvo.test/stub.pkg?k=v",
                                                  kAbcSha256Upper)})));
    ASSERT_TRUE(fetch());

    serveDownloadsWith("abc");
    mManager->downloadMinimalInstaller(mTarget, mCallbacks.onProgress(), mCallbacks.onSuccess(),
                                       mCallbacks.onFailure());
    ASSERT_TRUE(mCallbacks.successes->waitFor(1));
    const auto download = mNetwork->downloads().at(0);
    EXPECT_EQ(download.remoteUri, "https://cdn.halvo.test/stub.pkg?k=v");
    EXPECT_EQ(download.telemetry.action, "HalvoStub");

    // The manifest is still held after the first download, so a second one needs no new fetch. The
    // success before it sent no telemetry result, which makes the failure's result the first in
    // the list.
    serveDownloadsWith("", corlith::Result::FailedResult(kTransferFailed, "reset", ""), "edge-1");
    mManager->downloadMinimalInstaller(mTarget, mCallbacks.onProgress(), mCallbacks.onSuccess(),
                                       mCallbacks.onFailure());
    ASSERT_TRUE(mCallbacks.failures->waitFor(1));
    EXPECT_EQ(mCallbacks.failures->values().at(0), TelemetryResultCodes::MinimalInstallerDownloadFailed);
    EXPECT_EQ(mTelemetry->results().at(0).message, "MinimalInstaller download Failed, cdn tracking id: edge-1");
}

TEST_F(DownloadManagerTest, NothingIsCalledOnceTheManagerIsGone) {
    mManager->fetchDownloadInfo("Gold", false, mCallbacks.onManifest(), mCallbacks.onFailure());
    // The request must have reached the fake before the manager goes, or there would be no request
    // 0 to answer. With no responder set it stays pending until the test answers it.
    ASSERT_TRUE(mNetwork->waitForRestRequests(1));
    // Drops the fixture's reference while the request is pending. The request's handler must not
    // keep the manager alive: if it did, the valid manifest answered next would still be handed on
    // and recorded.
    mManager.reset();
    mNetwork->answerRest(0, jsonResponse(200, manifestDocument("macos")));
    EXPECT_TRUE(mCallbacks.manifests->values().empty());
    EXPECT_TRUE(mCallbacks.failures->values().empty());
    EXPECT_TRUE(mTelemetry->results().empty());
}

}  // namespace
