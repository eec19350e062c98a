// Who could have placed an item: real items in a private folder, given their owner, group
// and mode as root can (the tests run as root, so "the user" is root here and another user is
// "nobody").

#include "platform/system/Placement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/platform/system/support/TestEnvironment.h"

namespace fs = std::filesystem;
using platform::PlacementRole;

namespace {

const uid_t kNobody = 65534;
const gid_t kStaffGroup = 50;  // a group other users may be members of

void setOwner(const std::string& path, uid_t owner, gid_t group) { ASSERT_EQ(lchown(path.c_str(), owner, group), 0); }
void setMode(const std::string& path, mode_t mode) { ASSERT_EQ(chmod(path.c_str(), mode), 0); }

}  // namespace

TEST(PlacementTest, OnlyItemsNobodyButTheUserOrRootCouldChangePass) {
    struct Case {
        const char* name;
        // Makes the item judged, `item` below `root`.
        std::function<void(const std::string& root, const std::string& item)> make;
        bool asHolder;
        bool asItem;
    };
    auto folder = [](mode_t mode, uid_t owner = 0, gid_t group = 0) {
        return [=](const std::string&, const std::string& item) {
            fs::create_directory(item);
            setOwner(item, owner, group);
            setMode(item, mode);
        };
    };
    auto file = [](mode_t mode, uid_t owner = 0, gid_t group = 0) {
        return [=](const std::string&, const std::string& item) {
            std::ofstream(item) << "x";
            setOwner(item, owner, group);
            setMode(item, mode);
        };
    };
    // A link of `owner` to a bundle-like folder of mode `targetMode` in a folder of mode `holderMode`.
    auto link = [](uid_t owner, mode_t targetMode, mode_t holderMode, uid_t targetOwner = 0) {
        return [=](const std::string& root, const std::string& item) {
            const std::string holder = root + "/elsewhere";
            fs::create_directory(holder);
            setMode(holder, holderMode);
            fs::create_directory(holder + "/Target.app");
            setOwner(holder + "/Target.app", targetOwner, 0);
            setMode(holder + "/Target.app", targetMode);
            fs::create_directory_symlink(holder + "/Target.app", item);
            setOwner(item, owner, owner);
        };
    };
    const std::vector<Case> cases = {
        {"root's folder 0755", folder(0755), true, true},
        {"root's file 0644", file(0644), false, true},
        {"group-writable, root's group", folder(0775), true, true},
        {"group-writable, a shared group (2775 root:staff)", folder(02775, 0, kStaffGroup), false, false},
        {"group-writable file, a shared group", file(0664, 0, kStaffGroup), false, false},
        {"world-writable", folder(0777), false, false},
        {"world-writable file", file(0666), false, false},
        {"world-writable with the sticky bit (1777)", folder(01777), true, false},
        {"shared group with the sticky bit (3775 root:staff)", folder(03775, 0, kStaffGroup), true, false},
        {"another user's folder 0755", folder(0755, kNobody, kNobody), false, false},
        {"another user's sticky folder 1777", folder(01777, kNobody, kNobody), false, false},
        {"nothing there", [](const std::string&, const std::string&) {}, false, false},
        {"root's link to a private folder", link(0, 0755, 0755), true, true},
        {"root's link to a folder in a sticky folder", link(0, 0755, 01777), true, true},
        {"root's link to a world-writable folder", link(0, 0777, 0755), false, false},
        {"root's link to a folder in a world-writable folder", link(0, 0755, 0777), false, false},
        {"root's link to another user's folder", link(0, 0755, 0755, kNobody), false, false},
        {"another user's link to a private folder", link(kNobody, 0755, 0755), false, false},
        {"root's link to nothing",
         [](const std::string& root, const std::string& item) {
             fs::create_directory_symlink(root + "/missing", item);
         },
         false, false},
    };
    for (const Case& c : cases) {
        testing_support::TestFolder root;
        const std::string item = root / "Item.app";
        c.make(root.path(), item);
        EXPECT_EQ(platform::isPlacedByUserOrRoot(item, PlacementRole::Holder), c.asHolder) << c.name;
        EXPECT_EQ(platform::isPlacedByUserOrRoot(item, PlacementRole::Item), c.asItem) << c.name;
    }
    EXPECT_FALSE(platform::isPlacedByUserOrRoot("", PlacementRole::Item));
}

// What this user has just prepared is made to pass, links and what they lead to untouched.
TEST(PlacementTest, KeepingATreeWritableByItsOwnerOnly) {
    testing_support::TestFolder root;
    const std::string app = root.makeFolder("Halvo.app/Contents/MacOS");
    root.write("Halvo.app/Contents/Info.plist", "x");
    root.write("Halvo.app/Contents/MacOS/Halvo", "x");
    const std::string outside = root.write("outside", "x");
    fs::create_symlink(outside, root / "Halvo.app/Contents/link");
    setMode(outside, 0666);
    for (const char* part : {"Halvo.app", "Halvo.app/Contents", "Halvo.app/Contents/MacOS"})
        setMode(root / part, 02777);
    setMode(root / "Halvo.app/Contents/Info.plist", 0664);
    setMode(root / "Halvo.app/Contents/MacOS/Halvo", 0777);

    ASSERT_FALSE(platform::keepWritableByOwnerOnly(root / "Halvo.app", true));
    EXPECT_EQ(testing_support::modeOf(root / "Halvo.app"), 02755u);
    EXPECT_EQ(testing_support::modeOf(root / "Halvo.app/Contents/MacOS"), 02755u);
    EXPECT_EQ(testing_support::modeOf(root / "Halvo.app/Contents/Info.plist"), 0644u);
    EXPECT_EQ(testing_support::modeOf(root / "Halvo.app/Contents/MacOS/Halvo"), 0755u);
    EXPECT_EQ(testing_support::modeOf(outside), 0666u) << "a link is not followed";
    for (const char* part :
         {"Halvo.app", "Halvo.app/Contents", "Halvo.app/Contents/MacOS", "Halvo.app/Contents/Info.plist"}) {
        EXPECT_TRUE(platform::isPlacedByUserOrRoot(root / part, PlacementRole::Item)) << part;
    }
    EXPECT_EQ(platform::keepWritableByOwnerOnly(root / "missing", true), std::errc::no_such_file_or_directory);

    // Another user's item is left as it is; without its content only the item itself changes.
    const std::string shared = root.makeFolder("shared");
    const std::string theirs = root.write("shared/theirs", "x");
    const std::string ours = root.write("shared/ours", "x");
    setOwner(theirs, kNobody, kNobody);
    setMode(theirs, 0666);
    setMode(ours, 0666);
    setMode(shared, 02775);
    ASSERT_FALSE(platform::keepWritableByOwnerOnly(shared, false));
    EXPECT_EQ(testing_support::modeOf(shared), 02755u);
    EXPECT_EQ(testing_support::modeOf(ours), 0666u);
    ASSERT_FALSE(platform::keepWritableByOwnerOnly(shared, true));
    EXPECT_EQ(testing_support::modeOf(ours), 0644u);
    EXPECT_EQ(testing_support::modeOf(theirs), 0666u);
}
