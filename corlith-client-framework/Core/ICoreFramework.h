#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Core/Handle.h"
#include "Core/ICoreFrameworkCallback.h"
#include "Core/INotificationHelper.h"
#include "Core/IServicesAccessor.h"

class IAppLoginUser;
class ICoreFrameworkService;
class ICorlithClient;
class IDataWarehouse;
class ILifecycleManager;
class ISettingsProvider;

namespace corlith {
class ITimerManager;
}

namespace network {
class INetworkManager;
class ITaskManager;
}  // namespace network

// The framework's service locator. It is made shared, initialised once on the main thread
// with the host's client, and from then on reached weakly (corlith::handle<ICoreFramework>)
// by the services it made, which lock it for each call. Getters may be called from any
// thread. An operation the installer's framework does not offer throws std::exception.
class ICoreFramework : public INotificationHelper<ICoreFrameworkCallback>, public IServicesAccessor {
public:
    // Creates the framework's services for the client (data store, network stack). Call once,
    // while the framework is already owned by a shared pointer.
    virtual bool init(const std::shared_ptr<ICorlithClient>& client) = 0;
    // The exit-time shutdown of the network; blocks its caller for several seconds.
    virtual void shutdown(int reason, const std::function<void()>& completion, int timeoutMs) = 0;

    virtual std::string getSessionId() = 0;
    virtual std::shared_ptr<ICorlithClient> getClient() = 0;
    // True when the client has no version of its own; its tracking ids then begin "ITCLIENT_".
    virtual bool isITClient() = 0;
    // Whether the client's version, read at init, is empty: what the telemetry asks before it
    // persists anything. One answer with isITClient, so the two can never disagree.
    bool isClientVersionEmpty() { return isITClient(); }

    // An unset key reads as empty; setting replaces the value. Not persisted by the installer.
    virtual std::string getStringSetting(const std::string& key) = 0;
    virtual void setStringSetting(const std::string& key, const std::string& value) = 0;

    // Empty before init.
    virtual std::shared_ptr<network::INetworkManager> getNetworkManager() = 0;
    virtual std::shared_ptr<ISettingsProvider> getSettingsProvider() = 0;
    // The feature flags ("no-prompt-for-ntlm", "measure-network-requests", ...) that the network
    // and the telemetry read: the settings provider itself, so a framework supplies them once and
    // a framework without them (the installer's) throws here as there.
    std::shared_ptr<ISettingsProvider> getFeatureToggles() { return getSettingsProvider(); }
    // Empty before init.
    virtual std::shared_ptr<IDataWarehouse> getDataWarehouse() = 0;
    virtual corlith::handle<ILifecycleManager> getLifecycleManager() = 0;
    // Made on the first call; every caller gets the same one.
    virtual std::shared_ptr<corlith::ITimerManager> getTimerManager() = 0;
    virtual corlith::handle<IAppLoginUser> getAppLoginUser() = 0;
    virtual corlith::handle<ICoreFrameworkService> getCoreFrameworkService() = 0;
    // The one task manager of the process; the name counts only on the first call.
    virtual std::shared_ptr<network::ITaskManager> getTaskManager(const std::string& name) = 0;
    // The text that the framework's services add to each of their log lines.
    virtual std::string getLogContext() = 0;
};
