#include "products/web-installer/Engine/MetricsServiceAddress.h"

#include <gtest/gtest.h>

#include "platform/system/Bundle.h"
#include "platform/system/UserDefaults.h"
#include "tests/platform/system/support/MainBundle.h"
#include "tests/platform/system/support/TestEnvironment.h"

using testing_support::MainBundleOverride;
using testing_support::propertyList;
using webinstaller::MetricsServiceAddress;

namespace {

std::string originEntry(const std::string& origin) {
    return "<key>MetricsServiceOrigin</key><string>" + origin + "</string>";
}

TEST(MetricsServiceAddressTest, OnlyAPlainHttpsOriginMakesAnAddress) {
    struct Case {
        const char* origin;
        const char* baseUrl;
    };
    const Case cases[] = {
        {"https://metrics.example.com", "https://metrics.example.com/metrics/api/v1"},
        {"HTTPS://metrics.example.com/", "https://metrics.example.com/metrics/api/v1"},
        {"https://127.0.0.1:8443", "https://127.0.0.1:8443/metrics/api/v1"},
        {"https://[::1]:8443", "https://[::1]:8443/metrics/api/v1"},
        {"http://metrics.example.com", ""},
        {"metrics.example.com", ""},
        {"https://", ""},
        {"https:///", ""},
        {"https://:443", ""},
        {"https://user:secret@metrics.example.com", ""},
        {"https://metrics.example.com/other/path", ""},
        {"https://metrics.example.com?x=1", ""},
        {"https://metrics.example.com#x", ""},
        {"https://metrics.example.com\r\nX-Injected: 1", ""},
        {"https://metrics example.com", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MetricsServiceAddress::baseUrlFor(c.origin), c.baseUrl) << c.origin;
    }
}

TEST(MetricsServiceAddressTest, UserDefaultsOverrideTheBundlesSetting) {
    testing_support::TestHome home;
    home.folder().write("Installer.app/Contents/Info.plist",
                        propertyList("<key>CFBundleIdentifier</key><string>com.halvo.webinstaller.test</string>" +
                                     originEntry("https://bundle.example.com")));
    MainBundleOverride bundle(home.folder() / "Installer.app");
    EXPECT_EQ(MetricsServiceAddress::baseUrl(), "https://bundle.example.com/metrics/api/v1");

    home.folder().write("home/.config/com.halvo.webinstaller.test.plist",
                        propertyList(originEntry("https://defaults.example.com")));
    EXPECT_EQ(MetricsServiceAddress::baseUrl(), "https://defaults.example.com/metrics/api/v1");

    // An empty override means "not set"; one that is not https is refused outright.
    home.folder().write("home/.config/com.halvo.webinstaller.test.plist", propertyList(originEntry("")));
    EXPECT_EQ(MetricsServiceAddress::baseUrl(), "https://bundle.example.com/metrics/api/v1");
    home.folder().write("home/.config/com.halvo.webinstaller.test.plist",
                        propertyList(originEntry("http://defaults.example.com")));
    EXPECT_EQ(MetricsServiceAddress::baseUrl(), "");
}

TEST(MetricsServiceAddressTest, NoSettingNoAddress) {
    testing_support::TestHome home;
    home.folder().write("Installer.app/Contents/Info.plist",
                        propertyList("<key>CFBundleIdentifier</key><string>com.halvo.webinstaller.test</string>"));
    MainBundleOverride bundle(home.folder() / "Installer.app");
    EXPECT_EQ(MetricsServiceAddress::baseUrl(), "");
}

}  // namespace
