#include "Adapters/UpgradeAdapter/AppManifestRequestBuilder.h"

#include <gtest/gtest.h>

#include "tests/corlith-client-framework/Adapters/UpgradeAdapter/UpgradeServiceSetting.h"

using transport::AppManifestRequestBuilder;
using transport::AppManifestRequestParams;

namespace {

AppManifestRequestParams installerParams() {
    AppManifestRequestParams params;
    params.productId = "HalvoBrumoDesktop";
    params.channel = "Gold";
    params.model = "macos";
    params.osVersion = "13.4.1";
    params.myVersion = "webInstaller";
    params.myCompatibilityVersion = "1";
    params.r = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789Z";
    params.userId = "@me";
    params.telemetryEventName = "checkForUpgrade";
    params.useFullUrl = true;
    return params;
}

TEST(AppManifestRequestBuilder, InstallerRequestGoesToTheConfiguredServiceWithTheQueryInOrder) {
    upgradetest::UpgradeServiceSetting setting("https://upgrade.halvo.test/");

    const network::RestRequest request = AppManifestRequestBuilder::buildRequest(installerParams());

    EXPECT_EQ(request.baseUrl + request.path,
              "https://upgrade.halvo.test/client-upgrade/api/v1/halvobrumodesktop/upgrade/@me"
              "?channel=gold&model=macos&myVersion=webInstaller&myCompatibilityVersion=1&osVersion=13.4.1"
              "&r=AbCdEfGhIjKlMnOpQrStUvWxYz0123456789Z");
    EXPECT_EQ(request.method, network::HttpMethod::Get);
    EXPECT_EQ(request.service, network::MicroService::None);
    EXPECT_TRUE(request.jsonPayload.is_null());
    EXPECT_TRUE(request.customHeaders.empty());
    EXPECT_TRUE(request.acceptableStatusCodes.empty());
    EXPECT_EQ(request.uriLogLevel, network::UriLogLevel::BaseOnly);
    // Everything else as a request is constructed.
    EXPECT_EQ(request.timeout, std::chrono::seconds(30));
    EXPECT_EQ(request.requestToken, network::RequestToken::HalvoBrumo);
    EXPECT_TRUE(request.verifySSLCertificatePinning);
    EXPECT_TRUE(request.automaticRetryAfterBearerRefresh);
}

TEST(AppManifestRequestBuilder, OptionalKeysAndEncoding) {
    struct Case {
        const char* name;
        void (*change)(AppManifestRequestParams&);
        const char* query;
    };
    const Case cases[] = {
        {"empty channel sends no key, empty model still does",
         [](AppManifestRequestParams& p) {
             p.channel.clear();
             p.model.clear();
         },
         "?model=&myVersion=webInstaller&myCompatibilityVersion=1&osVersion=13.4.1&r=x"},
        {"empty version is sent, empty compatibility and OS are not",
         [](AppManifestRequestParams& p) {
             p.myVersion.clear();
             p.myCompatibilityVersion.clear();
             p.osVersion.clear();
         },
         "?channel=gold&model=macos&myVersion=&r=x"},
        {"partner and preferred channel when set, values encoded, keys not",
         [](AppManifestRequestParams& p) {
             p.partnerOrgId = "a b&c";
             p.preferredChannel = "Blue/1";
             p.r.clear();
         },
         "?channel=gold&model=macos&myVersion=webInstaller&myCompatibilityVersion=1&osVersion=13.4.1"
         "&partnerOrgId=a%20b%26c&preferredChannel=Blue%2F1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppManifestRequestParams params = installerParams();
        params.r = "x";
        c.change(params);
        EXPECT_EQ(AppManifestRequestBuilder::buildPath(params),
                  std::string("client-upgrade/api/v1/halvobrumodesktop/upgrade/@me") + c.query);
    }
}

TEST(AppManifestRequestBuilder, MicroServiceEndpointWhenNoFullUrlIsWanted) {
    AppManifestRequestParams params = installerParams();
    params.useFullUrl = false;
    params.r.clear();

    const network::RestRequest request = AppManifestRequestBuilder::buildRequest(params);

    EXPECT_EQ(request.service, network::MicroService::Upgrade);
    EXPECT_TRUE(request.baseUrl.empty());
    EXPECT_EQ(request.path,
              "/halvobrumodesktop/upgrade/@me?channel=gold&model=macos&myVersion=webInstaller"
              "&myCompatibilityVersion=1&osVersion=13.4.1");
    EXPECT_EQ(request.telemetryEventName, "checkForUpgrade");
    EXPECT_EQ(request.uriLogLevel, network::UriLogLevel::BaseOnly);
}

TEST(AppManifestRequestBuilder, UserDefaultsOverrideTheBundleSetting) {
    upgradetest::UpgradeServiceSetting setting("https://upgrade.halvo.test");
    EXPECT_EQ(AppManifestRequestBuilder::baseUrl(), "https://upgrade.halvo.test/");

    setting.setUserDefault("https://127.0.0.1:8443/staging/");
    EXPECT_EQ(AppManifestRequestBuilder::baseUrl(), "https://127.0.0.1:8443/staging/");
}

TEST(AppManifestRequestBuilder, WithoutAUsableSettingTheRequestHasNoBaseAddress) {
    upgradetest::UpgradeServiceSetting setting("");
    EXPECT_EQ(AppManifestRequestBuilder::baseUrl(), "");
    EXPECT_EQ(AppManifestRequestBuilder::buildRequest(installerParams()).baseUrl, "");

    setting.setUserDefault("http://upgrade.halvo.test/");
    EXPECT_EQ(AppManifestRequestBuilder::baseUrl(), "");
}

TEST(AppManifestRequestBuilder, BaseAddressMustBePlainHttps) {
    struct Case {
        const char* text;
        const char* base;
    };
    const Case cases[] = {
        {"https://upgrade.halvo.test/", "https://upgrade.halvo.test/"},
        {"HTTPS://upgrade.halvo.test", "https://upgrade.halvo.test/"},
        {"https://[::1]:8443/api", "https://[::1]:8443/api/"},
        {"http://upgrade.halvo.test/", ""},
        {"https://", ""},
        {"https:///path/", ""},
        {"https://:443/", ""},
        {"https://user:secret@upgrade.halvo.test/", ""},
        {"https://upgrade.halvo.test/?x=1", ""},
        {"https://upgrade.halvo.test/#x", ""},
        {"https://upgrade.halvo.test/ a/", ""},
        {"upgrade.halvo.test", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AppManifestRequestBuilder::baseUrlFor(c.text), c.base);
    }
}

}  // namespace
