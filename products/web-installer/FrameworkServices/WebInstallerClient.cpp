/*
 * Answers the framework's questions about its client application, for the most part with constants
 * and empty values built on the spot. Two answers depend on more than that: the OAuth
 * configuration asks for the secret setting on each call, and the services factory comes from the
 * pointer given at construction. No method changes the object, so the questions can come in any
 * order.
 */
#include "products/web-installer/FrameworkServices/WebInstallerClient.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "Network/Rest/OAuthClientConfig.h"
#include "Utilities/EncryptedString.h"
#include "Utilities/ServiceAddressSetting.h"
#include "products/web-installer/Engine/IServicesFactory.h"

namespace {

// The secret as the setting holds it, enciphered at once; the plain copy is overwritten.
corlith::encrypted_std_string readClientSecret() {
    // Only an absent setting takes the early return; one that is present but empty is enciphered
    // like any other text.
    std::optional<std::string> text = ServiceAddressSetting::read(WebInstallerClient::kClientSecretSettingKey);
    if (!text) return corlith::encrypted_std_string();
    corlith::encrypted_std_string secret(*text);
    // Must stay after the secret is built from the text: it turns each character to zero and
    // leaves the length as it was.
    std::fill(text->begin(), text->end(), '\0');
    return secret;
}

}  // namespace

// The client keeps its own share of the factory, so the factory lives at least as long as the
// client does.
WebInstallerClient::WebInstallerClient(std::shared_ptr<IServicesFactory> servicesFactory)
    : mServicesFactory(std::move(servicesFactory)) {}

WebInstallerClient::~WebInstallerClient() = default;

void WebInstallerClient::clearSystemProxyCache() {}

Proxy::SystemProxyInfo WebInstallerClient::getSystemProxyInfo(const std::string&) const {
    Proxy::SystemProxyInfo info;
    // A list of one empty text, not an empty list, so a caller that takes the first address finds
    // one.
    info.proxyAddresses = {std::string()};
    return info;
}

std::string WebInstallerClient::getClientVersion() const { return std::string(); }

std::string WebInstallerClient::getClientName() const { return kClientName; }

std::string WebInstallerClient::getOSVersion() const { return std::string(); }

ICorlithClient::LocaleInfo WebInstallerClient::getLocale() const { return LocaleInfo(); }

std::string WebInstallerClient::getDeviceName() const { return std::string(); }

std::string WebInstallerClient::getClientCategory() const { return kClientCategory; }

std::string WebInstallerClient::getClientDescription() const { return kClientDescription; }

ICorlithClient::DeviceTypeInfo WebInstallerClient::getDeviceTypeInfo() const {
    // Filled by position: the four texts must keep the order that DeviceTypeInfo expects.
    return DeviceTypeInfo{"BRUMO_CLIENT", "DESKTOP_APP", "mac", "OSX_"};
}

std::shared_ptr<network::IOAuthClientConfig> WebInstallerClient::getOAuthClientConfig() const {
    // The secret is passed straight on and not stored in this object, so nothing here holds it
    // between calls.
    return std::make_shared<network::OAuthClientConfig>(kOAuthUserAgent, readClientSecret(),
                                                        corlith::encrypted_std_string(kOAuthClientId),
                                                        corlith::encrypted_std_string(kOAuthRedirectUri));
}

std::string WebInstallerClient::getClientSetting(const std::string&) const { return std::string(); }

std::string WebInstallerClient::getConfigValue(const std::string&) const { return std::string(); }

std::string WebInstallerClient::getDatabaseDirectory(bool) const { return std::string(); }

std::string WebInstallerClient::getKeyChainId() const { return std::string(); }

std::string WebInstallerClient::getKeyChainAccessGroup() const { return std::string(); }

corlith::handle<IServicesFactory> WebInstallerClient::getServicesFactory() const {
    return corlith::handle<IServicesFactory>(mServicesFactory);
}
