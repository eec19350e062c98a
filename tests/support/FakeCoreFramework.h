#pragma once

// A stand-in for the core framework in tests of code that finds its collaborators through
// ICoreFramework: it hands out whatever network manager, client and data store the test
// gives it, a real timer manager made on first use, and string settings kept in memory.
// Everything else throws std::logic_error, so a test notices when code under test reaches
// for a service it was not expected to use.

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "Core/ICoreFramework.h"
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

    void registerCallback(const std::shared_ptr<ICoreFrameworkCallback>&) override {}
    void unRegisterCallback(const std::shared_ptr<ICoreFrameworkCallback>&) override {}
    std::shared_ptr<IService> getService(const std::type_index&) override { return nullptr; }

    bool init(const std::shared_ptr<ICorlithClient>& client) override {
        setClient(client);
        return true;
    }
    void shutdown(int, const std::function<void()>&, int) override {}
    std::string getSessionId() override { throw std::logic_error("getSessionId is not available in tests"); }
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
        throw std::logic_error("getSettingsProvider is not available in tests");
    }
    std::shared_ptr<IDataWarehouse> getDataWarehouse() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDataWarehouse;
    }
    corlith::handle<ILifecycleManager> getLifecycleManager() override {
        throw std::logic_error("getLifecycleManager is not available in tests");
    }
    std::shared_ptr<corlith::ITimerManager> getTimerManager() override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mTimerManager) mTimerManager = std::make_shared<corlith::TimerManager>();
        return mTimerManager;
    }
    corlith::handle<IAppLoginUser> getAppLoginUser() override {
        throw std::logic_error("getAppLoginUser is not available in tests");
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
    bool mITClient = true;
};

}  // namespace testsupport
