/*
 * Runs InstallerFileUtils against real files, bundles and folders written below a temporary home.
 * Tests replace what the utilities would ask of the machine, such as the file type tool, the
 * translation state and the disk image sources, and then compare the answer. Many also check the
 * side channels, the telemetry codes and the log, because some failures may only be logged while
 * others must count towards the run's result.
 */
#include "app/InstallerFileUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/system/FileManager.h"
#include "platform/system/FileType.h"
#include "tests/app/InstallerUtilsTestSupport.h"
#include "tests/support/LogCapture.h"

namespace fs = std::filesystem;
using installer_testing::InstallerUtilsTest;
using installer_testing::writeBundle;

using InstallerFileUtilsTest = InstallerUtilsTest;

// The answer is one of two names or nothing: x86-64 gives "macos", 64-bit ARM gives "macos_arm",
// in ELF and Mach-O alike, and other content gives nullopt.
TEST_F(InstallerFileUtilsTest, ArchitectureOfEachKindOfExecutable) {
    // A universal Mach-O file: a fat header naming both families, then each one's image.
    auto bigEndian = [](uint32_t value) {
        // Each cast keeps the low eight bits, so the bytes come out highest first on any host:
        // 4096 becomes 00 00 10 00. The braces build the string from four characters, which keeps
        // the zero bytes that a C string would stop at.
        return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    };
    // The magic number and the count of entries that follow, eight bytes in all.
    std::string universal = bigEndian(0xcafebabe) + bigEndian(2);
    // The third word of an entry is the offset of its image in the file, and the fourth is the
    // image's size. The offsets 4096 and 8192 have to agree with the two resize calls below.
    universal += bigEndian(0x01000007) + bigEndian(3) + bigEndian(4096) + bigEndian(32) + bigEndian(12);
    universal += bigEndian(0x0100000c) + bigEndian(0) + bigEndian(8192) + bigEndian(32) + bigEndian(14);
    // The headers end at byte 48 (8 + 20 + 20); zeros fill the gap so that the first image starts
    // exactly where its entry says.
    universal.resize(4096, '\0');
    universal += installer_testing::machOX86_64();
    universal.resize(8192, '\0');
    universal += installer_testing::machOArm64();

    struct Case {
        const char* name;
        std::string bytes;
        // For the universal file ARM is expected although the x86-64 entry comes first, so the
        // order of entries must not decide.
        std::optional<std::string> architecture;
    } cases[] = {
        {"ELF x86-64", installer_testing::elfX86_64(), std::string("macos")},
        {"ELF aarch64", installer_testing::elfAarch64(), std::string("macos_arm")},
        {"Mach-O x86_64", installer_testing::machOX86_64(), std::string("macos")},
        {"Mach-O arm64", installer_testing::machOArm64(), std::string("macos_arm")},
        {"Mach-O universal", universal, std::string("macos_arm")},
        {"ELF 32-bit ARM", installer_testing::elfExecutable(40), std::nullopt},
        {"text naming arm64", "arm64 x86_64\n", std::nullopt},
        {"script starting the real program", "#!/bin/sh\nexec \"$0.bin\" \"$@\"\n", std::nullopt},
    };
    // A file the tool describes is an answer, whatever it names: no fault to log.
    testsupport::LogCapture log;
    for (const Case& c : cases) {
        mTelemetry->clear();
        // The name mentions an architecture too: only the contents may decide.
        const std::string path = mHome.folder().write(std::string(c.name) + " arm64", c.bytes);
        EXPECT_EQ(mFileUtils->architectureForPath(path), c.architecture) << c.name;
        // Whatever the answer, the run's result stays as it was.
        EXPECT_EQ(mTelemetry->codes(), std::vector<int64_t>{}) << c.name;
    }
    // Checked once after the loop, so it covers the records of all the cases, including those
    // answered with nullopt.
    for (const corlith::LogComponents& record : log.records()) {
        EXPECT_TRUE(record.level != "Error" && record.level != "Warn") << record.level << ": " << record.message;
    }
}

TEST_F(InstallerFileUtilsTest, AFailingFileTypeToolIsLoggedButLeavesTheRunsResultAlone) {
    struct ResetTool {
        // Done in a destructor so that the missing tool is not left set for later tests, whichever
        // way this one ends.
        ~ResetTool() { platform::setFileTypeToolForTesting(""); }
    } reset;
    testsupport::LogCapture log;
    // The file itself is a valid x86-64 executable, so the nullopt below can only come from the
    // tool that cannot be started. The caller gets the same answer as for an unknown architecture;
    // the log tells the two apart.
    platform::setFileTypeToolForTesting(mHome.folder() / "no-such-tool");
    EXPECT_EQ(mFileUtils->architectureForPath(mHome.folder().write("exe", installer_testing::elfX86_64())),
              std::nullopt);
    EXPECT_EQ(mTelemetry->reports(), (std::vector<std::pair<int64_t, std::string>>{}));
    EXPECT_EQ(log.messagesWith("Error retrieving architecture for file at path").size(), 1u);
}

// Despite the method's name a different build is not enough: 99 over 100 differs, yet the existing
// launcher stays. Only a higher build replaces one that has a build number.
TEST_F(InstallerFileUtilsTest, TheLauncherIsReplacedWhenMissingOrOlder) {
    auto launcher = [this](const std::string& name, const std::string& build) {
        return writeBundle(mHome.folder() / name, {"Orvan-Systems.Corlith.finder", "1", build, "CorlithFinder"});
    };
    const std::string b99 = launcher("99.bundle", "99");
    const std::string b100 = launcher("100.bundle", "100");
    const std::string b101 = launcher("101.bundle", "101");
    const std::string none = launcher("none.bundle", "");
    // Read as the platform reads integers: leading digits.
    const std::string b101Text = launcher("101text.bundle", "101 (beta)");
    // Never created, so it stands for a launcher that is not installed yet, and build 100 has to
    // go in.
    const std::string missing = mHome.folder() / "missing.bundle";

    // The text "101 (beta)" counts as 101 and so replaces 100. When neither bundle has a build,
    // the existing one is still replaced.
    struct Case {
        std::string fresh, existing;
        bool replace;
    } cases[] = {
        {b101, b100, true}, {b100, b100, false},   {b99, b100, false},  {b101Text, b100, true}, {b100, none, true},
        {none, none, true}, {b100, missing, true}, {none, b100, false}, {"", b100, true},       {b100, "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mFileUtils->isCorlithFinderBuildDifferent(c.fresh, c.existing), c.replace)
            << c.fresh << " over " << c.existing;
    }
}

// The "_arm" suffix needs both conditions: a translated process and an architecture other than
// "macos". An unknown architecture under translation is treated as ARM, while an untranslated
// process keeps the plain folders even for "macos_arm".
TEST_F(InstallerFileUtilsTest, FoldersForEachArchitectureUnderTranslation) {
    const std::string upgrades = upgradesFolder();
    const std::string finder = finderFolder();
    struct Case {
        bool translated;
        std::optional<std::string> architecture;
        std::string upgrades, finder;
    } cases[] = {
        {false, std::string("macos_arm"), upgrades, finder},
        {false, std::nullopt, upgrades, finder},
        {true, std::string("macos"), upgrades, finder},
        {true, std::string("macos_arm"), upgrades + "_arm", finder + "_arm"},
        {true, std::nullopt, upgrades + "_arm", finder + "_arm"},
    };
    for (const Case& c : cases) {
        platform::Machine::Overrides overrides;
        overrides.translated = c.translated;
        platform::Machine::setOverridesForTesting(overrides);
        EXPECT_EQ(mFileUtils->getHalvoBrumoUpgradeDirectoryForArchitecture(c.architecture), c.upgrades);
        EXPECT_EQ(mFileUtils->getFinderDirectoryPathForArchitecture(c.architecture), c.finder);
    }
    // The last case leaves translation switched on for these two calls. A suffix already present
    // is removed for "macos" and is not doubled for "macos_arm", so the result is "/x_arm" and not
    // "/x_arm_arm".
    EXPECT_EQ(InstallerFileUtils::updateDirectoryPathIfNeeded("/x_arm", std::string("macos")), "/x");
    EXPECT_EQ(InstallerFileUtils::updateDirectoryPathIfNeeded("/x_arm", std::string("macos_arm")), "/x_arm");
}

TEST_F(InstallerFileUtilsTest, StandardFoldersAndAttributes) {
    // The user's folder has to come before the system's in the result.
    EXPECT_EQ(mFileUtils->URLsForDirectory(SearchPathDirectory::Application,
                                           SearchPathDomain::User | SearchPathDomain::Local),
              (std::vector<std::string>{userApplications(), mSystemApplications}));

    std::optional<InstallerFileError> error;
    EXPECT_EQ(mFileUtils->URLForDirectory(SearchPathDirectory::Application, SearchPathDomain::User, std::nullopt, false,
                                          &error),
              userApplications());
    // Without the create flag the path is only computed; the same call with the flag then makes
    // the folder.
    EXPECT_FALSE(fs::exists(userApplications()));
    EXPECT_EQ(mFileUtils->URLForDirectory(SearchPathDirectory::Application, SearchPathDomain::User, std::nullopt, true,
                                          &error),
              userApplications());
    EXPECT_TRUE(fs::is_directory(userApplications()));
    EXPECT_FALSE(error);
    // With the second argument true an existing folder counts as success; with false the same call
    // fails with EEXIST.
    EXPECT_TRUE(mFileUtils->createDirectory(userApplications(), true, &error));
    EXPECT_FALSE(mFileUtils->createDirectory(userApplications(), false, &error));
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->description.empty());
    EXPECT_EQ(error->code, EEXIST) << "the system's number comes with its words";

    // A work folder comes with its hold or not at all: unheld, another run could remove it.
    error.reset();
    // No place to put the hold is passed here, so the call must refuse with EINVAL and leave
    // nothing in the temporary folder.
    EXPECT_EQ(mFileUtils->URLForDirectory(SearchPathDirectory::ItemReplacement, SearchPathDomain::User,
                                          mSystemApplications, true, &error),
              std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, EINVAL);
    EXPECT_TRUE(fs::is_empty(mHome.folder() / "tmp"));
    error.reset();
    std::unique_ptr<platform::HeldLock> hold;
    const auto work = mFileUtils->URLForDirectory(SearchPathDirectory::ItemReplacement, SearchPathDomain::User,
                                                  mSystemApplications, true, &error, &hold);
    ASSERT_TRUE(work);
    EXPECT_TRUE(hold);
    EXPECT_FALSE(mFileUtils->removeFolderLeftByEndedRun(*work, &error)) << "held by this run";
    // Releasing the hold is the only change between the two removal attempts, so the lock alone
    // decides whether the folder may go.
    hold.reset();
    EXPECT_TRUE(mFileUtils->removeFolderLeftByEndedRun(*work, &error)) << "its run let go";
    error.reset();

    const std::string image = mHome.folder().write("image.dmg", "12345");
    ASSERT_FALSE(platform::FileManager::setExtendedAttribute(image, "xdg.origin.url", "https://h.example/"));
    error.reset();
    const auto attributes = mFileUtils->attributesOfItemAtPath(image, &error);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->size, 5);
    // Comparing the whole map also shows that no other attribute is reported.
    EXPECT_EQ(attributes->extendedAttributes,
              (std::map<std::string, std::string>{{"xdg.origin.url", "https://h.example/"}}));
    EXPECT_FALSE(mFileUtils->attributesOfItemAtPath(mHome.folder() / "absent", &error));
    EXPECT_TRUE(error);

    error.reset();
    // The path exists but is a file, so listing it must fail with an error instead of giving an
    // empty list.
    EXPECT_FALSE(mFileUtils->contentsOfDirectoryAtPath(image, &error));
    ASSERT_TRUE(error);
    EXPECT_FALSE(mFileUtils->propertyListWithData("garbage", &error));
}

TEST_F(InstallerFileUtilsTest, TheImageListingNamesTheRunningProgramsImage) {
    const std::string image = mHome.folder().write("Halvo & Co.dmg", "image");
    const std::string mountInfo =
        mHome.folder().write("mountinfo", "60 28 0:61 / /tmp/.mount_Halvo ro - fuse.Halvo x ro\n");
    // The program's path lies below the mount point in the mountinfo line, and APPIMAGE names the
    // image file behind it.
    platform::DiskImages::setSourcesForTesting(
        {mHome.folder() / "no-sys", mountInfo, "/tmp/.mount_Halvo/usr/bin/HalvoInstaller"});
    mHome.environment().set("APPIMAGE", image);
    mHome.environment().set("APPDIR", "/tmp/.mount_Halvo");
    // The line is XML text, so the ampersand in the file name has to arrive as "&amp;".
    EXPECT_EQ(mFileUtils->excuteHDIUtilInfoTask(),
              "\t\t\t<string>" + mHome.folder().path() + "/Halvo &amp; Co.dmg</string>\n");
    EXPECT_TRUE(mTelemetry->reports().empty());

    mHome.environment().unset("APPIMAGE");
    // With neither the variable nor a readable mount table there is no image to name. The reports
    // were empty just before, so the single code 0 comes from this second call.
    platform::DiskImages::setSourcesForTesting({mHome.folder() / "no-sys", mHome.folder() / "no-mountinfo", "/x"});
    EXPECT_EQ(mFileUtils->excuteHDIUtilInfoTask(), std::nullopt);
    EXPECT_EQ(mTelemetry->codes(), std::vector<int64_t>{0});
}
