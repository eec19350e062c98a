/*
 * Calls createItemReplacementFolder on real folders, with TMPDIR pointed where each test needs it,
 * and judges the result by stat and directory listings. The folder is expected under TMPDIR when
 * the destination is on the same volume and beside the destination when it is not. A created
 * folder comes with a HeldLock, and removeUnheldFolder refuses the folder until that lock is
 * released. A failed creation must leave both output arguments as they were.
 */
#include "platform/system/ItemReplacementFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include <sys/stat.h>

#include "tests/platform/system/support/TestEnvironment.h"

using testing_support::ScopedEnvironment;
using testing_support::TestFolder;

namespace {

// A failed stat is recorded with the path but does not stop the test; the caller then gets a
// zeroed struct.
struct stat statusOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status;
}

std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

TEST(ItemReplacementFolderTest, APrivateNewFolderInTheTemporaryFolderOnTheSameVolume) {
    TestFolder folder;
    ScopedEnvironment environment;
    environment.set("TMPDIR", folder.makeFolder("tmp"));
    const std::string destination = folder.makeFolder("opt");

    // The destinations are none at all, an existing folder, and an item whose parent folder
    // "opt/not yet" was never made.
    for (const std::string& appropriateFor : {std::string(), destination, folder / "opt/not yet/Halvo.app"}) {
        std::string first;
        std::string second;
        std::unique_ptr<platform::HeldLock> firstHold;
        std::unique_ptr<platform::HeldLock> secondHold;
        ASSERT_FALSE(platform::createItemReplacementFolder(appropriateFor, first, firstHold)) << appropriateFor;
        ASSERT_FALSE(platform::createItemReplacementFolder(appropriateFor, second, secondHold)) << appropriateFor;
        EXPECT_NE(first, second);
        EXPECT_EQ(parentOf(first), folder / "tmp") << appropriateFor;
        EXPECT_TRUE(platform::isItemReplacementFolderName(std::filesystem::path(first).filename().string()));
        // The mask also covers the set-id and sticky bits, so 02700 would fail as well as 0755.
        EXPECT_EQ(statusOf(first).st_mode & 07777, 0700u);
        EXPECT_EQ(folderEntries(first).size(), 1u) << "nothing but the mark";
        EXPECT_TRUE(platform::isHeldFolderMark(folderEntries(first).front()));
        // Held from the start, and a killed run's once let go.
        EXPECT_EQ(platform::removeUnheldFolder(first), std::errc::device_or_resource_busy);
        firstHold.reset();
        EXPECT_FALSE(platform::removeUnheldFolder(first));
        EXPECT_FALSE(std::filesystem::exists(first));
    }
    // Each of the three rounds removes `first` and leaves `second`, whose lock goes out of scope
    // without deleting the folder, so three entries remain.
    EXPECT_EQ(folderEntries(folder / "tmp").size(), 3u) << "nothing left of the making";
}

TEST(ItemReplacementFolderTest, ADestinationOnAnotherVolumeGetsTheFolderBesideIt) {
    // /dev/shm is a memory file system of its own, never the volume of the test folder.
    if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system at /dev/shm";
    TestFolder folder;
    const std::string destination = folder.makeFolder("opt");
    // Equal device numbers mean one volume, and then the fallback under test would not be reached.
    if (statusOf("/dev/shm").st_dev == statusOf(destination).st_dev) GTEST_SKIP() << "/dev/shm is the same volume";
    ScopedEnvironment environment;
    environment.set("TMPDIR", "/dev/shm");

    std::string made;
    std::unique_ptr<platform::HeldLock> hold;
    const std::error_code error = platform::createItemReplacementFolder(destination + "/Halvo.app", made, hold);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(parentOf(made), destination);
    EXPECT_EQ(statusOf(made).st_dev, statusOf(destination).st_dev);
}

TEST(ItemReplacementFolderTest, AFolderThatCannotBeMadeIsAnError) {
    ScopedEnvironment environment;
    environment.set("TMPDIR", "/nonexistent-temporary-folder");
    std::string made = "untouched";
    std::unique_ptr<platform::HeldLock> hold;
    // The temporary folder does not exist and the destination lies in procfs, where no folder can
    // be made, so neither place is usable.
    EXPECT_TRUE(platform::createItemReplacementFolder("/proc/self/status", made, hold));
    EXPECT_EQ(made, "untouched");
    EXPECT_FALSE(hold);
}

}  // namespace
