/*
 * Exercises ConfinedFolder, which creates, writes and removes entries below an opened folder
 * without leaving it through links, ".." or absolute paths. The fixture builds a small tree with a
 * real folder, a link and a file, and opens its root. One test only judges link targets, one
 * expects refusals with exact error numbers, and one goes through the permitted operations in
 * order. Failures come back as a false result plus an errno value in the last argument.
 */
#include "platform/SafeFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tests/platform/support/TestEnvironment.h"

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
        int error = 0;
        mRoot = ConfinedFolder::open(mFolder / "root", error);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use mRoot
        // without checking it for null.
        ASSERT_TRUE(mRoot) << error;
    }

    // Members are destroyed in reverse order, so the opened root is given up before the folder it
    // lies in.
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
    // Targets are followed from the folder holding the link. For d/e/x, "../../d/./e" climbs from
    // d/e to the root and comes down again, which is inside. For d/x, "../.." climbs two levels
    // from a depth of one and leaves the root.
    const Case cases[] = {
        {"x", "d", true},
        {"x", ".", true},
        {"d/x", "..", true},
        {"d/e/x", "../../d/./e", true},
        {"x", "d/e/..", true},
        {"x", "later/names/only", true},   // descends, whatever it becomes
        {"d/x", "../..", false},           // above the folder
        {"x", "/etc", false},              // absolute
        {"x", "", false},
        {"x", "l/..", false},              // ".." out of a link: depends on what the link is
        {"x", "missing/..", false},        // ".." out of what may later be made a link
        {"x", "f/..", false},              // ".." out of a file
        {"x", "later/../d", false},
        {"l/x", "e", false},               // would be made through a link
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
        // The error is reset before each call, so a number left by the previous call cannot
        // satisfy the check.
        int error = 0;
        EXPECT_FALSE(mRoot->createFile(c.path, error));
        EXPECT_EQ(error, c.error);
        error = 0;
        // The added part makes the whole case path a parent to be walked through: "l/new/deeper"
        // still has to pass the link l.
        EXPECT_FALSE(mRoot->makeFolders(std::string(c.path) + "/deeper", error));
        EXPECT_EQ(error, c.error);
        error = 0;
        EXPECT_FALSE(mRoot->createLink(c.path, "d", error));
        EXPECT_EQ(error, c.error);
    }
    // A link at the file's own name is not followed either.
    int error = 0;
    EXPECT_FALSE(mRoot->createFile("l", error));
    EXPECT_EQ(error, ELOOP);
    // Had l been followed, "l/new" would have appeared as d/new.
    EXPECT_FALSE(fs::exists(mFolder / "root/d/new"));
}

TEST_F(ConfinedFolderTest, MakesWritesAndRemovesBelowItself) {
    int error = 0;
    ASSERT_TRUE(mRoot->makeFolders("a/b/c", error)) << error;
    auto file = mRoot->createFile("a/b/c/file", error);
    ASSERT_TRUE(file) << error;
    ASSERT_TRUE(file->write("content", 7, error));
    ASSERT_TRUE(file->setMode(0750, error));
    ASSERT_TRUE(file->close(error));
    EXPECT_EQ(fs::file_size(mFolder / "root/a/b/c/file"), 7u);
    EXPECT_EQ(fs::status(mFolder / "root/a/b/c/file").permissions() & fs::perms::all, fs::perms(0750));

    // Creating again empties the file.
    ASSERT_TRUE(mRoot->createFile("a/b/c/file", error));
    EXPECT_EQ(fs::file_size(mFolder / "root/a/b/c/file"), 0u);

    ASSERT_TRUE(mRoot->createLink("a/link", "b", error));
    // Unlike createFile, which empties an existing file, createLink leaves an existing entry alone
    // and reports it.
    EXPECT_FALSE(mRoot->createLink("a/link", "b", error));
    EXPECT_EQ(error, EEXIST);
    ASSERT_TRUE(mRoot->removeEntry("a/link", error));
    EXPECT_FALSE(fs::is_symlink(mFolder / "root/a/link"));
    EXPECT_FALSE(mRoot->removeEntry("a/b", error));
    // The folder still holds c, yet the error is EISDIR and not ENOTEMPTY: it is refused for being
    // a folder, whatever it contains.
    EXPECT_EQ(error, EISDIR);
}
