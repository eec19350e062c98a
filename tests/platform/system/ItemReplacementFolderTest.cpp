#include "platform/system/ItemReplacementFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "tests/platform/system/support/TestEnvironment.h"

using testing_support::ScopedEnvironment;
using testing_support::TestFolder;

namespace {

struct stat statusOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status;
}

std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

TEST(ItemReplacementFolderTest, APrivateNewFolderInTheTemporaryFolderOnTheSameVolume) {
    TestFolder folder;
    ScopedEnvironment environment;
    environment.set("TMPDIR", folder.makeFolder("tmp"));
    const std::string destination = folder.makeFolder("opt");

    for (const std::string& appropriateFor : {std::string(), destination, folder / "opt/not yet/Halvo.app"}) {
        std::string first;
        std::string second;
        ASSERT_FALSE(platform::createItemReplacementFolder(appropriateFor, first)) << appropriateFor;
        ASSERT_FALSE(platform::createItemReplacementFolder(appropriateFor, second)) << appropriateFor;
        EXPECT_NE(first, second);
        EXPECT_EQ(parentOf(first), folder / "tmp") << appropriateFor;
        EXPECT_EQ(statusOf(first).st_mode & 07777, 0700u);
        EXPECT_TRUE(std::filesystem::is_empty(first));
    }
}

TEST(ItemReplacementFolderTest, ADestinationOnAnotherVolumeGetsTheFolderBesideIt) {
    // /dev/shm is a memory file system of its own, never the volume of the test folder.
    if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system at /dev/shm";
    TestFolder folder;
    const std::string destination = folder.makeFolder("opt");
    if (statusOf("/dev/shm").st_dev == statusOf(destination).st_dev) GTEST_SKIP() << "/dev/shm is the same volume";
    ScopedEnvironment environment;
    environment.set("TMPDIR", "/dev/shm");

    std::string made;
    const std::error_code error = platform::createItemReplacementFolder(destination + "/Halvo.app", made);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(parentOf(made), destination);
    EXPECT_EQ(statusOf(made).st_dev, statusOf(destination).st_dev);
}

TEST(ItemReplacementFolderTest, AFolderThatCannotBeMadeIsAnError) {
    ScopedEnvironment environment;
    environment.set("TMPDIR", "/nonexistent-temporary-folder");
    std::string made = "untouched";
    EXPECT_TRUE(platform::createItemReplacementFolder("/proc/self/status", made));
    EXPECT_EQ(made, "untouched");
}
