#include "platform/system/Bundle.h"

#include <gtest/gtest.h>

#include "platform/system/UserDefaults.h"
#include "tests/platform/system/support/MainBundle.h"
#include "tests/platform/system/support/TestEnvironment.h"

using platform::Bundle;
using platform::UserDefaults;
using testing_support::MainBundleOverride;
using testing_support::propertyList;

namespace {}  // namespace

TEST(BundleTest, ReadsTheInformationListOfABundle) {
    testing_support::TestFolder folder;
    folder.write("Halvo.app/Contents/Info.plist",
                 propertyList("<key>CFBundleIdentifier</key><string>com.halvo.test</string>"
                              "<key>CFBundleName</key><string>Halvo</string>"
                              "<key>AppPublishing</key><true/>"));
    folder.makeFolder("Halvo.app/Contents/Resources");

    Bundle bundle(folder / "Halvo.app/");
    EXPECT_EQ(bundle.path(), folder / "Halvo.app");
    EXPECT_EQ(bundle.resourcePath(), folder / "Halvo.app/Contents/Resources");
    EXPECT_EQ(bundle.identifier(), "com.halvo.test");
    EXPECT_EQ(bundle.infoString("CFBundleName"), "Halvo");
    EXPECT_EQ(bundle.infoBool("AppPublishing"), true);
    EXPECT_FALSE(bundle.infoBool("Missing"));
}

TEST(BundleTest, AFolderWithoutTheLayoutHasNoInformation) {
    testing_support::TestFolder folder;
    Bundle plain(folder.path());
    EXPECT_EQ(plain.resourcePath(), folder.path());
    EXPECT_EQ(plain.identifier(), "");
    EXPECT_FALSE(plain.infoString("CFBundleName"));
}

TEST(BundleTest, MainBundleIsTheExecutablesFolderOutsideABundle) {
    testing_support::TestFolder folder;
    std::string exeFolder = Bundle::main().path();
    EXPECT_FALSE(exeFolder.empty());
    EXPECT_EQ(exeFolder.find(".app"), std::string::npos);
    {
        MainBundleOverride override(folder / "Other.app");
        EXPECT_EQ(Bundle::main().path(), folder / "Other.app");
    }
    EXPECT_EQ(Bundle::main().path(), exeFolder);
}

TEST(UserDefaultsTest, ReadsTheBundlesDomainAfreshOnEveryCall) {
    testing_support::TestHome home;
    const auto& folder = home.folder();
    folder.write("Web.app/Contents/Info.plist",
                 propertyList("<key>CFBundleIdentifier</key><string>com.halvo.webinstaller</string>"));
    MainBundleOverride override(folder / "Web.app");

    std::string defaults = home.home() + "/.config/com.halvo.webinstaller.plist";
    EXPECT_EQ(UserDefaults::filePath(), defaults);
    EXPECT_FALSE(UserDefaults::boolForKey("FipsEnabled"));  // no file yet

    folder.write("home/.config/com.halvo.webinstaller.plist",
                 propertyList("<key>FipsEnabled</key><true/><key>FedRampEnabled</key><integer>0</integer>"));
    EXPECT_TRUE(UserDefaults::boolForKey("FipsEnabled"));
    EXPECT_FALSE(UserDefaults::boolForKey("FedRampEnabled"));
    EXPECT_FALSE(UserDefaults::boolForKey("UserSelectedFedRampEnabled"));

    folder.write("home/.config/com.halvo.webinstaller.plist", propertyList("<key>FipsEnabled</key><false/>"));
    EXPECT_FALSE(UserDefaults::boolForKey("FipsEnabled"));
}

TEST(UserDefaultsTest, TheProgramNameIsTheDomainOutsideABundle) {
    testing_support::TestHome home;
    std::string path = UserDefaults::filePath();
    EXPECT_EQ(path, home.home() + "/.config/PlatformTests.plist");
}
