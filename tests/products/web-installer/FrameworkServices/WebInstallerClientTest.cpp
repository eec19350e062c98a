/*
 * Checks what WebInstallerClient tells the networking code about itself: a direct connection for
 * any address tried, fixed descriptive texts, empty strings for what it does not know, and the
 * OAuth values. Most tests build a client through makeClient() and compare its answers. The OAuth
 * tests first lay out a temporary home and an application bundle on disk, then point the main
 * bundle at it, because the client secret comes from a setting looked up there. That order
 * matters: files and override have to be in place before the configuration is asked for.
 */
#include "products/web-installer/FrameworkServices/WebInstallerClient.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Network/Interfaces/IOAuthClientConfig.h"
#include "products/web-installer/Engine/WebInstallerServicesFactory.h"
#include "tests/platform/system/support/MainBundle.h"
#include "tests/platform/system/support/TestEnvironment.h"

namespace {

// Links two files: it is written into the test bundle's Info.plist and also names the user's
// defaults file under home/.config. If the two differed, the user's value would not be found.
constexpr const char* kBundleIdentifier = "com.halvo.webinstaller.clienttest";

// Returns a copy of the decrypted text, so the result stays valid after the temporary
// configuration it was read from is gone.
std::string plain(const corlith::encrypted_std_string& value) { return *value.str(); }

// The factory is passed on as a temporary, so no reference to it remains here once the client is
// built.
std::shared_ptr<WebInstallerClient> makeClient() {
    return std::make_shared<WebInstallerClient>(std::make_shared<WebInstallerServicesFactory>());
}

TEST(WebInstallerClient, EveryProxyLookupAnswersADirectConnection) {
    auto client = makeClient();
    // An empty string, an IPv6 host with a port and plain words stand beside an ordinary address,
    // to show that the answer does not depend on parsing it.
    for (const std::string address : {"", "https://upgrade.example.com", "http://[::1]:8080/x", "not a url"}) {
        const Proxy::SystemProxyInfo info = client->getSystemProxyInfo(address);
        // The list holds one empty string; it is not an empty list. A caller that takes the first
        // address relies on that element.
        EXPECT_EQ(info.getSystemProxyAddresses(), std::vector<std::string>{""}) << address;
        EXPECT_EQ(info.sourceFlags, 0u) << address;
        EXPECT_EQ(info.port, 0) << address;
        EXPECT_TRUE(info.bypassList.empty()) << address;
    }
    EXPECT_NO_THROW(client->clearSystemProxyCache());
}

TEST(WebInstallerClient, DescribesAClientWithoutAVersion) {
    auto client = makeClient();
    EXPECT_EQ(client->getClientVersion(), "");
    EXPECT_EQ(client->getClientName(), "Halvo WebInstaller");
    EXPECT_EQ(client->getClientCategory(), "Native Desktop");
    EXPECT_EQ(client->getClientDescription(), "Corlith web for Mac");
    const ICorlithClient::DeviceTypeInfo device = client->getDeviceTypeInfo();
    EXPECT_EQ(device.clientType, "BRUMO_CLIENT");
    EXPECT_EQ(device.deviceType, "DESKTOP_APP");
    EXPECT_EQ(device.platform, "mac");
    EXPECT_EQ(device.osPrefix, "OSX_");
    for (const std::string& text :
         {client->getOSVersion(), client->getLocale().locale, client->getLocale().region, client->getDeviceName(),
          client->getConfigValue("any"), client->getDatabaseDirectory(true), client->getKeyChainId(),
          client->getKeyChainAccessGroup()}) {
        EXPECT_EQ(text, "");
    }
    // Names that look like real switches get the same empty answer as the empty name.
    for (const std::string name : {"win32-http2-enabled", "async-dns-enabled", ""}) {
        EXPECT_EQ(client->getClientSetting(name), "") << name;
    }
}

TEST(WebInstallerClient, ServicesFactoryLivesAsLongAsTheClient) {
    auto factory = std::make_shared<WebInstallerServicesFactory>();
    std::weak_ptr<WebInstallerServicesFactory> watch = factory;
    auto client = std::make_shared<WebInstallerClient>(factory);
    // From here on the client's reference is what keeps the factory alive; the weak pointer
    // watches it without adding an owner.
    factory.reset();
    EXPECT_EQ(client->getServicesFactory().lockOrThrow().get(), watch.lock().get());
    // Taken while the client still lives and kept past its end: had the handle owned the factory,
    // it would not expire below.
    const corlith::handle<IServicesFactory> handle = client->getServicesFactory();
    client.reset();
    EXPECT_TRUE(handle.expired()) << "the client alone holds the factory";
}

TEST(WebInstallerClient, OAuthValuesAreFreshOnEveryCallWithTheSecretFromItsSetting) {
    // Declared before the bundle override, so it is destroyed after it and the folder outlives the
    // override that points into it.
    testing_support::TestHome home;
    const std::string infoList = "Installer.app/Contents/Info.plist";
    home.folder().write(infoList, testing_support::propertyList(
                                      std::string("<key>CFBundleIdentifier</key><string>") + kBundleIdentifier +
                                      "</string><key>OAuthClientSecret</key><string>bundle-secret</string>"));
    testing_support::MainBundleOverride bundle(home.folder() / "Installer.app");
    auto client = makeClient();

    auto first = client->getOAuthClientConfig();
    auto second = client->getOAuthClientConfig();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    for (const auto& config : {first, second}) {
        EXPECT_EQ(config->getUserAgent(), "webinstaller");
        EXPECT_EQ(plain(config->getClientSecret()), "bundle-secret");
        EXPECT_EQ(plain(config->getClientId()), "webinstaller_brumo_client_id");
        EXPECT_EQ(plain(config->getOauthRedirectUri()), "webinstaller_brumo_oauth_redirect");
        EXPECT_EQ(config->getCodeVerifier(), std::nullopt);
    }

    // The user's defaults win over the bundle, as for the service addresses.
    home.folder().write(std::string("home/.config/") + kBundleIdentifier + ".plist",
                        testing_support::propertyList("<key>OAuthClientSecret</key><string>user-secret</string>"));
    // The same client as before, asked again after the file was written: the setting is read on
    // each call and not kept from construction.
    EXPECT_EQ(plain(client->getOAuthClientConfig()->getClientSecret()), "user-secret");
}

// The bundle has an identifier but no secret key. A configuration is still handed out, and its
// secret is an empty string.
TEST(WebInstallerClient, NoSecretSettingMeansAnEmptySecret) {
    testing_support::TestHome home;
    home.folder().write("Installer.app/Contents/Info.plist",
                        testing_support::propertyList(std::string("<key>CFBundleIdentifier</key><string>") +
                                                      kBundleIdentifier + "</string>"));
    testing_support::MainBundleOverride bundle(home.folder() / "Installer.app");
    EXPECT_EQ(plain(makeClient()->getOAuthClientConfig()->getClientSecret()), "");
}

// The installer bundle carries the placeholder the client hands out by default.
TEST(WebInstallerClient, TheInstallerBundleHoldsTheDefaultSecret) {
    // Not used by name, but needed: user defaults win over the bundle and are looked up under this
    // home, so a setting of the account running the test cannot replace the bundle's value.
    testing_support::TestHome home;
    // This bundle comes from the build tree, so the installer application has to be built before
    // this test runs.
    testing_support::MainBundleOverride bundle(std::string(CORLITH_BINARY_DIR) + "/app/Halvo Installer.app");
    EXPECT_EQ(plain(makeClient()->getOAuthClientConfig()->getClientSecret()), "sample_oauth_value_placeholder_x");
}

}  // namespace
