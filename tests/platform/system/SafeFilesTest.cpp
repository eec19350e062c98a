/*
 * Exercises ConfinedFolder and ReadOnlyFile against real files in a temporary folder. The
 * ConfinedFolder tests share a fixture that builds a small tree and opens its root, then ask for
 * links, files and folders by relative path and compare the returned error codes. Results come
 * back through out-parameters, so the refusal tests also check that these stay null and that
 * nothing appeared on disk. The ReadOnlyFile test needs no fixture and makes its own folder.
 */
#include "platform/system/SafeFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/platform/system/support/TmpfsMount.h"

namespace fs = std::filesystem;
using platform::ConfinedFolder;
using testing_support::TestFolder;

namespace {

// Members are destroyed in reverse order, so mRoot goes before the mFolder tree it was opened on.
class ConfinedFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // root/d/e is real; root/l is a link to d; root/f is a file.
        mFolder.makeFolder("root/d/e");
        mFolder.write("root/f", "file");
        fs::create_symlink("d", mFolder / "root/l");
        // A fatal failure in SetUp keeps the test body from running, which is why the tests use
        // mRoot without a null check.
        const std::error_code error = ConfinedFolder::open(mFolder / "root", mRoot);
        ASSERT_FALSE(error) << error.message();
    }

    TestFolder mFolder;
    std::unique_ptr<ConfinedFolder> mRoot;
};

// Targets are followed from the link's own folder. "../../d/./e" at d/e/x goes from depth 2 to 1,
// 0, 1 and 2, so it stays inside; "../.." at d/x goes from 1 to 0 and then above the root.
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
        // Comparing two error_codes compares category as well as number, so the right errno in
        // another category would fail here.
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
    // This is where "l/new" would have landed had any call followed the link l to d.
    EXPECT_FALSE(fs::exists(mFolder / "root/d/new"));
}

// The system ends a name at its first NUL, so each of these would act on a shorter name
// than the one judged: "up" -> "../.." outside the folder, the existing file "f" removed.
TEST_F(ConfinedFolderTest, RefusesANulInANameOrALinkTargetAndMakesNothing) {
    using namespace std::string_literals;
    const std::error_code invalid(EINVAL, std::system_category());
    struct Case {
        const char* name;
        std::string path;
        std::string target;
    };
    // The s suffix keeps the bytes after the NUL; a std::string made from a plain literal would
    // end at it and test nothing.
    const Case cases[] = {
        {"name", "new\0x"s, "d"},
        {"name below a folder", "d/new\0x"s, "d"},
        {"folder in the path", "d\0x/new"s, "d"},
        {"name of an existing file", "f\0x"s, "d"},
        {"target climbing out", "d/up", "../..\0x"s},
        {"target naming a folder", "new", "d\0x"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(mRoot->linkStaysInside(c.path, c.target));
        EXPECT_EQ(mRoot->createLink(c.path, c.target), invalid);
        // These rows have a valid path and only a bad target, so the calls below, which take no
        // target, would succeed and change the tree.
        if (c.target.find('\0') != std::string::npos) continue;
        std::unique_ptr<platform::ConfinedFile> file;
        EXPECT_EQ(mRoot->createFile(c.path, file), invalid);
        EXPECT_FALSE(file);
        EXPECT_EQ(mRoot->makeFolders(c.path), invalid);
        EXPECT_EQ(mRoot->removeEntry(c.path), invalid);
    }
    // The iterator doesn't descend into linked folders, so l is listed without an "l/e". Its order
    // is unspecified, hence the sort.
    std::vector<std::string> items;
    for (const auto& item : fs::recursive_directory_iterator(mFolder / "root"))
        items.push_back(item.path().lexically_relative(mFolder / "root").string());
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, (std::vector<std::string>{"d", "d/e", "f", "l"}));

    std::unique_ptr<ConfinedFolder> folder;
    EXPECT_EQ(ConfinedFolder::open(mFolder / "root" + "\0x"s, folder), invalid);
    std::unique_ptr<platform::ReadOnlyFile> file;
    EXPECT_EQ(platform::ReadOnlyFile::open(mFolder / "root/f" + "\0x"s, file), invalid);
    EXPECT_EQ(platform::ReadOnlyFile::openRegular(mFolder / "root/f" + "\0x"s, file), invalid);
    EXPECT_FALSE(folder);
    EXPECT_FALSE(file);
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
    // The file is still open here, so the emptying must happen on creation and not wait for close.
    EXPECT_EQ(fs::file_size(mFolder / "root/a/b/c/file"), 0u);

    ASSERT_EQ(mRoot->createLink("a/link", "b"), kSuccess);
    // Comparing with std::errc goes by meaning, unlike the exact comparison with kSuccess.
    EXPECT_EQ(mRoot->createLink("a/link", "b"), std::errc::file_exists);
    ASSERT_EQ(mRoot->removeEntry("a/link"), kSuccess);
    EXPECT_FALSE(fs::is_symlink(mFolder / "root/a/link"));
    // Getting this error instead of "no such file" also shows that removing the link left its
    // target alone.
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
    // Only 4 of the 10 bytes lie past offset 6, so the 8-byte buffer is partly filled; a short
    // count is no error.
    ASSERT_FALSE(file->readAt(6, buffer, sizeof buffer, count));
    EXPECT_EQ(std::string(buffer, count), "6789");
    ASSERT_FALSE(file->read(buffer, sizeof buffer, count));
    EXPECT_EQ(std::string(buffer, count), "01234567") << "a read at an offset leaves the position alone";
    // The offsets are the exact end, one far beyond it, and the largest 64-bit value, which would
    // be -1 as a signed offset.
    for (const uint64_t pastTheEnd : {uint64_t{10}, uint64_t{1} << 40, ~uint64_t{0}}) {
        // A stale 99 proves that the call itself sets the count to zero.
        count = 99;
        ASSERT_FALSE(file->readAt(pastTheEnd, buffer, sizeof buffer, count)) << pastTheEnd;
        EXPECT_EQ(count, 0u) << pastTheEnd;
    }
}

}  // namespace
