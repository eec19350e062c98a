/*
 * Runs FileManager against real files, folders and links in a temporary folder and compares the
 * outcome with what std::filesystem sees. Results are used both as a truth value and as a carrier
 * of the system's error text, so several tests check the exact wording. Two themes recur: an
 * operation refuses to replace what already exists, and a refused or failed operation leaves
 * source and destination as they were. Some tests depend on the machine, needing a second file
 * system, attribute support or the right to act as another user.
 */
#include "platform/FileManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "tests/platform/support/TestEnvironment.h"

namespace fs = std::filesystem;
using platform::FileManager;
using testing_support::fileContent;
using testing_support::TestFolder;

namespace {

// Looks at the link itself, so it is also true for a dangling link, for which fs::exists answers
// false.
bool isLink(const std::string& path) { return fs::is_symlink(fs::symlink_status(path)); }

}  // namespace

TEST(FileManagerTest, ExistenceFollowsLinks) {
    TestFolder folder;
    std::string file = folder.write("f", "x");
    std::string dir = folder.makeFolder("d");
    fs::create_symlink(file, folder / "to-file");
    fs::create_symlink(dir, folder / "to-dir");
    // The target is never created, so the link is there while the item it names is not; exists()
    // has to answer for the target.
    fs::create_symlink(folder / "gone", folder / "dangling");

    EXPECT_TRUE(FileManager::exists(file));
    EXPECT_FALSE(FileManager::isDirectory(file));
    EXPECT_TRUE(FileManager::isDirectory(dir));
    EXPECT_TRUE(FileManager::exists(folder / "to-file"));
    EXPECT_TRUE(FileManager::isDirectory(folder / "to-dir"));
    EXPECT_FALSE(FileManager::exists(folder / "dangling"));
    EXPECT_FALSE(FileManager::exists(folder / "missing"));
    EXPECT_FALSE(FileManager::exists(""));
}

TEST(FileManagerTest, TellsWhetherAPathLiesWithinAFolder) {
    TestFolder folder;
    std::string file = folder.write("a/b/file", "x");
    fs::create_symlink(folder / "a/b", folder / "link");
    EXPECT_TRUE(FileManager::isWithin(file, folder / "a"));
    EXPECT_TRUE(FileManager::isWithin(file, file));
    // Both sides are resolved before they are compared: link/file is really a/b/file, and the
    // slash at the end of the folder makes no difference.
    EXPECT_TRUE(FileManager::isWithin(folder / "link/file", folder / "a/b/"));
    EXPECT_TRUE(FileManager::isWithin(folder / "a/../a/b", folder / "a"));
    EXPECT_FALSE(FileManager::isWithin(folder / "a", file));
    EXPECT_FALSE(FileManager::isWithin(folder.write("ab", "x"), folder / "a"));  // not a prefix match
    // An item that does not exist lies within nothing, although its path text starts with the
    // folder's path.
    EXPECT_FALSE(FileManager::isWithin(folder / "missing", folder.path()));
}

TEST(FileManagerTest, CreatesFoldersWithParentsAndModes) {
    TestFolder folder;
    std::string deep = folder / "a/b/c";
    EXPECT_FALSE(FileManager::createDirectory(deep, false));  // parents missing
    ASSERT_TRUE(FileManager::createDirectory(deep, true, platform::permissions::OwnerOnlyFolder));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(fs::status(deep).permissions() & fs::perms::all, fs::perms::owner_all);
    // The requested mode also goes to the parents made on the way, not just to the last folder.
    EXPECT_EQ(fs::status(folder / "a").permissions() & fs::perms::all, fs::perms::owner_all);

    // Asking for parents does not make an existing folder a success, as it would with mkdir -p.
    // Callers that only want the folder to be there have to check for it themselves.
    auto again = FileManager::createDirectory(deep, true);
    EXPECT_FALSE(again);
    EXPECT_EQ(again.error, "File exists");

    folder.write("file", "x");
    EXPECT_FALSE(FileManager::createDirectory(folder / "file/sub", true));

    ASSERT_TRUE(FileManager::setPermissions(deep, 0750));
    // 0750 is 0700 for the owner plus 0040 and 0010, read and search for the group, with nothing
    // for others.
    EXPECT_EQ(fs::status(deep).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(FileManagerTest, RemovesWholeFoldersWithoutFollowingLinks) {
    TestFolder folder;
    std::string outside = folder.write("outside/keep.txt", "keep");
    folder.write("tree/a/b/file", "x");
    // If removal went through this link, keep.txt outside the tree would be deleted too. Only the
    // link may go.
    fs::create_symlink(folder / "outside", folder / "tree/a/link-to-outside");

    ASSERT_TRUE(FileManager::removeItem(folder / "tree"));
    EXPECT_FALSE(fs::exists(folder / "tree"));
    EXPECT_EQ(fileContent(outside), "keep");

    fs::create_symlink(folder / "gone", folder / "dangling");
    EXPECT_TRUE(FileManager::removeItem(folder / "dangling"));
    // fs::exists would be false here whether or not the link was removed, so the link itself is
    // looked up.
    EXPECT_FALSE(isLink(folder / "dangling"));

    auto missing = FileManager::removeItem(folder / "missing");
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.error, "No such file or directory");
}

TEST(FileManagerTest, MoveNeverReplacesTheDestination) {
    TestFolder folder;
    std::string source = folder.write("source", "new");
    std::string destination = folder.write("destination", "old");
    fs::create_symlink(folder / "gone", folder / "dangling");

    auto result = FileManager::moveItem(source, destination);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.error, "File exists");
    // A dangling link occupies the name even though exists() says false for it, so checking
    // exists() first would not be enough to protect it.
    EXPECT_FALSE(FileManager::moveItem(source, folder / "dangling"));
    EXPECT_EQ(fileContent(destination), "old");
    EXPECT_EQ(fileContent(source), "new");

    ASSERT_TRUE(FileManager::moveItem(source, folder / "moved"));
    EXPECT_EQ(fileContent(folder / "moved"), "new");
    EXPECT_FALSE(fs::exists(source));
    // The source went away with the successful move above, so there is nothing left to move.
    EXPECT_FALSE(FileManager::moveItem(source, folder / "again"));
}

TEST(FileManagerTest, MovesAcrossFileSystemsByCopying) {
    TestFolder folder;
    const std::string otherFs = "/dev/shm";
    struct stat a {}, b {};
    // With equal device numbers a plain rename would do and the copying would go untested. The
    // numbers are compared only after both stat calls have succeeded, since the structures hold
    // nothing useful otherwise.
    if (::stat(otherFs.c_str(), &a) != 0 || ::stat(folder.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to move to";

    std::string tree = folder.makeFolder("app");
    folder.write("app/Contents/MacOS/exe", "binary");
    fs::permissions(folder / "app/Contents/MacOS/exe", fs::perms(0755));
    // The target is relative to Contents, so the link still leads to the executable after the tree
    // has moved.
    fs::create_symlink("MacOS/exe", folder / "app/Contents/link");

    TestFolder target;  // below the system temporary folder, so only used for a unique name
    std::string destination = otherFs + "/" + fs::path(target.path()).filename().string() + "-moved";
    // The streamed expression is evaluated only when the assertion fails, so a successful move is
    // made once.
    ASSERT_TRUE(FileManager::moveItem(tree, destination)) << FileManager::moveItem(tree, destination).error;
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(fileContent(destination + "/Contents/MacOS/exe"), "binary");
    EXPECT_EQ(fs::status(destination + "/Contents/MacOS/exe").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_TRUE(isLink(destination + "/Contents/link"));

    // Back again onto something that exists: refused, both sides untouched.
    folder.makeFolder("app");
    // The source folder was made again just above and is empty. Even an empty folder counts as
    // existing and must not be replaced or merged into.
    EXPECT_FALSE(FileManager::moveItem(destination, tree));
    EXPECT_TRUE(fs::exists(destination + "/Contents/MacOS/exe"));
    // The destination lies in /dev/shm, outside both TestFolders, so the test removes it itself.
    fs::remove_all(destination);
}

TEST(FileManagerTest, CopiesFoldersKeepingLinksAndModes) {
    TestFolder folder;
    folder.write("src/a.txt", "alpha");
    folder.write("src/sub/b.txt", "beta");
    fs::permissions(folder / "src/sub/b.txt", fs::perms(0640));
    fs::create_symlink("sub/b.txt", folder / "src/link");
    fs::create_symlink(folder / "gone", folder / "src/dangling");

    ASSERT_TRUE(FileManager::copyItem(folder / "src", folder / "dst"));
    EXPECT_EQ(fileContent(folder / "dst/a.txt"), "alpha");
    EXPECT_EQ(fileContent(folder / "dst/sub/b.txt"), "beta");
    EXPECT_EQ(fs::status(folder / "dst/sub/b.txt").permissions() & fs::perms::all, fs::perms(0640));
    ASSERT_TRUE(isLink(folder / "dst/link"));
    // The link's text is copied as it stands, so dst/link leads to dst/sub/b.txt and not back into
    // src.
    EXPECT_EQ(fs::read_symlink(folder / "dst/link"), "sub/b.txt");
    EXPECT_TRUE(isLink(folder / "dst/dangling"));
    EXPECT_EQ(fileContent(folder / "src/a.txt"), "alpha");

    auto onto = FileManager::copyItem(folder / "src/a.txt", folder / "dst/a.txt");
    EXPECT_FALSE(onto);
    EXPECT_EQ(onto.error, "File exists");
    EXPECT_FALSE(FileManager::copyItem(folder / "missing", folder / "x"));
    // The failed copy must not have made the destination before noticing that the source is
    // missing.
    EXPECT_FALSE(fs::exists(folder / "x"));

    // Into itself: refused without leaving anything behind.
    EXPECT_FALSE(FileManager::copyItem(folder / "src", folder / "src/sub/copy"));
    EXPECT_FALSE(fs::exists(folder / "src/sub/copy"));
}

TEST(FileManagerTest, AFailedCopyLeavesNoPartialDestination) {
    TestFolder folder;
    folder.write("src/readable", "x");
    std::string secret = folder.write("src/secret", "y");
    // Without permission bits the file is closed to ordinary users, yet root can still read it.
    // That is why the copy below runs as another user.
    fs::permissions(secret, fs::perms::none);
    fs::permissions(folder / "src", fs::perms(0755));
    testing_support::openToEveryone(folder.path());
    // The other user must be able to create dst here. Otherwise the copy would fail before it
    // reached the unreadable file, and the test would pass without checking any cleanup.
    fs::permissions(folder.path(), fs::perms(0777));

    // Copied by a user who cannot read one of the files.
    auto copied = testing_support::runAsNobody([&] {
        return static_cast<bool>(FileManager::copyItem(folder / "src", folder / "dst"));
    });
    // An empty optional says nothing about the copy, so it is ruled out before the value is read.
    ASSERT_TRUE(copied.has_value());
    EXPECT_FALSE(*copied);
    EXPECT_FALSE(fs::exists(folder / "dst"));
}

TEST(FileManagerTest, ReadabilityAndWritabilityAsAnUnprivilegedUser) {
    TestFolder folder;
    testing_support::openToEveryone(folder.path());
    std::string open = folder.write("open", "x");
    std::string closed = folder.write("closed", "x");
    fs::permissions(open, fs::perms(0644));
    fs::permissions(closed, fs::perms(0600));

    EXPECT_TRUE(FileManager::isReadable(closed));  // root
    EXPECT_TRUE(FileManager::isWritable(closed));
    // The optional is compared as a whole. An empty one equals neither true nor false, so a run
    // that gave no answer cannot pass for "not readable".
    EXPECT_EQ(testing_support::runAsNobody([&] { return FileManager::isReadable(open); }), true);
    // 0644 gives others read but not write, while 0600 on the other file gives them neither.
    EXPECT_EQ(testing_support::runAsNobody([&] { return FileManager::isWritable(open); }), false);
    EXPECT_EQ(testing_support::runAsNobody([&] { return FileManager::isReadable(closed); }), false);
    EXPECT_FALSE(FileManager::isReadable(folder / "missing"));
}

TEST(FileManagerTest, AttributesDescribeTheItemItself) {
    TestFolder folder;
    std::string file = folder.write("f", "12345");
    // Setting the date two days back keeps the modification time clearly apart from the moment the
    // file was made.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(48));
    auto attributes = FileManager::attributes(file);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->size, 5);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    // The expected time is 172800 seconds before now, with two minutes allowed for a slow run.
    EXPECT_NEAR(attributes->modificationTime, now - 48 * 3600, 120);
    // Zero is accepted because not every file system records a creation time. A recorded one must
    // be near now and not the backdated modification time.
    EXPECT_TRUE(attributes->creationTime == 0 || std::abs(attributes->creationTime - now) < 120);
    EXPECT_FALSE(FileManager::attributes(folder / "missing"));
}

TEST(FileManagerTest, ListsByModificationDateWithoutHiddenEntries) {
    TestFolder folder;
    auto now = fs::file_time_type::clock::now();
    // Names and creation order both run middle, newest, oldest, which matches neither expected
    // listing, so only sorting by date can pass.
    struct Entry {
        const char* name;
        int hoursAgo;
    } entries[] = {{"middle", 2}, {"newest", 1}, {"oldest", 3}, {".hidden", 4}};
    for (const Entry& e : entries) {
        std::string path = folder.write(e.name, "x");
        fs::last_write_time(path, now - std::chrono::hours(e.hoursAgo));
    }
    folder.makeFolder("folder");
    // At five hours the folder is the oldest entry, which shows that folders are sorted together
    // with files. Were .hidden listed, its four hours would put it between folder and oldest.
    fs::last_write_time(folder / "folder", now - std::chrono::hours(5));

    EXPECT_EQ(FileManager::contentsByModificationDate(folder.path(), true),
              (std::vector<std::string>{"folder", "oldest", "middle", "newest"}));
    EXPECT_EQ(FileManager::contentsByModificationDate(folder.path(), false),
              (std::vector<std::string>{"newest", "middle", "oldest", "folder"}));
    // A folder that cannot be listed gives no value, which differs from an empty list.
    EXPECT_FALSE(FileManager::contentsByModificationDate(folder / "missing", true));
}

TEST(FileManagerTest, ExtendedAttributesLiveInTheUserNamespace) {
    TestFolder folder;
    std::string file = folder.write("f", "x");
    auto set = FileManager::setExtendedAttribute(file, "com.apple.quarantine", "0081;5f;Browser;");
    if (!set) GTEST_SKIP() << "extended attributes not supported here: " << set.error;

    // The attribute was set without the "user." prefix and is read with it: both spellings reach
    // the same attribute.
    auto read = FileManager::readExtendedAttribute(file, "user.com.apple.quarantine", 255);
    EXPECT_EQ(read.status, platform::ExtendedAttributeValue::Status::Found);
    EXPECT_EQ(read.value, "0081;5f;Browser;");
    // The length counts bytes: five for "0081;", three for "5f;" and eight for "Browser;".
    EXPECT_EQ(read.length, 16);

    ASSERT_TRUE(FileManager::removeExtendedAttribute(file, "com.apple.quarantine"));
    auto gone = FileManager::readExtendedAttribute(file, "com.apple.quarantine", 255);
    EXPECT_EQ(gone.status, platform::ExtendedAttributeValue::Status::Missing);
    // The value -1 cannot be mistaken for the length of an empty attribute.
    EXPECT_EQ(gone.length, -1);
    EXPECT_EQ(gone.errorText, "No data available");
    EXPECT_TRUE(FileManager::removeExtendedAttribute(file, "com.apple.quarantine"));  // already gone

    auto noFile = FileManager::readExtendedAttribute(folder / "missing", "com.apple.quarantine", 255);
    EXPECT_EQ(noFile.status, platform::ExtendedAttributeValue::Status::Failed);
    // An attribute already gone counts as removed, but a file that is not there is a failure.
    EXPECT_FALSE(FileManager::removeExtendedAttribute(folder / "missing", "com.apple.quarantine"));
}
