/*
 * Checks that a FileLock keeps out a second taker, in the same process or another, until its
 * holder lets go or dies, and that a suspicious lock file is refused. A call reports through its
 * error code and fills the pointer only on success; destroying the object releases the lock.
 * FileLock::acquire waits up to a given time, while tryAcquire returns at once. The refusal cases
 * run through both, since a file one of them turns down must not get past the other.
 */
#include "platform/system/FileLock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tests/platform/system/support/TestEnvironment.h"

namespace fs = std::filesystem;
using platform::FileLock;
using testing_support::TestFolder;

namespace {

using Clock = std::chrono::steady_clock;

// The error code is false when the lock was taken, so ASSERT_FALSE and EXPECT_FALSE around this
// call mean success.
std::error_code acquire(const std::string& path, std::chrono::milliseconds timeout, std::unique_ptr<FileLock>& lock) {
    return FileLock::acquire(path, timeout, lock);
}

// The two ways in, which must judge a lock file alike.
struct EntryPoint {
    const char* name;
    std::function<std::error_code(const std::string&, std::unique_ptr<FileLock>&)> take;
};
// The wait of zero leaves the function called as the one difference between the rows.
const EntryPoint kEntryPoints[] = {
    {"acquire",
     [](const std::string& path, std::unique_ptr<FileLock>& lock) {
         return FileLock::acquire(path, std::chrono::milliseconds(0), lock);
     }},
    {"tryAcquire",
     [](const std::string& path, std::unique_ptr<FileLock>& lock) { return FileLock::tryAcquire(path, lock); }},
};

TEST(FileLockTest, HoldersTakeTurnsWithinAndAcrossProcesses) {
    TestFolder folder;
    const std::string path = folder / "turns.lock";
    std::unique_ptr<FileLock> first;
    ASSERT_FALSE(acquire(path, std::chrono::milliseconds(0), first));
    // The mode is that of a file the lock itself made, readable and writable by its owner alone,
    // which is also what the refusal test demands of one that is already there.
    EXPECT_EQ(testing_support::modeOf(path), 0600u);

    std::unique_ptr<FileLock> second;
    const auto started = Clock::now();
    // The second taker is in the same process, so the lock has to belong to the object and not to
    // the process as a whole. It must wait out the full 200 ms before giving up.
    EXPECT_EQ(acquire(path, std::chrono::milliseconds(200), second), std::errc::timed_out);
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(200));
    EXPECT_FALSE(second);
    first.reset();
    EXPECT_FALSE(acquire(path, std::chrono::milliseconds(0), second));
    second.reset();

    // Another process holds it until the system ends that process, without a word from it.
    int ready[2];
    // The pipe tells the parent when the child has the lock. Without it the parent might ask
    // before the child got that far.
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    // The child must not return into the test runner, so it leaves through _exit or stays in the
    // loop until it is killed.
    if (holder == 0) {
        std::unique_ptr<FileLock> held;
        // An error code that is true is a failure, hence n for it and y for success.
        const char answer = acquire(path, std::chrono::milliseconds(5000), held) ? 'n' : 'y';
        if (write(ready[1], &answer, 1) != 1) _exit(1);
        for (;;) pause();
    }
    // With the parent's copy of the writing end closed, a child that dies early makes the read
    // return 0 instead of blocking for good.
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    ASSERT_EQ(answer, 'y');
    EXPECT_EQ(acquire(path, std::chrono::milliseconds(100), second), std::errc::timed_out);
    // SIGKILL cannot be caught, so no destructor runs in the child. The call may return before the
    // child is gone, which is why the next attempt is given up to five seconds.
    kill(holder, SIGKILL);
    // Asked before the holder is collected: its end alone releases the lock.
    EXPECT_FALSE(acquire(path, std::chrono::milliseconds(5000), second));
    int status = 0;
    waitpid(holder, &status, 0);
}

TEST(FileLockTest, TryingDoesNotWaitForAHolder) {
    TestFolder folder;
    const std::string path = folder / "installer.lock";
    std::unique_ptr<FileLock> first;
    ASSERT_FALSE(FileLock::tryAcquire(path, first));
    EXPECT_EQ(testing_support::modeOf(path), 0600u);
    std::unique_ptr<FileLock> second;
    // The error differs from the one for a wait that ran out, so a caller can tell which of the
    // two happened.
    EXPECT_EQ(FileLock::tryAcquire(path, second), std::errc::operation_would_block);
    EXPECT_FALSE(second);
    first.reset();
    EXPECT_FALSE(FileLock::tryAcquire(path, second)) << "released with its holder";
}

// A lock file that someone else owns or may write is never used, whichever way it is taken:
// whoever could change or hold it could decide who goes first, or keep every taker out.
TEST(FileLockTest, RefusesWhatWasPlantedAtItsPath) {
    TestFolder folder;
    // Nobody enters the folder in one case below.
    testing_support::openToEveryone(folder.path());
    // The target has the mode a lock file should have, so the link to it is refused for being a
    // link and not for what it leads to.
    const std::string target = folder.write("target", "");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    // Writes by file name, so the path has to lie directly in the test folder. The mode is set
    // afterwards and replaces the one from creation, which keeps the umask out of it.
    const auto fileWithMode = [&](const std::string& path, fs::perms mode) {
        folder.write(fs::path(path).filename().string(), "");
        fs::permissions(path, mode);
    };
    // The error is the exact errno value expected, so a refusal for some other reason fails the
    // test as well.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
        int error;
        bool needsRoot = false;
        // Taken by the user nobody rather than by this process.
        bool asNobody = false;
    } const cases[] = {
        {"link to a private file", [&](const std::string& path) { fs::create_symlink(target, path); }, ELOOP},
        {"named pipe", [](const std::string& path) { testing_support::makeFifo(path); }, EINVAL},
        {"folder", [](const std::string& path) { fs::create_directory(path); }, EISDIR},
        {"file others may read",
         [&](const std::string& path) {
             fileWithMode(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
         },
         EPERM},
        {"own file open to everyone",
         [&](const std::string& path) {
             fileWithMode(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
         },
         EPERM},
        {"file of another user",
         [&](const std::string& path) {
             fileWithMode(path, fs::perms::owner_read | fs::perms::owner_write);
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         },
         EPERM, true},
        // An ordinary user can open another's file only when it is open to writing.
        {"root's file open to everyone, taken by nobody",
         [&](const std::string& path) {
             fileWithMode(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
         },
         EPERM, true, true},
    };
    // Counts on across both entry points, so each case gets a path that nothing was planted at
    // before. A skipped case uses up no number.
    int index = 0;
    for (const EntryPoint& entry : kEntryPoints) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(entry.name) + ": " + c.name);
            // Only root may give a file away.
            if (c.needsRoot && geteuid() != 0) continue;
            const std::string path = folder / ("planted-" + std::to_string(index++));
            c.plant(path);
            // Started after planting, so the time covers the attempt alone. The limit checked
            // below is loose: it tells a refusal from a long wait and does not measure speed.
            const auto started = Clock::now();
            if (c.asNobody) {
                const std::optional<bool> refused = testing_support::runAsNobody([&] {
                    std::unique_ptr<FileLock> taken;
                    // The left side of && runs first, so the pointer is looked at after the
                    // attempt was made. Both must hold: the expected error and no lock handed out.
                    return entry.take(path, taken).value() == c.error && !taken;
                });
                // An empty optional fails here too, so an attempt that gave no answer is not taken
                // for a refusal.
                EXPECT_EQ(refused, std::optional<bool>(true));
            } else {
                std::unique_ptr<FileLock> lock;
                EXPECT_EQ(entry.take(path, lock).value(), c.error);
                EXPECT_FALSE(lock);
            }
            EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
        }
    }
    EXPECT_EQ(testing_support::modeOf(target), 0600u);
}

}  // namespace
