/*
 * Checks on real files how DownloadFileStream opens, commits and discards a download's output. A
 * stream is opened for a target path and written to, and then either a commit puts the body at
 * that path or a discard drops it. Until the commit, whatever stands at the path keeps its
 * content. The tests change the path between those steps and then look at the content, the inode
 * and the folder's entries, where a leftover working file would show up.
 */
#include "Network/Transfers/DownloadFileStream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <cpprest/containerstream.h>

#include "tests/platform/system/support/TestEnvironment.h"

namespace network {
using testing_support::fileContent;

namespace {

namespace fs = std::filesystem;

// Writes through the helper's stream the way a download does, and puts the file in place.
void writeThroughStream(const std::string& path, const std::string& content) {
    // Waits for the open to finish; a failed open throws here.
    Concurrency::streams::ostream stream = DownloadFileStream::openFileOutputStream(path).get();
    stream.print(content).get();
    std::error_code error;
    // A fatal assertion leaves only this helper, so the calling test still runs its own
    // expectations afterwards.
    ASSERT_TRUE(DownloadFileStream::commitFileOutputStream(stream, error)) << error.message();
}

// Directory order is unspecified, so the result suits comparison with a single expected name.
std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

TEST(DownloadFileStreamTest, CreatesAnOwnerOnlyFile) {
    testing_support::TestFolder folder;
    const std::string path = folder / "a.7z";
    writeThroughStream(path, "archive");
    EXPECT_EQ("archive", fileContent(path));
    // Compares for equality, so a permission bit for group or others fails the test as surely as a
    // missing owner bit.
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(path).permissions());
    EXPECT_EQ(std::vector<std::string>{"a.7z"}, entriesOf(folder.path()));
}

TEST(DownloadFileStreamTest, ReplacesAnOlderFileOnlyWhenCommitted) {
    testing_support::TestFolder folder;
    const std::string path = folder.write("a.7z", "an older and much longer download");
    Concurrency::streams::ostream stream = DownloadFileStream::openFileOutputStream(path).get();
    stream.print(std::string("new")).get();
    // Flushing first gives the next check its force: the bytes have left the stream's buffer, and
    // the old file still reads as before.
    stream.flush().get();
    EXPECT_EQ("an older and much longer download", fileContent(path));
    std::error_code error;
    ASSERT_TRUE(DownloadFileStream::commitFileOutputStream(stream, error)) << error.message();
    EXPECT_EQ("new", fileContent(path));
}

TEST(DownloadFileStreamTest, RefusesWhatCannotBeOpenedSafely) {
    testing_support::TestFolder folder;
    const std::string target = folder.write("precious.txt", "keep me");
    const std::string link = folder / "a.7z";
    fs::create_symlink(target, link);

    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"symbolic link", link},
        {"missing folder", folder / "missing/a.7z"},
        {"a folder", folder.path()},
        {"empty path", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The get() belongs inside the macro, so an exception counts whether the call itself
        // throws or the task carries it.
        EXPECT_THROW(DownloadFileStream::openFileOutputStream(c.path).get(), std::system_error);
    }
    // The link's target keeps its text, so the refused open neither truncated nor wrote through
    // the link.
    EXPECT_EQ("keep me", fileContent(target));
}

TEST(DownloadFileStreamTest, AFilePlantedAtThePathMeanwhileIsReplacedNotWritten) {
    testing_support::TestFolder folder;
    const std::string path = folder / "a.7z";
    Concurrency::streams::ostream stream = DownloadFileStream::openFileOutputStream(path).get();
    const std::string planted = folder.write("a.7z", "planted");
    // The second name keeps the planted inode reachable. Had the commit written into that file,
    // kept.7z would read "body" too; since it still reads "planted", the path was given a
    // different file.
    fs::create_hard_link(planted, folder / "kept.7z");

    stream.print(std::string("body")).get();
    std::error_code error;
    ASSERT_TRUE(DownloadFileStream::commitFileOutputStream(stream, error)) << error.message();
    EXPECT_EQ("body", fileContent(path));
    EXPECT_EQ("planted", fileContent(folder / "kept.7z"));
}

// What another program planted at the path while the body came in is no file to replace: a
// body renamed over a device node would turn it into a regular file for whoever writes there.
TEST(DownloadFileStreamTest, APipeOrADevicePlantedAtThePathMeanwhileStaysAndTheBodyGoes) {
    struct Case {
        const char* name;
        mode_t type;
        dev_t device;
    };
    // A node of /dev/null's numbers, made in the test's own folder (CI runs as root, which
    // making a device node needs).
    const Case cases[] = {{"pipe", S_IFIFO, 0}, {"character device", S_IFCHR, makedev(1, 3)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TestFolder folder;
        const std::string path = folder / "a.7z";
        Concurrency::streams::ostream stream = DownloadFileStream::openFileOutputStream(path).get();
        // mknod fails with EEXIST if the name is taken, so its success also shows that opening the
        // stream had put nothing at the path yet.
        ASSERT_EQ(0, ::mknod(path.c_str(), c.type | 0600, c.device)) << std::strerror(errno);
        struct stat planted {};
        // lstat examines the node without opening it; opening a pipe to read would block until a
        // writer came.
        ASSERT_EQ(0, ::lstat(path.c_str(), &planted));

        stream.print(std::string("body")).get();
        std::error_code error;
        EXPECT_FALSE(DownloadFileStream::commitFileOutputStream(stream, error));
        EXPECT_EQ(std::errc::file_exists, error);
        struct stat after {};
        ASSERT_EQ(0, ::lstat(path.c_str(), &after));
        // Type, inode and device numbers together show that the same node is still there, not a
        // new one made in its place. Permission bits are left out because the umask may have
        // changed them.
        EXPECT_EQ(c.type, after.st_mode & S_IFMT);
        EXPECT_EQ(planted.st_ino, after.st_ino);
        EXPECT_EQ(planted.st_rdev, after.st_rdev);
        // A refused commit still leaves the stream to be discarded. Afterwards the planted node is
        // the only entry, so the unplaced body is gone.
        EXPECT_TRUE(DownloadFileStream::discardFileOutputStream(stream, error)) << error.message();
        EXPECT_EQ(std::vector<std::string>{"a.7z"}, entriesOf(folder.path()));
    }
}

// Starts with an older file at the path, so the test can tell the stream's own output from what
// was there before: "partial" must vanish and "earlier" must stay.
TEST(DownloadFileStreamTest, DiscardingRemovesOnlyTheFileTheStreamWrote) {
    testing_support::TestFolder folder;
    const std::string path = folder.write("a.7z", "earlier");
    Concurrency::streams::ostream stream = DownloadFileStream::openFileOutputStream(path).get();
    stream.print(std::string("partial")).get();
    std::error_code error;
    EXPECT_TRUE(DownloadFileStream::discardFileOutputStream(stream, error)) << error.message();
    EXPECT_FALSE(stream.is_open());
    EXPECT_EQ("earlier", fileContent(path));
    EXPECT_EQ(std::vector<std::string>{"a.7z"}, entriesOf(folder.path()));

    // A stream of another kind is left to its owner.
    Concurrency::streams::ostream other =
        Concurrency::streams::container_buffer<std::vector<uint8_t>>().create_ostream();
    // This stream writes to a vector in memory and did not come from openFileOutputStream, so both
    // calls must report false.
    EXPECT_FALSE(DownloadFileStream::discardFileOutputStream(other, error));
    EXPECT_FALSE(DownloadFileStream::commitFileOutputStream(other, error));
}

}  // namespace
}  // namespace network
