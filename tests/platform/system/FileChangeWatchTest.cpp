/*
 * Checks that a FileChangeWatch notices a change to any path added to it, including paths that do
 * not exist yet and files reached through a link, and that it ignores what happens to their
 * neighbours. Paths are added first, then a change is made and changed() is asked at once. The
 * answer stays yes until clear() is called, and a queue that overflowed counts as a change too.
 */
#include "platform/system/FileChangeWatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/platform/system/support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;

// Opens without O_CREAT, so a missing file is a failure and is not quietly made. An assertion that
// fails in here ends this function but not the test that called it.
void appendTo(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// Each change is looked for right after the call that made it returned, with no wait: a request
// sent just after a setting was written must meet it.
TEST(FileChangeWatchTest, SeesEachWayAWatchedFileChangesAtOnce) {
    struct Case {
        const char* name;
        std::function<void(const testing_support::TestFolder&)> change;
    };
    const Case cases[] = {
        {"written", [](const auto& top) { appendTo(top / "conf/settings.plist", "more"); }},
        {"truncated",
         [](const auto& top) { ::close(::open((top / "conf/settings.plist").c_str(), O_WRONLY | O_TRUNC)); }},
        {"replaced by a rename",
         [](const auto& top) {
             // The new file is complete before the rename, so the watched path gets another inode
             // without the old file ever being written to.
             const std::string next = top.write("conf/settings.plist.new", "new");
             ASSERT_EQ(std::rename(next.c_str(), (top / "conf/settings.plist").c_str()), 0);
         }},
        {"deleted", [](const auto& top) { fs::remove(top / "conf/settings.plist"); }},
        {"its mode changed", [](const auto& top) { ::chmod((top / "conf/settings.plist").c_str(), 0600); }},
        {"made where none was", [](const auto& top) { top.write("conf/later.plist", "x"); }},
        {"made in a folder made later", [](const auto& top) { top.write("spare/new/deeper/file.pem", "x"); }},
        {"the file a link leads to written", [](const auto& top) { appendTo(top / "real/anchors.pem", "more"); }},
        {"a link re-pointed",
         [](const auto& top) {
             // The old target stays untouched and the new one is not written either, so the change
             // has to be noticed on the link itself.
             fs::remove(top / "conf/anchors.pem");
             fs::create_symlink(top / "conf/settings.plist", top / "conf/anchors.pem");
         }},
        {"its folder moved away", [](const auto& top) { fs::rename(top / "conf", top / "gone"); }},
        {"its folder removed", [](const auto& top) { fs::remove_all(top / "conf"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TestFolder top;
        top.write("conf/settings.plist", "old");
        top.write("real/anchors.pem", "old");
        // The folder exists but new/deeper below it does not. The watch has to cope with a path
        // whose last three parts are all missing.
        top.makeFolder("spare");
        fs::create_symlink(top / "real/anchors.pem", top / "conf/anchors.pem");
        // Made after the files are in place, so that laying them out does not count as a change.
        platform::FileChangeWatch watch;
        watch.add(top / "conf/settings.plist");
        watch.add(top / "conf/later.plist");
        watch.add(top / "conf/anchors.pem");
        watch.add(top / "spare/new/deeper/file.pem");
        // An empty path is accepted and must not count as a change, as the check below confirms.
        watch.add("");
        EXPECT_FALSE(watch.changed());
        c.change(top);
        EXPECT_TRUE(watch.changed());
        // Asking does not use up the answer; it takes clear() to do that.
        EXPECT_TRUE(watch.changed()) << "until it is cleared";
        watch.clear();
        EXPECT_FALSE(watch.changed());
    }
}

TEST(FileChangeWatchTest, ReadingAWatchedFileOrChangingAnotherBesideItChangesNothing) {
    testing_support::TestFolder top;
    const std::string watched = top.write("conf/settings.plist", "old");
    const std::string other = top.write("conf/other.plist", "old");
    platform::FileChangeWatch watch;
    watch.add(watched);
    EXPECT_EQ(testing_support::fileContent(watched), "old");
    appendTo(other, "more");
    // Making and removing a file in the same folder touches the folder itself, which must not be
    // taken for a change to the watched file.
    top.write("conf/third.plist", "x");
    fs::remove(top / "conf/third.plist");
    EXPECT_FALSE(watch.changed());
    // Shows that the watch was working all along and did not stay silent for another reason.
    appendTo(watched, "more");
    EXPECT_TRUE(watch.changed());
}

// Events lost to a full queue may have been the watched file's: the watch says so.
TEST(FileChangeWatchTest, AnOverflowedQueueCountsAsAChange) {
    testing_support::TestFolder top;
    const std::string watched = top.write("conf/settings.plist", "old");
    const std::string one = top.write("conf/one", "");
    const std::string two = top.write("conf/two", "");
    platform::FileChangeWatch watch;
    watch.add(watched);
    const int first = ::open(one.c_str(), O_WRONLY | O_CLOEXEC);
    const int second = ::open(two.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // Alternating files, so the kernel cannot merge the events: more than its queue holds
    // (fs.inotify.max_queued_events, 16384 by default).
    int limit = 16384;
    // The limit can be set differently on each system, so the value in force is used, and the
    // default stands in when it cannot be read.
    if (FILE* setting = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
        if (std::fscanf(setting, "%d", &limit) != 1) limit = 16384;
        std::fclose(setting);
    }
    // The loop includes the limit itself: with 16384 it writes 16385 times, one event more than
    // fits. Nobody asks the watch in between, which could empty the queue. None of the writes goes
    // to the watched file, so the yes below comes from the overflow.
    for (int i = 0; i <= limit; ++i) ASSERT_EQ(::write(i % 2 ? first : second, "x", 1), 1);
    ::close(first);
    ::close(second);
    EXPECT_TRUE(watch.changed());
}

}  // namespace
