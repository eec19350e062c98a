/*
 * Opens output streams on real files in temporary folders and checks what ends up on disk.
 * Opening, printing and closing hand back tasks, so the tests call get() on each before they look
 * at the file. The later tests change what the path names while a stream is open, to show that
 * writing and discarding follow the opened file and not its name.
 */
#include "Network/HttpRequestManagerStreamHelper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <cpprest/containerstream.h>

#include "tests/platform/support/TestEnvironment.h"

namespace network {
using testing_support::fileContent;

namespace {

namespace fs = std::filesystem;

// Writes through the helper's stream the way a download does, and closes it.
void writeThroughStream(const std::string& path, const std::string& content) {
    // get() waits for the task and rethrows its failure, so a failed open ends the calling test
    // with an exception.
    Concurrency::streams::ostream stream = HttpRequestManagerStreamHelper::openFileOutputStream(path).get();
    stream.print(content).get();
    stream.close().get();
}

TEST(HttpRequestManagerStreamHelperTest, CreatesAnOwnerOnlyFile) {
    testing_support::TestFolder folder;
    const std::string path = folder / "a.7z";
    writeThroughStream(path, "archive");
    EXPECT_EQ("archive", fileContent(path));
    // Equality over the whole set means mode 0600 exactly: one extra group or other bit fails.
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(path).permissions());
}

TEST(HttpRequestManagerStreamHelperTest, EmptiesALongerFileFirst) {
    testing_support::TestFolder folder;
    const std::string path = folder.write("a.7z", "an older and much longer download");
    // Without emptying, the three bytes would replace only "an " and leave "newolder and much
    // longer download".
    writeThroughStream(path, "new");
    EXPECT_EQ("new", fileContent(path));
}

TEST(HttpRequestManagerStreamHelperTest, RefusesWhatCannotBeOpenedSafely) {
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(HttpRequestManagerStreamHelper::openFileOutputStream(c.path).get(), std::system_error);
    }
    // The exception alone would not show this: an open that followed the link and truncated before
    // failing would leave the target empty.
    EXPECT_EQ("keep me", fileContent(target));
}

TEST(HttpRequestManagerStreamHelperTest, KeepsWritingTheFileItOpenedWhenThePathIsReplaced) {
    testing_support::TestFolder folder;
    const std::string path = folder / "a.7z";
    Concurrency::streams::ostream stream = HttpRequestManagerStreamHelper::openFileOutputStream(path).get();
    // A rename moves the name and leaves the open file alone, so the bytes printed later belong in
    // moved.7z.
    fs::rename(path, folder / "moved.7z");
    folder.write("a.7z", "planted");

    stream.print(std::string("body")).get();
    stream.close().get();
    EXPECT_EQ("body", fileContent(folder / "moved.7z"));
    EXPECT_EQ("planted", fileContent(path));
}

TEST(HttpRequestManagerStreamHelperTest, DiscardingRemovesOnlyTheFileTheStreamWrote) {
    testing_support::TestFolder folder;
    const std::string path = folder / "a.7z";
    Concurrency::streams::ostream stream = HttpRequestManagerStreamHelper::openFileOutputStream(path).get();
    stream.print(std::string("partial")).get();
    std::error_code error;
    EXPECT_TRUE(HttpRequestManagerStreamHelper::discardFileOutputStream(stream, error)) << error.message();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(stream.is_open());

    // A file put at the path after the stream opened its own is someone else's.
    Concurrency::streams::ostream replaced = HttpRequestManagerStreamHelper::openFileOutputStream(path).get();
    // Removing the name and writing it again makes a different file, which a check by path alone
    // would delete.
    fs::remove(path);
    folder.write("a.7z", "planted");
    EXPECT_FALSE(HttpRequestManagerStreamHelper::discardFileOutputStream(replaced, error));
    EXPECT_EQ("planted", fileContent(path));

    // A stream of another kind is left to its owner.
    Concurrency::streams::ostream other = Concurrency::streams::container_buffer<std::vector<uint8_t>>().create_ostream();
    EXPECT_FALSE(HttpRequestManagerStreamHelper::discardFileOutputStream(other, error));
}

}  // namespace
}  // namespace network
