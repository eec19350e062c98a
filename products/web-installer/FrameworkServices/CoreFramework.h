#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "Core/ICoreFramework.h"
#include "Core/ICoreFrameworkService.h"
#include "Core/ITelemetryServiceCallback.h"
#include "Core/SystemProxyInfo.h"
#include "products/web-installer/FrameworkServices/NetworkManager.h"

namespace corlith {
class ITimerManager;
}

namespace network {
class IAuthenticationManager;
class IHttpRequestManager;
class IMicroServices;
class ITaskManager;
class TaskManager;
class NetworkTelemetry;
class ProxyManager;
}  // namespace network

namespace webinstaller {

// The installer's core framework: it creates the network side of the framework and answers
// almost every other question with an empty value or an exception.
//
// init creates, in this order: the data store stand-in; the authentication stand-in; the
// process-wide task manager (on the first getTaskManager); the proxy manager (then its init);
// the service catalogue stand-in; the network telemetry (its init is not called: there is no
// telemetry service); the timer manager (on the first getTimerManager); the request manager
// (its init is not called); last the network manager over the request manager. Each service
// reaches the framework through a weak handle.
//
// shutdown, at exit, in this order: the network manager's bounded wait for outstanding REST
// requests and the request manager's shutdown (a running download is not waited for), the
// task manager's stop, a pause of the timers, and a flush of the log (at most 5 s). It blocks
// for at least the network manager's settle time (3 s) and, with requests that never finish,
// about 8 s plus the request manager's own shutdown.
//
// Must be owned by a std::shared_ptr before init. init and shutdown run on the main thread;
// the getters may be called from any thread. No lock of this object is held while it calls
// another object. Operations the installer does not offer (session id, feature flags,
// lifecycle manager, signed-in user) throw std::logic_error, a std::exception.
class CoreFramework : public ICoreFramework,
                      public ICoreFrameworkService,
                      public std::enable_shared_from_this<CoreFramework>,
                      public ITelemetryServiceCallback {
public:
    using SystemProxyLookup = std::function<Proxy::SystemProxyInfo(const std::string& lookupAddress)>;
    using PromptFunction = std::function<void(const std::string& proxyKey)>;

    CoreFramework();
    // The same with other bounds for the network manager's shutdown.
    explicit CoreFramework(NetworkManager::ShutdownTimings networkShutdownTimings);
    ~CoreFramework() override;
    CoreFramework(const CoreFramework&) = delete;
    CoreFramework& operator=(const CoreFramework&) = delete;

    // INotificationHelper<ICoreFrameworkCallback>: registration is ignored; the installer's
    // framework sends no notices.
    void registerCallback(const std::shared_ptr<ICoreFrameworkCallback>& callback) override;
    void unRegisterCallback(const std::shared_ptr<ICoreFrameworkCallback>& callback) override;
    // IServicesAccessor: no service of any type.
    std::shared_ptr<IService> getService(const std::type_index& type) override;

    // Creates the services (above) for the client; true. A second call changes nothing and
    // answers false: the first network stack stays the one that is shut down at exit.
    // Throws std::bad_weak_ptr when the framework is not owned by a shared pointer.
    bool init(const std::shared_ptr<ICorlithClient>& client) override;
    // The arguments are not used.
    void shutdown(int reason, const std::function<void()>& completion, int timeoutMs) override;
    std::string getSessionId() override;
    std::shared_ptr<ICorlithClient> getClient() override;
    // True while the client's version (read by init) is empty, as the installer's is.
    bool isITClient() override;
    std::string getStringSetting(const std::string& key) override;
    void setStringSetting(const std::string& key, const std::string& value) override;
    std::shared_ptr<network::INetworkManager> getNetworkManager() override;
    std::shared_ptr<ISettingsProvider> getSettingsProvider() override;
    std::shared_ptr<IDataWarehouse> getDataWarehouse() override;
    corlith::handle<ILifecycleManager> getLifecycleManager() override;
    std::shared_ptr<corlith::ITimerManager> getTimerManager() override;
    corlith::handle<IAppLoginUser> getAppLoginUser() override;
    corlith::handle<ICoreFrameworkService> getCoreFrameworkService() override;
    std::shared_ptr<network::ITaskManager> getTaskManager(const std::string& name) override;
    // The same task manager, for the network services' own work too (TaskManager::postOwnStep).
    static std::shared_ptr<network::TaskManager> processTaskManager(const std::string& name);
    // Empty.
    std::string getLogContext() override;

    // ITelemetryServiceCallback: the framework owns no telemetry records, so these are never
    // called; they do nothing.
    void onCreateEvent(std::string recordName, std::string recordId,
                       std::shared_ptr<model::TelemetryEventContext> context) override;
    void onNotSubmittableEventReconstituted(std::string recordName, std::string recordId,
                                            std::shared_ptr<model::TelemetryEventContext> context) override;

    // The network manager over the request manager, holding this framework weakly.
    virtual std::shared_ptr<network::INetworkManager> createNetworkManager(
        const std::shared_ptr<network::IHttpRequestManager>& requestManager);
    virtual std::shared_ptr<corlith::ITimerManager> createTimerManager();

protected:
    // One step per service init creates, in the order above; a subclass may watch them.
    virtual std::shared_ptr<IDataWarehouse> createDataWarehouse();
    virtual std::shared_ptr<network::IAuthenticationManager> createAuthenticationManager();
    virtual std::shared_ptr<network::ProxyManager> createProxyManager(
        const corlith::handle<ICoreFramework>& coreFramework, PromptFunction prompt,
        const std::shared_ptr<network::TaskManager>& taskManager);
    virtual std::shared_ptr<network::IMicroServices> createMicroServices();
    virtual std::shared_ptr<network::NetworkTelemetry> createNetworkTelemetry(
        const corlith::handle<ICoreFramework>& coreFramework,
        const std::shared_ptr<network::IMicroServices>& microServices,
        const std::shared_ptr<network::TaskManager>& taskManager);
    virtual std::shared_ptr<network::IHttpRequestManager> createHttpRequestManager(
        const std::shared_ptr<network::IMicroServices>& microServices,
        const std::shared_ptr<network::ProxyManager>& proxyManager,
        const std::shared_ptr<network::IAuthenticationManager>& authenticationManager,
        const std::shared_ptr<network::NetworkTelemetry>& networkTelemetry,
        const std::shared_ptr<corlith::ITimerManager>& timerManager,
        const corlith::handle<ICoreFramework>& coreFramework, bool itClient, const std::string& userAgent);

private:
    // A weak handle to this framework; throws std::bad_weak_ptr when it has no shared owner.
    corlith::handle<ICoreFramework> selfHandle();
    // The request manager and the services it is made from, without a signed-in user.
    std::shared_ptr<network::IHttpRequestManager> createNonAuthenticatedHttpRequestManager(
        const SystemProxyLookup& systemProxyLookup);

    const NetworkManager::ShutdownTimings mNetworkShutdownTimings;

    // Guards the services init sets; never held while another object is called.
    mutable std::mutex mStateMutex;
    bool mInitialized = false;
    std::shared_ptr<network::INetworkManager> mNetworkManager;
    std::shared_ptr<network::IHttpRequestManager> mRequestManager;
    std::shared_ptr<ICorlithClient> mClient;
    std::string mClientVersion;
    std::shared_ptr<IDataWarehouse> mDataWarehouse;

    std::mutex mTimerMutex;
    std::shared_ptr<corlith::ITimerManager> mTimerManager;

    std::mutex mSettingsMutex;
    std::unordered_map<std::string, std::string> mSettings;
};

}  // namespace webinstaller
