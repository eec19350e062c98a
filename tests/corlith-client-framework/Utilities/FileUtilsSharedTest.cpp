/*
 * Table-driven checks of the FileUtilsShared helpers that split paths, clean names, print sizes
 * and read bytes. The string helpers work on text alone, so their rows name paths that need not
 * exist; the last test writes real files into a TestFolder. Each table loop streams its input into
 * the failure message, which is how a failing row is identified.
 */
#include "Utilities/FileUtilsShared.h"

#include <gtest/gtest.h>

#include "tests/platform/system/support/TestEnvironment.h"

// The directory part keeps its trailing separator, so directory plus name gives back the whole
// path. Whichever separator comes last decides: "/a\\b/c" splits at the final slash and the
// backslash stays inside the directory.
TEST(FileUtilsSharedTest, SplitsPathsAtEitherSeparator) {
    struct Case {
        const char* path;
        const char* dir;
        const char* name;
    } cases[] = {
        {"/a/b/c.txt", "/a/b/", "c.txt"}, {"c:\\x\\y.txt", "c:\\x\\", "y.txt"}, {"/a\\b/c", "/a\\b/", "c"},
        {"/a/b/", "/a/b/", ""},           {"name.txt", "", "name.txt"},         {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileUtilsShared::getDirName(c.path, "/", "\\"), c.dir) << c.path;
        EXPECT_EQ(FileUtilsShared::getFileName(c.path, "/", "\\"), c.name) << c.path;
    }
}

// The name is cleaned before it is split at its last dot, and a leading dot alone does not start
// an extension. "../../etc/passwd" becomes ".._.._etc_passwd", whose last dot is the fifth
// character, hence ".._." and "._etc_passwd".
TEST(FileUtilsSharedTest, SplitsNamesIntoBaseAndExtension) {
    struct Case {
        const char* name;
        const char* base;
        const char* extension;
    } cases[] = {
        {"a.tar.gz", "a.tar", ".gz"},
        {".profile", ".profile", ""},
        {"x:y?.txt", "x_y_", ".txt"},
        {"archive", "archive", ""},
        {"a\\b/c*d\"e<f>g|h.7z", "a_b_c_d_e_f_g_h", ".7z"},
        {"../../etc/passwd", ".._.", "._etc_passwd"},  // no separator survives
        {"trailing.", "trailing", "."},
    };
    for (const Case& c : cases) {
        auto [base, extension] = FileUtilsShared::getBaseAndExtension(c.name);
        EXPECT_EQ(base, c.base) << c.name;
        EXPECT_EQ(extension, c.extension) << c.name;
    }
}

// Braces decide what happens to text after the identifier. Without them the tail goes too, be it
// "(1)" or "12"; after a closing brace "(1)" is kept. An incomplete identifier is not touched.
TEST(FileUtilsSharedTest, RemovesUniqueIdentifierSuffixes) {
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"report_123e4567-e89b-12d3-a456-426614174000(1)", "report"},
        {"report_{123e4567-e89b-12d3-a456-426614174000}", "report"},
        {"report_{123e4567-e89b-12d3-a456-426614174000}(1)", "report(1)"},
        {"report_123E4567-E89B-12D3-A456-42661417400012", "report"},
        {"report_123e4567", "report_123e4567"},
        {"plain-name", "plain-name"},
    };
    for (const Case& c : cases) EXPECT_EQ(FileUtilsShared::removeUniqueFilename(c.name), c.expected) << c.name;
}

// These two treat dots differently from getBaseAndExtension: ".bashrc" is all extension, a
// trailing dot is none, and slashes are not special.
TEST(FileUtilsSharedTest, ExtensionsOfNames) {
    struct Case {
        const char* name;
        const char* extension;
        const char* withoutExtension;
    } cases[] = {
        {"file.", "", "file."},           {".bashrc", ".bashrc", ""}, {"a.b.c", ".c", "a.b"},
        {"dir.d/file", ".d/file", "dir"}, {"none", "", "none"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileUtilsShared::getFileExtension(c.name), c.extension) << c.name;
        EXPECT_EQ(FileUtilsShared::removeFileExtension(c.name), c.withoutExtension) << c.name;
    }
}

// A unit's upper limit still belongs to it: 1024 prints as bytes, 1025 as KB. KB are rounded to
// whole numbers, so 1536 / 1024 = 1.5 prints as 2, while MB and GB keep one decimal. GB is the
// largest unit, hence 5120.0 for 5 << 40.
TEST(FileUtilsSharedTest, SizesInHumanUnits) {
    struct Case {
        int64_t size;
        const char* text;
    } cases[] = {
        {-5, ""},
        {0, ""},
        {1, "1 bytes"},
        {1024, "1024 bytes"},
        {1025, "1 KB"},
        {1536, "2 KB"},
        {1048576, "1024 KB"},
        {1048577, "1.0 MB"},
        {1572864 + 1024, "1.5 MB"},
        {3LL * 1024 * 1024 * 1024 + 1, "3.0 GB"},
        {5LL << 40, "5120.0 GB"},
    };
    for (const Case& c : cases) EXPECT_EQ(FileUtilsShared::getFileSizeString(c.size), c.text) << c.size;
}

TEST(FileUtilsSharedTest, ReadsTheFirstAndAllBytesOfFiles) {
    testing_support::TestFolder folder;
    std::string three = folder.write("three", "abc");
    std::string empty = folder.write("empty", "");
    std::string missing = folder / "missing";

    EXPECT_TRUE(FileUtilsShared::canReadFirstBytes(three, 3));
    EXPECT_FALSE(FileUtilsShared::canReadFirstBytes(three, 4));
    // Asking for zero bytes succeeds without the file having to exist.
    EXPECT_TRUE(FileUtilsShared::canReadFirstBytes(missing, 0));
    EXPECT_FALSE(FileUtilsShared::canReadFirstBytes(missing, 1));

    // Five old bytes against a three-byte file show that the list is shrunk as well as
    // overwritten.
    std::vector<uint8_t> bytes{9, 9, 9, 9, 9};
    ASSERT_TRUE(FileUtilsShared::getAllBytesFromFile(three, bytes));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_TRUE(FileUtilsShared::getAllBytesFromFile(empty, bytes));
    EXPECT_EQ(bytes.size(), 3u);  // an empty file leaves the list alone
    EXPECT_FALSE(FileUtilsShared::getAllBytesFromFile(missing, bytes));
    EXPECT_EQ(bytes.size(), 3u);
}
