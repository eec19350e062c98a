#include "platform/system/SafeFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tests/platform/system/support/TestEnvironment.h"

namespace fs = std::filesystem;
using platform::ConfinedFolder;
using testing_support::TestFolder;

namespace {

class ConfinedFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // root/d/e is real; root/l is a link to d; root/f is a file.
        mFolder.makeFolder("root/d/e");
        mFolder.write("root/f", "file");
        fs::create_symlink("d", mFolder / "root/l");
        const std::error_code error = ConfinedFolder::open(mFolder / "root", mRoot);
        ASSERT_FALSE(error) << error.message();
    }

    TestFolder mFolder;
    std::unique_ptr<ConfinedFolder> mRoot;
};

}  // namespace

TEST_F(ConfinedFolderTest, JudgesLinkTargetsOnTheFolderAsItIs) {
    struct Case {
        const char* link;
        const char* target;
        bool inside;
    };
    const Case cases[] = {
        {"x", "d", true},           {"x", ".", true},
        {"d/x", "..", true},        {"d/e/x", "../../d/./e", true},
        {"x", "d/e/..", true},      {"x", "later/names/only", true},  // descends, whatever it becomes
        {"d/x", "../..", false},                                      // above the folder
        {"x", "/etc", false},                                         // absolute
        {"x", "", false},           {"x", "l/..", false},             // ".." out of a link: depends on what the link is
        {"x", "missing/..", false},                                   // ".." out of what may later be made a link
        {"x", "f/..", false},                                         // ".." out of a file
        {"x", "later/../d", false}, {"l/x", "e", false},              // would be made through a link
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.link) + " -> " + c.target);
        EXPECT_EQ(mRoot->linkStaysInside(c.link, c.target), c.inside);
    }
}

TEST_F(ConfinedFolderTest, NeverReachesThroughALink) {
    struct Case {
        const char* name;
        const char* path;
        int error;
    };
    const Case cases[] = {
        {"parent is a link", "l/new", ELOOP},
        {"parent is a file", "f/new", ENOTDIR},
        {"climbs", "d/../../new", EINVAL},
        {"absolute", "/tmp/new", EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::error_code expected(c.error, std::system_category());
        std::unique_ptr<platform::ConfinedFile> file;
        EXPECT_EQ(mRoot->createFile(c.path, file), expected);
        EXPECT_FALSE(file);
        EXPECT_EQ(mRoot->makeFolders(std::string(c.path) + "/deeper"), expected);
        EXPECT_EQ(mRoot->createLink(c.path, "d"), expected);
    }
    // A link at the file's own name is not followed either.
    std::unique_ptr<platform::ConfinedFile> file;
    EXPECT_EQ(mRoot->createFile("l", file), std::error_code(ELOOP, std::system_category()));
    EXPECT_FALSE(fs::exists(mFolder / "root/d/new"));
}

TEST_F(ConfinedFolderTest, MakesWritesAndRemovesBelowItself) {
    const std::error_code kSuccess;
    ASSERT_EQ(mRoot->makeFolders("a/b/c"), kSuccess);
    std::unique_ptr<platform::ConfinedFile> file;
    ASSERT_EQ(mRoot->createFile("a/b/c/file", file), kSuccess);
    ASSERT_EQ(file->write("content", 7), kSuccess);
    ASSERT_EQ(file->setMode(0750), kSuccess);
    ASSERT_EQ(file->close(), kSuccess);
    EXPECT_EQ(file->close(), kSuccess) << "a second close does nothing";
    EXPECT_EQ(fs::file_size(mFolder / "root/a/b/c/file"), 7u);
    EXPECT_EQ(fs::status(mFolder / "root/a/b/c/file").permissions() & fs::perms::all, fs::perms(0750));

    // Creating again empties the file.
    ASSERT_EQ(mRoot->createFile("a/b/c/file", file), kSuccess);
    EXPECT_EQ(fs::file_size(mFolder / "root/a/b/c/file"), 0u);

    ASSERT_EQ(mRoot->createLink("a/link", "b"), kSuccess);
    EXPECT_EQ(mRoot->createLink("a/link", "b"), std::errc::file_exists);
    ASSERT_EQ(mRoot->removeEntry("a/link"), kSuccess);
    EXPECT_FALSE(fs::is_symlink(mFolder / "root/a/link"));
    EXPECT_EQ(mRoot->removeEntry("a/b"), std::errc::is_a_directory);
}

TEST(ReadOnlyFileTest, ReadsFromAnyOffsetAndRefusesWhatIsNoFile) {
    TestFolder folder;
    std::unique_ptr<platform::ReadOnlyFile> file;
    EXPECT_EQ(platform::ReadOnlyFile::open(folder / "missing", file), std::errc::no_such_file_or_directory);
    EXPECT_EQ(platform::ReadOnlyFile::open(folder.path(), file), std::errc::is_a_directory);
    EXPECT_FALSE(file);

    ASSERT_FALSE(platform::ReadOnlyFile::open(folder.write("data", "0123456789"), file));
    EXPECT_EQ(file->size(), 10);
    char buffer[8] = {};
    std::size_t count = 0;
    ASSERT_FALSE(file->readAt(6, buffer, sizeof buffer, count));
    EXPECT_EQ(std::string(buffer, count), "6789");
    ASSERT_FALSE(file->read(buffer, sizeof buffer, count));
    EXPECT_EQ(std::string(buffer, count), "01234567") << "a read at an offset leaves the position alone";
    for (const uint64_t pastTheEnd : {uint64_t{10}, uint64_t{1} << 40, ~uint64_t{0}}) {
        count = 99;
        ASSERT_FALSE(file->readAt(pastTheEnd, buffer, sizeof buffer, count)) << pastTheEnd;
        EXPECT_EQ(count, 0u) << pastTheEnd;
    }
}
