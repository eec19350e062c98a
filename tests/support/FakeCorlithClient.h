#pragma once

// A stand-in for the host application's description of itself. The version, OS-version and
// locale texts are whatever the test sets (empty at first); every other operation answers
// an empty value, and the system-proxy lookup answers that there is no proxy, as the
// installer's own client does. Setters and getters may be called from any thread.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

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
    void setLocale(LocaleInfo locale) {
        std::lock_guard<std::mutex> lock(mMutex);
        mLocale = std::move(locale);
    }

    void clearSystemProxyCache() override {}
    Proxy::SystemProxyInfo getSystemProxyInfo(const std::string&) const override {
        Proxy::SystemProxyInfo info;
        info.proxyAddresses = {std::string()};
        return info;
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
    std::string getClientSetting(const std::string&) const override { return std::string(); }
    std::string getConfigValue(const std::string&) const override { return std::string(); }

    std::string getDatabaseDirectory(bool) const override { return std::string(); }
    std::string getKeyChainId() const override { return std::string(); }
    std::string getKeyChainAccessGroup() const override { return std::string(); }

    corlith::handle<IServicesFactory> getServicesFactory() const override {
        return corlith::handle<IServicesFactory>();
    }

private:
    mutable std::mutex mMutex;
    std::string mClientVersion;
    std::string mOSVersion;
    LocaleInfo mLocale;
};

}  // namespace testsupport
