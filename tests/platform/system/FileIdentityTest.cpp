/*
 * Checks that two FileIdentity values of the same path are equal as long as the file is unchanged
 * and differ after a change, even one that keeps the size, the inode or the times. A path that
 * names nothing equals a default value, and an open descriptor gives the same identity as its
 * path.
 */
#include "platform/system/FileIdentity.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "tests/platform/system/support/TestEnvironment.h"

namespace {

// Truncating keeps the inode. The stream is a temporary, so it is flushed and closed by the end of
// the statement and the content is there when the next identity is taken.
void writeInPlace(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The changes a watch of the file's folder or a look at its size alone would miss: each leaves
// the path naming a file of the same size, most of them the same inode.
TEST(FileIdentityTest, EveryChangeAReaderWouldSeeChangesIt) {
    testing_support::TestFolder folder;
    const std::string path = folder / "settings.plist";
    struct Row {
        const char* name;
        std::function<void()> change;
    };
    // The rows run in this order on one file, each starting from what the last one left. Writing
    // through the other link has to come before the rename, after which the two names no longer
    // share an inode, and the removal has to be last.
    const Row rows[] = {
        {"rewritten in place to the same size, at once", [&] { writeInPlace(path, "bbbb"); }},
        {"written through another hard link", [&] { writeInPlace(folder / "other-name", "cccc"); }},
        {"its mode changed", [&] { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); }},
        {"replaced by a copy that keeps the times",
         [&] {
             const std::string copy = folder.write("copy", "dddd");
             struct stat facts {};
             ASSERT_EQ(::stat(path.c_str(), &facts), 0);
             // Access time first, then modification time, as utimensat expects them. Size and
             // modification time then match the old file, so neither can give the replacement
             // away.
             const struct timespec times[2] = {facts.st_atim, facts.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
             std::filesystem::rename(copy, path);
         }},
        {"removed", [&] { std::filesystem::remove(path); }},
    };
    folder.write("settings.plist", "aaaa");
    std::filesystem::create_hard_link(path, folder / "other-name");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Taken anew for each row, so that a row is compared with the state just before it and not
        // with the first one.
        const platform::FileIdentity before = platform::FileIdentity::of(path);
        row.change();
        EXPECT_NE(before, platform::FileIdentity::of(path));
    }
    EXPECT_EQ(platform::FileIdentity(), platform::FileIdentity::of(path)) << "a path that names nothing";
    EXPECT_EQ(platform::FileIdentity(), platform::FileIdentity::of(""));
}

TEST(FileIdentityTest, ReadingTheFileOrWritingAnotherBesideItLeavesItAsItWas) {
    testing_support::TestFolder folder;
    const std::string path = folder.write("settings.plist", "aaaa");
    const platform::FileIdentity before = platform::FileIdentity::of(path);
    EXPECT_TRUE(before.exists);
    EXPECT_TRUE(before.regularFile);
    EXPECT_EQ(4, before.size);
    // Reading may move the access time, which must not be part of the comparison.
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ("aaaa", std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    folder.write("beside.plist", "bbbb");
    EXPECT_EQ(before, platform::FileIdentity::of(path));

    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(before, platform::FileIdentity::ofOpenFile(descriptor));
    ::close(descriptor);
    EXPECT_FALSE(platform::FileIdentity::of(folder.path()).regularFile);
}

}  // namespace
