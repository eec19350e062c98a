/*
 * Checks how a bundle finds its paths and reads its information list, how the main bundle is
 * determined, and how UserDefaults derives its file from that. MainBundleOverride puts another
 * main bundle in place for as long as the object lives, so its scope decides what Bundle::main()
 * and UserDefaults see. Several tests change files between calls to show that answers follow the
 * disk and are not kept from an earlier call.
 */
#include "platform/system/Bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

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

    // The slash at the end is dropped, so path() gives one spelling for both forms.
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
    // Without a Contents folder the resources are looked for in the folder itself, and a missing
    // identifier is an empty string.
    EXPECT_EQ(plain.resourcePath(), folder.path());
    EXPECT_EQ(plain.identifier(), "");
    EXPECT_FALSE(plain.infoString("CFBundleName"));
}

TEST(BundleTest, MainBundleIsTheExecutablesFolderOutsideABundle) {
    testing_support::TestFolder folder;
    // Taken before the override as the value that must return once the inner scope ends.
    std::string exeFolder = Bundle::main().path();
    EXPECT_FALSE(exeFolder.empty());
    EXPECT_EQ(exeFolder.find(".app"), std::string::npos);
    {
        MainBundleOverride override(folder / "Other.app");
        // Other.app is never created, so the path is answered without the folder being there.
        EXPECT_EQ(Bundle::main().path(), folder / "Other.app");
    }
    EXPECT_EQ(Bundle::main().path(), exeFolder);
}

// The list's identity and the layout come from one status when the list is there; every other
// layout still answers as a bundle made anew, and each call looks again.
TEST(BundleTest, MainBundleWithItsListsIdentitySeesTheLayoutAsItIsNow) {
    testing_support::TestFolder folder;
    const std::string app = folder / "Web.app";
    MainBundleOverride override(app + "/");
    struct Case {
        const char* layout;
        std::function<void()> make;
        bool isBundle;
        bool listThere;
    };
    // The order matters, as each step builds on the state the one before it left. For instance,
    // remove deletes a folder only when it is empty, so Contents can go only after the list has
    // been removed.
    const Case cases[] = {
        {"no folder", [] {}, false, false},
        {"a folder without Contents", [&] { folder.makeFolder("Web.app"); }, false, false},
        {"Contents without a list", [&] { folder.makeFolder("Web.app/Contents"); }, true, false},
        {"a list", [&] { folder.write("Web.app/Contents/Info.plist", propertyList("")); }, true, true},
        {"a list grown", [&] { folder.write("Web.app/Contents/Info.plist", propertyList("<key>a</key><true/>")); },
         true, true},
        {"a list removed", [&] { std::filesystem::remove(app + "/Contents/Info.plist"); }, true, false},
        {"Contents removed", [&] { std::filesystem::remove(app + "/Contents"); }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        c.make();
        platform::FileIdentity list;
        // No file has this size, so a list identity that Bundle::main leaves unfilled would show,
        // even in the cases where there is no list.
        list.size = -1;
        const Bundle bundle = Bundle::main(list);
        // Built directly from the path after the layout has changed, this bundle is the reference
        // for the one that came with the identity.
        const Bundle anew(app);
        EXPECT_EQ(bundle.path(), app);
        EXPECT_EQ(bundle.infoListPath(), anew.infoListPath());
        EXPECT_EQ(bundle.resourcePath(), anew.resourcePath());
        // The list's path is set as soon as Contents exists, even if the file does not. A path
        // that is not empty is therefore no proof of a list; list.exists tells that.
        EXPECT_EQ(bundle.infoListPath().empty(), !c.isBundle);
        EXPECT_EQ(list.exists, c.listThere);
        EXPECT_EQ(list, platform::FileIdentity::of(anew.infoListPath()));
    }
}

TEST(UserDefaultsTest, ReadsTheBundlesDomainAfreshOnEveryCall) {
    testing_support::TestHome home;
    const auto& folder = home.folder();
    folder.write("Web.app/Contents/Info.plist",
                 propertyList("<key>CFBundleIdentifier</key><string>com.halvo.webinstaller</string>"));
    MainBundleOverride override(folder / "Web.app");

    // The file name is the bundle's identifier plus ".plist". The writes to "home/.config" below
    // reach this same file, because the test home is the folder's "home" subfolder.
    std::string defaults = home.home() + "/.config/com.halvo.webinstaller.plist";
    EXPECT_EQ(UserDefaults::filePath(), defaults);
    EXPECT_FALSE(UserDefaults::boolForKey("FipsEnabled"));  // no file yet

    folder.write("home/.config/com.halvo.webinstaller.plist",
                 propertyList("<key>FipsEnabled</key><true/><key>FedRampEnabled</key><integer>0</integer>"));
    EXPECT_TRUE(UserDefaults::boolForKey("FipsEnabled"));
    // An integer 0 reads as false, as does the key in the next check, which the file does not
    // contain.
    EXPECT_FALSE(UserDefaults::boolForKey("FedRampEnabled"));
    EXPECT_FALSE(UserDefaults::boolForKey("UserSelectedFedRampEnabled"));

    folder.write("home/.config/com.halvo.webinstaller.plist", propertyList("<key>FipsEnabled</key><false/>"));
    // The value was true a moment ago, so a cached copy of the file would fail here.
    EXPECT_FALSE(UserDefaults::boolForKey("FipsEnabled"));
}

TEST(UserDefaultsTest, TheProgramNameIsTheDomainOutsideABundle) {
    testing_support::TestHome home;
    std::string path = UserDefaults::filePath();
    // With no bundle identifier to use, the name comes from the test executable, so renaming that
    // program means changing this expectation.
    EXPECT_EQ(path, home.home() + "/.config/PlatformTests.plist");
}
