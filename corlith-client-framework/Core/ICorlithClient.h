#pragma once

#include <memory>
#include <string>

#include "Core/Handle.h"
#include "Core/SystemProxyInfo.h"

class IServicesFactory;

namespace network {
class IOAuthClientConfig;
}

// What the host application tells the framework about itself: names, versions, settings,
// the operating system's proxy for an address and the services factory. Every operation
// may be called from any thread and answers at once; the installer's client answers mostly
// empty texts.
class ICorlithClient {
public:
    // The kind of client and device, as services expect them in registrations.
    struct DeviceTypeInfo {
        std::string clientType;
        std::string deviceType;
        std::string platform;
        std::string osPrefix;
    };

    // The user interface language and a second, finer locale text.
    struct LocaleInfo {
        std::string locale;
        std::string region;
    };

    virtual ~ICorlithClient() = default;

    // Drops the client's own cache of the system's proxy settings.
    virtual void clearSystemProxyCache() = 0;
    // The system's proxy settings for a lookup address.
    virtual Proxy::SystemProxyInfo getSystemProxyInfo(const std::string& lookupAddress) const = 0;
    // The two above under the names the core framework and the proxy manager call them by; a
    // client overrides only the two above.
    void clearProxyCache() { clearSystemProxyCache(); }
    Proxy::SystemProxyInfo getSystemProxy(const std::string& lookupAddress) const {
        return getSystemProxyInfo(lookupAddress);
    }

    // Empty for a client without a version of its own (the installer); the core framework
    // then counts itself an IT client.
    virtual std::string getClientVersion() const = 0;
    virtual std::string getClientName() const = 0;
    virtual std::string getOSVersion() const = 0;
    virtual LocaleInfo getLocale() const = 0;
    virtual std::string getDeviceName() const = 0;
    virtual std::string getClientCategory() const = 0;
    virtual std::string getClientDescription() const = 0;
    virtual DeviceTypeInfo getDeviceTypeInfo() const = 0;

    // A new OAuth client configuration on every call.
    virtual std::shared_ptr<network::IOAuthClientConfig> getOAuthClientConfig() const = 0;
    // A client setting by name ("win32-http2-enabled", ...); empty when unset.
    virtual std::string getClientSetting(const std::string& name) const = 0;
    virtual std::string getConfigValue(const std::string& key) const = 0;

    // Where the client keeps its databases (":memory:" for one held in memory).
    virtual std::string getDatabaseDirectory(bool shared) const = 0;
    // The keychain service name to use instead of the built-in one; empty for the default.
    virtual std::string getKeyChainId() const = 0;
    // The keychain access group; empty for none.
    virtual std::string getKeyChainAccessGroup() const = 0;

    // The factory given to the client; the handle locks as long as the client lives.
    virtual corlith::handle<IServicesFactory> getServicesFactory() const = 0;
};
