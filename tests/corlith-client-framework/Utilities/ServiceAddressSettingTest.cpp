/*
 * Checks how a service address is looked up and how its https prefix is taken off. The lookup
 * prefers the user defaults file, falls back to the main bundle's information list, and treats an
 * empty default as not set. Both readers go through the same series of file changes, each step
 * building on the files left by the previous one.
 */
#include "Utilities/ServiceAddressSetting.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/platform/system/support/MainBundle.h"
#include "tests/platform/system/support/TestEnvironment.h"

using testing_support::MainBundleOverride;
using testing_support::propertyList;

namespace {

const char* const kKey = "ExampleServiceAddress";

// The value is inserted unescaped, so it must not contain XML characters such as "<" or "&".
std::string entry(const std::string& value) {
    return std::string("<key>") + kKey + "</key><string>" + value + "</string>";
}

TEST(ServiceAddressSettingTest, UserDefaultsWinUnlessEmptyAndEveryChangeIsSeen) {
    // The kept answers of the reader for settings that are no secret must change as the files do.
    struct Reader {
        const char* name;
        std::optional<std::string> (*read)(const std::string&);
    };
    const Reader readers[] = {{"read", &ServiceAddressSetting::read},
                              {"readNoSecret", &ServiceAddressSetting::readNoSecret}};
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.name);
        testing_support::TestHome home;
        const std::string identity = "<key>CFBundleIdentifier</key><string>com.halvo.setting.test</string>";
        const std::string defaults = "home/.config/com.halvo.setting.test.plist";
        home.folder().write("Installer.app/Contents/Info.plist", propertyList(identity));
        // Declared after home, so the override ends before the folder it points into is removed.
        MainBundleOverride bundle(home.folder() / "Installer.app");

        EXPECT_EQ(reader.read(kKey), std::nullopt);
        home.folder().write(defaults, propertyList(entry("")));
        EXPECT_EQ(reader.read(kKey), std::nullopt) << "an empty default with nothing behind it";

        home.folder().write("Installer.app/Contents/Info.plist", propertyList(identity + entry("https://bundle.test")));
        EXPECT_EQ(reader.read(kKey), "https://bundle.test");
        home.folder().write(defaults, propertyList(entry("https://defaults.test")));
        EXPECT_EQ(reader.read(kKey), "https://defaults.test");
        // Rewritten in place to the same length at once.
        home.folder().write(defaults, propertyList(entry("https://defaults.tes2")));
        EXPECT_EQ(reader.read(kKey), "https://defaults.tes2");
        home.folder().write(defaults, propertyList(entry("")));
        EXPECT_EQ(reader.read(kKey), "https://bundle.test");
    }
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

}  // namespace
