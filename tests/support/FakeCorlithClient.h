#pragma once

// A stand-in for the host application's description of itself. The version, OS-version and
// locale texts and the key-storage places are whatever the test sets (empty at first); every
// other operation answers an empty value. The system-proxy lookup answers that there is no
// proxy, as the installer's own client does, unless the test gives a lookup of its own
// (setSystemProxyLookup); lookups and cache clears are counted. Setters and getters may be
// called from any thread; the lookup runs without the double's lock, so it may call back into
// the code under test.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Core/ICorlithClient.h"
#include "Core/SystemProxyInfo.h"

namespace testsupport {

class FakeCorlithClient : public ICorlithClient {
public:
    void setClientVersion(std::string version) {
        std::lock_guard<std::mutex> lock(mMutex);
        mClientVersion = std::move(version);
    }
    void setOSVersion(std::string version) {
        std::lock_guard<std::mutex> lock(mMutex);
        mOSVersion = std::move(version);
    }
    void setClientSetting(const std::string& name, std::string value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mClientSettings[name] = std::move(value);
    }
    void setLocale(LocaleInfo locale) {
        std::lock_guard<std::mutex> lock(mMutex);
        mLocale = std::move(locale);
    }
    // Where keys and databases go.
    void setKeyStorage(std::string databaseDirectory, std::string keyChainId, std::string accessGroup) {
        std::lock_guard<std::mutex> lock(mMutex);
        mDatabaseDirectory = std::move(databaseDirectory);
        mKeyChainId = std::move(keyChainId);
        mAccessGroup = std::move(accessGroup);
    }

    using SystemProxyLookup = std::function<Proxy::SystemProxyInfo(const std::string& lookupAddress)>;

    // Answers every system-proxy lookup from now on; an empty function restores "no proxy".
    void setSystemProxyLookup(SystemProxyLookup lookup) {
        std::lock_guard<std::mutex> lock(mMutex);
        mSystemProxyLookup = std::move(lookup);
    }
    // The lookup addresses asked for, in order.
    std::vector<std::string> systemProxyLookups() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSystemProxyLookups;
    }
    int systemProxyCacheClears() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSystemProxyCacheClears;
    }
    // An answer naming these proxies, in order.
    static Proxy::SystemProxyInfo proxyAnswer(std::vector<std::string> addresses) {
        Proxy::SystemProxyInfo info;
        info.proxyAddresses = std::move(addresses);
        return info;
    }

    void clearSystemProxyCache() override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mSystemProxyCacheClears;
    }
    Proxy::SystemProxyInfo getSystemProxyInfo(const std::string& lookupAddress) const override {
        SystemProxyLookup lookup;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mSystemProxyLookups.push_back(lookupAddress);
            lookup = mSystemProxyLookup;
        }
        if (lookup) return lookup(lookupAddress);
        return proxyAnswer({std::string()});
    }

    std::string getClientVersion() const override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mClientVersion;
    }
    std::string getClientName() const override { return std::string(); }
    std::string getOSVersion() const override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mOSVersion;
    }
    LocaleInfo getLocale() const override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLocale;
    }
    std::string getDeviceName() const override { return std::string(); }
    std::string getClientCategory() const override { return std::string(); }
    std::string getClientDescription() const override { return std::string(); }
    DeviceTypeInfo getDeviceTypeInfo() const override { return DeviceTypeInfo(); }

    std::shared_ptr<network::IOAuthClientConfig> getOAuthClientConfig() const override { return nullptr; }
    std::string getClientSetting(const std::string& name) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mClientSettings.find(name);
        return found == mClientSettings.end() ? std::string() : found->second;
    }
    std::string getConfigValue(const std::string&) const override { return std::string(); }

    std::string getDatabaseDirectory(bool) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDatabaseDirectory;
    }
    std::string getKeyChainId() const override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mKeyChainId;
    }
    std::string getKeyChainAccessGroup() const override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAccessGroup;
    }

    corlith::handle<IServicesFactory> getServicesFactory() const override {
        return corlith::handle<IServicesFactory>();
    }

private:
    mutable std::mutex mMutex;
    SystemProxyLookup mSystemProxyLookup;
    mutable std::vector<std::string> mSystemProxyLookups;
    int mSystemProxyCacheClears = 0;
    std::map<std::string, std::string> mClientSettings;
    std::string mClientVersion;
    std::string mOSVersion;
    LocaleInfo mLocale;
    std::string mDatabaseDirectory;
    std::string mKeyChainId;
    std::string mAccessGroup;
};

}  // namespace testsupport
