// The product's engine assembly over the real core framework, network manager and request
// manager: an upgrade service whose certificate chains to a known root without being pinned
// or allow-listed is refused, and the run fails as a manifest that could not be fetched.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "Adapters/UpgradeAdapter/AppManifestRequestBuilder.h"
#include "Certificates/CertificatePinning.h"
#include "products/web-installer/Engine/InstallerEngine.h"
#include "products/web-installer/Engine/InstallerStateMachine.h"
#include "products/web-installer/Engine/WebInstallerServicesFactory.h"
#include "products/web-installer/Engine/WebInstallerTelemetry.h"
#include "products/web-installer/FrameworkServices/CoreFramework.h"
#include "products/web-installer/FrameworkServices/WebInstallerClient.h"
#include "tests/products/web-installer/Engine/support/TransitionRecorder.h"
#include "tests/support/FakeInstallerUtils.h"
#include "tests/support/FrameworkTestHome.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"

namespace {

using webinstaller::InstallerState;

// The run goes from the engine's state machine through the real network manager to a loopback
// service. The test checks three separate signs of the refusal: the final transition, the log
// message and the empty access log.
TEST(InstallerEngineKnownRootTest, AnUnpinnedServiceUnderAKnownRootIsRefused) {
    testsupport::FrameworkTestHome home;
    testsupport::NginxServer::Options options;
    options.tls = testsupport::loopbackServerTls();
    // Without "= " this is a prefix route, so any path below /client-upgrade/ would be answered
    // with 200. A request that got through would therefore show in the access log.
    options.add(testsupport::answerRoute("/client-upgrade/", 200, "application/json", R"({"manifest":{}})"));
    testsupport::NginxServer server(options);
    home.setDefault(transport::AppManifestRequestBuilder::kBaseUrlSettingKey, server.origin() + "/");
    // Makes the test chain end in a known root while nothing pins it, the combination under which
    // pinning has to refuse. Must happen before the engine connects.
    cert::PinningTablesTestAPI::addKnownRoot(testing_certs::TestPki::instance().factory().fingerprint("root"));
    // Created before the run, so that the refusal's message is captured.
    testsupport::LogCapture log;

    auto framework = std::make_shared<webinstaller::CoreFramework>(
        webinstaller::NetworkManager::ShutdownTimings{std::chrono::milliseconds(2000), std::chrono::milliseconds(10)});
    ASSERT_TRUE(framework->init(std::make_shared<WebInstallerClient>(std::make_shared<WebInstallerServicesFactory>())));
    auto engine = std::make_unique<webinstaller::InstallerEngine>(framework);
    auto utils = std::make_shared<testsupport::FakeInstallerUtils>();
    const std::string downloads = home.home().folder().makeFolder("downloads");
    utils->setDownloadDestination(downloads);
    engine->attachInstallerUtils(utils);
    webinstaller::InstallerEngine::Settings settings;
    settings.downloadFolder = downloads;
    settings.channel = "gold";
    engine->assemble(settings);

    engine_support::TransitionRecorder recorder;
    // Registered before start, so that the recorder misses none of the transitions.
    engine->stateMachine()->initCallbacks(recorder.stateCallback(), recorder.progressCallback());
    engine->stateMachine()->start();
    ASSERT_TRUE(recorder.waitFor(InstallerState::Error));
    // Error must have been entered directly from DownloadingAppBundle and with this result code,
    // so a failure in another phase does not pass.
    EXPECT_EQ(recorder.steps().back(),
              (engine_support::Step{InstallerState::DownloadingAppBundle, InstallerState::Error,
                                    static_cast<int>(webinstaller::TelemetryResultCodes::FetchDownloadInfoFailed)}));
    EXPECT_FALSE(log.messagesWith("Certificate is NOT pinned.").empty()) << "the chain was judged and refused";
    EXPECT_EQ(server.accessLog().size(), 0u) << "no request reached the service";

    // Stopped and waited for until Final before the framework goes down, so the state machine no
    // longer runs while its network is being shut down.
    engine->stateMachine()->stop();
    ASSERT_TRUE(recorder.waitFor(InstallerState::Final));
    framework->shutdown(0, {}, 500);
}

}  // namespace
