/*
 * Unpacks and counts 7z archives through ZipUtils and checks the result, the error reports, the
 * progress values and what is on disk afterwards. The archives are either packed by 7zz from a
 * real tree, through packTree, or written entry by entry where order, odd names or links matter.
 * Each un7zip call goes through extract, which gathers what the callbacks received into an
 * Outcome. The tests of one fixture put archives, sources and destinations side by side in
 * mFolder, so names must differ within a test unless the old folder is removed first.
 */
#include "products/web-installer/common/ZipUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/platform/support/TestEnvironment.h"
#include "tests/support/LogCapture.h"
#include "tests/products/web-installer/common/support/Archives.h"

namespace fs = std::filesystem;
using archive_support::Item;
using testing_support::TestFolder;

namespace {

// Holds the arguments of one error callback, with systemError as an errno value or 0 where no
// system call was to blame, as after a cancel.
struct ErrorReport {
    int code;
    int systemError;
    std::string message;
};

// What one un7zip call reported.
struct Outcome {
    // Not implied by the list of errors: a destination that cannot be made gives false with no
    // report at all.
    bool succeeded = false;
    std::vector<ErrorReport> errors;
    // Sizes in the order they were reported. A large file cancelled halfway is listed too, so a
    // value here does not prove that the file was kept.
    std::vector<int> progress;
};

// The outcome reaches the caller only after the call, so a cancel poll that depends on progress
// needs progressSink, which is filled while the extraction still runs.
Outcome extract(const std::string& archive, const std::string& destination,
                const ZipUtils::CancelPoll& cancel = nullptr, std::vector<int>* progressSink = nullptr) {
    Outcome outcome;
    // The callbacks refer to locals of this function, so they are valid only until un7zip returns.
    auto progress = [&](int size) {
        outcome.progress.push_back(size);
        if (progressSink) progressSink->push_back(size);
    };
    outcome.succeeded = ZipUtils::un7zip(archive, destination, progress, cancel,
                                         [&](int code, int systemError, const std::string& message) {
                                             outcome.errors.push_back({code, systemError, message});
                                         });
    return outcome;
}

std::string repeatedText(std::size_t size) {
    std::string text;
    // A line is at most 38 characters plus 10 digits, so the 64 spare bytes hold the overshoot of
    // the last one without a new allocation.
    text.reserve(size + 64);
    for (int line = 0; text.size() < size; ++line) {
        text += "line " + std::to_string(line) + " of a compressible resource file\n";
    }
    // The loop adds whole lines and may pass the size; the cut makes the length exact, which the
    // progress checks rely on.
    text.resize(size);
    return text;
}

// Bytes that do not compress.
std::string noise(std::size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t state = seed;
    for (char& byte : bytes) {
        // Unsigned arithmetic wraps at 2^32, so a seed gives the same bytes on every run.
        state = state * 1664525u + 1013904223u;
        // The top eight bits are used because the low bits of such a generator repeat after short
        // periods.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The mode a plainly created file gets: with a umask of 022, 0666 becomes 0644.
unsigned defaultFileMode() { return 0666 & ~archive_support::currentUmask(); }

class ZipUtilsTest : public ::testing::Test {
protected:

    // Writes the files and links below `source` (made fresh) and packs them with 7zz.
    std::string packTree(const std::string& name, const std::map<std::string, std::string>& files,
                         const std::map<std::string, std::string>& links, const std::vector<std::string>& switches) {
        const std::string source = mFolder / (name + "-source");
        // An existing folder is accepted and its contents stay. The bundle test uses this to put
        // empty folders there before the files are added.
        fs::create_directories(source);
        for (const auto& [path, content] : files) mFolder.write(name + "-source/" + path, content);
        for (const auto& [path, target] : links) {
            // Creating a link does not create its parent folders, and a link may be the only thing
            // in its folder.
            fs::create_directories(fs::path(source + "/" + path).parent_path());
            // The target is stored as plain text, so it may point to something that does not
            // exist.
            fs::create_symlink(target, source + "/" + path);
        }
        const std::string archive = mFolder / (name + ".7z");
        // A fatal assertion cannot be used in a function that returns a value, so a failed packing
        // is recorded and the path is returned all the same.
        EXPECT_TRUE(archive_support::pack(archive, source, switches)) << name;
        return archive;
    }

    TestFolder mFolder;
    // Captures for the whole test, so messages from several extractions collect here and are
    // picked out by their text.
    testsupport::LogCapture mLog;
};

// An application bundle as the installer receives it: executables, a framework with its
// version links, resources (one with a mode that must not survive), an empty file, a
// non-ASCII name and an empty folder.
struct AppTree {
    // Keys are paths relative to the root of the archive, values the contents.
    std::map<std::string, std::string> files;
    // Keys are the paths of the links, values their targets, each relative to the folder that
    // holds the link.
    std::map<std::string, std::string> links;
    // Lists just the folders that no file or link implies.
    std::vector<std::string> folders;

    AppTree() {
        files["Halvo.app/Contents/MacOS/Halvo"] = testing_support::fileContent("/bin/ls");
        files["Halvo.app/Contents/Frameworks/Core.framework/Versions/A/Core"] = testing_support::fileContent("/bin/cat");
        files["Halvo.app/Contents/Resources/strings.txt"] = repeatedText(300 * 1024);
        files["Halvo.app/Contents/Resources/script.sh"] = "#!/bin/sh\necho not executable after unpacking\n";
        files["Halvo.app/Contents/Resources/empty"] = "";
        // The letters d and e are written as escapes because they are hex digits and would
        // otherwise be read as part of the escape before them. The content is one character but
        // two bytes, so its size is 2.
        files["Halvo.app/Contents/Resources/\xC3\xBCn\xC3\xAF c\xC3\xB6\x64\x65.txt"] = "\xC3\xA9";
        files["Contents/MacOS/top"] = "a top-level Contents folder is not a bundle's";
        links["Halvo.app/Contents/Frameworks/Core.framework/Versions/Current"] = "A";
        links["Halvo.app/Contents/Frameworks/Core.framework/Core"] = "Versions/Current/Core";
        // Resolving this takes three links: libcore leads to Core, that to Versions/Current/Core,
        // and Current to A.
        links["Halvo.app/Contents/MacOS/libcore"] = "../Frameworks/Core.framework/Core";
        folders.push_back("Halvo.app/Contents/Resources/Empty Folder");
    }

    // The values progress should report: a file counts its content and a link the length of its
    // target, so Current adds 1. Folders add nothing. Sorted, because the order within the archive
    // is 7zz's choice.
    std::vector<int> sizes() const {
        std::vector<int> all;
        for (const auto& entry : files) all.push_back(static_cast<int>(entry.second.size()));
        for (const auto& entry : links) all.push_back(static_cast<int>(entry.second.size()));
        std::sort(all.begin(), all.end());
        return all;
    }

    // Every path that must exist after unpacking, folders included.
    std::set<std::string> paths() const {
        std::set<std::string> all;
        // Takes the path by value and shortens it: "a/b/c" adds "a/b/c", "a/b" and "a". The set
        // drops the parents that several entries share.
        auto addWithParents = [&](std::string path) {
            for (;;) {
                all.insert(path);
                std::size_t slash = path.rfind('/');
                if (slash == std::string::npos) break;
                path.resize(slash);
            }
        };
        for (const auto& entry : files) addWithParents(entry.first);
        for (const auto& entry : links) addWithParents(entry.first);
        for (const auto& folder : folders) addWithParents(folder);
        return all;
    }
};

// The iterator does not follow links to folders, so Versions/Current is listed as a single path
// with nothing below it, just as AppTree::paths has it.
std::set<std::string> listTree(const std::string& root) {
    std::set<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        found.insert(it->path().lexically_relative(root).string());
    }
    return found;
}

}  // namespace

// Every coder and filter the installer's archives are made with, solid and not.
TEST_F(ZipUtilsTest, UnpacksTheBundleWithEveryMethodAndKeepsItsShape) {
    struct Case {
        const char* name;
        std::vector<std::string> switches;
    };
    const Case cases[] = {
        {"lzma2-solid", {"-m0=LZMA2", "-ms=on"}},
        {"lzma2-non-solid", {"-m0=LZMA2", "-ms=off"}},
        {"lzma", {"-m0=LZMA", "-mf=off"}},
        {"copy", {"-m0=Copy", "-mf=off"}},
        {"bcj-lzma", {"-m0=LZMA", "-mf=BCJ"}},
        {"bcj-lzma2", {"-m0=LZMA2", "-mf=BCJ"}},
        {"bcj2", {"-mx=9", "-mf=BCJ2"}},
        {"delta", {"-m0=LZMA2", "-mf=Delta:4"}},
    };
    const AppTree tree;
    // MB_CUR_MAX follows the current locale, so comparing it before and after reveals a locale
    // that was switched and not put back.
    const std::size_t multibyteBefore = MB_CUR_MAX;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty folders must be in the source before packTree runs, since it packs as its last
        // step and knows only files and links.
        const std::string archive = [&] {
            std::string source = mFolder / (std::string(c.name) + "-source");
            for (const auto& folder : tree.folders) fs::create_directories(source + "/" + folder);
            return packTree(c.name, tree.files, tree.links, c.switches);
        }();
        // Neither of the two levels exists yet, so the extraction has to create both.
        const std::string destination = mFolder / (std::string(c.name) + "-out/inner");

        Outcome outcome = extract(archive, destination);
        ASSERT_TRUE(outcome.succeeded);
        EXPECT_TRUE(outcome.errors.empty());

        // Comparing whole sets finds extra paths as well as missing ones.
        EXPECT_EQ(listTree(destination), tree.paths());
        for (const auto& [path, content] : tree.files) {
            const std::string full = destination + "/" + path;
            EXPECT_TRUE(testing_support::fileContent(full) == content) << path;
            // The leading slash matters: "Contents/MacOS/top" has nothing in front of Contents,
            // does not match and must get the ordinary mode.
            const bool bundleCode = path.find("/Contents/MacOS/") != std::string::npos ||
                                    path.find("/Contents/Frameworks/") != std::string::npos;
            // Bundle code is expected to have exactly 0775 whatever the umask, while other files
            // follow it.
            EXPECT_EQ(archive_support::modeOf(full), static_cast<int>(bundleCode ? 0775 : defaultFileMode())) << path;
        }
        for (const auto& [path, target] : tree.links) {
            EXPECT_EQ(fs::read_symlink(destination + "/" + path).string(), target) << path;
        }
        // The framework resolves through its version links.
        EXPECT_TRUE(testing_support::fileContent(destination + "/Halvo.app/Contents/MacOS/libcore") ==
                    tree.files.at("Halvo.app/Contents/Frameworks/Core.framework/Versions/A/Core"));

        std::vector<int> progress = outcome.progress;
        std::sort(progress.begin(), progress.end());
        EXPECT_EQ(progress, tree.sizes());

        unsigned long long total = 0;
        int count = ZipUtils::numOfFilesEx(archive, total, [](int, int, const std::string&) { ADD_FAILURE(); });
        // Links count as files here; folders do not count.
        EXPECT_EQ(count, static_cast<int>(tree.files.size() + tree.links.size()));
        unsigned long long expectedTotal = 0;
        for (int size : tree.sizes()) expectedTotal += static_cast<unsigned long long>(size);
        EXPECT_EQ(total, expectedTotal);
    }
    // The thread's own locale is back after each call.
    EXPECT_EQ(MB_CUR_MAX, multibyteBefore);
}

// Folder "d" is left out of the count and the empty file is not: 3 files with 5 + 0 + 1000 = 1005
// bytes. The error callback may be null, at least when nothing fails. The logged text has no space
// before the number.
TEST_F(ZipUtilsTest, CountsFilesAndLogsTheirTotalSize) {
    const std::string archive = mFolder / "count.7z";
    ASSERT_TRUE(archive_support::write(archive, {archive_support::folder("d"), archive_support::file("d/a", "12345"),
                                                 archive_support::file("b", ""),
                                                 archive_support::file("c", std::string(1000, 'c'))}));
    unsigned long long total = 0;
    EXPECT_EQ(ZipUtils::numOfFilesEx(archive, total, nullptr), 3);
    EXPECT_EQ(total, 1005u);
    EXPECT_THAT(mLog.messagesWith("Total size"), ::testing::Contains("Total size1005"));
}

// Names and links that would put something outside the destination, alone or by combining
// links made earlier in the same archive.
TEST_F(ZipUtilsTest, RefusesEveryWayOutOfTheDestination) {
    using archive_support::file;
    using archive_support::link;
    // An absolute path that is still inside the test folder, so a file that did get there would be
    // found by the check.
    const std::string outside = mFolder / "outside";
    struct Case {
        const char* name;
        // The order is part of the case, as several links become harmful only through an entry
        // before or after them.
        std::vector<Item> items;
        std::string message;
        // Relative to the test folder; none may exist afterwards.
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"parent-component", {file("ok.txt", "ok"), file("../x", "evil"), file("late.txt", "late")}, "",
         {"dest/x", "dest/inner/late.txt"}},
        {"absolute-name", {file(outside + "/x", "evil")}, "", {"outside/x"}},
        {"link-climbs-out", {link("d/l", "../../.."), archive_support::folder("d")}, "", {"dest/inner/d/l"}},
        {"absolute-link", {link("etc", "/etc")}, "", {"dest/inner/etc"}},
        // "a" is the destination itself; "a/b" would be its parent, and "a/b/x" a file there.
        {"link-chain", {link("a", "."), link("a/b", ".."), file("a/b/x", "evil")}, "",
         {"dest/x", "dest/inner/b"}},
        // Harmless while "x" is missing, but "x" -> "." turns "d/up" into the parent.
        {"climb-past-a-later-link", {link("d/up", "../x/.."), link("x", ".")}, "", {"dest/inner/d/up"}},
        // Harmless while "x" leads to d/e, but not once "x" is replaced.
        {"climb-past-a-replaced-link",
         {file("d/e/keep", "k"), link("x", "d/e"), link("y", "x/.."), link("x", ".")}, "",
         {"dest/inner/y"}},
        {"file-through-a-link", {file("d/keep", "k"), link("l", "d"), file("l/f", "evil")},
         "SZ_ERROR_FAIL happened when trying to open output file: f", {"dest/inner/d/f"}},
        {"file-over-a-link", {link("l", "t"), file("l", "evil")},
         "SZ_ERROR_FAIL happened when trying to open output file: l", {"dest/inner/t"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one destination, and something left by an earlier case could pass for an
        // escape or change how a link resolves.
        fs::remove_all(mFolder / "dest");
        const std::string archive = mFolder / (std::string(c.name) + ".7z");
        ASSERT_TRUE(archive_support::write(archive, c.items));

        // With the destination one level below "dest", a single step up lands in "dest", where the
        // test can look for it.
        Outcome outcome = extract(archive, mFolder / "dest/inner");
        EXPECT_FALSE(outcome.succeeded);
        // One report only: the first refused entry ends the extraction, which is also why
        // "late.txt" must be missing.
        ASSERT_EQ(outcome.errors.size(), 1u);
        EXPECT_EQ(outcome.errors[0].code, 11);
        EXPECT_EQ(outcome.errors[0].message, c.message);
        for (const auto& path : c.absent) EXPECT_FALSE(archive_support::present(mFolder / path)) << path;
    }
}

TEST_F(ZipUtilsTest, ALinkReplacesWhatAnEarlierEntryLeftAtItsPath) {
    using archive_support::file;
    using archive_support::link;
    const std::string archive = mFolder / "relink.7z";
    // Covers both replacements: a link over a file at "a" and a link over a link at "c". In each
    // pair the later entry has to win.
    ASSERT_TRUE(archive_support::write(archive, {file("a", "older file"), link("a", "target"), link("c", "x"),
                                                 link("c", "y")}));
    const std::string destination = mFolder / "dest";
    Outcome outcome = extract(archive, destination);
    ASSERT_TRUE(outcome.succeeded);
    EXPECT_EQ(fs::read_symlink(destination + "/a").string(), "target");
    EXPECT_EQ(fs::read_symlink(destination + "/c").string(), "y");

    // A folder is never removed to make room for a link.
    const std::string overFolder = mFolder / "over-folder.7z";
    // Unpacking "d/keep" makes "d" a folder, so the link of the same name finds it in the way.
    ASSERT_TRUE(archive_support::write(overFolder, {file("d/keep", "k"), link("d", "x")}));
    outcome = extract(overFolder, mFolder / "dest2");
    EXPECT_FALSE(outcome.succeeded);
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_EQ(outcome.errors[0].code, 11);
    EXPECT_EQ(outcome.errors[0].message, "");
    EXPECT_TRUE(testing_support::fileContent(mFolder / "dest2/d/keep") == "k");
    EXPECT_THAT(mLog.messagesWith("relink"), ::testing::Contains("Failed to unlink/relink symlink for output file: " +
                                                      (mFolder / "dest2/d")));
}

// Archives that cannot be read, each with the reader's number, at opening or while unpacking.
TEST_F(ZipUtilsTest, ReportsUnreadableArchivesWithTheReadersCodes) {
    const std::map<std::string, std::string> files = {
        {"first.txt", "first"}, {"data.bin", noise(1 << 20, 7)}, {"last.txt", "last"}};
    // Packed once and then copied by each case that damages it, so that no damage carries over to
    // the next.
    const std::string lzma2 = packTree("lzma2", files, {}, {"-m0=LZMA2"});
    // Stored without compression, so flipped bytes cannot upset a decoder and only the checksum
    // can reveal them.
    const std::string copy = packTree("copy", files, {}, {"-m0=Copy", "-mf=off"});
    const std::string arm64 = packTree("arm64", {{"data.bin", noise(4096, 3)}}, {}, {"-m0=LZMA2", "-mf=ARM64"});
    const std::size_t archiveSize = testing_support::fileContent(lzma2).size();

    const std::string openFailed = "SzArEx_Open failed.";
    struct Case {
        const char* name;
        // Runs inside the loop, so a damaged copy is made just before it is used.
        std::function<std::string()> make;  // the archive's path
        int code;
        std::string message;  // empty: one of the extraction messages, checked below
        // True where the listing itself cannot be read, so that counting has to fail as well. The
        // other cases are not counted.
        bool failsToCount;
    };
    const Case cases[] = {
        {"not-an-archive", [&] { return mFolder.write("text.7z", "just some text, no archive\n"); }, 17, openFailed, true},
        {"empty-file", [&] { return mFolder.write("empty.7z", ""); }, 17, openFailed, true},
        {"truncated-half",
         [&] {
             fs::copy_file(lzma2, mFolder / "half.7z");
             archive_support::truncate(mFolder / "half.7z", archiveSize / 2);
             return mFolder / "half.7z";
         },
         6, openFailed, true},
        {"truncated-tail",
         [&] {
             fs::copy_file(lzma2, mFolder / "tail.7z");
             // The header of a 7z archive lies at its end, so losing 10 bytes is reported like
             // losing half of the file.
             archive_support::truncate(mFolder / "tail.7z", archiveSize - 10);
             return mFolder / "tail.7z";
         },
         6, openFailed, true},
        {"start-header-damaged",
         [&] {
             fs::copy_file(lzma2, mFolder / "start.7z");
             // Bytes 14 to 17 lie within the start header, which spans 12 to 31, so its checksum
             // no longer matches.
             archive_support::flipBytes(mFolder / "start.7z", 14, 4);
             return mFolder / "start.7z";
         },
         3, openFailed, true},
        {"stored-data-flipped",
         [&] {
             fs::copy_file(copy, mFolder / "stored.7z");
             archive_support::flipBytes(mFolder / "stored.7z", testing_support::fileContent(copy).size() / 2, 16);
             return mFolder / "stored.7z";
         },
         3, "Error happened during SzArEx_Extract: 3", false},
        {"arm64-filter", [&] { return arm64; }, 4, "Error happened during SzArEx_Extract: 4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = c.make();
        const std::string destination = mFolder / (std::string(c.name) + "-out");
        Outcome outcome = extract(archive, destination);
        EXPECT_FALSE(outcome.succeeded);
        ASSERT_EQ(outcome.errors.size(), 1u);
        EXPECT_EQ(outcome.errors[0].code, c.code);
        EXPECT_EQ(outcome.errors[0].message, c.message);
        // Nothing half-written stays behind.
        EXPECT_FALSE(archive_support::present(destination + "/data.bin"));

        if (!c.failsToCount) continue;
        // A value that no count would give by chance: it must still be there after the failure,
        // because the total is written only on success.
        unsigned long long total = 42;
        std::vector<ErrorReport> errors;
        EXPECT_EQ(ZipUtils::numOfFilesEx(archive, total,
                                         [&](int code, int system, const std::string& message) {
                                             errors.push_back({code, system, message});
                                         }),
                  -1);
        EXPECT_EQ(total, 42u);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code, c.code);
        // Counting has its own message, which names the file without its folder, but reports the
        // same code as unpacking.
        EXPECT_EQ(errors[0].message, "Could not open archive " + fs::path(archive).filename().string());
    }

    // Flipped bytes in packed data: the decoder's or the checksum's complaint, never success.
    fs::copy_file(lzma2, mFolder / "flipped.7z");
    // Where the damage falls in the packed stream decides what notices it first, so several codes
    // are accepted below.
    archive_support::flipBytes(mFolder / "flipped.7z", archiveSize / 2, 64);
    Outcome outcome = extract(mFolder / "flipped.7z", mFolder / "flipped-out");
    EXPECT_FALSE(outcome.succeeded);
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_THAT(outcome.errors[0].code, ::testing::AnyOf(1, 3, 16));
    EXPECT_EQ(outcome.errors[0].message, "Error happened during SzArEx_Extract: " + std::to_string(outcome.errors[0].code));
    EXPECT_FALSE(archive_support::present(mFolder / "flipped-out/data.bin"));
}

// Both calls give the same message and ENOENT and differ only in the code, 8 against 11, so
// callers cannot treat the two numbers alike.
TEST_F(ZipUtilsTest, AMissingArchiveIsCode8ToUnpackAnd11ToCount) {
    const std::string missing = mFolder / "missing.7z";
    Outcome outcome = extract(missing, mFolder / "out");
    EXPECT_FALSE(outcome.succeeded);
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_EQ(outcome.errors[0].code, 8);
    EXPECT_EQ(outcome.errors[0].systemError, ENOENT);
    EXPECT_EQ(outcome.errors[0].message, "Failed to open 7z input file: missing.7z");

    unsigned long long total = 7;
    std::vector<ErrorReport> errors;
    EXPECT_EQ(ZipUtils::numOfFilesEx(missing, total,
                                     [&](int code, int system, const std::string& message) {
                                         errors.push_back({code, system, message});
                                     }),
              -1);
    EXPECT_EQ(total, 7u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 11);
    EXPECT_EQ(errors[0].systemError, ENOENT);
    EXPECT_EQ(errors[0].message, "Failed to open 7z input file: missing.7z");
}

TEST_F(ZipUtilsTest, ADestinationThatCannotBeMadeFailsWithoutAnErrorReport) {
    const std::string archive = mFolder / "small.7z";
    ASSERT_TRUE(archive_support::write(archive, {archive_support::file("a", "a")}));
    // A regular file where a parent folder is needed, so creating "dest" below it has to fail.
    const std::string blocker = mFolder.write("a-file", "in the way");
    Outcome outcome = extract(archive, blocker + "/dest");
    EXPECT_FALSE(outcome.succeeded);
    // The return value is the only sign of this failure; a caller that waits for the error
    // callback would miss it.
    EXPECT_TRUE(outcome.errors.empty());
    EXPECT_TRUE(outcome.progress.empty());
}

TEST_F(ZipUtilsTest, ACancelBetweenEntriesKeepsTheEntriesDone) {
    const std::string archive = mFolder / "four.7z";
    ASSERT_TRUE(archive_support::write(archive, {archive_support::file("1", "one"), archive_support::file("2", "two"),
                                                 archive_support::file("3", "three"), archive_support::file("4", "four")}));
    // As the installer does: the poll reads a flag that another party sets, here after the
    // second entry is done.
    std::vector<int> done;
    const std::string destination = mFolder / "out";
    // The poll reads the list that extract fills through its last argument. It answers 1 once two
    // sizes have arrived, before the third entry is written.
    Outcome outcome = extract(archive, destination, [&] { return done.size() >= 2 ? 1 : 0; }, &done);
    EXPECT_FALSE(outcome.succeeded);
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_EQ(outcome.errors[0].code, 18);
    EXPECT_EQ(outcome.errors[0].systemError, 0);
    // An empty message tells a cancel between entries from one inside an entry, which carries the
    // extraction text with code 18.
    EXPECT_EQ(outcome.errors[0].message, "");
    EXPECT_EQ(listTree(destination), (std::set<std::string>{"1", "2"}));
}

TEST_F(ZipUtilsTest, ACancelInsideALargeEntryStopsWithinAPieceAndLeavesNoPartialFile) {
    // 48 MiB, enough to be unpacked in more than 20 pieces and still within the int that progress
    // takes.
    const std::size_t bigSize = 48u << 20;
    const std::string archive = packTree("big", {{"big.txt", repeatedText(bigSize)}}, {}, {"-m0=LZMA2", "-mx=1"});
    int polls = 0;
    int pollsAfterCancel = 0;
    std::vector<int> done;
    const std::string destination = mFolder / "out";
    Outcome outcome = extract(
        archive, destination,
        [&] {
            // The first 20 calls answer 0. The 21st finds polls at 20, raises this counter to 1
            // and answers 1; one more call would make it 2 and fail the check at the end.
            if (polls >= 20) ++pollsAfterCancel;
            return ++polls > 20 ? 1 : 0;
        },
        &done);
    EXPECT_FALSE(outcome.succeeded);
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_EQ(outcome.errors[0].code, 18);
    EXPECT_EQ(outcome.errors[0].message, "Error happened during SzArEx_Extract: 18");
    EXPECT_FALSE(archive_support::present(destination + "/big.txt"));
    // The full size is reported although the file was cancelled and removed.
    EXPECT_EQ(done, (std::vector<int>{static_cast<int>(bigSize)}));
    // The poll is not asked again once it said stop.
    EXPECT_EQ(pollsAfterCancel, 1);
}

namespace {

// Lets this process write files of at most `limit` bytes, as a full disk would, for its
// life; the signal that would end the process is ignored so the write fails instead.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &mSaved);
        // Ignored before the limit is lowered, so there is no moment in which a long write could
        // end the process.
        mSavedHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = mSaved;
        // Only the soft limit is lowered. The hard limit stays, which lets the destructor raise
        // the soft one again without special rights.
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Undone in reverse order, so the signal is ignored for as long as the low limit is in force.
    // Both settings belong to the whole process, not to one thread.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &mSaved);
        std::signal(SIGXFSZ, mSavedHandler);
    }

private:
    rlimit mSaved{};
    void (*mSavedHandler)(int);
};

}  // namespace

TEST_F(ZipUtilsTest, AFullDiskEndsTheExtractionAtTheFileItHits) {
    const std::string archive = mFolder / "full.7z";
    // Written before the limit applies, because 4 MiB of noise do not shrink and the archive
    // itself would go over 1 MiB.
    ASSERT_TRUE(archive_support::write(archive, {archive_support::file("first.txt", "first"),
                                                 archive_support::file("big.bin", noise(4u << 20, 11)),
                                                 archive_support::file("last.txt", "last")}));
    const std::string destination = mFolder / "out";
    Outcome outcome;
    {
        // The inner block keeps the limit to the extraction alone; the checks that follow run
        // without it.
        FileSizeLimit limit(1u << 20);
        outcome = extract(archive, destination);
    }
    EXPECT_FALSE(outcome.succeeded);
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_EQ(outcome.errors[0].code, 11);
    // EFBIG is what a write past the limit gives while the signal is ignored.
    EXPECT_EQ(outcome.errors[0].systemError, EFBIG);
    EXPECT_EQ(outcome.errors[0].message, "SZ_ERROR_FAIL happened during File_Write");
    EXPECT_TRUE(testing_support::fileContent(destination + "/first.txt") == "first");
    // The file that hit the limit is not left behind cut short.
    EXPECT_FALSE(archive_support::present(destination + "/big.bin"));
    // The extraction ends at the failed file and does not go on to smaller ones that would still
    // fit.
    EXPECT_FALSE(archive_support::present(destination + "/last.txt"));
}

// The result is false and the output keeps its old bytes, so a caller must look at the result and
// not at whether the output is empty.
TEST(ZipUtilsGzipTest, NeverCompresses) {
    std::vector<unsigned char> output = {1, 2, 3};
    EXPECT_FALSE(ZipUtils::gzip("body", output));
    EXPECT_EQ(output, (std::vector<unsigned char>{1, 2, 3}));
}
