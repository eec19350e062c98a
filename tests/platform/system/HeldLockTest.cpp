// Holds the kernel takes back with their process: a held folder survives the removal of
// left-over folders, and only folders of this user are ever removed.

#include "platform/system/HeldLock.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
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

// Another local user (uid and gid 54321, no passwd entry needed) who exchanges the names
// "left" and "kept" of a folder with renameat2(RENAME_EXCHANGE) as fast as it can while
// told to, in a child process killed with the object. The folder is reached through a
// descriptor opened before the child became that user.
class NameExchanger {
public:
    static constexpr uid_t kStranger = 54321;

    explicit NameExchanger(int folder) {
        void* shared = ::mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return;
        mState = new (shared) State();
        mChild = ::fork();
        if (mChild != 0) return;
        const gid_t groups[] = {kStranger};
        if (::setgroups(1, groups) != 0 || ::setresgid(kStranger, kStranger, kStranger) != 0 ||
            ::setresuid(kStranger, kStranger, kStranger) != 0) {
            ::_exit(3);
        }
        for (;;) {
            const int round = mState->round.load();
            if (mState->exchanging.load() && ::renameat2(folder, "left", folder, "kept", RENAME_EXCHANGE) == 0) {
                mState->exchanges.fetch_add(1);
            }
            mState->seen.store(round);
        }
    }
    ~NameExchanger() {
        if (mChild > 0) {
            ::kill(mChild, SIGKILL);
            ::waitpid(mChild, nullptr, 0);
        }
        if (mState) ::munmap(mState, sizeof(State));
    }
    NameExchanger(const NameExchanger&) = delete;
    NameExchanger& operator=(const NameExchanger&) = delete;

    bool started() const { return mChild > 0; }
    // Starts exchanging and returns once at least one exchange was made (false when none came
    // within a time no loaded machine needs).
    bool start() {
        const long before = mState->exchanges.load();
        mState->exchanging.store(true);
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (mState->exchanges.load() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return mState->exchanges.load() != before;
    }
    // Returns once the child makes no more exchanges (false when it never said so).
    bool stop() {
        mState->exchanging.store(false);
        const int round = mState->round.fetch_add(1) + 1;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (mState->seen.load() < round && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return mState->seen.load() >= round;
    }

private:
    static constexpr std::chrono::seconds kPatience{60};
    struct State {
        std::atomic<bool> exchanging{false};
        std::atomic<int> round{0};
        std::atomic<int> seen{0};
        std::atomic<long> exchanges{0};
    };
    State* mState = nullptr;
    pid_t mChild = -1;
};

// In a folder of a shared group (root:<group> 2775) a member may rename what is in it. While
// it exchanges the names of a left run folder of root's and a folder of root's that no run
// made, the clean-up removes "left" again and again: whichever folder the name leads to at
// each moment, the unmarked one keeps everything it holds.
TEST(HeldLockTest, ExchangingNamesDuringTheRemovalNeverCostsAnUnmarkedFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    constexpr int kRounds = 300;
    TestFolder folder;
    const std::string shared = folder.makeFolder("shared");
    ASSERT_EQ(::chown(shared.c_str(), 0, NameExchanger::kStranger), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
    const int sharedDescriptor = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(sharedDescriptor, 0);
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{sharedDescriptor};
    NameExchanger stranger(sharedDescriptor);
    ASSERT_TRUE(stranger.started());

    int lost = 0;
    int removed = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string kept = folder.makeFolder("shared/kept");
        fs::permissions(kept, fs::perms::owner_all, fs::perm_options::replace);
        folder.write("shared/kept/keep", "keep");
        std::unique_ptr<platform::HeldLock> hold;
        ASSERT_FALSE(platform::HeldLock::makeFolder(shared + "/left", hold));
        folder.write("shared/left/archive.7z", "partial");
        hold.reset();

        ASSERT_TRUE(stranger.start());
        const std::error_code result = platform::removeUnheldFolder(shared + "/left");
        ASSERT_TRUE(stranger.stop());

        if (!result) ++removed;
        const bool keptWhole = testing_support::fileContent(shared + "/kept/keep") == "keep" ||
                               testing_support::fileContent(shared + "/left/keep") == "keep";
        if (!keptWhole) ++lost;
        fs::remove_all(shared + "/left");
        fs::remove_all(shared + "/kept");
    }
    EXPECT_EQ(lost, 0) << "unmarked folders lost in " << kRounds << " rounds";
    EXPECT_GT(removed, 0) << "the left folder was never removed: the race was never run";
}

// The name is looked up once more between the emptying and the removal: an empty folder that
// no run made, exchanged in at that very moment (by someone who may rename entries there),
// stays where it is.
TEST(HeldLockTest, AnEmptyFolderExchangedInJustBeforeTheRemovalStays) {
    TestFolder folder;
    const std::string left = folder / "left";
    std::unique_ptr<platform::HeldLock> hold;
    ASSERT_FALSE(platform::HeldLock::makeFolder(left, hold));
    folder.write("left/archive.7z", "partial");
    hold.reset();
    const std::string unmarked = folder.makeFolder("unmarked");
    struct stat before {};
    ASSERT_EQ(::stat(unmarked.c_str(), &before), 0);

    int exchanged = -1;
    platform::setBeforeRemovingEmptiedFolderForTesting(
        [&] { exchanged = ::renameat2(AT_FDCWD, left.c_str(), AT_FDCWD, unmarked.c_str(), RENAME_EXCHANGE); });
    const std::error_code result = platform::removeUnheldFolder(left);
    platform::setBeforeRemovingEmptiedFolderForTesting({});
    ASSERT_EQ(exchanged, 0) << "the hook ran and exchanged the names";
    EXPECT_EQ(result, std::errc::device_or_resource_busy);
    struct stat now {};
    ASSERT_EQ(::stat(left.c_str(), &now), 0) << "the unmarked folder is gone";
    EXPECT_EQ(now.st_ino, before.st_ino);
    EXPECT_TRUE(fs::is_empty(unmarked)) << "the left folder was emptied, its name kept";
}

}  // namespace
