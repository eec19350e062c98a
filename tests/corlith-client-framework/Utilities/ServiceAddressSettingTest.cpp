#include "Utilities/ServiceAddressSetting.h"

#include <gtest/gtest.h>

#include "tests/platform/system/support/MainBundle.h"
#include "tests/platform/system/support/TestEnvironment.h"

using testing_support::MainBundleOverride;
using testing_support::propertyList;

namespace {

const char* const kKey = "ExampleServiceAddress";

std::string entry(const std::string& value) {
    return std::string("<key>") + kKey + "</key><string>" + value + "</string>";
}

}  // namespace

TEST(ServiceAddressSettingTest, UserDefaultsWinUnlessEmpty) {
    testing_support::TestHome home;
    const std::string identity = "<key>CFBundleIdentifier</key><string>com.halvo.setting.test</string>";
    const std::string defaults = "home/.config/com.halvo.setting.test.plist";
    home.folder().write("Installer.app/Contents/Info.plist", propertyList(identity));
    MainBundleOverride bundle(home.folder() / "Installer.app");

    EXPECT_EQ(ServiceAddressSetting::read(kKey), std::nullopt);
    home.folder().write(defaults, propertyList(entry("")));
    EXPECT_EQ(ServiceAddressSetting::read(kKey), std::nullopt) << "an empty default with nothing behind it";

    home.folder().write("Installer.app/Contents/Info.plist", propertyList(identity + entry("https://bundle.test")));
    EXPECT_EQ(ServiceAddressSetting::read(kKey), "https://bundle.test");
    home.folder().write(defaults, propertyList(entry("https://defaults.test")));
    EXPECT_EQ(ServiceAddressSetting::read(kKey), "https://defaults.test");
}

TEST(ServiceAddressSettingTest, HttpsRemainderNeedsAHost) {
    struct Case {
        const char* text;
        std::optional<std::string> rest;
    };
    const Case cases[] = {
        {"https://host", "host"},        {"HtTpS://host:8443/a/b?c", "host:8443/a/b?c"},
        {"https://host/", "host/"},      {"http://host", std::nullopt},
        {"https:/host", std::nullopt},   {"host", std::nullopt},
        {"https://", std::nullopt},      {"https:///path", std::nullopt},
        {"https://:443/", std::nullopt}, {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ServiceAddressSetting::httpsRemainder(c.text), c.rest) << c.text;
    }
}
