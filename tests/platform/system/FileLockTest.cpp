#include "platform/system/FileLock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>

#include "tests/platform/system/support/TestEnvironment.h"

namespace fs = std::filesystem;
using platform::FileLock;
using testing_support::TestFolder;

namespace {

using Clock = std::chrono::steady_clock;

std::error_code acquire(const std::string& path, std::chrono::milliseconds timeout, std::unique_ptr<FileLock>& lock) {
    return FileLock::acquire(path, timeout, lock);
}

}  // namespace

TEST(FileLockTest, HoldersTakeTurnsWithinAndAcrossProcesses) {
    TestFolder folder;
    const std::string path = folder / "turns.lock";
    std::unique_ptr<FileLock> first;
    ASSERT_FALSE(acquire(path, std::chrono::milliseconds(0), first));
    EXPECT_EQ(testing_support::modeOf(path), 0600u);

    std::unique_ptr<FileLock> second;
    const auto started = Clock::now();
    EXPECT_EQ(acquire(path, std::chrono::milliseconds(200), second), std::errc::timed_out);
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(200));
    EXPECT_FALSE(second);
    first.reset();
    EXPECT_FALSE(acquire(path, std::chrono::milliseconds(0), second));
    second.reset();

    // Another process holds it until the system ends that process, without a word from it.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        std::unique_ptr<FileLock> held;
        const char answer = acquire(path, std::chrono::milliseconds(5000), held) ? 'n' : 'y';
        if (write(ready[1], &answer, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    ASSERT_EQ(answer, 'y');
    EXPECT_EQ(acquire(path, std::chrono::milliseconds(100), second), std::errc::timed_out);
    kill(holder, SIGKILL);
    // Asked before the holder is collected: its end alone releases the lock.
    EXPECT_FALSE(acquire(path, std::chrono::milliseconds(5000), second));
    int status = 0;
    waitpid(holder, &status, 0);
}

TEST(FileLockTest, RefusesWhatWasPlantedAtItsPath) {
    TestFolder folder;
    const std::string target = folder.write("target", "");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
        int error;
        bool needsRoot = false;
    } const cases[] = {
        {"link to a private file", [&](const std::string& path) { fs::create_symlink(target, path); }, ELOOP},
        {"named pipe", [](const std::string& path) { testing_support::makeFifo(path); }, EINVAL},
        {"folder", [](const std::string& path) { fs::create_directory(path); }, EISDIR},
        {"file others may read",
         [&](const std::string& path) {
             folder.write(fs::path(path).filename().string(), "");
             fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
         },
         EPERM},
        {"file of another user",
         [&](const std::string& path) {
             folder.write(fs::path(path).filename().string(), "");
             fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         },
         EPERM, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root may give a file away.
        if (c.needsRoot && geteuid() != 0) continue;
        const std::string path = folder / ("planted-" + std::to_string(index++));
        c.plant(path);
        std::unique_ptr<FileLock> lock;
        const auto started = Clock::now();
        EXPECT_EQ(acquire(path, std::chrono::milliseconds(0), lock).value(), c.error);
        EXPECT_FALSE(lock);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
    }
    EXPECT_EQ(testing_support::modeOf(target), 0600u);
}
