/*
 * Stores the collaborators a test sets and hands them to code that asks through the framework
 * interface. Setters and getters meet in members guarded by one mutex, so the test and the code
 * under test may use different threads. The test should set what the code needs before that code
 * asks, since a getter answers with what is there at that moment: some give null when nothing is
 * set, others throw. Events take another path: observers register themselves, and the notify
 * methods call those still alive, outside the lock.
 */
#pragma once

// A stand-in for the core framework in tests of code that finds its collaborators through
// ICoreFramework: it hands out whatever network manager, client, data store, services,
// feature flags, lifecycle manager, session id and signed-in user the test gives it, a real
// timer manager made on first use, and string settings kept in memory. It keeps registered
// observers (weakly) so a test can deliver the framework's events. Everything else, and the
// feature flags, lifecycle manager, session id and user while none is given, throws
// std::logic_error as the installer's framework does, so a test notices when code under test
// reaches for a service it was not expected to use.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "Core/IAppLoginUser.h"
#include "Core/ICoreFramework.h"
#include "Core/ILifecycleManager.h"
#include "Core/IService.h"
#include "Core/ISettingsProvider.h"
#include "Core/TimerManager.h"

namespace testsupport {

class FakeCoreFramework : public ICoreFramework {
public:
    void setNetworkManager(std::shared_ptr<network::INetworkManager> manager) {
        std::lock_guard<std::mutex> lock(mMutex);
        mNetworkManager = std::move(manager);
    }
    void setClient(std::shared_ptr<ICorlithClient> client) {
        std::lock_guard<std::mutex> lock(mMutex);
        mClient = std::move(client);
    }
    void setDataWarehouse(std::shared_ptr<IDataWarehouse> store) {
        std::lock_guard<std::mutex> lock(mMutex);
        mDataWarehouse = std::move(store);
    }
    void setITClient(bool value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mITClient = value;
    }
    void setSessionId(std::string sessionId) {
        std::lock_guard<std::mutex> lock(mMutex);
        mSessionId = std::move(sessionId);
    }
    void setAppLoginUser(std::shared_ptr<IAppLoginUser> user) {
        std::lock_guard<std::mutex> lock(mMutex);
        mAppLoginUser = std::move(user);
    }

    // Registers `service` as the one of type T (typeid(T) is what callers ask for).
    template <typename T>
    void setService(std::shared_ptr<T> service) {
        std::lock_guard<std::mutex> lock(mMutex);
        mServices[std::type_index(typeid(T))] = std::move(service);
    }
    void setSettingsProvider(std::shared_ptr<ISettingsProvider> provider) {
        std::lock_guard<std::mutex> lock(mMutex);
        mSettingsProvider = std::move(provider);
    }
    void setLifecycleManager(std::shared_ptr<ILifecycleManager> manager) {
        std::lock_guard<std::mutex> lock(mMutex);
        mLifecycleManager = std::move(manager);
    }
    // The observers registered and still alive, in registration order.
    std::vector<std::shared_ptr<ICoreFrameworkCallback>> callbacks() {
        // Turns the weak references into strong ones under the lock, so the observers in the
        // returned list stay alive while the caller uses it. Expired entries are skipped but stay
        // in mCallbacks.
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::shared_ptr<ICoreFrameworkCallback>> alive;
        for (const auto& weak : mCallbacks) {
            if (auto callback = weak.lock()) alive.push_back(callback);
        }
        return alive;
    }
    void notifyConfigReady(bool success) {
        // Walks the copy that callbacks() returned, with the mutex free again, so an observer may
        // register, unregister or ask for services from inside the event. An observer unregistered
        // during the walk still gets this event, and one added during it gets only later ones.
        for (const auto& callback : callbacks()) callback->onConfigReady(success);
    }
    void notifyNetworkStatusChanged(NetworkEvent event) {
        for (const auto& callback : callbacks()) callback->onNetworkStatusChanged(event);
    }

    void registerCallback(const std::shared_ptr<ICoreFrameworkCallback>& callback) override {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& weak : mCallbacks) {
            // Keeps one entry for each observer, so registering twice does not deliver an event
            // twice, and one unRegisterCallback is enough to end delivery.
            if (weak.lock() == callback) return;
        }
        mCallbacks.push_back(callback);
    }
    void unRegisterCallback(const std::shared_ptr<ICoreFrameworkCallback>& callback) override {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto it = mCallbacks.begin(); it != mCallbacks.end(); ++it) {
            if (it->lock() == callback) {
                mCallbacks.erase(it);
                // The erase has made the iterator invalid, so the loop must not go on; there is no
                // second entry for a live observer to look for. An observer that was never
                // registered is ignored.
                return;
            }
        }
    }
    std::shared_ptr<IService> getService(const std::type_index& type) override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mServices.find(type);
        // A type without a service gives null and does not throw, unlike the getters that need a
        // value set first.
        return found == mServices.end() ? nullptr : found->second;
    }

    bool init(const std::shared_ptr<ICorlithClient>& client) override {
        // setClient takes the mutex itself, so init must not hold it here.
        setClient(client);
        return true;
    }
    // Keeps all state and never calls the function it is given, so code under test must not wait
    // for that call.
    void shutdown(int, const std::function<void()>&, int) override {}
    std::string getSessionId() override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Tests whether an id was given, not whether it has text: an empty string set by the test
        // is returned as it is.
        if (!mSessionId) throw std::logic_error("getSessionId is not available in tests");
        return *mSessionId;
    }
    std::shared_ptr<ICorlithClient> getClient() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mClient;
    }
    bool isITClient() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mITClient;
    }
    std::string getStringSetting(const std::string& key) override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mSettings.find(key);
        // An unset key and a key set to an empty string look the same to the caller. These values
        // are apart from the settings provider, which has to be set by the test.
        return found == mSettings.end() ? std::string() : found->second;
    }
    void setStringSetting(const std::string& key, const std::string& value) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mSettings[key] = value;
    }
    std::shared_ptr<network::INetworkManager> getNetworkManager() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mNetworkManager;
    }
    std::shared_ptr<ISettingsProvider> getSettingsProvider() override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Setting a null provider counts as none given, so a test can bring the throw back; the
        // lifecycle manager and the signed-in user work the same way.
        if (!mSettingsProvider) throw std::logic_error("getSettingsProvider is not available in tests");
        return mSettingsProvider;
    }
    std::shared_ptr<IDataWarehouse> getDataWarehouse() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDataWarehouse;
    }
    corlith::handle<ILifecycleManager> getLifecycleManager() override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mLifecycleManager) throw std::logic_error("getLifecycleManager is not available in tests");
        return corlith::handle<ILifecycleManager>(mLifecycleManager);
    }
    std::shared_ptr<corlith::ITimerManager> getTimerManager() override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Made under the lock, so threads asking at the same time get the same manager; this
        // object then holds it for its whole life.
        if (!mTimerManager) mTimerManager = std::make_shared<corlith::TimerManager>();
        return mTimerManager;
    }
    corlith::handle<IAppLoginUser> getAppLoginUser() override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mAppLoginUser) throw std::logic_error("getAppLoginUser is not available in tests");
        return corlith::handle<IAppLoginUser>(mAppLoginUser);
    }
    corlith::handle<ICoreFrameworkService> getCoreFrameworkService() override {
        throw std::logic_error("getCoreFrameworkService is not available in tests");
    }
    std::shared_ptr<network::ITaskManager> getTaskManager(const std::string&) override {
        throw std::logic_error("getTaskManager is not available in tests");
    }
    std::string getLogContext() override { return std::string(); }

private:
    std::mutex mMutex;
    std::shared_ptr<network::INetworkManager> mNetworkManager;
    std::shared_ptr<ICorlithClient> mClient;
    std::shared_ptr<IDataWarehouse> mDataWarehouse;
    std::shared_ptr<corlith::ITimerManager> mTimerManager;
    std::map<std::string, std::string> mSettings;
    std::map<std::type_index, std::shared_ptr<IService>> mServices;
    std::shared_ptr<ISettingsProvider> mSettingsProvider;
    std::shared_ptr<ILifecycleManager> mLifecycleManager;
    // In registration order, which is the order events are delivered in. Being weak, the entries
    // do not prolong an observer's life.
    std::vector<std::weak_ptr<ICoreFrameworkCallback>> mCallbacks;
    // Optional so that "not given", which makes getSessionId throw, differs from an empty id.
    std::optional<std::string> mSessionId;
    std::shared_ptr<IAppLoginUser> mAppLoginUser;
    // A test of the other case must call setITClient(false) before the code under test asks.
    bool mITClient = true;
};

}  // namespace testsupport
