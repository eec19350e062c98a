// Holds the kernel takes back with their process: a held folder survives the removal of
// left-over folders, and only folders of this user are ever removed.

#include "platform/system/HeldLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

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
// The one entry of a folder makeFolder made: its mark.
std::string markOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names.size(), 1u) << folder;
    EXPECT_TRUE(!names.empty() && platform::isHeldFolderMark(names[0])) << folder;
    return names.empty() ? std::string() : folder + "/" + names[0];
}

std::set<std::string> entriesOf(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(HeldLockTest, AMadeFolderIsPrivateMarkedAndNeverReplacesAnything) {
    TestFolder folder;
    std::unique_ptr<platform::HeldLock> hold;
    ASSERT_FALSE(platform::HeldLock::makeFolder(folder / "made", hold));
    ASSERT_TRUE(hold);
    EXPECT_EQ(testing_support::modeOf(folder / "made"), 0700u);
    const std::string mark = markOf(folder / "made");
    EXPECT_FALSE(mark.empty() || testing_support::modeOf(mark) & 0222) << "a mark is never rewritten";
    EXPECT_EQ(entriesOf(folder.path()), std::set<std::string>{"made"}) << "nothing left of its making";

    // Whatever is at the path stays as it was, and nothing is left of the attempt.
    folder.makeFolder("empty folder");
    folder.write("file", "keep");
    fs::create_symlink(folder / "nowhere", folder / "dangling link");
    for (const char* name : {"made", "empty folder", "file", "dangling link"}) {
        std::unique_ptr<platform::HeldLock> again;
        EXPECT_EQ(platform::HeldLock::makeFolder(folder / name, again), std::errc::file_exists) << name;
        EXPECT_FALSE(again) << name;
    }
    EXPECT_TRUE(fs::is_empty(folder / "empty folder"));
    EXPECT_EQ(testing_support::fileContent(folder / "file"), "keep");
    EXPECT_EQ(entriesOf(folder.path()), (std::set<std::string>{"made", "empty folder", "file", "dangling link"}));
    EXPECT_EQ(entriesOf(folder / "made").size(), 1u);
}

// A process that can open no more files cannot hold a folder: it makes none, and says why.
TEST(HeldLockTest, AFolderThatCannotBeHeldIsNotMade) {
    TestFolder folder;
    std::unique_ptr<platform::HeldLock> hold;
    std::error_code error;
    {
        testing_support::NoDescriptorsLeft exhausted;
        error = platform::HeldLock::makeFolder(folder / "made", hold);
    }
    EXPECT_EQ(error, std::errc::too_many_files_open);
    EXPECT_FALSE(hold);
    EXPECT_TRUE(fs::is_empty(folder.path())) << "nothing made, nothing left of the making";
}

TEST(HeldLockTest, OnlyALeftFolderOfThisUserThatNobodyHoldsIsRemoved) {
    TestFolder folder;
    std::unique_ptr<platform::HeldLock> hold;
    std::unique_ptr<platform::HeldLock> released;
    ASSERT_FALSE(platform::HeldLock::makeFolder(folder / "left", released));
    folder.write("left/archive.7z", "partial");
    released.reset();
    ASSERT_FALSE(platform::HeldLock::makeFolder(folder / "held", hold));
    ASSERT_FALSE(platform::HeldLock::makeFolder(folder / "held elsewhere", released));
    auto holder = holdInAnotherProcess(folder / "held elsewhere", "-s");
    ASSERT_TRUE(holder);
    released.reset();
    ASSERT_FALSE(platform::HeldLock::makeFolder(folder / "target", released));
    released.reset();
    folder.write("target/keep", "keep");
    fs::create_symlink(folder / "target", folder / "link");
    const std::string file = folder.write("file", "keep");

    EXPECT_FALSE(platform::removeUnheldFolder(folder / "left"));
    EXPECT_FALSE(fs::exists(folder / "left"));
    EXPECT_EQ(platform::removeUnheldFolder(folder / "held"), std::errc::device_or_resource_busy);
    EXPECT_TRUE(fs::exists(folder / "held"));
    EXPECT_EQ(platform::removeUnheldFolder(folder / "held elsewhere"), std::errc::device_or_resource_busy);
    EXPECT_TRUE(fs::exists(folder / "held elsewhere"));
    EXPECT_EQ(platform::removeUnheldFolder(folder / "link").value(), ELOOP);
    EXPECT_TRUE(fs::exists(folder / "target/keep"));
    EXPECT_EQ(platform::removeUnheldFolder(file).value(), ENOTDIR);
    EXPECT_TRUE(fs::exists(file));

    hold.reset();
    EXPECT_FALSE(platform::removeUnheldFolder(folder / "held")) << "released with its hold";
    kill(*holder);
    EXPECT_FALSE(platform::removeUnheldFolder(folder / "held elsewhere")) << "a killed holder holds nothing";
}

// Only a folder a process of this user made, with its mark intact, is ever removed: not one
// the user made under the same name, nor one whose mark anybody else could have put there.
TEST(HeldLockTest, AFolderIsRemovedOnlyWithAMarkNobodyElseCouldHaveMade) {
    TestFolder folder;
    const std::string made = folder / ".replacement-items-Case01";
    const auto makeLeftFolder = [&](const std::function<void(platform::HeldLock&, const std::string&)>& change) {
        std::unique_ptr<platform::HeldLock> hold;
        ASSERT_FALSE(platform::HeldLock::makeFolder(made, hold));
        const std::string mark = markOf(made);
        change(*hold, mark);
        std::ofstream(made + "/notes.txt") << "notes";
    };
    makeLeftFolder([](platform::HeldLock&, const std::string&) {});
    EXPECT_FALSE(platform::removeUnheldFolder(made)) << "intact";
    EXPECT_FALSE(fs::exists(made));

    // A mark as makeFolder writes it, elsewhere.
    const std::string copy = folder / "copy of a mark";
    makeLeftFolder([&](platform::HeldLock&, const std::string& mark) { fs::copy_file(mark, copy); });
    fs::remove_all(made);

    struct Case {
        const char* name;
        std::function<void(platform::HeldLock& hold, const std::string& mark)> change;
        bool onlyAsRoot;
    };
    const Case cases[] = {
        {"made by the user",
         [&](platform::HeldLock&, const std::string&) {
             fs::remove_all(made);
             fs::create_directory(made);
             fs::permissions(made, fs::perms::owner_all, fs::perm_options::replace);
         },
         false},
        {"kept for good", [](platform::HeldLock& hold, const std::string&) { EXPECT_FALSE(hold.keepFolderForGood()); },
         false},
        {"mark another text",
         [](platform::HeldLock&, const std::string& mark) {
             fs::permissions(mark, fs::perms::owner_write, fs::perm_options::add);
             std::ofstream(mark, std::ios::app) << "more";
             fs::permissions(mark, fs::perms::owner_write, fs::perm_options::remove);
         },
         false},
        {"mark of its length, another text",
         [](platform::HeldLock&, const std::string& mark) {
             const std::string other(testing_support::fileContent(mark).size(), 'x');
             fs::permissions(mark, fs::perms::owner_write, fs::perm_options::add);
             std::ofstream(mark, std::ios::trunc) << other;
             fs::permissions(mark, fs::perms::owner_write, fs::perm_options::remove);
         },
         false},
        {"mark open to others",
         [](platform::HeldLock&, const std::string& mark) {
             fs::permissions(mark, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
         },
         false},
        {"mark a link to a mark",
         [&](platform::HeldLock&, const std::string& mark) {
             fs::remove(mark);
             fs::create_symlink(copy, mark);
         },
         false},
        {"mark with a second name",
         [&](platform::HeldLock&, const std::string& mark) { fs::create_hard_link(mark, folder / "second name"); },
         false},
        {"mark a folder",
         [](platform::HeldLock&, const std::string& mark) {
             fs::remove(mark);
             fs::create_directory(mark);
         },
         false},
        {"folder open to others",
         [&](platform::HeldLock&, const std::string&) {
             fs::permissions(made, fs::perms::others_all, fs::perm_options::add);
         },
         false},
        {"mark of another user",
         [](platform::HeldLock&, const std::string& mark) { ASSERT_EQ(::lchown(mark.c_str(), 65534, 65534), 0); },
         true},
        {"folder of another user",
         [&](platform::HeldLock&, const std::string&) { ASSERT_EQ(::chown(made.c_str(), 65534, 65534), 0); }, true},
    };
    for (const Case& c : cases) {
        if (c.onlyAsRoot && ::geteuid() != 0) continue;  // only root can give a file away
        SCOPED_TRACE(c.name);
        makeLeftFolder(c.change);
        EXPECT_EQ(platform::removeUnheldFolder(made).value(), EPERM);
        EXPECT_EQ(testing_support::fileContent(made + "/notes.txt"), "notes");
        fs::remove_all(made);
        fs::remove(folder / "second name");
    }
}

// A folder that is renamed while it is held stays held, and keeping it for good finds it by
// its hold.
TEST(HeldLockTest, AHeldFolderKeptForGoodUnderANewNameIsNeverRemoved) {
    TestFolder folder;
    std::unique_ptr<platform::HeldLock> hold;
    ASSERT_FALSE(platform::HeldLock::makeFolder(folder / "_staging", hold));
    fs::rename(folder / "_staging", folder / "44.2.0_staging");
    EXPECT_EQ(platform::removeUnheldFolder(folder / "44.2.0_staging"), std::errc::device_or_resource_busy);
    EXPECT_FALSE(hold->keepFolderForGood());
    hold.reset();
    EXPECT_TRUE(fs::is_empty(folder / "44.2.0_staging")) << "no mark left in a folder kept for good";
    EXPECT_EQ(platform::removeUnheldFolder(folder / "44.2.0_staging").value(), EPERM);
    EXPECT_TRUE(fs::exists(folder / "44.2.0_staging"));
}
