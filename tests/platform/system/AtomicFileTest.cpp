/*
 * Replaces files through AtomicFile and checks the content, the mode and what else is left in the
 * folder. Counting the folder's entries is how the tests notice a temporary file that was not
 * cleaned up, after success as well as after failure.
 */
#include "platform/system/AtomicFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/platform/system/support/TestEnvironment.h"

using platform::AtomicFile;
using testing_support::fileContent;
using testing_support::TestFolder;

using testing_support::modeOf;

namespace {

TEST(AtomicFileTest, ReplacesContentWithTheGivenModeWhateverTheUmask) {
    TestFolder folder;
    // The old content is longer than the new, so overwriting in place without truncating would
    // leave a tail behind.
    const std::string path = folder.write("key", "an older and longer content");
    // A umask of 0 masks nothing, so the 0600 must come from replace itself. The umask belongs to
    // the whole process and is restored before the first assertion that could end the test.
    const mode_t old = umask(0);
    // The five bytes are a zero, "new" and 0xff; the length is given because the zero comes first.
    const std::string content("\0new\xff", 5);
    const std::error_code error = AtomicFile::replace(path, content.data(), content.size(), 0600);
    umask(old);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(fileContent(path), content);
    EXPECT_EQ(modeOf(path), 0600u);
    // Nothing else is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(AtomicFileTest, LinkAtThePathIsReplacedNotFollowed) {
    TestFolder folder;
    const std::string target = folder.write("elsewhere", "untouched");
    const std::string path = folder / "key";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_FALSE(AtomicFile::replace(path, "k", 1));
    EXPECT_EQ(fileContent(target), "untouched");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(fileContent(path), "k");
}

TEST(AtomicFileTest, FailureLeavesNothingBehind) {
    TestFolder folder;
    const std::string notAFolder = folder.write("file", "x");
    EXPECT_EQ(AtomicFile::replace(notAFolder + "/key", "k", 1), std::errc::not_a_directory);
    EXPECT_EQ(AtomicFile::replace(folder / "missing/key", "k", 1), std::errc::no_such_file_or_directory);
    // A folder in the way cannot be replaced by a file; the new file goes again.
    folder.makeFolder("taken");
    EXPECT_TRUE(AtomicFile::replace(folder / "taken", "k", 1));
    // The two entries are "file" and "taken", which the test made itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 2);
}

}  // namespace
