/*
 * Runs FileManager against a real file system. Each test fills a TestFolder of its own with files,
 * folders and links, calls FileManager, and checks most outcomes through std::filesystem or
 * fileContent, so that a wrong answer from the class cannot confirm itself. Calls that change or
 * read an item return a std::error_code, compared with kSuccess or a std::errc; listings and
 * attributes instead come back as values that test false on failure. ASSERT marks the steps on
 * which later lines depend. Some tests switch to an unprivileged user, since root passes the
 * permission checks they are about.
 */
#include "platform/system/FileManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "tests/platform/system/support/FolderReadFailure.h"
#include "tests/platform/system/support/TestEnvironment.h"

namespace fs = std::filesystem;
using platform::FileManager;
using testing_support::fileContent;
using testing_support::TestFolder;

namespace {

// symlink_status looks at the entry itself, so a link whose target is gone still counts as a link.
// fs::exists would follow it and answer false.
bool isLink(const std::string& path) { return fs::is_symlink(fs::symlink_status(path)); }

// A default error_code is value 0 in the system category. Comparing with it checks value and
// category, and on a mismatch gtest prints the code that came instead of a bare false.
const std::error_code kSuccess;

TEST(FileManagerTest, ExistenceFollowsLinks) {
    TestFolder folder;
    std::string file = folder.write("f", "x");
    std::string dir = folder.makeFolder("d");
    fs::create_symlink(file, folder / "to-file");
    fs::create_symlink(dir, folder / "to-dir");
    // The target is never made, so the name is there but following it leads nowhere: exists() must
    // answer for the target, not for the link.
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
    // Gives a/b a second spelling. link/file shares no text with a/b beyond the test folder, so
    // the check on it holds only if links are resolved before the paths are compared.
    fs::create_symlink(folder / "a/b", folder / "link");
    EXPECT_TRUE(FileManager::isWithin(file, folder / "a"));
    // An item counts as lying within itself.
    EXPECT_TRUE(FileManager::isWithin(file, file));
    EXPECT_TRUE(FileManager::isWithin(folder / "link/file", folder / "a/b/"));
    EXPECT_TRUE(FileManager::isWithin(folder / "a/../a/b", folder / "a"));
    EXPECT_FALSE(FileManager::isWithin(folder / "a", file));
    EXPECT_FALSE(FileManager::isWithin(folder.write("ab", "x"), folder / "a"));  // not a prefix match
    // The parent folder exists and the text would match, but a path that leads to nothing lies
    // within no folder.
    EXPECT_FALSE(FileManager::isWithin(folder / "missing", folder.path()));
}

TEST(FileManagerTest, CreatesFoldersWithParentsAndModes) {
    TestFolder folder;
    std::string deep = folder / "a/b/c";
    EXPECT_EQ(FileManager::createDirectory(deep, false), std::errc::no_such_file_or_directory);  // parents missing
    ASSERT_EQ(FileManager::createDirectory(deep, true, platform::permissions::OwnerOnlyFolder), kSuccess);
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(fs::status(deep).permissions() & fs::perms::all, fs::perms::owner_all);
    // The mode goes to the parents made on the way as well, not only to the last folder. Otherwise
    // a private folder could sit below parents open to others.
    EXPECT_EQ(fs::status(folder / "a").permissions() & fs::perms::all, fs::perms::owner_all);

    // A folder that is already there is an error even when parents may be made, so a caller can
    // tell a folder it made from one it found.
    auto again = FileManager::createDirectory(deep, true);
    EXPECT_EQ(again, std::errc::file_exists);
    EXPECT_EQ(again.message(), "File exists");

    folder.write("file", "x");
    EXPECT_EQ(FileManager::createDirectory(folder / "file/sub", true), std::errc::not_a_directory);

    // 0750 is 7 for the owner (read, write, enter), 5 for the group (read, enter) and 0 for
    // others, which is the sum of the three values below.
    ASSERT_EQ(FileManager::setPermissions(deep, 0750), kSuccess);
    EXPECT_EQ(fs::status(deep).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(FileManagerTest, RemovesWholeFoldersWithoutFollowingLinks) {
    TestFolder folder;
    std::string outside = folder.write("outside/keep.txt", "keep");
    folder.write("tree/a/b/file", "x");
    // The removal has to unlink this entry. Following it would empty the folder outside the tree
    // and take keep.txt with it.
    fs::create_symlink(folder / "outside", folder / "tree/a/link-to-outside");

    ASSERT_EQ(FileManager::removeItem(folder / "tree"), kSuccess);
    EXPECT_FALSE(fs::exists(folder / "tree"));
    EXPECT_EQ(fileContent(outside), "keep");

    // A removal that first asked whether the path exists, following links, would take this one for
    // missing and leave it behind.
    fs::create_symlink(folder / "gone", folder / "dangling");
    EXPECT_EQ(FileManager::removeItem(folder / "dangling"), kSuccess);
    EXPECT_FALSE(isLink(folder / "dangling"));

    auto missing = FileManager::removeItem(folder / "missing");
    EXPECT_EQ(missing, std::errc::no_such_file_or_directory);
    EXPECT_EQ(missing.message(), "No such file or directory");
}

TEST(FileManagerTest, MoveNeverReplacesTheDestination) {
    TestFolder folder;
    std::string source = folder.write("source", "new");
    std::string destination = folder.write("destination", "old");
    // A dangling link occupies its name although exists() denies it. A plain rename(2) would
    // replace it without a word, just as it would the regular file.
    fs::create_symlink(folder / "gone", folder / "dangling");

    EXPECT_EQ(FileManager::moveItem(source, destination), std::errc::file_exists);
    EXPECT_EQ(FileManager::moveItem(source, folder / "dangling"), std::errc::file_exists);
    EXPECT_EQ(fileContent(destination), "old");
    EXPECT_EQ(fileContent(source), "new");

    ASSERT_EQ(FileManager::moveItem(source, folder / "moved"), kSuccess);
    EXPECT_EQ(fileContent(folder / "moved"), "new");
    EXPECT_FALSE(fs::exists(source));
    // The first successful move took the source away, so the same call now fails on the source and
    // not on the destination.
    EXPECT_EQ(FileManager::moveItem(source, folder / "again"), std::errc::no_such_file_or_directory);
}

TEST(FileManagerTest, MovesAcrossFileSystemsByCopying) {
    TestFolder folder;
    // Usually a memory file system on Linux, apart from the one that holds the temporary folder.
    // rename(2) cannot cross from one to the other and fails with EXDEV.
    const std::string otherFs = "/dev/shm";
    struct stat a {
    }, b{};
    // Equal device numbers mean that a rename would do, and the copying this test is about would
    // not run.
    if (::stat(otherFs.c_str(), &a) != 0 || ::stat(folder.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to move to";

    std::string tree = folder.makeFolder("app");
    folder.write("app/Contents/MacOS/exe", "binary");
    fs::permissions(folder / "app/Contents/MacOS/exe", fs::perms(0755));
    // The target is relative to the folder of the link, so it means Contents/MacOS/exe wherever
    // the tree ends up.
    fs::create_symlink("MacOS/exe", folder / "app/Contents/link");

    TestFolder target;  // below the system temporary folder, so only used for a unique name
    std::string destination = otherFs + "/" + fs::path(target.path()).filename().string() + "-moved";
    ASSERT_EQ(FileManager::moveItem(tree, destination), kSuccess);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(fileContent(destination + "/Contents/MacOS/exe"), "binary");
    EXPECT_EQ(fs::status(destination + "/Contents/MacOS/exe").permissions() & fs::perms::all, fs::perms(0755));
    // Following the link while copying would have left a second regular file with the bytes of exe
    // here.
    EXPECT_TRUE(isLink(destination + "/Contents/link"));

    // Back again onto something that exists: refused, both sides untouched.
    folder.makeFolder("app");
    EXPECT_EQ(FileManager::moveItem(destination, tree), std::errc::file_exists);
    EXPECT_TRUE(fs::exists(destination + "/Contents/MacOS/exe"));
    // The moved tree lies in /dev/shm, outside both test folders, so the test removes it itself.
    fs::remove_all(destination);
}

TEST(FileManagerTest, CopiesFoldersKeepingLinksAndModes) {
    TestFolder folder;
    folder.write("src/a.txt", "alpha");
    folder.write("src/sub/b.txt", "beta");
    // 0640 is not what a new file gets under the common umask 022 (0644), so finding it on the
    // copy shows that the mode was carried over.
    fs::permissions(folder / "src/sub/b.txt", fs::perms(0640));
    fs::create_symlink("sub/b.txt", folder / "src/link");
    fs::create_symlink(folder / "gone", folder / "src/dangling");

    ASSERT_EQ(FileManager::copyItem(folder / "src", folder / "dst"), kSuccess);
    EXPECT_EQ(fileContent(folder / "dst/a.txt"), "alpha");
    EXPECT_EQ(fileContent(folder / "dst/sub/b.txt"), "beta");
    EXPECT_EQ(fs::status(folder / "dst/sub/b.txt").permissions() & fs::perms::all, fs::perms(0640));
    ASSERT_TRUE(isLink(folder / "dst/link"));
    // The stored text is copied as it stands. Being relative, it now leads to dst/sub/b.txt and no
    // longer to the file in src.
    EXPECT_EQ(fs::read_symlink(folder / "dst/link"), "sub/b.txt");
    EXPECT_TRUE(isLink(folder / "dst/dangling"));
    EXPECT_EQ(fileContent(folder / "src/a.txt"), "alpha");

    EXPECT_EQ(FileManager::copyItem(folder / "src/a.txt", folder / "dst/a.txt"), std::errc::file_exists);
    EXPECT_EQ(FileManager::copyItem(folder / "missing", folder / "x"), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(folder / "x"));

    // Into itself: refused without leaving anything behind.
    EXPECT_EQ(FileManager::copyItem(folder / "src", folder / "src/sub/copy"), std::errc::invalid_argument);
    // A recursive copy that made this folder first could meet its own output while still walking
    // through src.
    EXPECT_FALSE(fs::exists(folder / "src/sub/copy"));
}

TEST(FileManagerTest, AFailedCopyLeavesNoPartialDestination) {
    TestFolder folder;
    folder.write("src/readable", "x");
    std::string secret = folder.write("src/secret", "y");
    // No permission bits at all stop any user but root, who reads the file regardless. That is why
    // the copy runs as another user.
    fs::permissions(secret, fs::perms::none);
    fs::permissions(folder / "src", fs::perms(0755));
    // The other user must be able to reach src and to create dst beside it, so that the unreadable
    // file is the one thing that can make the copy fail.
    testing_support::openToEveryone(folder.path());
    fs::permissions(folder.path(), fs::perms(0777));

    // Copied by a user who cannot read one of the files.
    auto copied = testing_support::runAsNobody([&] { return !FileManager::copyItem(folder / "src", folder / "dst"); });
    // The lambda returns true when copyItem reported no error. Ruling out a missing value first
    // makes sure the false below came from the copy.
    ASSERT_TRUE(copied.has_value());
    EXPECT_FALSE(*copied);
    EXPECT_FALSE(fs::exists(folder / "dst"));
}

TEST(FileManagerTest, ReadsAWholeFileOrSaysWhyNot) {
    TestFolder folder;
    // Larger than one read, with bytes a text reader would stop at or change.
    std::string bytes(40000, 'a');
    // A reader that treats the contents as a C string would stop here, after 3 of 40000 bytes.
    bytes[3] = '\0';
    bytes[20000] = '\n';
    // Held in a signed char this byte is -1, the value of EOF, so a loop that compares characters
    // with EOF would drop it.
    bytes.back() = '\xff';
    const std::string file = folder.write("file", bytes);
    std::string contents = "left over";
    ASSERT_EQ(FileManager::readFile(file, contents), kSuccess);
    EXPECT_EQ(contents, bytes);
    folder.write("empty", "");
    // Reading nothing is a success and must still clear the 40000 bytes left in the string by the
    // read before.
    ASSERT_EQ(FileManager::readFile(folder / "empty", contents), kSuccess);
    EXPECT_EQ(contents, "");
    // A system file that tells no size still reads to its end.
    ASSERT_EQ(FileManager::readFile("/proc/self/cmdline", contents), kSuccess);
    EXPECT_FALSE(contents.empty());

    contents = "kept";
    EXPECT_EQ(FileManager::readFile(folder / "missing", contents).value(), ENOENT);
    // Linux lets a folder be opened for reading and fails only at the read itself, so the caller's
    // string may be changed only after reading has worked.
    EXPECT_EQ(FileManager::readFile(folder.path(), contents).value(), EISDIR);
    EXPECT_EQ(contents, "kept");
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
    // The result is an optional. An empty one equals neither true nor false, so a run that gave no
    // answer fails these checks instead of passing as a refusal.
    EXPECT_EQ(testing_support::runAsNobody([&] { return FileManager::isReadable(open); }), true);
    EXPECT_EQ(testing_support::runAsNobody([&] { return FileManager::isWritable(open); }), false);
    EXPECT_EQ(testing_support::runAsNobody([&] { return FileManager::isReadable(closed); }), false);
    EXPECT_FALSE(FileManager::isReadable(folder / "missing"));
}

TEST(FileManagerTest, AttributesDescribeTheItemItself) {
    TestFolder folder;
    std::string file = folder.write("f", "12345");
    // Moves the modification time two days back while the creation time stays at now, so that
    // neither can pass for the other.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(48));
    auto attributes = FileManager::attributes(file);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->size, 5);
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // 48 * 3600 is 172800 seconds. The 120 seconds of tolerance cover a slow run and are far too
    // few to hide a mix-up of the two times.
    EXPECT_NEAR(attributes->modificationTime, now - 48 * 3600, 120);
    // Zero is accepted for a creation time that is not known. Any other value has to be close to
    // now, as the file was just made.
    EXPECT_TRUE(attributes->creationTime == 0 || std::abs(attributes->creationTime - now) < 120);
    EXPECT_FALSE(FileManager::attributes(folder / "missing"));
}

TEST(FileManagerTest, ListsByModificationDateWithoutHiddenEntries) {
    TestFolder folder;
    auto now = fs::file_time_type::clock::now();
    // The entries are written in neither age nor name order, so a listing left in either of those
    // orders does not pass.
    struct Entry {
        const char* name;
        int hoursAgo;
    } entries[] = {{"middle", 2}, {"newest", 1}, {"oldest", 3}, {".hidden", 4}};
    for (const Entry& e : entries) {
        std::string path = folder.write(e.name, "x");
        fs::last_write_time(path, now - std::chrono::hours(e.hoursAgo));
    }
    folder.makeFolder("folder");
    fs::last_write_time(folder / "folder", now - std::chrono::hours(5));

    // True puts the oldest first: 5, 3, 2 and 1 hours ago. The hidden entry, 4 hours old, would
    // stand between folder and oldest if it were listed.
    EXPECT_EQ(FileManager::contentsByModificationDate(folder.path(), true),
              (std::vector<std::string>{"folder", "oldest", "middle", "newest"}));
    EXPECT_EQ(FileManager::contentsByModificationDate(folder.path(), false),
              (std::vector<std::string>{"newest", "middle", "oldest", "folder"}));
    // A folder that cannot be listed gives no value, which differs from the empty list of an empty
    // folder.
    EXPECT_FALSE(FileManager::contentsByModificationDate(folder / "missing", true));
}

// The system ends a listing and fails part-way through it alike: a read error after 5 of 21
// entries is no listing of 5, and what works through a listing stops with the error.
TEST(FileManagerTest, AFolderThatCouldNotBeReadWholeIsNoShorterFolder) {
    TestFolder folder;
    const std::string tree = folder.makeFolder("tree");
    for (int i = 0; i < 21; ++i) folder.write("tree/item" + std::to_string(i), "x");
    ASSERT_EQ(FileManager::listFolder(tree)->size(), 21u);
    {
        // Lasts until the end of the block. Each listing of tree gets five entries before EIO, so
        // the removal at the end still deletes five of them and 21 - 5 = 16 remain.
        testing_support::ScopedFolderReadFailure failing({5, EIO, tree});
        EXPECT_FALSE(FileManager::listFolder(tree));
        EXPECT_FALSE(FileManager::contentsByModificationDate(tree, true));
        EXPECT_EQ(FileManager::copyItem(tree, folder / "copy"), std::errc::io_error);
        EXPECT_FALSE(fs::exists(folder / "copy")) << "a failed copy leaves nothing";
        // Comes last in the block because it changes tree, which the calls above need with its 21
        // entries.
        EXPECT_EQ(FileManager::removeItem(tree), std::errc::io_error);
        EXPECT_TRUE(fs::exists(tree)) << "a folder not emptied stays";
    }
    EXPECT_EQ(FileManager::listFolder(tree)->size(), 16u) << "5 went before the read failed";
    EXPECT_EQ(FileManager::contentsByModificationDate(tree, true)->size(), 16u);
}

TEST(FileManagerTest, ExtendedAttributesLiveInTheUserNamespace) {
    TestFolder folder;
    std::string file = folder.write("f", "x");
    // The name is given without a namespace, and the read below finds it under "user.", where
    // Linux lets ordinary processes keep attributes. Reading accepts the name with or without that
    // prefix.
    auto set = FileManager::setExtendedAttribute(file, "com.apple.quarantine", "0081;5f;Browser;");
    // Only a file system without extended attributes is a reason to skip; any other error is a fault.
    if (set == std::errc::operation_not_supported) GTEST_SKIP() << "this file system has no extended attributes";
    ASSERT_FALSE(set) << set.message();

    std::string value;
    ASSERT_EQ(FileManager::readExtendedAttribute(file, "user.com.apple.quarantine", 255, value), kSuccess);
    EXPECT_EQ(value, "0081;5f;Browser;");
    std::string untouched = "kept";
    // The value has 16 bytes, so a limit of 4 is refused as a whole instead of giving the first 4
    // bytes.
    EXPECT_EQ(FileManager::readExtendedAttribute(file, "com.apple.quarantine", 4, untouched),
              std::errc::result_out_of_range);
    // getxattr(2) takes a size of 0 as a question for the length and succeeds, so a limit of 0
    // would look like a good read if it were not told apart.
    EXPECT_EQ(FileManager::readExtendedAttribute(file, "com.apple.quarantine", 0, untouched),
              std::errc::result_out_of_range);
    EXPECT_EQ(untouched, "kept") << "a failed read leaves the value alone";

    ASSERT_EQ(FileManager::removeExtendedAttribute(file, "com.apple.quarantine"), kSuccess);
    auto gone = FileManager::readExtendedAttribute(file, "com.apple.quarantine", 255, value);
    // Linux reports a missing attribute as ENODATA, which std::errc calls no_message_available. A
    // missing file gives ENOENT instead, so callers can tell the two apart.
    EXPECT_EQ(gone, std::errc::no_message_available);
    EXPECT_EQ(gone.message(), "No data available");
    EXPECT_EQ(FileManager::removeExtendedAttribute(file, "com.apple.quarantine"), kSuccess);  // already gone

    EXPECT_EQ(FileManager::readExtendedAttribute(folder / "missing", "com.apple.quarantine", 255, value),
              std::errc::no_such_file_or_directory);
    // Removing forgives an attribute that is not there, but not a file that is not there.
    EXPECT_EQ(FileManager::removeExtendedAttribute(folder / "missing", "com.apple.quarantine"),
              std::errc::no_such_file_or_directory);
}

}  // namespace
