// Moving an item to the user's Trash: the item is renamed into Trash/files with a record of
// where it came from beside it in Trash/info; a second item of the same name gets a number,
// and an item that cannot go stays where it is.

#include "platform/system/Trash.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/platform/system/support/TmpfsMount.h"

namespace fs = std::filesystem;
using testing_support::ScopedEnvironment;
using testing_support::TestFolder;

TEST(TrashTest, ItemsGoToTheUsersTrashWithARecordOfTheirPlace) {
    TestFolder folder;
    ScopedEnvironment environment;
    environment.set("HOME", folder.makeFolder("home"));
    environment.set("XDG_DATA_HOME", folder / "home/.local/share");
    const std::string trash = folder / "home/.local/share/Trash";

    folder.write("opt/Halvo.app/Contents/broken", "x");
    std::string first;
    ASSERT_FALSE(platform::moveToTrash(folder / "opt/Halvo.app/", first));
    EXPECT_EQ(first, trash + "/files/Halvo.app");
    EXPECT_TRUE(fs::exists(first + "/Contents/broken"));
    EXPECT_FALSE(fs::exists(folder / "opt/Halvo.app"));
    const std::string record = testing_support::fileContent(trash + "/info/Halvo.app.trashinfo");
    EXPECT_EQ(record.rfind("[Trash Info]\nPath=" + folder.path() + "/opt/Halvo.app\nDeletionDate=", 0), 0u) << record;

    // The same name again, with a character the record escapes.
    folder.makeFolder("opt 2/Halvo.app");
    std::string second;
    ASSERT_FALSE(platform::moveToTrash(folder / "opt 2/Halvo.app", second));
    EXPECT_EQ(second, trash + "/files/Halvo.app.2");
    EXPECT_NE(testing_support::fileContent(trash + "/info/Halvo.app.2.trashinfo").find("/opt%202/Halvo.app\n"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(first)) << "the first item stays in the Trash";

    // An item in Trash/files without its record (a record lost, a desktop that wrote none) is
    // the user's all the same: the name it holds is never taken over. A file and an empty
    // folder are what a plain rename would replace.
    for (const bool isFolder : {false, true}) {
        const std::string name = isFolder ? "Unrecorded" : "unrecorded.txt";
        const std::string kept = trash + "/files/" + name;
        if (isFolder)
            fs::create_directory(kept);
        else
            folder.write("home/.local/share/Trash/files/" + name, "kept");
        const std::string item = isFolder ? folder.makeFolder("opt/" + name) : folder.write("opt/" + name, "new");
        std::string trashed;
        ASSERT_FALSE(platform::moveToTrash(item, trashed)) << name;
        EXPECT_EQ(trashed, kept + ".2") << name;
        if (isFolder)
            EXPECT_TRUE(fs::is_directory(kept)) << name;
        else
            EXPECT_EQ(testing_support::fileContent(kept), "kept") << name;
        EXPECT_FALSE(fs::exists(trash + "/info/" + name + ".trashinfo")) << "its record was given back";
    }

    std::string missing;
    EXPECT_EQ(platform::moveToTrash(folder / "opt/nothing", missing), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(trash + "/info/nothing.trashinfo"));
}

// An item on another file system, named through a link that lives on the home's: its Trash is
// the one at the top of the file system the item really lies on, where desktops look, and
// never a folder inside the item's own folder.
TEST(TrashTest, AnItemOnAnotherFileSystemGoesToTheTrashAtTheTopOfItsRealFileSystem) {
    TestFolder folder;
    ScopedEnvironment environment;
    environment.set("HOME", folder.makeFolder("home"));
    environment.set("XDG_DATA_HOME", folder / "home/.local/share");
    const std::string volume = folder.makeFolder("volume");
    testing_support::TmpfsMount mount(volume, "size=4m,mode=0755");
    if (!mount.skipReason().empty()) GTEST_SKIP() << mount.skipReason();
    ASSERT_TRUE(mount.mounted()) << mount.failure();

    folder.write("volume/apps/Halvo.app/Contents/broken", "x");
    fs::create_directory_symlink(volume + "/apps", folder / "opt");
    const std::string uid = std::to_string(geteuid());

    std::string trashed;
    ASSERT_FALSE(platform::moveToTrash(folder / "opt/Halvo.app", trashed));
    EXPECT_EQ(trashed, volume + "/.Trash-" + uid + "/files/Halvo.app");
    EXPECT_TRUE(fs::exists(trashed + "/Contents/broken"));
    EXPECT_FALSE(fs::exists(volume + "/apps/Halvo.app"));
    EXPECT_FALSE(fs::exists(volume + "/apps/.Trash-" + uid)) << "no Trash inside the applications folder";
    EXPECT_FALSE(fs::exists(folder / "home/.local/share/Trash/files/Halvo.app")) << "never copied across";
    const std::string record = testing_support::fileContent(volume + "/.Trash-" + uid + "/info/Halvo.app.trashinfo");
    EXPECT_NE(record.find("\nPath=" + folder.path() + "/opt/Halvo.app\n"), std::string::npos) << record;
}

// The Trash is this user's: another user's item put there would be out of its owner's reach,
// so it is never moved, be it a folder or a link, and no record is left of the attempt.
TEST(TrashTest, AnotherUsersItemStaysWhereItIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give an item to another user";
    TestFolder folder;
    ScopedEnvironment environment;
    environment.set("HOME", folder.makeFolder("home"));
    environment.set("XDG_DATA_HOME", folder / "home/.local/share");
    const std::string bundle = folder.write("opt/Halvo.app/Contents/Info.plist", "theirs");
    fs::create_symlink("/nonexistent", folder / "opt/link");
    for (const std::string& item : {folder / "opt/Halvo.app", folder / "opt/link"}) {
        SCOPED_TRACE(item);
        ASSERT_EQ(::lchown(item.c_str(), 54321, 54321), 0);
        std::string trashed;
        EXPECT_EQ(platform::moveToTrash(item, trashed), std::errc::operation_not_permitted);
        EXPECT_TRUE(fs::exists(fs::symlink_status(item)));
    }
    EXPECT_EQ(testing_support::fileContent(bundle), "theirs");
    const std::string info = folder / "home/.local/share/Trash/info";
    EXPECT_TRUE(!fs::exists(info) || fs::is_empty(info));
}
