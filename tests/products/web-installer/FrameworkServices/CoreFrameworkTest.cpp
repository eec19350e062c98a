// The installer's core framework with the real services it creates: what each received, in
// which order, that the network works through them, and the order of the exit-time shutdown.

#include "products/web-installer/FrameworkServices/CoreFramework.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/CoreFrameworkCallbackDefault.h"
#include "Core/IDataWarehouse.h"
#include "Core/ITimerManager.h"
#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "Network/Interfaces/IAuthenticationManager.h"
#include "Network/Interfaces/IHttpRequestManager.h"
#include "Network/Interfaces/IMicroServices.h"
#include "Network/Interfaces/ITaskManager.h"
#include "Network/Interfaces/RegionInfo.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Proxies/ProxyManager.h"
#include "Network/Requests/RestRequest.h"
#include "Network/Tasks/TaskManager.h"
#include "Network/Telemetry/NetworkTelemetry.h"
#include "products/web-installer/Engine/WebInstallerServicesFactory.h"
#include "products/web-installer/FrameworkServices/AuthenticationManager.h"
#include "products/web-installer/FrameworkServices/WebInstallerClient.h"
#include "tests/support/FakeCorlithClient.h"
#include "tests/support/FrameworkTestHome.h"
#include "tests/support/Inbox.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/WaitUntil.h"

namespace {

using std::chrono::milliseconds;
using testsupport::Inbox;
using testsupport::NginxServer;
using webinstaller::CoreFramework;
using webinstaller::NetworkManager;

// The core framework, recording every service it creates and what each constructor received.
class RecordingCoreFramework : public CoreFramework {
public:
    using CoreFramework::CoreFramework;

    // Each override appends its name before it calls the base factory, so the list shows the order
    // in which creation began, and a service created twice would appear twice.
    std::vector<std::string> steps;
    // This field and the other created services hold the very pointer the base factory returned.
    // Tests can therefore check wiring by identity, comparing it with what a later factory was
    // given.
    std::shared_ptr<IDataWarehouse> dataWarehouse;
    std::shared_ptr<network::IAuthenticationManager> authentication;
    std::shared_ptr<network::ProxyManager> proxyManager;
    // Kept as a handle, not locked into a shared_ptr: the recorder is itself the framework the
    // handle is expected to lead to, so a stored strong pointer would make the object own itself.
    corlith::handle<ICoreFramework> proxyHandle;
    // Kept so that a test can call the prompt itself, without a request that needs a proxy.
    PromptFunction prompt;
    // Held through the interface although the factory receives the concrete TaskManager, so that
    // it compares directly with what getTaskManager answers.
    std::shared_ptr<network::ITaskManager> proxyTasks;
    std::shared_ptr<network::IMicroServices> microServices;
    std::shared_ptr<network::NetworkTelemetry> telemetry;
    corlith::handle<ICoreFramework> telemetryHandle;
    std::shared_ptr<network::IMicroServices> telemetryMicroServices;
    std::shared_ptr<network::ITaskManager> telemetryTasks;
    std::shared_ptr<corlith::ITimerManager> timers;
    // createHttpRequestManager fills this from one braced list in its own parameter order. The
    // members must stay in that order, or values land in the wrong field or the code stops
    // compiling.
    struct {
        std::shared_ptr<network::IMicroServices> microServices;
        std::shared_ptr<network::ProxyManager> proxyManager;
        std::shared_ptr<network::IAuthenticationManager> authentication;
        std::shared_ptr<network::NetworkTelemetry> telemetry;
        std::shared_ptr<corlith::ITimerManager> timers;
        corlith::handle<ICoreFramework> handle;
        bool itClient = false;
        // A start value that no test expects: the installer's client must produce an empty user
        // agent, and an empty default could not be told from a factory that never ran.
        std::string userAgent = "unset";
    } requestManagerGot;
    std::shared_ptr<network::IHttpRequestManager> requestManager;
    // What the network manager was given, kept apart from requestManager, which is what was
    // created; the wiring test demands that the two are the same object.
    std::shared_ptr<network::IHttpRequestManager> networkManagerGot;
    std::shared_ptr<network::INetworkManager> networkManager;

    std::shared_ptr<network::INetworkManager> createNetworkManager(
        const std::shared_ptr<network::IHttpRequestManager>& manager) override {
        steps.push_back("NetworkManager");
        networkManagerGot = manager;
        // The assignment stores the pointer and yields it as the return value, so the framework
        // goes on with the same object the test sees.
        return networkManager = CoreFramework::createNetworkManager(manager);
    }
    std::shared_ptr<corlith::ITimerManager> createTimerManager() override {
        steps.push_back("TimerManager");
        return timers = CoreFramework::createTimerManager();
    }

protected:
    std::shared_ptr<IDataWarehouse> createDataWarehouse() override {
        steps.push_back("DataWarehouse");
        return dataWarehouse = CoreFramework::createDataWarehouse();
    }
    std::shared_ptr<network::IAuthenticationManager> createAuthenticationManager() override {
        steps.push_back("AuthenticationManager");
        return authentication = CoreFramework::createAuthenticationManager();
    }
    std::shared_ptr<network::ProxyManager> createProxyManager(
        const corlith::handle<ICoreFramework>& handle, PromptFunction promptFunction,
        const std::shared_ptr<network::TaskManager>& tasks) override {
        steps.push_back("ProxyManager");
        proxyHandle = handle;
        // Copied, not moved, because the base factory called below still needs the function.
        prompt = promptFunction;
        proxyTasks = tasks;
        return proxyManager = CoreFramework::createProxyManager(handle, promptFunction, tasks);
    }
    std::shared_ptr<network::IMicroServices> createMicroServices() override {
        steps.push_back("MicroServices");
        return microServices = CoreFramework::createMicroServices();
    }
    std::shared_ptr<network::NetworkTelemetry> createNetworkTelemetry(
        const corlith::handle<ICoreFramework>& handle, const std::shared_ptr<network::IMicroServices>& services,
        const std::shared_ptr<network::TaskManager>& tasks) override {
        steps.push_back("NetworkTelemetry");
        telemetryHandle = handle;
        telemetryMicroServices = services;
        telemetryTasks = tasks;
        return telemetry = CoreFramework::createNetworkTelemetry(handle, services, tasks);
    }
    std::shared_ptr<network::IHttpRequestManager> createHttpRequestManager(
        const std::shared_ptr<network::IMicroServices>& services, const std::shared_ptr<network::ProxyManager>& proxies,
        const std::shared_ptr<network::IAuthenticationManager>& auth,
        const std::shared_ptr<network::NetworkTelemetry>& networkTelemetry,
        const std::shared_ptr<corlith::ITimerManager>& timerManager, const corlith::handle<ICoreFramework>& handle,
        bool itClient, const std::string& userAgent) override {
        steps.push_back("HttpRequestManager");
        // Recorded before the base call, so the arguments are known even if the real constructor
        // throws.
        requestManagerGot = {services, proxies, auth, networkTelemetry, timerManager, handle, itClient, userAgent};
        return requestManager = CoreFramework::createHttpRequestManager(services, proxies, auth, networkTelemetry,
                                                                        timerManager, handle, itClient, userAgent);
    }
};

// Each call builds a new client with its own services factory. Two calls thus give clients that
// compare unequal, which the test of a repeated init relies on.
std::shared_ptr<WebInstallerClient> installerClient() {
    return std::make_shared<WebInstallerClient>(std::make_shared<WebInstallerServicesFactory>());
}

// Asks for expiry first, so a dead handle gives false and a plain test failure instead of reaching
// lockOrThrow. The comparison is by object identity, so a handle to another living framework fails
// too.
bool locksTo(const corlith::handle<ICoreFramework>& handle, const std::shared_ptr<ICoreFramework>& framework) {
    return !handle.expired() && handle.lockOrThrow() == framework;
}

class CoreFrameworkTest : public ::testing::Test {
protected:
    // Built anew for each test and destroyed after the locals of the test body, so a framework
    // made in a test is gone before its home is. A test that needs a setting changes it here
    // before the code that reads it runs.
    testsupport::FrameworkTestHome mHome;
};

// Runs the real factories through the recorder. The steps are compared straight after init
// returns, so init has to create the services itself and not leave them to first use.
TEST_F(CoreFrameworkTest, CreatesTheNetworkServicesInOrderAndWiresThemTogether) {
    auto core = std::make_shared<RecordingCoreFramework>();
    auto client = installerClient();
    ASSERT_TRUE(core->init(client));

    // The order follows the factories' parameters: telemetry takes the micro services, the request
    // manager takes five services created before it, and the network manager takes the request
    // manager. Comparing the whole list also catches a missing or repeated creation.
    EXPECT_EQ(core->steps,
              (std::vector<std::string>{"DataWarehouse", "AuthenticationManager", "ProxyManager", "MicroServices",
                                        "NetworkTelemetry", "TimerManager", "HttpRequestManager", "NetworkManager"}));
    // locksTo compares pointers to the ICoreFramework interface, so the recorder is converted once
    // here and used for the three handles.
    const std::shared_ptr<ICoreFramework> framework = core;
    EXPECT_TRUE(locksTo(core->proxyHandle, framework));
    EXPECT_TRUE(locksTo(core->telemetryHandle, framework));
    EXPECT_TRUE(locksTo(core->requestManagerGot.handle, framework));

    // The name is arbitrary on purpose: the answer must be the object the proxy manager and the
    // telemetry were given, whatever name is asked for.
    const std::shared_ptr<network::ITaskManager> tasks = core->getTaskManager("another name");
    EXPECT_EQ(core->proxyTasks, tasks) << "one task manager for the process";
    EXPECT_EQ(core->telemetryTasks, tasks);
    EXPECT_EQ(core->telemetryMicroServices, core->microServices);

    EXPECT_EQ(core->requestManagerGot.microServices, core->microServices);
    EXPECT_EQ(core->requestManagerGot.proxyManager, core->proxyManager);
    EXPECT_EQ(core->requestManagerGot.authentication, core->authentication);
    EXPECT_EQ(core->requestManagerGot.telemetry, core->telemetry);
    // Checked against both the getter and the recorded creation. If the getter built a second
    // timer manager, the override would overwrite timers, and neither comparison would hold for
    // the one the request manager got.
    EXPECT_EQ(core->requestManagerGot.timers, core->getTimerManager());
    EXPECT_EQ(core->requestManagerGot.timers, core->timers);
    // Both values come from the client's version. Without one the flag is true and the user agent
    // empty; with "44.1.0", as in the next test, the flag is false and the user agent is "44.1.0".
    EXPECT_TRUE(core->requestManagerGot.itClient) << "the installer's client has no version";
    EXPECT_EQ(core->requestManagerGot.userAgent, "");
    EXPECT_EQ(core->networkManagerGot, core->requestManager);

    EXPECT_EQ(core->getNetworkManager(), core->networkManager);
    EXPECT_EQ(core->getDataWarehouse(), core->dataWarehouse);
    EXPECT_EQ(core->getClient(), client);
    EXPECT_TRUE(core->isITClient());
    EXPECT_TRUE(core->isClientVersionEmpty());
}

TEST_F(CoreFrameworkTest, AClientWithAVersionIsNoITClientAndIsAskedForProxies) {
    auto core = std::make_shared<RecordingCoreFramework>();
    // A fake client stands in here because the test has to choose the version and read back which
    // proxies the client was asked about.
    auto client = std::make_shared<testsupport::FakeCorlithClient>();
    // Must precede init, which passes the version on to the request manager while it creates the
    // services.
    client->setClientVersion("44.1.0");
    ASSERT_TRUE(core->init(client));
    EXPECT_FALSE(core->isITClient());
    EXPECT_FALSE(core->isClientVersionEmpty());
    EXPECT_FALSE(core->requestManagerGot.itClient);
    EXPECT_EQ(core->requestManagerGot.userAgent, "44.1.0");

    // The proxy manager's prompt asks the client about the proxy and drops the answer.
    ASSERT_TRUE(core->prompt);
    core->prompt("proxy.example.com:8080");
    // Searched instead of compared as a whole, so lookups the framework may have made on its own
    // do not matter.
    const auto lookups = client->systemProxyLookups();
    EXPECT_NE(std::find(lookups.begin(), lookups.end(), "proxy.example.com:8080"), lookups.end());
}

TEST_F(CoreFrameworkTest, RequestsAndTheRegionLookupTravelThroughTheCreatedServices) {
    NginxServer::Options options;
    // The region lookup accepts only an https origin, so the server needs TLS even on loopback.
    options.tls = testsupport::loopbackServerTls();
    // The leading "= " is nginx's exact match: a request to any other path misses this route.
    options.add(testsupport::answerRoute("= /v1/region", 200, "application/json", R"({"countryCode":"NO"})"));
    options.add(testsupport::answerRoute("= /work", 200, "application/json", R"({"done":true})"));
    options.add(testsupport::answerRoute("= /locked", 401, "application/json", R"({"error":"no"})"));
    NginxServer server(options);
    // The setting holds just the origin; the network manager appends /v1/region, which is the
    // route added above. It has to be set before fetchRegionInfo is called.
    mHome.setDefault(NetworkManager::kRegionServiceSettingKey, server.origin());

    auto core = std::make_shared<CoreFramework>();
    ASSERT_TRUE(core->init(installerClient()));
    std::shared_ptr<network::INetworkManager> network = core->getNetworkManager();
    ASSERT_TRUE(network);

    // The callbacks capture the inboxes by reference, so the test waits for both answers before it
    // goes on.
    Inbox<network::RestResponse> answers;
    network->httpRestRequest(
        network::RestRequest(network::HttpMethod::Get, server.origin(), "/work", web::json::value(), {}, {}),
        [&](const network::RestResponse& response) { answers.put(response); }, CORLITH_LOCATION);
    Inbox<std::string> countries;
    network->fetchRegionInfo(
        [&](const network::RegionInfo& info, const corlith::Result&) { countries.put(info.countryCode); });

    // Fatal on purpose: the next lines read element 0, which does not exist if no answer came.
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_FALSE(answers.values()[0].errorHappened()) << answers.values()[0].errorText();
    EXPECT_EQ(answers.values()[0].json().at("done").as_bool(), true);
    ASSERT_TRUE(countries.waitFor(1));
    EXPECT_EQ(countries.values()[0], "NO");
    // Both requests so far, the REST call and the region lookup, must carry the prefix, so the
    // lookup is shown to take the same route through the request manager.
    for (const auto& entry : server.accessLog(2)) {
        // rfind with position 0 can match only at the start, so this is a "starts with" test:
        // "ITCLIENT_1" gives 0, while "x_ITCLIENT_1" gives npos and fails.
        EXPECT_EQ(testsupport::logField(entry, "trackingId").rfind("ITCLIENT_", 0), 0u);
    }

    // A 401 is sent once and answered at once: the installer's own requests carry no token
    // (the 401 is the answer), and a refresh of a token it has no source for fails at once with
    // "no credentials" instead of holding the request.
    struct Locked {
        // The request's token kind decides which of the two outcomes applies. HalvoBrumo passes
        // the server's answer on, status 401 with error code 0, so the status alone makes it an
        // error. Box ends with status 0 and the NotAuthenticated code, although the server did
        // answer 401.
        network::RequestToken token;
        uint16_t status;
        int32_t errorCode;
    };
    for (const Locked& c :
         {Locked{network::RequestToken::HalvoBrumo, 401, 0},
          Locked{network::RequestToken::Box, 0, network::toCode(network::RequestManagerError::NotAuthenticated)}}) {
        network::RestRequest locked(network::HttpMethod::Get, server.origin(), "/locked", web::json::value(), {}, {});
        locked.requestToken = c.token;
        // A new inbox for each row, so element 0 belongs to this request and not to the one
        // before.
        Inbox<network::RestResponse> refused;
        network->httpRestRequest(
            locked, [&](const network::RestResponse& response) { refused.put(response); }, CORLITH_LOCATION);
        ASSERT_TRUE(refused.waitFor(1)) << static_cast<int>(c.token);
        EXPECT_TRUE(refused.values()[0].errorHappened()) << static_cast<int>(c.token);
        EXPECT_EQ(refused.values()[0].httpStatusCode(), c.status) << static_cast<int>(c.token);
        EXPECT_EQ(refused.values()[0].errorCode(), c.errorCode) << static_cast<int>(c.token);
    }
    // Four log entries are expected by now: /work, /v1/region and one /locked for each row. The
    // comparison adds 1 for a match and 0 otherwise. A resend after the 401 would raise the sum to
    // 3.
    size_t sent = 0;
    for (const auto& entry : server.accessLog(4)) sent += testsupport::logField(entry, "uri") == "/locked";
    EXPECT_EQ(sent, 2u);
}

// Goes through the getters and settings of the framework one by one. No request is sent, so no
// server is needed.
TEST_F(CoreFrameworkTest, AnswersWhatTheInstallerOffers) {
    auto core = std::make_shared<CoreFramework>();
    // The getters must be callable before init and answer null, so callers have to check the
    // pointer until init has succeeded.
    EXPECT_EQ(core->getNetworkManager(), nullptr) << "before init";
    EXPECT_EQ(core->getDataWarehouse(), nullptr) << "before init";
    ASSERT_TRUE(core->init(installerClient()));

    // A key that was never set reads as an empty string, not as an error, so a caller cannot tell
    // "unset" from "set to empty".
    EXPECT_EQ(core->getStringSetting("key"), "");
    core->setStringSetting("key", "a");
    core->setStringSetting("key", "b");
    // A second write to the same key replaces the first.
    EXPECT_EQ(core->getStringSetting("key"), "b");
    EXPECT_EQ(core->getStringSetting("other"), "");

    EXPECT_EQ(core->getTimerManager(), core->getTimerManager());
    EXPECT_EQ(core->getTaskManager(""), core->getTaskManager("X"));
    // Null even for a type the framework does hold: the network manager is reached through its own
    // getter, not through this lookup.
    EXPECT_EQ(core->getService(typeid(network::INetworkManager)), nullptr);
    // The framework has more than one base class, and each base part may have its own address.
    // Casting to ICoreFrameworkService first makes both sides point to the same part of the
    // object.
    EXPECT_EQ(core->getCoreFrameworkService().lockOrThrow().get(), static_cast<ICoreFrameworkService*>(core.get()));
    EXPECT_EQ(core->getLogContext(), "");
    EXPECT_EQ(core->getDataWarehouse()->getComponentName(), "DataWarehouse");
    EXPECT_EQ(core->getNetworkManager()->getComponentName(), "NetworkManager");

    struct Refusal {
        const char* name;
        std::function<void()> call;
    };
    // Wrapped in lambdas so that each call runs inside EXPECT_THROW and not while the list is
    // built. The name tells which entry failed to throw.
    const std::vector<Refusal> refusals = {
        {"getSessionId", [&] { core->getSessionId(); }},
        {"getSettingsProvider", [&] { core->getSettingsProvider(); }},
        {"getFeatureToggles", [&] { core->getFeatureToggles(); }},
        {"getLifecycleManager", [&] { core->getLifecycleManager(); }},
        {"getAppLoginUser", [&] { core->getAppLoginUser(); }},
    };
    for (const Refusal& refusal : refusals) {
        // Checks for the common base class, so the concrete exception type may change without
        // breaking the test.
        EXPECT_THROW(refusal.call(), std::exception) << refusal.name;
    }

    // Observers are not kept: the framework sends no notices.
    auto observer = std::make_shared<CoreFrameworkCallbackDefault>();
    // A weak_ptr does not keep the observer alive. After the reset below it expires only if
    // registerCallback stored no shared_ptr to it.
    std::weak_ptr<CoreFrameworkCallbackDefault> watch = observer;
    core->registerCallback(observer);
    observer.reset();
    EXPECT_TRUE(watch.expired());
}

TEST_F(CoreFrameworkTest, InitNeedsASharedOwnerAndHappensOnce) {
    // A stack object has no shared_ptr owner, so init cannot obtain the shared pointer to itself
    // that its services' handles depend on, and the standard library reports this as bad_weak_ptr.
    CoreFramework unowned;
    EXPECT_THROW(unowned.init(installerClient()), std::bad_weak_ptr);

    auto core = std::make_shared<CoreFramework>();
    ASSERT_TRUE(core->init(installerClient()));
    // Taken before the second init, so the comparisons below show that the refused call replaced
    // neither the network manager nor the client.
    const auto network = core->getNetworkManager();
    const auto client = core->getClient();
    EXPECT_FALSE(core->init(installerClient())) << "a second network stack would never be shut down";
    EXPECT_EQ(core->getNetworkManager(), network);
    EXPECT_EQ(core->getClient(), client);
}

// The exit path: the bounded wait for a request that never answers, then the task manager,
// the timers and the log; nothing runs afterwards.
TEST_F(CoreFrameworkTest, ShutdownStopsTheNetworkTheTasksAndTheTimers) {
    testsupport::ScriptedServer silent(
        [](testsupport::ScriptedServer::Connection& connection) {
            connection.readRequest();
            connection.hold();
        },
        testsupport::loopbackServerTls());
    // Wait at most 300 ms for outstanding requests, then spend 50 ms settling. These replace the
    // defaults to keep the test short.
    auto core = std::make_shared<CoreFramework>(NetworkManager::ShutdownTimings{milliseconds(300), milliseconds(50)});
    ASSERT_TRUE(core->init(installerClient()));
    // Cast to the concrete class for outstandingRequestCount, which is read again after the
    // shutdown through this same pointer.
    auto network = std::dynamic_pointer_cast<NetworkManager>(core->getNetworkManager());
    ASSERT_TRUE(network);
    network->httpRestRequest(
        network::RestRequest(network::HttpMethod::Get, silent.origin(), "/never", web::json::value(), {}, {}),
        [](const network::RestResponse&) {}, CORLITH_LOCATION);
    // The shutdown must meet a request that is already on its way, so the test first waits until
    // the server has seen the connection.
    ASSERT_TRUE(testsupport::waitUntil([&] { return silent.connections() == 1; }));

    const auto start = std::chrono::steady_clock::now();
    core->shutdown(0, nullptr, 500);
    const auto took = std::chrono::steady_clock::now() - start;
    // 300 ms of waiting plus 50 ms of settling, since the request never completes. The upper bound
    // is loose, to allow for slow machines.
    EXPECT_GE(took, milliseconds(350));
    EXPECT_LT(took, milliseconds(5000));
    // Polled, since the count need not be 0 at the moment shutdown returns.
    EXPECT_TRUE(testsupport::waitUntil([&] { return network->outstandingRequestCount() == 0; }));

    EXPECT_FALSE(core->getTaskManager("")->post([] {}, nullptr, CORLITH_LOCATION)) << "the task manager is stopped";
    // Atomic because the callback may run on a thread other than the one that reads it.
    std::atomic<bool> fired{false};
    // With a delay of 0 a running timer manager would fire almost at once, well inside the 200 ms
    // below. The timer stays in scope during the sleep, so its destruction cannot be the reason
    // for the silence.
    corlith::Timer timer = core->getTimerManager()->createOneShotTimer(
        0, [&] { fired = true; }, CORLITH_LOCATION);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_FALSE(fired) << "no timer fires while the process ends";
}

TEST_F(CoreFrameworkTest, IdleShutdownTakesTheSettleTime) {
    // No timings are passed, so this test runs with the defaults and really takes about three
    // seconds.
    auto core = std::make_shared<CoreFramework>();
    ASSERT_TRUE(core->init(installerClient()));
    const auto start = std::chrono::steady_clock::now();
    core->shutdown(0, nullptr, 500);
    const auto took = std::chrono::steady_clock::now() - start;
    // The default settle time is spent in full even though no request was ever made.
    EXPECT_GE(took, milliseconds(3000));
    // A wait for requests (5 s by default) would come on top of the settle time.
    EXPECT_LT(took, milliseconds(3000 + 5000)) << "nothing outstanding to wait for";
}

}  // namespace
