/*
 * Checks that describeFileType runs an external tool on a path and reports both what it printed
 * and how it ended. The first test uses the default tool on a made-up ELF header; the others put
 * small shell scripts in its place, through a setting that the fixture clears after each test. The
 * returned error_code says whether the tool could be run at all, while the description tells an
 * exit from a signal.
 */
#include "platform/system/FileType.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/platform/system/support/TestEnvironment.h"

using platform::FileTypeDescription;
using testing_support::TestFolder;

namespace {

// The first bytes of a 64-bit x86-64 ELF executable: enough for the file-type tool.
std::string elfHeader() {
    // The literal is split because E is a hex digit: written in one piece, the escape would run on
    // into the letters.
    std::string header(
        "\x7f"
        "ELF\x02\x01\x01",
        7);
    header.resize(64, '\0');
    // These fields are wider than one byte and little-endian, so setting the low byte is enough
    // after the zero fill. The resize has to come first, as only 7 bytes exist before it.
    header[16] = 2;   // executable
    header[18] = 62;  // x86-64
    header[20] = 1;   // version
    return header;
}

class FileTypeTest : public ::testing::Test {
protected:
    // The chosen tool outlives a test. gtest destroys the fixture even after a failed ASSERT, so a
    // script never stays in place for the next test.
    ~FileTypeTest() override { platform::setFileTypeToolForTesting(""); }

    // Returns the path of a runnable script. Without the execute permission set here it could not
    // be started as the tool.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = mFolder.write(name, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    TestFolder mFolder;
};

TEST_F(FileTypeTest, DescribesAnyPathWithoutAShell) {
    // Names a shell or an option parser would take apart reach the tool whole.
    for (const std::string name : {"-x", "a b; touch pwned", "$(touch pwned)"}) {
        FileTypeDescription description;
        ASSERT_FALSE(platform::describeFileType(mFolder.write(name, elfHeader()), description)) << name;
        ASSERT_TRUE(description.succeeded()) << name;
        EXPECT_NE(description.output.find("ELF 64-bit"), std::string::npos) << description.output;
        EXPECT_NE(description.output.find("x86-64"), std::string::npos) << description.output;
        EXPECT_EQ(description.output.find(name), std::string::npos) << "the brief form names no path";
    }
    // A shell handed these names would have run touch in the working folder, so that folder is
    // checked as well as the test's own.
    EXPECT_FALSE(std::filesystem::exists(mFolder / "pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(FileTypeTest, ReportsHowTheToolEnded) {
    platform::setFileTypeToolForTesting(script("fails", "echo \"$1 $2 $3\"; exit 3"));
    FileTypeDescription description;
    // No error although the tool exits with 3: its failure is a result to describe, not a failure
    // of the call.
    ASSERT_FALSE(platform::describeFileType("/some/path", description));
    EXPECT_EQ(description.termination, FileTypeDescription::Termination::Exit);
    EXPECT_EQ(description.exitStatus, 3);
    EXPECT_EQ(description.output, "-b -- /some/path\n");
    EXPECT_FALSE(description.succeeded());

    // $$ is the script's own process id, so the tool itself dies of signal 9, and exitStatus then
    // carries the signal number.
    platform::setFileTypeToolForTesting(script("killed", "kill -9 $$"));
    ASSERT_FALSE(platform::describeFileType("/some/path", description));
    EXPECT_EQ(description.termination, FileTypeDescription::Termination::Signal);
    EXPECT_EQ(description.exitStatus, 9);

    platform::setFileTypeToolForTesting(mFolder / "missing-tool");
    EXPECT_EQ(platform::describeFileType("/some/path", description), std::errc::no_such_file_or_directory);
}

TEST_F(FileTypeTest, ALongOutputDoesNotStallTheTool) {
    // Far more than a pipe holds before its reader must drain it.
    platform::setFileTypeToolForTesting(script("chatty", "head -c 3000000 /dev/zero | tr '\\0' x"));
    FileTypeDescription description;
    ASSERT_FALSE(platform::describeFileType("/some/path", description));
    ASSERT_TRUE(description.succeeded());
    EXPECT_EQ(description.output.size(), 3000000u);
}

}  // namespace
