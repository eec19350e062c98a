/*
 * Builds the installer's network stack once and hands out its parts through getters. init records
 * the client, makes the data store, has createNonAuthenticatedHttpRequestManager assemble the
 * request manager from its collaborators, and wraps that in a network manager. The assembly reads
 * the client and the version flag back through a handle to this same object, so init must publish
 * them first and hold no lock meanwhile. Separate mutexes guard the services, the timer manager
 * and the settings. The virtual create methods let a subclass replace single pieces.
 */
#include "products/web-installer/FrameworkServices/CoreFramework.h"

#include <stdexcept>
#include <utility>

#include "Core/Assert.h"
#include "Core/ICorlithClient.h"
#include "Core/LogMacros.h"
#include "Core/RootLoggerWrapper.h"
#include "Core/TimerManager.h"
#include "Network/Proxies/ProxyManager.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Tasks/TaskManager.h"
#include "Network/Telemetry/NetworkTelemetry.h"
#include "products/web-installer/FrameworkServices/AuthenticationManager.h"
#include "products/web-installer/FrameworkServices/DataWarehouse.h"
#include "products/web-installer/FrameworkServices/MicroServices.h"

namespace webinstaller {
namespace {

// Declared noreturn, so getters with a return type can end in this call without a return
// statement. The operation name leads the message: "getSessionId is not available in the web
// installer".
[[noreturn]] void notOffered(const char* operation) {
    throw std::logic_error(std::string(operation) + " is not available in the web installer");
}

// Reports a collaborator that init could not make; init goes on regardless.
void assertPresent(bool present, int line, const char* expression) {
    if (!present) corlith::assertImpl(__FILE__, line, "createNonAuthenticatedHttpRequestManager", expression, "");
}

}  // namespace

CoreFramework::CoreFramework() : CoreFramework(NetworkManager::ShutdownTimings()) {}

CoreFramework::CoreFramework(NetworkManager::ShutdownTimings networkShutdownTimings)
    : mNetworkShutdownTimings(networkShutdownTimings) {
    mSettings.max_load_factor(1.0f);
}

CoreFramework::~CoreFramework() = default;

void CoreFramework::registerCallback(const std::shared_ptr<ICoreFrameworkCallback>&) {}

void CoreFramework::unRegisterCallback(const std::shared_ptr<ICoreFrameworkCallback>&) {}

std::shared_ptr<IService> CoreFramework::getService(const std::type_index&) { return nullptr; }

bool CoreFramework::init(const std::shared_ptr<ICorlithClient>& client) {
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (mInitialized) {
            CORLITH_LOG_ERROR("The core framework is already initialised; the second init is ignored");
            return false;
        }
        // Set under the same lock as the test, so of two concurrent calls only one goes on to
        // build. It stays set if a later step throws, and a further init then answers false.
        mInitialized = true;
        mClient = client;
    }
    // Made and queried without the lock: createDataWarehouse may be overridden and the client is
    // another object, and either could call a getter that takes mStateMutex, which is not
    // recursive.
    std::shared_ptr<IDataWarehouse> dataWarehouse = createDataWarehouse();
    const std::string clientVersion = client ? client->getClientVersion() : std::string();
    {
        // The version must be in place before the request manager is made, since isITClient tests
        // it there. Until this point isITClient answers true for any client.
        std::lock_guard<std::mutex> lock(mStateMutex);
        mDataWarehouse = dataWarehouse;
        mClientVersion = clientVersion;
    }

    // Held weakly: the proxy manager that keeps this lookup must not keep the client alive.
    std::weak_ptr<ICorlithClient> weakClient = client;
    SystemProxyLookup systemProxyLookup = [weakClient](const std::string& lookupAddress) {
        std::shared_ptr<ICorlithClient> client = weakClient.lock();
        // Once the client is gone, the lookup yields a default SystemProxyInfo instead of failing.
        return client ? client->getSystemProxy(lookupAddress) : Proxy::SystemProxyInfo();
    };
    std::shared_ptr<network::IHttpRequestManager> requestManager =
        createNonAuthenticatedHttpRequestManager(systemProxyLookup);
    std::shared_ptr<network::INetworkManager> networkManager = createNetworkManager(requestManager);

    // Both managers appear together under one lock; until then getNetworkManager returns null,
    // also to the services under construction.
    std::lock_guard<std::mutex> lock(mStateMutex);
    mRequestManager = std::move(requestManager);
    mNetworkManager = std::move(networkManager);
    return true;
}

std::shared_ptr<network::IHttpRequestManager> CoreFramework::createNonAuthenticatedHttpRequestManager(
    const SystemProxyLookup& systemProxyLookup) {
    const corlith::handle<ICoreFramework> coreFramework = selfHandle();
    assertPresent(!coreFramework.expired(), __LINE__, "coreFrameworkHandle");

    std::shared_ptr<network::IAuthenticationManager> authenticationManager = createAuthenticationManager();

    // The proxy manager's credential prompt: the installer has nothing to ask, so the lookup
    // runs and its answer is dropped.
    PromptFunction prompt = [systemProxyLookup](const std::string& proxyKey) { systemProxyLookup(proxyKey); };
    std::shared_ptr<network::ProxyManager> proxyManager =
        createProxyManager(coreFramework, std::move(prompt), processTaskManager(std::string()));
    assertPresent(proxyManager != nullptr, __LINE__, "proxyManager");
    // assertPresent only reports, so a null proxy manager has to be stepped over here; it is still
    // passed on to createHttpRequestManager.
    if (proxyManager) proxyManager->init();

    std::shared_ptr<network::IMicroServices> microServices = createMicroServices();
    std::shared_ptr<network::NetworkTelemetry> networkTelemetry =
        createNetworkTelemetry(coreFramework, microServices, processTaskManager(std::string()));
    assertPresent(networkTelemetry != nullptr, __LINE__, "networkTelemetry");

    std::shared_ptr<corlith::ITimerManager> timerManager = coreFramework.lockOrThrow()->getTimerManager();
    assertPresent(timerManager != nullptr, __LINE__, "timerManager");

    std::shared_ptr<ICorlithClient> client = coreFramework.lockOrThrow()->getClient();
    const std::string userAgent = client ? client->getClientVersion() : std::string();
    // This flag and the user agent both follow the client's version: "1.2" gives the user agent
    // "1.2" and false here, while an empty version, or no client, gives an empty user agent and
    // true.
    const bool itClient = coreFramework.lockOrThrow()->isITClient();

    return createHttpRequestManager(microServices, proxyManager, authenticationManager, networkTelemetry, timerManager,
                                    coreFramework, itClient, userAgent);
}

void CoreFramework::shutdown(int, const std::function<void()>&, int) {
    // Null until init has finished, so shutdown also works without a network stack.
    std::shared_ptr<network::INetworkManager> networkManager = getNetworkManager();
    if (networkManager) networkManager->shutdown(nullptr);
    // Stops the process-wide instance, which all CoreFramework objects share, and creates it first
    // if nothing had asked for it.
    getTaskManager(std::string())->stop();
    // Read from the field rather than through getTimerManager, which would create a manager just
    // to pause it. The copy lets pause run after mTimerMutex is released.
    std::shared_ptr<corlith::ITimerManager> timerManager;
    {
        std::lock_guard<std::mutex> lock(mTimerMutex);
        timerManager = mTimerManager;
    }
    // Nothing may fire while the process ends.
    if (timerManager) timerManager->pause();
    corlith::RootLoggerWrapper::flush();
}

std::string CoreFramework::getSessionId() { notOffered("getSessionId"); }

std::shared_ptr<ICorlithClient> CoreFramework::getClient() {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mClient;
}

bool CoreFramework::isITClient() {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mClientVersion.empty();
}

std::string CoreFramework::getStringSetting(const std::string& key) {
    std::lock_guard<std::mutex> lock(mSettingsMutex);
    // Unlike operator[], find adds no entry for an unknown key. An unknown key and one stored with
    // empty text give the same answer.
    auto found = mSettings.find(key);
    return found == mSettings.end() ? std::string() : found->second;
}

void CoreFramework::setStringSetting(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mSettingsMutex);
    mSettings[key] = value;
}

std::shared_ptr<network::INetworkManager> CoreFramework::getNetworkManager() {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mNetworkManager;
}

std::shared_ptr<ISettingsProvider> CoreFramework::getSettingsProvider() { notOffered("getSettingsProvider"); }

std::shared_ptr<IDataWarehouse> CoreFramework::getDataWarehouse() {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mDataWarehouse;
}

corlith::handle<ILifecycleManager> CoreFramework::getLifecycleManager() { notOffered("getLifecycleManager"); }

std::shared_ptr<corlith::ITimerManager> CoreFramework::getTimerManager() {
    std::lock_guard<std::mutex> lock(mTimerMutex);
    // Created under the lock, so concurrent first callers get the same instance. An override of
    // createTimerManager must not call getTimerManager, which would lock mTimerMutex again on the
    // same thread. A null result is not remembered: the next call tries again.
    if (!mTimerManager) mTimerManager = createTimerManager();
    return mTimerManager;
}

corlith::handle<IAppLoginUser> CoreFramework::getAppLoginUser() { notOffered("getAppLoginUser"); }

corlith::handle<ICoreFrameworkService> CoreFramework::getCoreFrameworkService() {
    // The cast picks one of several base classes, while the handle still refers to the same shared
    // owner. shared_from_this throws std::bad_weak_ptr when there is none.
    return corlith::handle<ICoreFrameworkService>(std::static_pointer_cast<ICoreFrameworkService>(shared_from_this()));
}

std::shared_ptr<network::ITaskManager> CoreFramework::getTaskManager(const std::string& name) {
    return processTaskManager(name);
}

std::shared_ptr<network::TaskManager> CoreFramework::processTaskManager(const std::string& name) {
    // One for the process, released at exit; the name of the first call names it.
    static const std::shared_ptr<network::TaskManager> taskManager = std::make_shared<network::TaskManager>(name);
    return taskManager;
}

corlith::handle<ICoreFramework> CoreFramework::selfHandle() {
    return corlith::handle<ICoreFramework>(std::static_pointer_cast<ICoreFramework>(shared_from_this()));
}

std::string CoreFramework::getLogContext() { return std::string(); }

void CoreFramework::onCreateEvent(std::string, std::string, std::shared_ptr<model::TelemetryEventContext>) {}

void CoreFramework::onNotSubmittableEventReconstituted(std::string, std::string,
                                                       std::shared_ptr<model::TelemetryEventContext>) {}

// NetworkManager throws std::invalid_argument for a null request manager, so an override of
// createHttpRequestManager that returns null makes init throw, unless this method is overridden
// too.
std::shared_ptr<network::INetworkManager> CoreFramework::createNetworkManager(
    const std::shared_ptr<network::IHttpRequestManager>& requestManager) {
    // A strong pointer here would form a cycle, as the framework owns the network manager.
    const corlith::handle<ICoreFramework> coreFramework = selfHandle();
    return std::make_shared<NetworkManager>(coreFramework, requestManager, mNetworkShutdownTimings);
}

std::shared_ptr<corlith::ITimerManager> CoreFramework::createTimerManager() {
    return std::make_shared<corlith::TimerManager>();
}

std::shared_ptr<IDataWarehouse> CoreFramework::createDataWarehouse() { return std::make_shared<DataWarehouse>(); }

std::shared_ptr<network::IAuthenticationManager> CoreFramework::createAuthenticationManager() {
    return std::make_shared<AuthenticationManager>();
}

std::shared_ptr<network::ProxyManager> CoreFramework::createProxyManager(
    const corlith::handle<ICoreFramework>& coreFramework, PromptFunction prompt,
    const std::shared_ptr<network::TaskManager>& taskManager) {
    return std::make_shared<network::ProxyManager>(coreFramework, std::move(prompt), taskManager);
}

std::shared_ptr<network::IMicroServices> CoreFramework::createMicroServices() {
    return std::make_shared<MicroServices>();
}

std::shared_ptr<network::NetworkTelemetry> CoreFramework::createNetworkTelemetry(
    const corlith::handle<ICoreFramework>& coreFramework, const std::shared_ptr<network::IMicroServices>& microServices,
    const std::shared_ptr<network::TaskManager>& taskManager) {
    return std::make_shared<network::NetworkTelemetry>(coreFramework, microServices, taskManager);
}

// An override must be ready for null arguments: the proxy manager, telemetry and timer manager are
// passed on even when their checks failed, and the service catalogue and authentication manager
// arrive unchecked.
std::shared_ptr<network::IHttpRequestManager> CoreFramework::createHttpRequestManager(
    const std::shared_ptr<network::IMicroServices>& microServices,
    const std::shared_ptr<network::ProxyManager>& proxyManager,
    const std::shared_ptr<network::IAuthenticationManager>& authenticationManager,
    const std::shared_ptr<network::NetworkTelemetry>& networkTelemetry,
    const std::shared_ptr<corlith::ITimerManager>& timerManager, const corlith::handle<ICoreFramework>& coreFramework,
    bool itClient, const std::string& userAgent) {
    return std::make_shared<network::HttpRequestManager>(microServices, proxyManager, authenticationManager,
                                                         networkTelemetry, timerManager, coreFramework, itClient,
                                                         userAgent);
}

}  // namespace webinstaller
