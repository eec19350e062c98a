/*
 * Checks where the per-user folders come from: an absolute path in the environment first, then a
 * default below the home folder, and for the home folder itself the password database. Each test
 * sets or unsets the variables it depends on, so the outcome does not hang on who runs it.
 */
#include "platform/system/Folders.h"

#include <gtest/gtest.h>

#include "tests/platform/system/support/TestEnvironment.h"

using testing_support::ScopedEnvironment;

TEST(FoldersTest, UserFoldersFollowTheEnvironment) {
    ScopedEnvironment env;
    env.set("HOME", "/h/user");
    // The trailing slash is dropped from this folder, whereas the temporary folder gains one:
    // /x/tmp becomes /x/tmp/.
    env.set("XDG_STATE_HOME", "/x/state/");
    env.set("XDG_DATA_HOME", "/x/data");
    env.set("XDG_CACHE_HOME", "/x/cache");
    env.set("XDG_CONFIG_HOME", "/x/config");
    env.set("TMPDIR", "/x/tmp");

    EXPECT_EQ(platform::homeFolder(), "/h/user");
    EXPECT_EQ(platform::libraryFolder(), "/x/state");
    EXPECT_EQ(platform::applicationSupportFolder(), "/x/data");
    EXPECT_EQ(platform::cachesFolder(), "/x/cache");
    EXPECT_EQ(platform::configurationFolder(), "/x/config");
    EXPECT_EQ(platform::temporaryFolder(), "/x/tmp/");
}

TEST(FoldersTest, DefaultsBelowHomeWhenUnsetOrRelative) {
    ScopedEnvironment env;
    env.set("HOME", "/h/user");
    env.unset("XDG_STATE_HOME");
    env.set("XDG_DATA_HOME", "relative/data");  // relative values are ignored
    // An empty value counts as unset, so the default applies.
    env.set("XDG_CACHE_HOME", "");
    env.unset("XDG_CONFIG_HOME");
    env.unset("TMPDIR");

    EXPECT_EQ(platform::libraryFolder(), "/h/user/.local/state");
    EXPECT_EQ(platform::applicationSupportFolder(), "/h/user/.local/share");
    EXPECT_EQ(platform::cachesFolder(), "/h/user/.cache");
    EXPECT_EQ(platform::configurationFolder(), "/h/user/.config");
    EXPECT_EQ(platform::temporaryFolder(), "/tmp/");
}

TEST(FoldersTest, HomeFallsBackToThePasswordDatabase) {
    ScopedEnvironment env;
    env.unset("HOME");
    env.unset("XDG_STATE_HOME");
    std::string home = platform::homeFolder();
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(home[0], '/');
    // With a home of "/" plain joining would give //.local/state, so the root adds nothing of its
    // own.
    EXPECT_EQ(platform::libraryFolder(), (home == "/" ? "" : home) + "/.local/state");
}
