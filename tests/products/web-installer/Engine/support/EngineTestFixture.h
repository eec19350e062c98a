#pragma once

// The whole installer engine for tests that drive it end to end: the state machine over the
// real installer core, download manager, upgrade adapter, extraction, setup manager and
// telemetry, on the installer's real core framework, network manager and request manager
// against nginx (InstallerServices), or with a test double of the network manager where a
// test needs a fault a real server cannot make. Either way the upgrade service answers a
// manifest of version 44.2.0 naming a real 7z archive, packed by 7zz, of a small client bundle
// whose executable records the arguments it was started with, so a test sees exactly what the
// client would receive.

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Adapters/UpgradeAdapter/AppManifestRequestBuilder.h"
#include "Adapters/UpgradeAdapter/UpgradeAdapter.h"
#include "Core/Guid.h"
#include "Network/Interfaces/RestResponse.h"
#include "Utilities/Base64.h"
#include "Utilities/FileUtils.h"
#include "Utilities/HashUtils.h"
#include "products/web-installer/Engine/CorlithSetupManager.h"
#include "products/web-installer/Engine/DownloadManager.h"
#include "products/web-installer/Engine/InstallerCore.h"
#include "products/web-installer/Engine/InstallerEngine.h"
#include "products/web-installer/Engine/InstallerStateMachine.h"
#include "products/web-installer/Engine/MetricsServiceAddress.h"
#include "products/web-installer/Engine/WebInstallerServicesFactory.h"
#include "products/web-installer/Engine/WebInstallerTelemetry.h"
#include "products/web-installer/FrameworkServices/CoreFramework.h"
#include "products/web-installer/FrameworkServices/NetworkManager.h"
#include "products/web-installer/FrameworkServices/WebInstallerClient.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/products/web-installer/Engine/support/Archives.h"
#include "tests/products/web-installer/Engine/support/TransitionRecorder.h"
#include "tests/support/AppBundleFixture.h"
#include "tests/support/FakeCoreFramework.h"
#include "tests/support/FakeNetworkManager.h"
#include "tests/support/FrameworkTestHome.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"

namespace engine_support {

constexpr const char* kClientIdentifier = webinstaller::CorlithSetupManager::kClientBundleIdentifier;
constexpr const char* kPackageUrl = "https://cdn.halvo.test/Halvo-44.2.0.7z";

// Check, download, extraction, done.
inline const std::vector<Step>& fullRun() {
    using S = InstallerState;
    static const std::vector<Step> steps = {{S::Inactive, S::CheckPriorInstallation, 0},
                                            {S::CheckPriorInstallation, S::DownloadingAppBundle, 0},
                                            {S::DownloadingAppBundle, S::InstallingAppBundle, 0},
                                            {S::InstallingAppBundle, S::Final, 0}};
    return steps;
}

// The name=value pairs of a query, values as written.
inline std::map<std::string, std::string> pairsOf(const std::string& query) {
    std::map<std::string, std::string> pairs;
    size_t start = 0;
    while (start < query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t equals = pair.find('=');
        pairs[pair.substr(0, equals)] = equals == std::string::npos ? std::string() : pair.substr(equals + 1);
        start = end + 1;
    }
    return pairs;
}

// The upgrade service's answer: the manifest of 44.2.0 for `model`, with a minimal-version
// component naming the same archive.
inline web::json::value manifestDocument(const std::string& model, const std::string& location,
                                         const std::string& checksum) {
    web::json::value component;
    component["name"] = web::json::value::string("Halvo");
    component["version"] = web::json::value::string("44.2.0");
    component["tags"] = web::json::value::array({web::json::value::string("min-version")});
    component["location"] = web::json::value::string(location);
    component["checksum"] = web::json::value::string(checksum);
    web::json::value manifest;
    manifest["version"] = web::json::value::string("44.2.0");
    manifest["model"] = web::json::value::string(model);
    manifest["packageLocation"] = web::json::value::string(location);
    manifest["checksum"] = web::json::value::string(checksum);
    manifest["components"] = web::json::value::array({component});
    web::json::value document;
    document["manifest"] = manifest;
    return document;
}

// The services the installer talks to, as nginx on 127.0.0.1 serves them over TLS from the
// test PKI: the upgrade service (the manifest of 44.2.0 for the model asked, naming the
// archive on this server with the checksum given), the archive itself (absent, so asked for
// it answers 404, until serveArchive), the region service and the metrics service. What was
// asked is read from nginx's access log.
class InstallerServices {
public:
    static constexpr const char* kManifestPath = "/client-upgrade/api/v1/halvobrumodesktop/upgrade/@me";
    static constexpr const char* kArchivePath = "/Halvo-44.2.0.7z";
    static constexpr const char* kMetricsPath = "/metrics/api/v1/clientmetrics-prelogin";

    // `archiveRate`: bytes a second the archive is sent at; 0 for full speed.
    InstallerServices(const std::string& checksum, size_t archiveRate) : mServer(options(checksum, archiveRate)) {}

    std::string origin() const { return mServer.origin(); }
    // Puts the archive at kArchivePath.
    void serveArchive(const std::string& archive) const {
        mServer.writeFile(std::string(kArchivePath).substr(1), testing_support::fileContent(archive));
    }
    // The request URIs of the manifest requests, in order.
    std::vector<std::string> manifestRequests() const { return urisUnder(kManifestPath); }
    size_t archiveRequests() const { return urisUnder(kArchivePath).size(); }
    size_t metricsPosts() const { return urisUnder(kMetricsPath).size(); }

private:
    static testsupport::NginxServer::Options options(const std::string& checksum, size_t archiveRate) {
        // nginx fills in the model asked for and the host the request came to.
        std::string manifest = manifestDocument("@MODEL@", "@LOCATION@", checksum).serialize();
        manifest.replace(manifest.find("@MODEL@"), 7, "$arg_model");
        const std::string location = std::string("https://$http_host") + kArchivePath;
        for (size_t at = manifest.find("@LOCATION@"); at != std::string::npos; at = manifest.find("@LOCATION@")) {
            manifest.replace(at, 10, location);
        }
        testsupport::NginxServer::Options options;
        options.tls = testsupport::loopbackServerTls();
        options.add(testsupport::answerRoute(std::string("= ") + kManifestPath, 200, "application/json", manifest));
        options.locations.push_back(std::string("location = ") + kArchivePath + " { " +
                                    (archiveRate ? "limit_rate " + std::to_string(archiveRate) + "; " : "") + "}");
        options.add(testsupport::answerRoute("= /v1/region", 200, "application/json", R"({"countryCode":"DE"})"));
        options.add(testsupport::capturingRoute(kMetricsPath, 200, "application/json", "{}"));
        return options;
    }
    std::vector<std::string> urisUnder(const std::string& path) const {
        std::vector<std::string> uris;
        for (const auto& entry : mServer.accessLog()) {
            const std::string uri = testsupport::logField(entry, "uri");
            if (uri.compare(0, path.size(), path) == 0) uris.push_back(uri);
        }
        return uris;
    }

    testsupport::NginxServer mServer;
};

// The client at `version`, answering the "halvo" scheme.
inline testsupport::AppBundleContents clientSpec(const std::string& version) {
    testsupport::AppBundleContents contents;
    contents.identifier = kClientIdentifier;
    contents.version = version;
    contents.urlSchemes = {"halvo"};
    return contents;
}

// Which network the engine runs on: the installer's real core framework and network manager,
// or the test double.
enum class Network { Real, Double };

// The product's engine assembly over installation utilities of type `Utils`, on the network
// asked for. The constructor makes the framework and the engine up to its telemetry; the
// caller makes `utils`, attaches them with attachUtilities(), then calls assemble(). The
// fields name the engine's parts for the tests.
template <typename Utils>
struct EngineParts {
    TransitionRecorder recorder;
    // The test double; empty on the real network.
    std::shared_ptr<testsupport::FakeNetworkManager> network;
    std::shared_ptr<ICoreFramework> framework;
    std::unique_ptr<webinstaller::InstallerEngine> engine;
    std::shared_ptr<webinstaller::PerformanceMetricRecord> record;
    std::shared_ptr<webinstaller::WebInstallerTelemetry> telemetry;
    std::shared_ptr<Utils> utils;
    std::shared_ptr<webinstaller::CorlithSetupManager> setup;
    std::shared_ptr<webinstaller::DownloadManager> downloads;
    std::shared_ptr<webinstaller::InstallerCore> core;
    std::shared_ptr<webinstaller::InstallerStateMachine> machine;

    explicit EngineParts(Network kind = Network::Double) {
        if (kind == Network::Double) {
            network = std::make_shared<testsupport::FakeNetworkManager>();
            auto fake = std::make_shared<testsupport::FakeCoreFramework>();
            fake->setNetworkManager(network);
            framework = fake;
        } else {
            // No settle time at the end: nothing of a test's network outlives it anyway.
            auto core = std::make_shared<webinstaller::CoreFramework>(
                webinstaller::NetworkManager::ShutdownTimings{std::chrono::seconds(5), std::chrono::milliseconds(0)});
            EXPECT_TRUE(
                core->init(std::make_shared<WebInstallerClient>(std::make_shared<WebInstallerServicesFactory>())));
            framework = core;
        }
        engine = std::make_unique<webinstaller::InstallerEngine>(framework);
        record = engine->performanceRecord();
        telemetry = engine->telemetry();
    }

    void attachUtilities(std::shared_ptr<Utils> installerUtils) {
        utils = std::move(installerUtils);
        engine->attachInstallerUtils(utils);
        setup = engine->setupManager();
    }

    void assemble(const std::string& downloadFolder, const std::string& channel, const std::string& meetingData,
                  webinstaller::RequestedInstallMode mode) {
        webinstaller::InstallerEngine::Settings settings;
        settings.downloadFolder = downloadFolder;
        settings.channel = channel;
        settings.meetingData = meetingData;
        settings.installMode = mode;
        settings.startTime = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
        engine->assemble(settings);
        downloads = engine->downloadManager();
        core = engine->installerCore();
        machine = engine->stateMachine();
        machine->initCallbacks(recorder.stateCallback(), recorder.progressCallback());
    }

    // Waits until every run and network thread is over, so nothing more can be reported, and
    // lets the parts go. The network goes last, on this thread: the double joins its own
    // threads, the real one is shut down as the installer does at exit.
    void finish() {
        std::weak_ptr<webinstaller::InstallerStateMachine> watch = machine;
        machine.reset();
        engine.reset();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(watch.expired());
        if (auto fake = std::dynamic_pointer_cast<testsupport::FakeCoreFramework>(framework)) {
            fake->setNetworkManager(nullptr);
        } else {
            // The installer's exit path: the bounded wait for what is still outstanding.
            framework->shutdown(0, nullptr, 500);
        }
        core.reset();
        downloads.reset();
        setup.reset();
        utils.reset();
        telemetry.reset();
        record.reset();
        framework.reset();
        network.reset();
    }
};

// A temporary home with the upgrade service's address set, an applications folder the setup
// manager searches, and the client bundle staged for packing. A subclass adds what its run
// needs to SetUp() and then calls packClient().
class EngineTest : public ::testing::Test {
protected:
    // The meeting data the runs carry names `correlationId`.
    explicit EngineTest(std::string correlationId) : mCorrelationId(std::move(correlationId)) {}

    void SetUp() override {
        // The test double never reaches this address; the real network is pointed at nginx.
        mHome.setDefault(transport::AppManifestRequestBuilder::kBaseUrlSettingKey, "https://upgrade.halvo.test/");
        mConfinement.confineTo(folder().path());
        mEnvironment.set("CORLITH_SYSTEM_APPLICATIONS_DIR", mApplications);
        std::filesystem::create_directories(mApplications);
        mClient = std::make_unique<testsupport::AppBundleFixture>(folder() / "stage/Halvo.app", clientSpec("44.2.0"));
    }
    void TearDown() override { testsupport::killApplications(kClientIdentifier); }

    const testing_support::TestFolder& folder() const { return mHome.home().folder(); }

    // Starts the installer's services on nginx, the manifest naming the archive with the
    // current checksum, and points the settings at them. The archive is served at once unless
    // `withArchive` is false.
    void startServices(bool withArchive = true, size_t archiveRate = 0) {
        mServices = std::make_unique<InstallerServices>(mChecksum, archiveRate);
        if (withArchive) mServices->serveArchive(mArchive);
        mHome.setDefault(transport::AppManifestRequestBuilder::kBaseUrlSettingKey, mServices->origin() + "/");
        mHome.setDefault(webinstaller::MetricsServiceAddress::kSettingKey, mServices->origin());
        mHome.setDefault(webinstaller::NetworkManager::kRegionServiceSettingKey, mServices->origin());
    }

    // Packs the staged client into the archive the download delivers.
    void packClient() {
        mArchive = folder() / "Halvo.7z";
        ASSERT_TRUE(archive_support::pack(mArchive, folder() / "stage", {}));
        mChecksum = HashUtils::sha256File(mArchive).value_or("");
    }

    // Makes the archive the download delivers one of a bundle holding only empty files.
    void packEmptyFiles() {
        const std::string source = folder().makeFolder("empty-source");
        folder().write("empty-source/Halvo.app/Contents/Resources/a.txt", "");
        folder().write("empty-source/Halvo.app/Contents/Resources/b.txt", "");
        mArchive = folder() / "Empty.7z";
        ASSERT_TRUE(archive_support::pack(mArchive, source, {}));
        mChecksum = HashUtils::sha256File(mArchive).value_or("");
    }

    template <typename Utils>
    void answerManifests(EngineParts<Utils>& engine) {
        engine.network->setRestResponder(
            [this](const network::RestRequest& request) { return manifestResponse(request); });
    }

    // The upgrade service: the manifest of 44.2.0 for whatever model was asked, with a
    // minimal-version component naming the same archive.
    std::optional<network::RestResponse> manifestResponse(const network::RestRequest& request) {
        if (request.path.find("client-upgrade/api/v1/halvobrumodesktop/upgrade/@me") == std::string::npos) {
            return std::nullopt;
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mManifestRequests.push_back(request.path);
        }
        const auto query = pairsOf(request.path.substr(request.path.find('?') + 1));
        web::json::value document =
            manifestDocument(query.count("model") ? query.at("model") : "", kPackageUrl, mChecksum);
        return network::RestResponse(std::move(document), "tracking-1", 200, nullptr, false, false);
    }

    std::vector<std::string> manifestRequests() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mManifestRequests;
    }

    testsupport::FakeNetworkManager::DownloadAnswer archiveAnswer() const {
        testsupport::FakeNetworkManager::DownloadAnswer answer;
        answer.content = testing_support::fileContent(mArchive);
        answer.chunkSize = answer.content.size() / 4 + 1;
        return answer;
    }
    template <typename Utils>
    void serveArchive(EngineParts<Utils>& engine) {
        engine.network->setDownloadResponder([answer = archiveAnswer()](const network::DataTransferRequest&) {
            return std::optional<testsupport::FakeNetworkManager::DownloadAnswer>(answer);
        });
    }

    // Launches through the core, as the front end does after the move, and answers the one
    // argument the client received.
    template <typename Utils>
    std::string launch(EngineParts<Utils>& engine, const testsupport::AppBundleFixture& client) {
        client.clearRecords();
        const webinstaller::OperationResult result = engine.core->launchHalvo();
        EXPECT_EQ(result.code, 0) << result.message;
        const auto arguments = client.waitForArguments();
        EXPECT_TRUE(arguments.has_value());
        if (!arguments || arguments->size() != 1) {
            ADD_FAILURE() << "the client expects exactly one argument";
            return {};
        }
        testsupport::waitUntilNoneRuns(kClientIdentifier);
        return arguments->front();
    }

    // The launch URL carries the meeting data with the installer's join times.
    void expectMeetingLaunch(const std::string& url, bool newCorrelationId, int freshInstallFlag) {
        const std::string prefix = "halvo://meet?";
        ASSERT_EQ(url.substr(0, prefix.size()), prefix) << url;
        const auto pairs = pairsOf(url.substr(prefix.size()));
        EXPECT_EQ(pairs.size(), 4u) << url;  // the first pair, "rc", "cr" and "jt"
        EXPECT_EQ(pairs.at("rc"), "3");
        if (newCorrelationId) {
            EXPECT_TRUE(corlith::guid::isValid(pairs.at("cr"))) << pairs.at("cr");
        } else {
            EXPECT_EQ(pairs.at("cr"), mCorrelationId);
        }
        const web::json::value times = web::json::value::parse(Base64::URLDecode(pairs.at("jt")));
        EXPECT_EQ(times.at("ft").as_integer(), freshInstallFlag);
        EXPECT_GT(times.at("dt0").as_number().to_int64(), 0);
        EXPECT_GE(times.at("dt6").as_number().to_int64(), times.at("dt0").as_number().to_int64());
    }

    // Other test processes run clients with the same identifier.
    testsupport::RunningApplicationsConfinement mConfinement;
    testsupport::FrameworkTestHome mHome;
    testing_support::ScopedEnvironment mEnvironment;
    const std::string mCorrelationId;
    std::string mApplications = folder() / "apps";
    std::unique_ptr<testsupport::AppBundleFixture> mClient;
    std::string mArchive;
    std::string mChecksum;
    std::mutex mMutex;
    std::vector<std::string> mManifestRequests;  // under mMutex
    // The services on nginx, once started.
    std::unique_ptr<InstallerServices> mServices;
};

}  // namespace engine_support
