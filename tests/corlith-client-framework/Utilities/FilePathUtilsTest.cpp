/*
 * Checks which folders the path helpers give for a user's home, for the running app bundle and for
 * an overridden log folder. The helpers are static and read the process's surroundings, so the
 * tests first set up a temporary home, environment or bundle through scoped objects and keep these
 * alive while they ask. Folders that cannot be determined come back as empty strings.
 */
#include "Utilities/FilePathUtils.h"

#include <gtest/gtest.h>

#include "tests/platform/system/support/MainBundle.h"
#include "tests/platform/system/support/TestEnvironment.h"

using testing_support::MainBundleOverride;

TEST(FilePathUtilsTest, UserFoldersComeFromTheEnvironment) {
    testing_support::TestHome test;
    // Expected paths are built from the temporary home, so the result does not depend on the
    // account that runs the tests.
    const std::string home = test.home();

    EXPECT_EQ(FilePathUtils::getHomeDirectory(), home);
    EXPECT_EQ(FilePathUtils::getAppDirectoryName(), "CorlithMacDesktop");
    EXPECT_EQ(FilePathUtils::getLogDirectory(), home + "/.local/state/Logs/CorlithMacDesktop");
    EXPECT_EQ(FilePathUtils::getMacDiagnosticReportsDirectory(), home + "/.local/state/Logs/DiagnosticReports");
    EXPECT_EQ(FilePathUtils::getApplicationSupportDirectory(), home + "/.local/share");
    EXPECT_EQ(FilePathUtils::getGenericDataDirectory(), home + "/.local/share");
    EXPECT_EQ(FilePathUtils::getAppLocalDataDirectory(), home + "/.local/share/Orvan Corlith");
    EXPECT_EQ(FilePathUtils::getDynamicDependenciesDirectory({}), home + "/.local/share/Orvan Corlith");
    EXPECT_EQ(FilePathUtils::getHalvoBrumoUpgradeDirectory(), home + "/.local/share/Orvan Corlith/Halvobrumo_upgrades");
    EXPECT_EQ(FilePathUtils::getCompatibilityUpgradeDirectory(),
              home + "/.local/share/Orvan Corlith/Halvobrumo_fullupgrade");
    // Unlike the other folders here, this one ends with a slash.
    EXPECT_EQ(FilePathUtils::getTempDirectory(), test.folder() / "tmp/");
    EXPECT_EQ(FilePathUtils::getXLaunchCacheVBGDirectory(),
              home + "/.cache/com.halvo.meetingmanager/virtualBg/Gantrel");
    // The two _MC folders lie under Library/Logs in the home, not under .local/state like the log
    // folder above.
    EXPECT_EQ(FilePathUtils::getMacClientLogDirectory_MC(), home + "/Library/Logs/Halvo Meetings/client");
    EXPECT_EQ(FilePathUtils::getMacKqtDaemonLogDirectory_MC(), home + "/Library/Logs/Halvo Meetings/kqt/daemon");

    // These have no folder in this setting and give an empty string, whatever the home is.
    for (const std::string& none :
         {FilePathUtils::getFullDictionaryDirectory({}), FilePathUtils::getDictionaryDirectory(),
          FilePathUtils::getSystemDirectory(), FilePathUtils::getLauncherDirectory(),
          FilePathUtils::getWebView2RuntimeDirectory(), FilePathUtils::getWebView2DownloadDirectory()})
        EXPECT_EQ(none, "");
}

TEST(FilePathUtilsTest, TheLogFolderCanBeOverridden) {
    testing_support::TestHome test;
    // The override is static and would outlive this test, so clearing it below also restores the
    // default for tests that run later.
    FilePathUtils::setLogDirectory("/tmp/x");
    EXPECT_EQ(FilePathUtils::getLogDirectory(), "/tmp/x");
    // An empty path removes the override; it does not become the log folder itself.
    FilePathUtils::setLogDirectory("");
    EXPECT_EQ(FilePathUtils::getLogDirectory(), test.home() + "/.local/state/Logs/CorlithMacDesktop");
}

TEST(FilePathUtilsTest, NoHomeGivesEmptyPathsNeverTheRoot) {
    testing_support::ScopedEnvironment env;
    // With HOME and the XDG variables gone, only the password database could still name a home.
    env.unset("HOME");
    env.unset("XDG_DATA_HOME");
    env.unset("XDG_STATE_HOME");
    // A user the password database does not know has no home folder at all.
    auto empty = testing_support::runAsUser(54321, 54321, [] {
        // An empty home must stop the joining: "" followed by "/.local/share" would be an absolute
        // path directly under the root. The checks are folded into one flag because they run
        // inside the call made as the other user.
        return FilePathUtils::getHomeDirectory().empty() && FilePathUtils::getApplicationSupportDirectory().empty() &&
               FilePathUtils::getAppLocalDataDirectory().empty() &&
               FilePathUtils::getHalvoBrumoUpgradeDirectory().empty() && FilePathUtils::getLogDirectory().empty() &&
               FilePathUtils::getMacClientLogDirectory_MC().empty();
    });
    EXPECT_EQ(empty, true);
}

TEST(FilePathUtilsTest, FoldersOfTheRunningBundle) {
    testing_support::TestFolder folder;
    // The smallest property list that makes A.app look like a bundle; no executable is needed.
    folder.write("Applications/A.app/Contents/Info.plist", "<plist><dict/></plist>");
    {
        MainBundleOverride bundle(folder / "Applications/A.app");
        // The folder that holds the bundle, not the one inside it where a program file would lie.
        // The bundle itself comes from getExeFullDirectory.
        EXPECT_EQ(FilePathUtils::getExeDirectory(), folder / "Applications");
        EXPECT_EQ(FilePathUtils::getAppDirectory({}), folder / "Applications");
        EXPECT_EQ(FilePathUtils::getPathToLaucherExe(), folder / "Applications/A.app");
        EXPECT_EQ(FilePathUtils::getCurrentUpgradeDirectory(), folder / "Applications");
        EXPECT_EQ(FilePathUtils::getAnimatedVirtualBackgroundResoureDirectory({}),
                  folder / "Applications/A.app/Contents/Resources/");
        EXPECT_EQ(FilePathUtils::getExeFullDirectory(), folder / "Applications/A.app");
    }
    // C.app lies inside B.app. The launcher is then the outer bundle, and the upgrade folder is
    // the one around that, so an upgrade concerns B.app as a whole.
    folder.write("Volumes/V/B.app/Contents/Library/C.app/Contents/Info.plist", "<plist><dict/></plist>");
    {
        MainBundleOverride bundle(folder / "Volumes/V/B.app/Contents/Library/C.app");
        EXPECT_EQ(FilePathUtils::getPathToLaucherExe(), folder / "Volumes/V/B.app");
        EXPECT_EQ(FilePathUtils::getCurrentUpgradeDirectory(), folder / "Volumes/V");
    }
    {
        // Dot segments and the trailing slash are removed. No folder "x" is created here, so the
        // ".." has to be resolved without it.
        MainBundleOverride bundle(folder / "Applications/./x/../A.app/");
        EXPECT_EQ(FilePathUtils::getExeFullDirectory(), folder / "Applications/A.app");
    }
    {
        // A path that is not an app bundle has no launcher, and the upgrade folder is the path
        // itself, not its parent.
        MainBundleOverride bundle(folder / "plain");
        EXPECT_EQ(FilePathUtils::getPathToLaucherExe(), "");
        EXPECT_EQ(FilePathUtils::getCurrentUpgradeDirectory(), folder / "plain");
    }
}
