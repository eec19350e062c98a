#pragma once

#include <memory>
#include <string>

#include "Core/ICorlithClient.h"

// The installer as the framework's client application: a small desktop client with no
// version of its own (so the framework counts it an IT client), no sign-in and no proxy:
// every system-proxy lookup answers one empty proxy address, that is a direct connection.
// Most texts are empty; a few are fixed. Every answer is made anew on each call; any thread.
//
// The OAuth client secret is a setting (kClientSecretSettingKey, read like the service
// addresses: the user's defaults over the installer bundle's information list), kept
// enciphered in memory and never logged; without the setting it is empty. The installer
// never signs in, so the OAuth values are placeholders.
class WebInstallerClient : public ICorlithClient {
public:
    static constexpr const char* kClientName = "Halvo WebInstaller";
    static constexpr const char* kClientCategory = "Native Desktop";
    static constexpr const char* kClientDescription = "Corlith web for Mac";
    static constexpr const char* kOAuthUserAgent = "webinstaller";
    static constexpr const char* kOAuthClientId = "webinstaller_brumo_client_id";
    static constexpr const char* kOAuthRedirectUri = "webinstaller_brumo_oauth_redirect";
    static constexpr const char* kClientSecretSettingKey = "OAuthClientSecret";

    explicit WebInstallerClient(std::shared_ptr<IServicesFactory> servicesFactory);
    ~WebInstallerClient() override;
    WebInstallerClient(const WebInstallerClient&) = delete;
    WebInstallerClient& operator=(const WebInstallerClient&) = delete;

    void clearSystemProxyCache() override;
    Proxy::SystemProxyInfo getSystemProxyInfo(const std::string& lookupAddress) const override;

    std::string getClientVersion() const override;
    std::string getClientName() const override;
    std::string getOSVersion() const override;
    LocaleInfo getLocale() const override;
    std::string getDeviceName() const override;
    std::string getClientCategory() const override;
    std::string getClientDescription() const override;
    DeviceTypeInfo getDeviceTypeInfo() const override;

    std::shared_ptr<network::IOAuthClientConfig> getOAuthClientConfig() const override;
    std::string getClientSetting(const std::string& name) const override;
    std::string getConfigValue(const std::string& key) const override;

    std::string getDatabaseDirectory(bool shared) const override;
    std::string getKeyChainId() const override;
    std::string getKeyChainAccessGroup() const override;

    corlith::handle<IServicesFactory> getServicesFactory() const override;

private:
    const std::shared_ptr<IServicesFactory> mServicesFactory;
};
