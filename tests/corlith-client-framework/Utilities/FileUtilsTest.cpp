/*
 * Runs FileUtils against real files and checks three things together: the returned value, what is
 * left on disk, and the text that was logged. The log matters because several calls return the
 * same value for different outcomes, such as a size of 0 for an empty file, a missing one and one
 * that timed out. Tests share a fixture that supplies the object under test, a folder to work in
 * and a log capture. Some expectations rest on POSIX behaviour: pipes, sockets, symbolic links,
 * permission bits and extended attributes.
 */
#include "Utilities/FileUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Core/Assert.h"
#include "platform/system/FileManager.h"
#include "platform/system/Thread.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

namespace fs = std::filesystem;
using testing_support::fileContent;
using testing_support::TestFolder;

namespace {

// Counts threads so that a test can compare the number before and after a call. A failure to list
// them is reported as a test failure, since a count of 0 on both sides would otherwise compare as
// equal.
size_t threadCount() {
    std::vector<int> ids;
    EXPECT_FALSE(platform::thread::listIds(ids));
    return ids.size();
}

// Directory listings come in no guaranteed order, so they are sorted before being compared. The
// list is taken by value, which leaves the caller's own copy in its original order.
std::vector<std::string> sorted(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
}

// GoogleTest constructs a new fixture for each test, so each one gets its own capture, and the
// exact message lists and counts below refer to that test's calls.
class FileUtilsTest : public ::testing::Test {
protected:
    FileUtils mFiles;
    TestFolder mFolder;
    testsupport::LogCapture mLog;
};

TEST_F(FileUtilsTest, MakesFoldersOnlyWhereNothingIs) {
    std::string deep = mFolder / "a/b/c";
    std::string file = mFolder.write("file", "x");

    EXPECT_TRUE(mFiles.mkdirIfNotExists(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(mFiles.mkdirIfNotExists(deep));    // already there
    EXPECT_FALSE(mFiles.createDirectories(deep));  // but not made again
    // A regular file at the path is a failure, so true from mkdirIfNotExists means that a folder
    // is there, whether new or old.
    EXPECT_FALSE(mFiles.mkdirIfNotExists(file));
    EXPECT_FALSE(mFiles.createDirectories(file));
    EXPECT_TRUE(mFiles.mkdir(mFolder / "d/e"));
    EXPECT_TRUE(mFiles.isDirectory(mFolder / "d/e"));
    EXPECT_FALSE(mFiles.isDirectory(file));
    EXPECT_TRUE(mFiles.exists(file));
    EXPECT_FALSE(mFiles.exists(mFolder / "missing"));
}

TEST_F(FileUtilsTest, RemovesFilesAndWholeFolders) {
    mFolder.write("tree/sub/file", "x");
    EXPECT_TRUE(mFiles.remove(mFolder / "tree"));
    EXPECT_FALSE(fs::exists(mFolder / "tree"));

    EXPECT_FALSE(mFiles.removeFile(mFolder / "missing"));
    // The whole message is compared, and it ends after the colon: the path is not part of the
    // logged text.
    EXPECT_EQ(mLog.messagesWith("Failed to remove. File does not exist: "),
              std::vector<std::string>{"Failed to remove. File does not exist: "});

    mFolder.write("full/file", "x");
    mFolder.makeFolder("empty");
    // A folder with content is refused and its content stays, in contrast to remove, which takes
    // the whole tree.
    EXPECT_FALSE(mFiles.removeEmptyDirectory(mFolder / "full"));
    EXPECT_TRUE(fs::exists(mFolder / "full/file"));
    EXPECT_TRUE(mFiles.removeEmptyDirectory(mFolder / "empty"));
    EXPECT_FALSE(fs::exists(mFolder / "empty"));
}

TEST_F(FileUtilsTest, RenameNeverReplacesTheDestination) {
    std::string source = mFolder.write("source", "new");
    std::string destination = mFolder.write("destination", "old");

    // The returned error string is empty even though the rename failed. The reason, the system's
    // text for an existing target, is found in the log, so callers have to test the bool.
    EXPECT_EQ(mFiles.renameWithError(source, destination), std::make_pair(false, std::string()));
    EXPECT_EQ(fileContent(destination), "old");
    EXPECT_EQ(mLog.messagesWith("Error trying to rename "),
              std::vector<std::string>{"Error trying to rename " + source + " to " + destination +
                                       " with an error File exists"});

    EXPECT_TRUE(mFiles.rename(source, mFolder / "moved"));
    EXPECT_EQ(fileContent(mFolder / "moved"), "new");

    // The source was moved away just above, so this second attempt takes the path for a missing
    // source, which has its own message.
    EXPECT_FALSE(mFiles.rename(source, mFolder / "again"));
    EXPECT_EQ(mLog.messagesWith("Unable to rename file."),
              std::vector<std::string>{"Unable to rename file. File does not exist at original path: " + source});
}

TEST_F(FileUtilsTest, MoveDirectoryIsNotAvailable) {
    std::string expression, message;
    // The assert hook is a global, and this lambda captures locals by reference. It has to be
    // reset before the test returns, or a later assertion would write to destroyed strings.
    corlith::overrideable::g_corlithAssertFunc = [&](const std::string&, int, const std::string&, const std::string& e,
                                                     const std::string& m) {
        expression = e;
        message = m;
    };
    std::string source = mFolder.makeFolder("source");
    // A value preset here and found unchanged at the end shows that moveDirectory does not write
    // to its error argument. A caller therefore cannot learn from it that nothing was moved.
    std::error_code error = std::make_error_code(std::errc::interrupted);

    mFiles.moveDirectory(source, mFolder / "destination", error);
    corlith::overrideable::g_corlithAssertFunc = nullptr;

    EXPECT_EQ(expression, "false");
    EXPECT_EQ(message, "Not implemented!");
    EXPECT_TRUE(fs::exists(source));
    EXPECT_FALSE(fs::exists(mFolder / "destination"));
    EXPECT_EQ(error, std::make_error_code(std::errc::interrupted));
}

TEST_F(FileUtilsTest, ListsFolderEntries) {
    std::string x = mFolder.makeFolder("x");
    mFolder.makeFolder("x/a/deeper");
    mFolder.makeFolder("x/.hidden");
    mFolder.makeFolder("x/.cache/inner");
    mFolder.write("x/f", "1");
    mFolder.write("x/a/g", "2");
    mFolder.write("x/.cache/inner/h", "3");
    mFolder.write("x/.dotfile", "4");
    fs::create_symlink(x, x + "/a/loop");  // a link back up must not be followed

    // getDirs returns files as well as folders, one level deep, and leaves out names that start
    // with a dot. The path is prefixed as given plus a slash, so a trailing slash in the argument
    // shows up doubled in the results.
    EXPECT_EQ(sorted(mFiles.getDirs(x)), (std::vector<std::string>{x + "/a", x + "/f"}));
    EXPECT_EQ(sorted(mFiles.getDirs(x + "/")), (std::vector<std::string>{x + "//a", x + "//f"}));
    EXPECT_TRUE(mFiles.getDirs(mFolder / "missing").empty());

    // The recursive form has other rules than getDirs: folders only, hidden ones included. The
    // link a/loop is neither listed nor entered; following it would lead back to x again and
    // again.
    EXPECT_EQ(
        sorted(mFiles.getDirsRecursive(x)),
        (std::vector<std::string>{x + "/.cache", x + "/.cache/inner", x + "/.hidden", x + "/a", x + "/a/deeper"}));

    // getFiles gives bare names, whereas getFilesRecursive below gives full paths. Both include
    // files whose names start with a dot.
    EXPECT_EQ(sorted(mFiles.getFiles(x)), (std::vector<std::string>{".dotfile", "f"}));
    EXPECT_TRUE(mFiles.getFiles(mFolder / "missing").empty());

    std::vector<std::string> files = mFiles.getFilesRecursive(x);
    EXPECT_EQ(sorted(files), (std::vector<std::string>{x + "/.cache/inner/h", x + "/.dotfile", x + "/a/g", x + "/f"}));
}

TEST_F(FileUtilsTest, ListsEntriesByDate) {
    auto now = fs::file_time_type::clock::now();
    // The ages are written in an order that differs from both the alphabetical and the date order,
    // so a list that was not sorted by date would not match by accident.
    for (auto [name, hours] : {std::pair<const char*, int>{"b", 1}, {"a", 3}, {"c", 2}, {".hidden", 4}})
        fs::last_write_time(mFolder.write(name, "x"), now - std::chrono::hours(hours));

    // True means oldest first: a is 3 hours old, c 2 and b 1. The hidden file, at 4 hours, would
    // lead this list if dot names were included.
    EXPECT_EQ(mFiles.getEntriesSortedByDate(mFolder.path(), true), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(mFiles.getEntriesSortedByDate(mFolder.path(), false), (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_TRUE(mFiles.getEntriesSortedByDate(mFolder / "missing", true).empty());
}

// A name that consists of nothing but the suffix is kept, so ".log" survives while "a.log" goes.
// Folders are kept even when their names match.
TEST_F(FileUtilsTest, RemovesOnlyFilesLongerThanTheSuffix) {
    mFolder.write("a.log", "x");
    mFolder.write(".log", "x");
    mFolder.write("b.txt", "x");
    mFolder.makeFolder("c.log");

    mFiles.removeFilesWithSuffix(mFolder.path(), ".log");
    EXPECT_FALSE(fs::exists(mFolder / "a.log"));
    EXPECT_TRUE(fs::exists(mFolder / ".log"));
    EXPECT_TRUE(fs::exists(mFolder / "b.txt"));
    EXPECT_TRUE(fs::exists(mFolder / "c.log"));
}

// The extension is taken from the last dot of the whole path, not of its last component, so
// "a.b/c" yields ".b/c". A trailing dot counts as the extension "." here, while
// FileUtilsShared::getFileExtension gives an empty string for "file.". An empty path gets a
// separator appended and becomes "/", which is no longer relative.
TEST_F(FileUtilsTest, PathPieces) {
    struct Case {
        const char* path;
        const char* withSeparator;
        const char* dir;
        const char* name;
        const char* extension;
        bool absolute;
    } cases[] = {
        {"/a/b/c.txt", "/a/b/c.txt/", "/a/b/", "c.txt", ".txt", true},
        {"a.b/c", "a.b/c/", "a.b/", "c", ".b/c", false},
        {"dir/", "dir/", "dir/", "", "", false},
        {"archive", "archive/", "", "archive", "", false},
        {"end.", "end./", "", "end.", ".", false},
        {"", "/", "", "", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mFiles.appendSeparatorIfMissing(c.path), c.withSeparator) << c.path;
        EXPECT_EQ(mFiles.getDirName(c.path), c.dir) << c.path;
        EXPECT_EQ(mFiles.getFileName(c.path), c.name) << c.path;
        EXPECT_EQ(mFiles.getExtension(c.path), c.extension) << c.path;
        EXPECT_EQ(mFiles.isPathAbsolute(c.path), c.absolute) << c.path;
    }
    EXPECT_EQ(mFiles.getSeparator(), "/");
    EXPECT_EQ(mFiles.getPathSeparator(), "/");
    // One separator goes between each two pieces, and nothing is collapsed or skipped. "/a/"
    // followed by "b" gives "/a//b", and the empty piece adds a second slash before "c".
    EXPECT_EQ(mFiles.join({"/a/", "b", "", "c"}), "/a//b//c");
    EXPECT_EQ(mFiles.getFileSizeString(1536), "2 KB");
    EXPECT_EQ(mFiles.removeFileExtension("a.b.c"), "a.b");
}

TEST_F(FileUtilsTest, FileSizes) {
    EXPECT_EQ(mFiles.getFileSize(mFolder.write("five", "12345")), 5);
    EXPECT_EQ(mFiles.getFileSize(mFolder.write("empty", "")), 0);

    // A missing file has the same size as an empty one, 0. The log tells them apart, though it
    // names the folder and not the file.
    EXPECT_EQ(mFiles.getFileSize(mFolder / "sub/missing"), 0);
    EXPECT_EQ(mLog.messagesWith("File does not exist in directory: "),
              std::vector<std::string>{"File does not exist in directory: " + mFolder / "sub/"});
}

TEST_F(FileUtilsTest, FileSizeOfAFileThatCannotBeOpenedIsMinusOne) {
    // A socket file exists but cannot be opened like a regular file. That gives -1, distinct from
    // the 0 for a missing file, so callers have to expect negative sizes.
    std::string socket = mFolder / "socket";
    ASSERT_TRUE(testing_support::makeSocketFile(socket));
    ASSERT_TRUE(mFiles.exists(socket));
    EXPECT_EQ(mFiles.getFileSize(socket), -1);
}

TEST_F(FileUtilsTest, FileSizeGivesUpAfterOneSecondAndLeavesNoThreadBehind) {
    // Opening a pipe nobody writes to never finishes: a file system that does not answer.
    std::string pipe = mFolder / "pipe";
    ASSERT_TRUE(testing_support::makeFifo(pipe));
    const std::string file = mFolder.write("file", "1234");
    // This call has to come before the count. The measuring thread would otherwise be started
    // between the two counts and look like a leak.
    EXPECT_EQ(mFiles.getFileSize(file), 4);  // the measuring thread exists from here on
    const size_t threadsBefore = threadCount();

    // The second call is made while the first one's open still hangs. It has to time out in the
    // same way instead of waiting for the stuck measurement or starting another thread.
    for (int call = 0; call < 2; ++call) {
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(mFiles.getFileSize(pipe), 0);
        // The bound is far above the one-second limit, so a slow machine does not fail the test
        // while a call that truly hangs still would.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    }
    EXPECT_EQ(
        mLog.messagesWith("Error calculating file size"),
        std::vector<std::string>(2, "Error calculating file size for file in directory: " + mFolder.path() + "/"));
    // However many calls the hung file system has, it holds one thread.
    EXPECT_EQ(threadCount(), threadsBefore);

    // Opening the write end lets the blocked open of the read end finish, which frees the
    // measuring thread.
    std::ofstream release(pipe);  // the file system answers again
    // The thread may need a moment to get through the old work, and a call made meanwhile can
    // still time out with 0, hence the repeated attempts.
    EXPECT_TRUE(testsupport::waitUntil([&] { return mFiles.getFileSize(file) == 4; }));
}

TEST_F(FileUtilsTest, Attributes) {
    std::string file = mFolder.write("file", "1234");
    FileAttributes found = mFiles.getFileAttributes(file);
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.size, 4);
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The modification time is in seconds since the Unix epoch. The two minutes of tolerance allow
    // for a clock that differs from the file system's.
    EXPECT_NEAR(found.modificationTime, now, 120);

    // The size of a missing file is -1 here but 0 from getFileSize, so the two are not
    // interchangeable in a check for existence; the found flag is the one to use.
    FileAttributes missing = mFiles.getFileAttributes(mFolder / "missing");
    EXPECT_FALSE(missing.found);
    EXPECT_EQ(missing.size, -1);
    EXPECT_EQ(missing.creationTime, 0);
    EXPECT_EQ(missing.modificationTime, 0);
}

TEST_F(FileUtilsTest, UniqueDownloadPaths) {
    std::string d = mFolder.path() + "/";
    EXPECT_EQ(mFiles.getUniqueDownloadPath(d, "a.7z"), d + "a.7z");
    mFolder.write("a.7z", "");
    EXPECT_EQ(mFiles.getUniqueDownloadPath(d, "a.7z"), d + "a(1).7z");
    // With the plain name and (1) to (98) all taken, the search ends and the plain path comes
    // back. The result can thus name an existing file, and a caller must not assume that the path
    // is free.
    for (int n = 1; n <= 98; ++n) mFolder.write("a(" + std::to_string(n) + ").7z", "");
    EXPECT_EQ(mFiles.getUniqueDownloadPath(d, "a.7z"), d + "a.7z");  // every candidate taken
    // Characters that are not allowed in a name, separators among them, become underscores before
    // the folder is prefixed. "../escape.txt" therefore stays inside d as one odd name instead of
    // climbing out of it.
    EXPECT_EQ(mFiles.getUniqueDownloadPath(d, "x:y.txt"), d + "x_y.txt");
    EXPECT_EQ(mFiles.getUniqueDownloadPath(d, "../escape.txt"), d + ".._escape.txt");

    // The identifier is stripped first, then an underscore and the two extra strings are put in
    // front of the extension: "report" + "_" + "T" + "S" + ".pdf". If that name is taken, the
    // counter follows them, as in "report_TS(1).pdf".
    const std::string named = "report_{123e4567-e89b-12d3-a456-426614174000}.pdf";
    EXPECT_EQ(mFiles.getUniqueDownloadPath(d, named, "T", "S"), d + "report_TS.pdf");
    mFolder.write("report_TS.pdf", "");
    EXPECT_EQ(mFiles.getUniqueDownloadPath(d, named, "T", "S"), d + "report_TS(1).pdf");
}

TEST_F(FileUtilsTest, CopiesReplaceTheDestination) {
    std::string source = mFolder.write("src/file", "new content");
    std::string destination = mFolder.write("dst/file", "old");

    EXPECT_TRUE(mFiles.copyFile(source, destination));
    EXPECT_EQ(fileContent(destination), "new content");
    // The log entry names the two folders, each with its trailing slash, and leaves out the file
    // names.
    EXPECT_EQ(mLog.messagesWith("Copying file from "),
              std::vector<std::string>{"Copying file from " + mFolder / "src/" + " to " + mFolder / "dst/"});

    // copyItem takes a whole folder, and the destination need not exist beforehand.
    EXPECT_TRUE(mFiles.copyItem(mFolder / "src", mFolder / "copy"));
    EXPECT_EQ(fileContent(mFolder / "copy/file"), "new content");

    EXPECT_FALSE(mFiles.copyFile(mFolder / "missing", mFolder / "dst/other"));
    EXPECT_EQ(mLog.messagesWith("Error  copying file ").size(), 1u);
}

// A copy replaces its destination, so a destination that is the source, or a folder that holds it,
// would destroy the source before it was read. The three calls cover the same path, the direct
// parent, and a more distant ancestor with the source spelled through "./". Comparing the path
// strings alone would miss the last two.
TEST_F(FileUtilsTest, ACopyNeverDeletesItsOwnSource) {
    std::string file = mFolder.write("a/file", "precious");
    EXPECT_FALSE(mFiles.copyFile(file, file));
    EXPECT_FALSE(mFiles.copyFile(file, mFolder / "a"));
    EXPECT_FALSE(mFiles.copyItem(mFolder / "a/./file", mFolder.path()));
    EXPECT_EQ(fileContent(file), "precious");
    EXPECT_EQ(mLog.messagesWith("Error  copying file ").size(), 3u);
}

// Equal sizes count as equal files: "abc" and "xyz" are both 3 bytes, so nothing is copied. False
// means that no copy was made, which includes a missing source, and is no proof that the contents
// match.
TEST_F(FileUtilsTest, CopyIfDifferentComparesOnlySizes) {
    std::string source = mFolder.write("source", "abc");
    std::string sameSize = mFolder.write("same", "xyz");
    std::string otherSize = mFolder.write("other", "longer");

    EXPECT_FALSE(mFiles.copyFileIfDifferent(source, sameSize));
    EXPECT_EQ(fileContent(sameSize), "xyz");
    EXPECT_TRUE(mFiles.copyFileIfDifferent(source, otherSize));
    EXPECT_EQ(fileContent(otherSize), "abc");
    EXPECT_FALSE(mFiles.copyFileIfDifferent(mFolder / "missing1", mFolder / "missing2"));
    EXPECT_FALSE(fs::exists(mFolder / "missing2"));
}

TEST_F(FileUtilsTest, ReadsLines) {
    struct Case {
        const char* content;
        int lineNumber;
        const char* specified;
        const char* first;
        const char* last;
    } cases[] = {
        {"a\nb\n", 2, "b", "a", "b"},
        {"a\nb\n", 3, "", "a", "b"},
        {"a\nb", 3, "b", "a", ""},
        {"a\nb", 0, "", "a", ""},
        {"abc\ndef\n", 1, "abc", "abc", "def"},
        {"abc\n", 1, "abc", "abc", ""},
        {"one\ntwo\nthree", 2, "two", "one", "three"},
        {"one\na", 1, "one", "one", ""},  // last line too short to be found
        {"one\ntwo\nthree\n", -1, "", "one", "three"},
        {"", 1, "", "", ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Each row gets a file of its own, so no row can read what an earlier one wrote.
        std::string path = mFolder.write("lines" + std::to_string(index++), c.content);
        EXPECT_EQ(mFiles.readSpecifiedLine(path, c.lineNumber), c.specified) << c.content << " #" << c.lineNumber;
        EXPECT_EQ(mFiles.readFirstLine(path), c.first) << c.content;
        EXPECT_EQ(mFiles.readLastLine(path), c.last) << c.content;
    }
    std::string missing = mFolder / "missing";
    EXPECT_EQ(mFiles.readFirstLine(missing), "");
    EXPECT_EQ(mFiles.readSpecifiedLine(missing, 1), "");
    EXPECT_EQ(mFiles.readLastLine(missing), "");

    // readAllLines appends to what the list already holds, and a missing file adds nothing.
    // Callers that reuse a list have to clear it themselves.
    std::vector<std::string> lines{"kept1", "kept2"};
    mFiles.readAllLines(mFolder.write("all", "x\ny\nz"), lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"kept1", "kept2", "x", "y", "z"}));
    mFiles.readAllLines(mFolder.write("all2", "w\n"), lines);
    EXPECT_EQ(lines.back(), "w");
    EXPECT_EQ(lines.size(), 6u);
    mFiles.readAllLines(missing, lines);
    EXPECT_EQ(lines.size(), 6u);
}

TEST_F(FileUtilsTest, WritesLines) {
    // The old content is longer than the new, so a write that failed to truncate would leave its
    // tail behind.
    std::string path = mFolder.write("out", "previous content that is longer");
    EXPECT_TRUE(mFiles.writeOneLine(path, "only"));
    EXPECT_EQ(fileContent(path), "only\n");
    EXPECT_TRUE(mFiles.writeAllLines(path, {"a", "", "b"}));
    EXPECT_EQ(fileContent(path), "a\n\nb\n");
    // An empty list still opens and truncates the file, and leaves it empty.
    EXPECT_TRUE(mFiles.writeAllLines(path, {}));
    EXPECT_EQ(fileContent(path), "");

    // Missing parent folders are not created; the write fails and leaves nothing behind.
    EXPECT_FALSE(mFiles.writeOneLine(mFolder / "no/such/folder/file", "x"));
    EXPECT_FALSE(mFiles.writeAllLines(mFolder / "no/such/folder/file", {"x"}));
    EXPECT_FALSE(fs::exists(mFolder / "no"));
}

TEST_F(FileUtilsTest, ReadsBytes) {
    // The explicit length is needed because a string built from the literal alone would stop at
    // the zero byte and hold just "a".
    std::string path = mFolder.write("bytes", std::string("a\0b", 3));
    EXPECT_EQ(mFiles.readAllBytes(path), (std::vector<uint8_t>{'a', 0, 'b'}));
    EXPECT_TRUE(mFiles.readAllBytes(mFolder / "missing").empty());
    EXPECT_TRUE(mFiles.canReadFirstBytes(path, 3));
    EXPECT_FALSE(mFiles.canReadFirstBytes(path, 4));
    // Unlike FileUtilsShared::canReadFirstBytes, this one wants the file to exist even when zero
    // bytes are asked for.
    EXPECT_FALSE(mFiles.canReadFirstBytes(mFolder / "missing", 0));
}

TEST_F(FileUtilsTest, PermissionsAsAnUnprivilegedUser) {
    // The other user has to be able to enter the folder. Without this, the file that should be
    // readable could not be reached, and the closed one would be refused for the wrong reason.
    testing_support::openToEveryone(mFolder.path());
    std::string open = mFolder.write("open", "x");
    std::string closed = mFolder.write("closed", "x");
    // The modes are set explicitly because those of a newly created file depend on the process's
    // umask. 0644 lets others read but not write, and 0600 gives them nothing.
    fs::permissions(open, fs::perms(0644));
    fs::permissions(closed, fs::perms(0600));

    // Root is not held back by permission bits, so a refusal can be seen only from another user.
    EXPECT_TRUE(mFiles.isReadable(closed));  // root
    EXPECT_EQ(testing_support::runAsNobody([&] { return mFiles.isReadable(open) && !mFiles.isWritable(open); }), true);
    // The two answers are joined with "or", so false proves that the file is neither readable nor
    // writable.
    EXPECT_EQ(testing_support::runAsNobody([&] { return mFiles.isReadable(closed) || mFiles.isWritable(closed); }),
              false);
}

TEST_F(FileUtilsTest, RemovesTheQuarantineMark) {
    std::string file = mFolder.write("download.7z", "x");
    auto marked = platform::FileManager::setExtendedAttribute(file, "com.apple.quarantine", "0081;5f3a;Browser;");
    // Only a file system without extended attributes is a reason to skip; any other error is a fault.
    if (marked == std::errc::operation_not_supported) GTEST_SKIP() << "this file system has no extended attributes";
    ASSERT_FALSE(marked) << marked.message();

    EXPECT_TRUE(mFiles.removeFileQuarantineProperties(file));
    std::string value;
    // The attribute is read back directly rather than trusting the return value.
    // no_message_available is ENODATA, the error Linux gives for an attribute that is not set.
    EXPECT_EQ(platform::FileManager::readExtendedAttribute(file, "com.apple.quarantine", 255, value),
              std::errc::no_message_available);
    // The logged size is the length of the value: "0081;" and "5f3a;" are 5 characters each and
    // "Browser;" is 8, which makes 18.
    EXPECT_EQ(mLog.messagesWith("current value is "),
              std::vector<std::string>{"current value is 0081;5f3a;Browser; size is 18 error code: Success"});
    EXPECT_EQ(mLog.messagesWith("after remove, quarantine value is ").size(), 1u);

    // A file without the mark counts as success, so the call can be repeated; a missing file,
    // below, is an error.
    EXPECT_TRUE(mFiles.removeFileQuarantineProperties(file));  // nothing left to remove
    EXPECT_EQ(mLog.messagesWith("does not have quarantine attribute, return").size(), 1u);

    EXPECT_FALSE(mFiles.removeFileQuarantineProperties(mFolder / "missing"));
    EXPECT_EQ(mLog.messagesWith("Error to remove quarantine, error: "),
              std::vector<std::string>{"Error to remove quarantine, error: No such file or directory"});
}

}  // namespace
