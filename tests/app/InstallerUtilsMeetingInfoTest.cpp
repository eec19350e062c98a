/*
 * Checks how InstallerUtils finds the disk image it was started from, reads the meeting URL from
 * that file's extended attributes, derives the release channel and launch query from the URL, and
 * finally removes the image. Most image tests fake the block device listing, the mount table and
 * the executable's path; two mount a real image and are skipped where that cannot be done.
 * extractMeetingInfo comes first because it records the image that installerDMGFileURL returns and
 * deleteInstallerDMG acts on. The codes compared here are the front-end numbers before telemetry
 * adds 200, so 14 here is 214 there.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "app/InstallerUtils.h"
#include "platform/system/FileManager.h"
#include "platform/system/PropertyListValue.h"
#include "platform/testing/MeasuredRun.h"
#include "tests/app/InstallerUtilsTestSupport.h"
#include "tests/platform/system/support/ExpandingPropertyList.h"
#include "tests/platform/system/support/LoopMount.h"
#include "tests/support/LogCapture.h"

namespace fs = std::filesystem;
using installer_testing::InstallerUtilsTest;
using platform::PropertyListValue;
using Reports = std::vector<std::pair<int64_t, std::string>>;

namespace {

const char kWhereFroms[] = "com.apple.metadata:kMDItemWhereFroms";
// The rc=3 item is what marks this as the meeting URL, and it maps to the green channel. The
// referrer below has no rc item, so a search through the attribute has to pass over it.
const char kMeetingUrl[] = "https://halvo.example/j/123?pwd=abc&rc=3&cid=9";
const char kReferrer[] = "https://halvo.example/meeting/123";

// Dereferences the result unchecked, so it may be given only values that can be encoded.
std::string binary(const PropertyListValue& value) { return *value.toBinary(); }

// Adds one image file in the Downloads folder to the shared fixture. A test calls runFrom before
// extractMeetingInfo, since that decides which image the installer appears to run from.
class MeetingInfoTest : public InstallerUtilsTest {
protected:
    MeetingInfoTest() { mImage = mHome.folder().write("home/Downloads/Halvo Installer.dmg", "image"); }

    // The installer runs from `image`, mounted read-only through a loop device at a folder
    // that holds the installer's bundle alone.
    void runFrom(const std::string& image) {
        const std::string mountPoint = mHome.folder().makeFolder("media/Halvo Installer");
        mHome.folder().makeFolder("media/Halvo Installer/Halvo Installer.app/Contents/MacOS");
        std::string escaped;
        // The mount table separates its fields with spaces and writes a space inside a path as
        // \040, so "Halvo Installer" has to appear as "Halvo\040Installer". Unescaped, the path
        // would be cut at its first space.
        for (char c : mountPoint) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
        // The device number links the two fakes: the mount line for 7:0 names the mount point, and
        // the block device with the same 7:0 names its backing file. If they differed, the image
        // could not be found from the mount.
        mHome.folder().write("sys/block/loop0/dev", "7:0\n");
        mHome.folder().write("sys/block/loop0/loop/backing_file", image + "\n");
        mHome.folder().write("mountinfo",
                             "28 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
                             "40 28 7:0 / " +
                                 escaped + " ro - hfsplus /dev/loop0 ro\n");
        // The executable's path lies below the mount point, which is how the running installer is
        // matched to its mount.
        platform::DiskImages::setSourcesForTesting({mHome.folder() / "sys/block", mHome.folder() / "mountinfo",
                                                    mountPoint + "/Halvo Installer.app/Contents/MacOS/HalvoInstaller"});
    }

    void setAttribute(const std::string& name, const std::string& value) {
        // The returned value is an error, so false means the attribute was written.
        ASSERT_FALSE(platform::FileManager::setExtendedAttribute(mImage, name, value));
    }

    std::string mImage;
};

// ---- Meeting information from the disk image ----

TEST_F(MeetingInfoTest, TheFirstWhereFromHoldingAChannelIsTheMeetingUrl) {
    runFrom(mImage);
    // The entry order matters: the first text has no rc item and must be skipped, and the search
    // has to stop at the second.
    setAttribute(kWhereFroms, binary(PropertyListValue::array(
                                  {PropertyListValue::string(kReferrer + std::string("/start")),
                                   PropertyListValue::string(kMeetingUrl), PropertyListValue::string(kReferrer)})));
    EXPECT_EQ(mUtils->extractMeetingInfo(), kMeetingUrl);
    EXPECT_EQ(mUtils->installerDMGFileURL(), mImage);
    EXPECT_TRUE(mTelemetry->reports().empty());
    EXPECT_EQ(mUtils->parseChannelFromMeetingInfo(kMeetingUrl), "green");
}

TEST_F(MeetingInfoTest, EveryFormOfTheAttribute) {
    runFrom(mImage);
    // An attribute that is present but unreadable is final: the "garbage" case also sets a usable
    // origin URL and still yields nothing, with 17 for the parse failure and then 14 for the
    // missing meeting. The origin URL is used when the property list attribute is not set at all.
    // An unexpected top-level type gives 20 before the 14, while a well-formed list without a
    // channel gives the 14 alone.
    struct Case {
        const char* name;
        std::optional<std::string> whereFroms;  // the raw attribute; none: not set
        std::optional<std::string> originUrl;   // the browser's plain-text attribute
        std::string meetingInfo;
        std::vector<int64_t> codes;
    } cases[] = {
        {"a plain text", binary(PropertyListValue::string(kMeetingUrl)), std::nullopt, kMeetingUrl, {}},
        {"a dictionary",
         binary(PropertyListValue::dictionary(
             {{"a", PropertyListValue::string(kReferrer)}, {"b", PropertyListValue::string(kMeetingUrl)}})),
         std::nullopt,
         kMeetingUrl,
         {}},
        {"not a property list", std::string("garbage"), std::string(kMeetingUrl), "", {17, 14}},
        // 247 bytes that a reader copying every reference would expand into gigabytes.
        {"a list that shares its objects", testing_support::expandingPropertyList(6, 30), std::nullopt, "", {17, 14}},
        {"a longer one", testing_support::expandingPropertyList(6, 41), std::nullopt, "", {17, 14}},
        {"an unexpected type", binary(PropertyListValue::integer(3)), std::nullopt, "", {20, 14}},
        {"no channel anywhere",
         binary(PropertyListValue::array({PropertyListValue::string(kReferrer)})),
         std::nullopt,
         "",
         {14}},
        {"entries that are no texts",
         binary(PropertyListValue::array({PropertyListValue::integer(1)})),
         std::nullopt,
         "",
         {14}},
        {"only the browser's origin", std::nullopt, std::string(kMeetingUrl), kMeetingUrl, {}},
        {"no attribute at all", std::nullopt, std::nullopt, "", {14}},
    };
    for (const Case& c : cases) {
        // All cases share one image file, so attributes left by the previous case would otherwise
        // decide this one.
        platform::FileManager::removeExtendedAttribute(mImage, kWhereFroms);
        platform::FileManager::removeExtendedAttribute(mImage, "xdg.origin.url");
        if (c.whereFroms) setAttribute(kWhereFroms, *c.whereFroms);
        if (c.originUrl) setAttribute("xdg.origin.url", *c.originUrl);
        mTelemetry->clear();
        // A new object for each case, so that nothing remembered from an earlier extraction can
        // satisfy the checks.
        InstallerUtils utils(mFileUtils);
        EXPECT_EQ(utils.extractMeetingInfo(), c.meetingInfo) << c.name;
        EXPECT_EQ(mTelemetry->codes(), c.codes) << c.name;
        EXPECT_EQ(utils.installerDMGFileURL(), mImage) << c.name;
    }
}

TEST_F(MeetingInfoTest, AnUnreadableImageIsReportedAsMissingPermission) {
    runFrom(mImage);
    // The refusal is simulated through the file utilities; the file itself exists, so this is
    // reported as denied access and not as a missing file.
    mFileUtils->notReadable.insert(mImage);
    EXPECT_EQ(mUtils->extractMeetingInfo(), "");
    EXPECT_EQ(mTelemetry->reports(), (Reports{{15, "User did not grant access to resource"}}));
}

TEST_F(MeetingInfoTest, AnImageWhoseFileIsGoneIsReported) {
    runFrom(mHome.folder() / "home/Downloads/removed.dmg");
    EXPECT_EQ(mUtils->extractMeetingInfo(), "");
    // A missing file gives two reports in this order: first that the file does not exist, then the
    // denied access that follows from it. The next line relies on the first position.
    EXPECT_EQ(mTelemetry->codes(), (std::vector<int64_t>{19, 15}));
    EXPECT_EQ(mTelemetry->reports()[0].second, "Failed to extract extended attribue as file doesn't exist");
}

TEST_F(MeetingInfoTest, WithoutADiskImageThereIsNoMeetingAndNothingToRemove) {
    platform::DiskImages::setSourcesForTesting(
        {mHome.folder() / "no-sys", mHome.folder() / "no-mountinfo", "/usr/bin/x"});
    EXPECT_EQ(mUtils->extractMeetingInfo(), "");
    EXPECT_EQ(mUtils->installerDMGFileURL(), std::nullopt);
    EXPECT_EQ(mTelemetry->reports(), (Reports{{0, "Error retrieving disk image path for bundle"}}));
    // No image was recorded, so this must do nothing, even though a plausible installer image lies
    // in Downloads.
    mUtils->deleteInstallerDMG();
    EXPECT_TRUE(fs::exists(mImage));
    // The empty meeting information then gives the default channel, as an invalid URL.
    mTelemetry->clear();
    EXPECT_EQ(mUtils->parseChannelFromMeetingInfo(""), "gold");
    EXPECT_EQ(mTelemetry->reports(), (Reports{{16, "Invalid meeting url"}}));
}

TEST_F(MeetingInfoTest, TheImagePathSurvivesCharactersTheListingEscapes) {
    // The ampersand and angle brackets are markup characters in the listing, so the path comes
    // back unchanged only if they are escaped on writing and unescaped on reading.
    const std::string image = mHome.folder().write("home/Downloads/Q&A <1>.dmg", "image");
    runFrom(image);
    EXPECT_EQ(mUtils->findMountedDiskImagePathForDMG(), image);
}

// An image really mounted through a loop device, its meeting URL set as a browser would.
TEST_F(MeetingInfoTest, ReadsTheMeetingFromARealMountedImage) {
    const std::string image = mHome.folder().write("home/Downloads/Halvo Installer real.dmg", "");
    const std::string mountPoint = mHome.folder().makeFolder("Halvo Installer");
    // Grows the empty file to 2 MiB (1 << 21 bytes) so that it has room for a filesystem.
    ASSERT_EQ(truncate(image.c_str(), 1 << 21), 0);
    testing_support::LoopMount mount(image, mountPoint);
    // A machine that cannot mount skips the test, while a mount that was attempted and failed is
    // an error.
    if (!mount.skipReason().empty()) GTEST_SKIP() << mount.skipReason();
    ASSERT_TRUE(mount.mounted()) << mount.failure();
    ASSERT_FALSE(platform::FileManager::setExtendedAttribute(
        image, kWhereFroms, binary(PropertyListValue::array({PropertyListValue::string(kMeetingUrl)}))));
    // The canonical form resolves symbolic links in the temporary folder, because the kernel's
    // mount table lists resolved paths.
    platform::DiskImages::setSourcesForTesting(
        {"", "", fs::canonical(mountPoint).string() + "/Halvo Installer.app/Contents/MacOS/HalvoInstaller"});

    EXPECT_EQ(mUtils->extractMeetingInfo(), kMeetingUrl);
    EXPECT_EQ(mUtils->installerDMGFileURL(), fs::canonical(image).string());
}

// ---- Removing the image ----

TEST_F(MeetingInfoTest, OnlyTheUsersOwnImageFileIsRemoved) {
    // Removal depends on who owns the file and on what kind of file it is. A link is refused even
    // though its target is an ordinary file of the user's, and neither the link nor the target may
    // disappear.
    struct Case {
        const char* name;
        std::function<std::string()> make;  // the image the installer ran from
        bool removed;
    } cases[] = {
        {"the user's image", [this] { return mHome.folder().write("Halvo Installer a.dmg", "image"); }, true},
        {"another user's image",
         [this] {
             std::string path = mHome.folder().write("Halvo Installer b.dmg", "image");
             // Giving a file to another user takes a privileged process, so this case depends on
             // the test having that right.
             EXPECT_EQ(chown(path.c_str(), 65534, 65534), 0);
             return path;
         },
         false},
        {"a link to a file",
         [this] {
             fs::create_symlink(mHome.folder().write("target.dmg", "image"), mHome.folder() / "Halvo Installer c.dmg");
             return mHome.folder() / "Halvo Installer c.dmg";
         },
         false},
    };
    for (const Case& c : cases) {
        const std::string image = c.make();
        runFrom(image);
        InstallerUtils utils(mFileUtils);
        utils.extractMeetingInfo();
        // The image is found and recorded in every case, so a file that stays was refused by the
        // removal and not merely overlooked.
        ASSERT_EQ(utils.installerDMGFileURL(), image) << c.name;
        utils.deleteInstallerDMG();
        // symlink_status looks at the link itself. A plain exists on the path would follow the
        // link and answer for its target.
        EXPECT_EQ(!fs::exists(fs::symlink_status(image)), c.removed) << c.name;
    }
    EXPECT_TRUE(fs::exists(mHome.folder() / "target.dmg"));
}

// The installer started from a real image: removed only when the image is plainly the
// installer's own, never a user's image that merely holds a copy of the installer.
TEST_F(MeetingInfoTest, OnlyAnImageHoldingTheInstallerAloneIsRemoved) {
    using Access = testing_support::LoopMount::Access;
    // Each refused case breaks one condition and keeps the other two: the installer's name, the
    // installer as sole content, and a read-only mount. The last case meets all three and is the
    // only one removed.
    struct Case {
        const char* name;
        const char* imageName;
        bool holdsDocuments;
        Access access;
        bool removed;
    } cases[] = {
        {"an image named otherwise", "vault.img", false, Access::ReadOnly, false},
        {"an image holding more than the installer", "Halvo Installer vault.img", true, Access::ReadOnly, false},
        {"a writable mount", "Halvo Installer.img", false, Access::Writable, false},
        {"the installer's own image", "Halvo Installer.img", false, Access::ReadOnly, true},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder, so images of the same name do not meet. It is declared
        // before the mount and therefore outlives it.
        testing_support::TestFolder place(mHome.folder().path());
        const std::string content = place.makeFolder("content");
        place.write("content/Halvo Installer.app/Contents/MacOS/HalvoInstaller", "#!/bin/sh\n");
        if (c.holdsDocuments) place.write("content/Documents/tax return.pdf", "private");
        const std::string image = place.write(std::string("Downloads/") + c.imageName, "");
        const std::string mountPoint = place.makeFolder("mounted");
        // 4 MiB (4 << 20 bytes), which has to hold the filesystem and the content copied into it.
        ASSERT_EQ(truncate(image.c_str(), 4 << 20), 0);
        testing_support::LoopMount mount(image, mountPoint, content, c.access);
        if (!mount.skipReason().empty()) GTEST_SKIP() << mount.skipReason();
        ASSERT_TRUE(mount.mounted()) << mount.failure();
        platform::DiskImages::setSourcesForTesting(
            {"", "", fs::canonical(mountPoint).string() + "/Halvo Installer.app/Contents/MacOS/HalvoInstaller"});

        InstallerUtils utils(mFileUtils);
        utils.extractMeetingInfo();
        ASSERT_EQ(utils.installerDMGFileURL(), fs::canonical(image).string()) << c.name;
        utils.deleteInstallerDMG();
        // The image is still mounted at this point. Linux lets a file in use be unlinked: its name
        // goes at once and its data stays until the last user closes it.
        EXPECT_EQ(!fs::exists(image), c.removed) << c.name;
    }
}

// The path is the mount table's to the byte: a name that ends in a space is another file than
// the one without it.
TEST_F(MeetingInfoTest, AnImageNameEndingInWhiteSpaceIsThatImage) {
    // Two files whose names differ by the final space alone. Each carries its own URL, so the
    // meeting URL that comes back shows which file was read: trimming the path would yield the
    // rc=0 one, and the removal would then hit the wrong file.
    const std::string spaced = mHome.folder().write("home/Downloads/Halvo Installer.img ", "image");
    const std::string plain = mHome.folder().write("home/Downloads/Halvo Installer.img", "image");
    ASSERT_FALSE(platform::FileManager::setExtendedAttribute(
        spaced, kWhereFroms, binary(PropertyListValue::array({PropertyListValue::string(kMeetingUrl)}))));
    ASSERT_FALSE(platform::FileManager::setExtendedAttribute(
        plain, kWhereFroms,
        binary(PropertyListValue::array({PropertyListValue::string(kReferrer + std::string("?rc=0"))}))));
    runFrom(spaced);

    EXPECT_EQ(mUtils->extractMeetingInfo(), kMeetingUrl);
    EXPECT_EQ(mUtils->installerDMGFileURL(), spaced);
    mUtils->deleteInstallerDMG();
    EXPECT_FALSE(fs::exists(spaced));
    EXPECT_TRUE(fs::exists(plain));
}

// ---- Release channel ----

TEST_F(InstallerUtilsTest, TheChannelComesFromTheMeetingUrlsRcItem) {
    // Number 0 is blue, 1 and 2 are purple, 3 is green and 4 is gold; any other number gives gold
    // with report 21. A value that is empty or not a number counts as 0, so "rc=abc" is blue. The
    // first rc item wins, and percent escapes are decoded before reading, so "%33" is 3. A URL
    // without the item gives gold silently, and neither "src" nor a fragment counts. A URL that
    // does not parse, through a raw space or a bad escape, gives gold with report 16.
    struct Case {
        std::string url;
        std::string channel;
        std::vector<int64_t> codes;
    } cases[] = {
        {"https://h.example/j?rc=0", "blue", {}},     {"https://h.example/j?rc=1", "purple", {}},
        {"https://h.example/j?rc=2", "purple", {}},   {"https://h.example/j?a=1&rc=3", "green", {}},
        {"https://h.example/j?rc=4", "gold", {}},     {"https://h.example/j?rc=7", "gold", {21}},
        {"https://h.example/j?rc=-1", "gold", {21}},  {"https://h.example/j?rc=abc", "blue", {}},
        {"https://h.example/j?rc", "blue", {}},       {"https://h.example/j?rc=", "blue", {}},
        {"https://h.example/j?rc=%33", "green", {}},  {"https://h.example/j?rc=2&rc=3", "purple", {}},
        {"https://h.example/j?src=3", "gold", {}},    {"https://h.example/j#rc=3", "gold", {}},
        {"https://h.example/j", "gold", {}},          {"https://h.example/a b?rc=3", "gold", {16}},
        {"https://h.example/j?rc=%zz", "gold", {16}}, {"", "gold", {16}},
    };
    for (const Case& c : cases) {
        mTelemetry->clear();
        EXPECT_EQ(mUtils->parseChannelFromMeetingInfo(c.url), c.channel) << c.url;
        EXPECT_EQ(mTelemetry->codes(), c.codes) << c.url;
    }
}

TEST_F(InstallerUtilsTest, AnUnknownChannelNumberIsReportedWithItsValueTwice) {
    testsupport::LogCapture log;
    EXPECT_EQ(mUtils->mapReleaseChannelKey(std::string("7")), "gold");
    EXPECT_EQ(mTelemetry->reports(), (Reports{{21, "Unrecognised release channel: 7, falling back to: gold"}}));
    EXPECT_EQ(
        log.messagesWith("Unrecognised"),
        std::vector<std::string>{"Unrecognised release channel: 7, falling back to: gold: 7, falling back to: gold"});
}

TEST_F(InstallerUtilsTest, AnInvalidMeetingUrlIsNeverLoggedInTheClear) {
    // The raw space in the password makes the URL invalid, so its rc=3 is not used and the result
    // is gold instead of green.
    const std::string secret = "https://h.example/j?pwd=secret value&rc=3";
    testsupport::LogCapture log;
    EXPECT_EQ(mUtils->parseChannelFromMeetingInfo(secret), "gold");
    const std::vector<std::string> lines = log.messagesWith("Invalid meeting url");
    // Exactly one line must exist; otherwise the search for the secret could pass because nothing
    // had been logged.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
}

// The argument is read as a number directly, without a URL around it. Leading white space is
// skipped and reading stops at the first other character, so " 1x" is 1 and gives purple. An empty
// argument means the default channel and is no failure, unlike the unknown 9.
TEST_F(InstallerUtilsTest, InSilentModeTheChannelArgumentIsTheNumber) {
    EXPECT_EQ(mUtils->parseChannelForSilentInstallWithChannelArg(""), "gold");
    EXPECT_EQ(mUtils->parseChannelForSilentInstallWithChannelArg("3"), "green");
    EXPECT_EQ(mUtils->parseChannelForSilentInstallWithChannelArg(" 1x"), "purple");
    EXPECT_TRUE(mTelemetry->reports().empty());
    EXPECT_EQ(mUtils->parseChannelForSilentInstallWithChannelArg("9"), "gold");
    EXPECT_EQ(mTelemetry->codes(), std::vector<int64_t>{21});
}

// ---- Launch ----

TEST_F(InstallerUtilsTest, TheLaunchQueryCarriesTheMeetingUrlsQuery) {
    // The query is copied as written: "a%20b" keeps its escape, and the fragment is dropped.
    // Scheme, host and path are replaced by the launch scheme whatever they were. A query that is
    // present but empty counts as none, and so does text that is not a valid URL.
    struct Case {
        std::string text;
        std::optional<std::string> query;
    } cases[] = {
        {"https://h.example/j/1?a=1&b=2", std::string("halvo://meet?a=1&b=2")},
        {"https://h.example/j/1?pwd=a%20b&rc=3#frag", std::string("halvo://meet?pwd=a%20b&rc=3")},
        {"halvo://x?confno=1", std::string("halvo://meet?confno=1")},
        // Nothing to pass on: the caller falls back to the bare scheme.
        {"https://h.example/j/1", std::nullopt},
        {"https://h.example/j/1?", std::nullopt},
        {"", std::nullopt},
        {"not a url?a=1 b", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mUtils->launchQuery(c.text), c.query) << c.text;
        const std::vector<std::string> arguments = mUtils->workspaceLaunchConfigurationArguments(c.text);
        // The launch arguments hold the whole query URL as their single element, or nothing at all
        // when there is no query.
        EXPECT_EQ(arguments, c.query ? std::vector<std::string>{*c.query} : std::vector<std::string>{}) << c.text;
    }
}

TEST(InstallerUtilsText, TheImagePathIsTheLastOneLineStringElement) {
    // Only an element that opens and closes on one line counts, and the last such element wins.
    // Tags inside it are removed but their text stays, so "/x<b>y</b>.dmg" becomes "/xy.dmg".
    // Entities have to be decoded after the tags are removed: in the other order "&lt;1&gt;" would
    // turn into a tag and vanish from the path. White space at either end belongs to the file name
    // and is kept.
    struct Case {
        std::string listing;
        std::string path;
    } cases[] = {
        {"\t\t\t<string>/Users/u/Downloads/Halvo Installer.dmg</string>\n", "/Users/u/Downloads/Halvo Installer.dmg"},
        {"<string>/a.dmg</string>\n<string>/b.dmg</string>\n", "/b.dmg"},
        {"<string> /padded.dmg \t</string>", " /padded.dmg \t"},
        {"<string>/Q&amp;A &lt;1&gt;.dmg</string>", "/Q&A <1>.dmg"},
        {"<string>/x<b>y</b>.dmg</string>", "/xy.dmg"},
        {"<string>/split\n.dmg</string>", ""},
        {"<string></string>", ""},
        {"no elements", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(InstallerUtils::stringByRemovingTags(c.listing), c.path) << c.listing;
}

}  // namespace
