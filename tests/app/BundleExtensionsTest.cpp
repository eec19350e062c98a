/*
 * Checks how the folders and bundles used by the installer are located. The tests work in a
 * temporary home and write small bundles there; MainBundleOverride then makes one of them the
 * process's main bundle for a scope. Paths are compared in full, so a changed folder name or a
 * changed lookup order fails here.
 */
#include "app/BundleExtensions.h"

#include <gtest/gtest.h>

#include "platform/system/Bundle.h"
#include "tests/app/InstallerUtilsTestSupport.h"
#include "tests/platform/system/support/MainBundle.h"

using installer_testing::writeBundle;
using testing_support::MainBundleOverride;
using testing_support::TestHome;

// The default base is .local/share under the home folder. XDG_DATA_HOME replaces that part alone,
// and the folder names below it stay the same.
TEST(BundleExtensionsTest, TheClientsFoldersLieInTheUsersApplicationSupportFolder) {
    TestHome home;
    const std::string support = home.home() + "/.local/share/Orvan Corlith";
    EXPECT_EQ(BundleExtensions::getApplicationSupportDirectory(), support);
    EXPECT_EQ(BundleExtensions::getHalvoBrumoUpgradeDirectoryBundlePath(), support + "/Halvobrumo_upgrades");
    EXPECT_EQ(BundleExtensions::getHalvoBrumoFullUpgradeDirectoryBundlePath(), support + "/Halvobrumo_fullupgrade");
    EXPECT_EQ(BundleExtensions::getUpgradeDirectoryBundlePath(), support + "/upgrades");
    EXPECT_EQ(BundleExtensions::getFinderDirectoryPath(), support + "/Halvobrumo_finder");
    EXPECT_EQ(BundleExtensions::getFinderBundlePath(), support + "/Halvobrumo_finder/CorlithFinder.bundle");

    // Set after the first lookups: the variable is read again on the next call, so an earlier
    // answer is not kept.
    home.environment().set("XDG_DATA_HOME", home.home() + "/elsewhere");
    EXPECT_EQ(BundleExtensions::getFinderDirectoryPath(), home.home() + "/elsewhere/Orvan Corlith/Halvobrumo_finder");
}

TEST(BundleExtensionsTest, TheFrameworksBundleIsChosenAmongTheProcesssBundles) {
    TestHome home;
    const platform::Bundle mainBundle(writeBundle(home.folder() / "Main.app", {"Orvan-Systems.Installer", "1", ""}));
    const platform::Bundle first(writeBundle(home.folder() / "First.bundle", {"Orvan-Systems.Corlith.main", "1", ""}));
    const platform::Bundle second(
        writeBundle(home.folder() / "Second.bundle", {"Orvan-Systems.Corlith.main.debug", "1", ""}));
    // Begins with the accepted identifier but goes on without a dot, so a plain prefix comparison
    // would wrongly take it; the ".debug" form above is accepted.
    const platform::Bundle other(writeBundle(home.folder() / "Other.bundle", {"Orvan-Systems.Corlith.mainx", "1", ""}));

    struct Case {
        const char* name;
        std::vector<BundleExtensions::Candidate> bundles;
        std::string chosen;
    } cases[] = {
        {"none", {{mainBundle, true}, {other, true}}, mainBundle.path()},
        {"one", {{mainBundle, true}, {second, false}}, second.path()},
        {"the first loaded", {{mainBundle, true}, {first, false}, {second, true}}, second.path()},
        {"none loaded", {{mainBundle, true}, {second, false}, {first, false}}, second.path()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BundleExtensions::chooseCorlithBundle(c.bundles, mainBundle).path(), c.chosen) << c.name;
    }
}

TEST(BundleExtensionsTest, PlugInPathsComeFromTheMainBundleWhenItIsTheFrameworks) {
    TestHome home;
    const std::string app = writeBundle(home.folder() / "Halvo.app", {"Orvan-Systems.Corlith.main", "1", ""});
    {
        // The block ends this override before the next one, further down, begins.
        MainBundleOverride main(app);
        EXPECT_EQ(BundleExtensions::getCorlithBundle().path(), app);
        EXPECT_EQ(BundleExtensions::getMediaBundlePath(), app + "/Contents/PlugIns/OrvanCorlithMedia.bundle");
        EXPECT_EQ(BundleExtensions::getAudioBundlePath(), app + "/Contents/PlugIns/AudioVmqBridge.driver");
        EXPECT_EQ(BundleExtensions::pathToBuiltInPlugin(), app + "/Contents/PlugIns/OrvanCorlithPlugin.bundle");
        // The lookup depends on the file being there: the same name gives nothing now and a path
        // once the image has been written.
        EXPECT_EQ(BundleExtensions::getImageInCorlithBundle("logo"), std::nullopt);
        home.folder().write("Halvo.app/Contents/Resources/logo.png", "png");
        EXPECT_EQ(BundleExtensions::getImageInCorlithBundle("logo"), app + "/Contents/Resources/logo.png");
        // A name that climbs out of the Resources folder gives no path.
        EXPECT_EQ(BundleExtensions::getImageInCorlithBundle("../Info.plist"), std::nullopt);
    }
    // A program outside the bundle layout stands in with its own folder.
    const std::string flat = home.folder().makeFolder("bin");
    MainBundleOverride main(flat);
    // There is no Contents/PlugIns here, so the plug-in is expected directly in the folder.
    EXPECT_EQ(BundleExtensions::getZrcBundlePath(), flat + "/OrvanCorlithZrc.bundle");
}

TEST(BundleExtensionsTest, TheCompatibilityVersionIsZeroUnlessTheMainBundleGivesOne) {
    TestHome home;
    const std::string app = writeBundle(home.folder() / "Halvo.app", {"Orvan-Systems.Installer", "1", ""});
    MainBundleOverride main(app);
    EXPECT_EQ(BundleExtensions::getCompatibilityVersion(), 0u);
    home.folder().write("Halvo.app/Contents/Info.plist",
                        "<plist><dict><key>CompatibilityVersion</key><integer>7</integer></dict></plist>");
    // The property list was rewritten under the same override, so this also shows that the earlier
    // zero was not remembered.
    EXPECT_EQ(BundleExtensions::getCompatibilityVersion(), 7u);
    home.folder().write("Halvo.app/Contents/Info.plist",
                        "<plist><dict><key>CompatibilityVersion</key><true/></dict></plist>");
    // A boolean is not converted to 1; a value of the wrong type counts as a missing one.
    EXPECT_EQ(BundleExtensions::getCompatibilityVersion(), 0u);
}
