// Locks the kernel takes back with their process: a second taker is refused while the
// holder lives, and nothing is left to break once it is killed; a held folder survives the
// removal of left-over folders, and only folders of this user are ever removed.

#include "platform/system/HeldLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "platform/system/Process.h"
#include "tests/platform/system/support/TestEnvironment.h"

namespace fs = std::filesystem;
using testing_support::TestFolder;

namespace {

// Another process holding `path` (flock(1) with `mode`) until it is killed: the shell opens
// it, locks it, says so in a file beside it and becomes the sleep, so the one process killed
// is the one holding. Null when it did not come to hold it.
std::unique_ptr<platform::Process> holdInAnotherProcess(const std::string& path, const char* mode) {
    const std::string held = path + ".held";
    platform::ProcessOptions options;
    options.arguments = {"sh", "-c", std::string("exec 9<\"$0\"; flock ") + mode + " 9; : > \"$1\"; exec sleep 600",
                         path, held};
    std::unique_ptr<platform::Process> holder;
    if (platform::Process::start(options, holder)) return nullptr;
    for (int i = 0; i < 500 && !fs::exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!fs::exists(held)) return nullptr;
    fs::remove(held);
    return holder;
}

void kill(platform::Process& process) {
    process.signal(SIGKILL);
    platform::ProcessExit ended;
    process.wait(std::chrono::seconds(5), ended);
}

}  // namespace
TEST(HeldLockTest, ALockFileHasOneHolderAndGoesWithItsProcess) {
    TestFolder folder;
    const std::string path = folder / "installer.lock";
    {
        std::unique_ptr<platform::HeldLock> first;
        ASSERT_FALSE(platform::HeldLock::lockFile(path, first));
        EXPECT_EQ(testing_support::modeOf(path), 0600u);
        std::unique_ptr<platform::HeldLock> second;
        EXPECT_EQ(platform::HeldLock::lockFile(path, second), std::errc::operation_would_block);
        EXPECT_FALSE(second);
    }
    std::unique_ptr<platform::HeldLock> again;
    EXPECT_FALSE(platform::HeldLock::lockFile(path, again)) << "released with its holder";
    again.reset();

    // Another process holds it, then is killed: its lock goes with it.
    auto holder = holdInAnotherProcess(path, "-x");
    ASSERT_TRUE(holder);
    std::unique_ptr<platform::HeldLock> taken;
    EXPECT_EQ(platform::HeldLock::lockFile(path, taken), std::errc::operation_would_block);
    kill(*holder);
    EXPECT_FALSE(platform::HeldLock::lockFile(path, taken)) << "a killed holder leaves no lock";
}

TEST(HeldLockTest, ALinkInPlaceOfTheLockFileIsRefused) {
    TestFolder folder;
    const std::string target = folder.write("elsewhere", "keep");
    fs::create_symlink(target, folder / "installer.lock");
    std::unique_ptr<platform::HeldLock> lock;
    EXPECT_EQ(platform::HeldLock::lockFile(folder / "installer.lock", lock).value(), ELOOP);
    EXPECT_EQ(testing_support::fileContent(target), "keep");
}

TEST(HeldLockTest, OnlyALeftFolderOfThisUserThatNobodyHoldsIsRemoved) {
    TestFolder folder;
    const std::string left = folder.makeFolder("left");
    folder.write("left/archive.7z", "partial");
    const std::string held = folder.makeFolder("held");
    const std::string heldElsewhere = folder.makeFolder("held elsewhere");
    const std::string target = folder.makeFolder("target");
    folder.write("target/keep", "keep");
    fs::create_symlink(target, folder / "link");
    const std::string file = folder.write("file", "keep");

    std::unique_ptr<platform::HeldLock> hold;
    ASSERT_FALSE(platform::HeldLock::holdFolder(held, hold));
    auto holder = holdInAnotherProcess(heldElsewhere, "-s");
    ASSERT_TRUE(holder);

    EXPECT_FALSE(platform::removeUnheldFolder(left));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(platform::removeUnheldFolder(held), std::errc::device_or_resource_busy);
    EXPECT_TRUE(fs::exists(held));
    EXPECT_EQ(platform::removeUnheldFolder(heldElsewhere), std::errc::device_or_resource_busy);
    EXPECT_TRUE(fs::exists(heldElsewhere));
    EXPECT_EQ(platform::removeUnheldFolder(folder / "link").value(), ELOOP);
    EXPECT_TRUE(fs::exists(target + "/keep"));
    EXPECT_EQ(platform::removeUnheldFolder(file).value(), ENOTDIR);
    EXPECT_TRUE(fs::exists(file));

    hold.reset();
    EXPECT_FALSE(platform::removeUnheldFolder(held)) << "released with its hold";
    kill(*holder);
    EXPECT_FALSE(platform::removeUnheldFolder(heldElsewhere)) << "a killed holder holds nothing";

    if (::geteuid() != 0) return;  // only root can give a folder away
    const std::string foreign = folder.makeFolder("foreign");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(platform::removeUnheldFolder(foreign).value(), EPERM);
    EXPECT_TRUE(fs::exists(foreign));
}
