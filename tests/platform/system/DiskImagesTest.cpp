/*
 * Checks how mounted disk images are found and when one counts as the running program's own. Most
 * tests build a block folder and a mount table in a temporary folder, point DiskImages at them and
 * name an executable path; the answer comes from matching device numbers between the two and then
 * the executable against the mount points. The self-mounting kind is found through two environment
 * variables instead. One test mounts a real image. The sources are shared by the whole process, so
 * each test must leave them cleared.
 */
#include "platform/system/DiskImages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/testing/MeasuredRun.h"
#include "tests/platform/system/support/FolderReadFailure.h"
#include "tests/platform/system/support/LoopMount.h"
#include "tests/platform/system/support/TestEnvironment.h"

using platform::DiskImages;
using platform::MountedDiskImage;
using testing_support::ScopedEnvironment;
using testing_support::TestFolder;

namespace {

// A sysfs block folder and a mount table as the kernel writes them, pointed at by the
// facility for the life of the object.
class FakeSystem {
public:
    FakeSystem() {
        // Both variables can name an image, so values inherited from whatever started the test run
        // would leak into the answers.
        mEnvironment.unset("APPIMAGE");
        mEnvironment.unset("APPDIR");
    }
    // The sources are static and would outlast this object. The body of a destructor runs before
    // the members are destroyed, so they are cleared while the folder they point into still
    // exists.
    ~FakeSystem() { DiskImages::clearSourcesForTesting(); }

    // Writes the device number, such as 7:0, that ties the device to its line in the mount table.
    // With an empty backing file the loop folder is left out, which is how a device with nothing
    // attached looks.
    void loopDevice(const std::string& name, const std::string& device, const std::string& backingFile) {
        mFolder.write("block/" + name + "/dev", device + "\n");
        if (!backingFile.empty()) mFolder.write("block/" + name + "/loop/backing_file", backingFile + "\n");
    }
    // A partition lies in the folder of its device and gets a number of its own but no backing
    // file, so its image has to be learned from the device above it.
    void partition(const std::string& device, const std::string& name, const std::string& numbers) {
        mFolder.write("block/" + device + "/" + name + "/dev", numbers + "\n");
    }
    void mountTable(const std::string& lines) { mFolder.write("mountinfo", lines); }
    // Sets all three sources at once. Calling it again changes the program asked about and leaves
    // the folder and the table as they are.
    void use(const std::string& executable) {
        DiskImages::setSourcesForTesting({mFolder / "block", mFolder / "mountinfo", executable});
    }
    const TestFolder& folder() const { return mFolder; }
    ScopedEnvironment& environment() { return mEnvironment; }

private:
    TestFolder mFolder;
    ScopedEnvironment mEnvironment;
};

// The third field is the device number that is looked up in the block folder. A space in a mount
// point is written as \040 and has to be decoded. The lines for /proc, the root and the network
// mount match no loop device, and the last line lacks the fields of an entry and must be passed
// over.
const char kMountTable[] =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
    "40 28 7:0 / /media/Halvo\\040Installer ro,relatime shared:7 - hfsplus /dev/loop0 ro\n"
    "41 28 7:1 / /media/gone ro,relatime - iso9660 /dev/loop1 ro\n"
    "42 28 259:0 / /media/Halvo\\040Installer/nested ro,relatime - ext4 /dev/loop2p1 ro\n"
    "43 28 0:50 / /media/net rw - nfs server:/export rw\n"
    "bad line\n";

TEST(DiskImagesTest, ListsMountedImagesFromLoopDevicesAndTheMountTable) {
    FakeSystem system;
    system.loopDevice("loop0", "7:0", "/home/u/Downloads/Halvo Installer.dmg");
    // The kernel adds this suffix once the backing file has been unlinked. The image is still
    // mounted at /media/gone, but it has no file to name any more and must be left out of the
    // list.
    system.loopDevice("loop1", "7:1", "/home/u/old.iso (deleted)");
    system.loopDevice("loop2", "7:2", "/home/u/nested.img");
    // The table mounts 259:0, the partition, and has no line for 7:2, the whole device. The image
    // is found only if partitions are searched too.
    system.partition("loop2", "loop2p1", "259:0");
    system.loopDevice("loop3", "7:3", "");  // not attached
    system.mountTable(kMountTable);
    system.use("/usr/bin/true");

    const std::vector<MountedDiskImage> images = DiskImages::mounted();
    // Of the loop devices, loop0 and the partition of loop2 remain: loop1 lost its file and loop3
    // has none. This must be an assertion, as the lines below index the list.
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].imagePath, "/home/u/Downloads/Halvo Installer.dmg");
    EXPECT_EQ(images[0].devicePath, "/dev/loop0");
    EXPECT_EQ(images[0].mountPoint, "/media/Halvo Installer");
    EXPECT_EQ(images[1].imagePath, "/home/u/nested.img");
    // The device reported is the partition that is mounted, while the image path comes from loop2,
    // which holds it.
    EXPECT_EQ(images[1].devicePath, "/dev/loop2p1");
    EXPECT_EQ(images[1].mountPoint, "/media/Halvo Installer/nested");
}

TEST(DiskImagesTest, TheRunningProgramsImageIsTheDeepestMountHoldingItsExecutable) {
    FakeSystem system;
    system.loopDevice("loop0", "7:0", "/home/u/Downloads/Halvo Installer.dmg");
    system.loopDevice("loop2", "7:2", "/home/u/nested.img");
    system.partition("loop2", "loop2p1", "259:0");
    system.mountTable(kMountTable);

    // The nested path lies below two mounts, /media/Halvo Installer and its nested folder, and the
    // longer one decides. The path with Installer2 begins with the same characters as a mount
    // point but is not inside it, so whole path components must be compared. Device 7:1 of
    // /media/gone has no entry in this block folder, and /usr/bin/true is held only by the root
    // mount, which is no loop device.
    struct Case {
        const char* executable;
        std::optional<std::string> image;
    } cases[] = {
        {"/media/Halvo Installer/Halvo Installer.app/Contents/MacOS/HalvoInstaller",
         std::string("/home/u/Downloads/Halvo Installer.dmg")},
        {"/media/Halvo Installer/nested/run", std::string("/home/u/nested.img")},
        {"/media/Halvo Installer2/run", std::nullopt},
        {"/media/gone/run", std::nullopt},
        {"/usr/bin/true", std::nullopt},
    };
    for (const Case& c : cases) {
        system.use(c.executable);
        EXPECT_EQ(DiskImages::imageOfRunningProgram(), c.image) << c.executable;
    }
}

TEST(DiskImagesTest, ASelfMountingImageNamesItselfOnlyToTheProgramItMounted) {
    FakeSystem system;
    // The device number 0:61 belongs to no loop device, so the table alone cannot tell which file
    // is mounted here. That has to come from APPIMAGE, and the table serves to confirm the mount
    // point.
    system.mountTable(
        std::string(kMountTable) +
        "60 28 0:61 / /tmp/.mount_Halvo ro,nosuid,nodev,relatime - fuse.Halvo.AppImage Halvo.AppImage ro\n");
    // A real file, since an image path that names a folder is refused below.
    const std::string image = system.folder().write("Halvo.AppImage", "image");

    // An image is found only when everything agrees: APPIMAGE is an absolute path to a file,
    // APPDIR is a mount point in the table, and the executable lies below it. Each refused row
    // breaks one of these. The first row ends APPDIR with a slash, which the table does not have,
    // and must match all the same.
    struct Case {
        const char* name;
        const char* executable;
        std::optional<std::string> appImage;
        std::optional<std::string> appDir;
        bool found;
    } cases[] = {
        {"the image's own program", "/tmp/.mount_Halvo/usr/bin/HalvoInstaller", image, "/tmp/.mount_Halvo/", true},
        // A browser or file manager packaged as an image passes both variables to the
        // installer it starts: the installer is not the image's program.
        {"inherited by another program", "/usr/bin/HalvoInstaller", image, "/tmp/.mount_Halvo", false},
        {"no mount point", "/tmp/.mount_Other/usr/bin/HalvoInstaller", image, "/tmp/.mount_Other", false},
        {"no image folder", "/tmp/.mount_Halvo/usr/bin/HalvoInstaller", image, std::nullopt, false},
        {"a folder as image", "/tmp/.mount_Halvo/usr/bin/HalvoInstaller", system.folder().path(), "/tmp/.mount_Halvo",
         false},
        {"a relative image", "/tmp/.mount_Halvo/usr/bin/HalvoInstaller", std::string("Halvo.AppImage"),
         "/tmp/.mount_Halvo", false},
    };
    for (const Case& c : cases) {
        system.use(c.executable);
        // A variable the row leaves out has to be unset, or the value of the row before would
        // still be there.
        if (c.appImage)
            system.environment().set("APPIMAGE", *c.appImage);
        else
            system.environment().unset("APPIMAGE");
        if (c.appDir)
            system.environment().set("APPDIR", *c.appDir);
        else
            system.environment().unset("APPDIR");
        EXPECT_EQ(DiskImages::imageOfRunningProgram(), c.found ? std::optional<std::string>(image) : std::nullopt)
            << c.name;
    }
}

TEST(DiskImagesTest, OnlyTheUsersOwnRegularFilesCountAsRemovableImages) {
    TestFolder folder;
    const std::string image = folder.write("Installer.dmg", "image");
    const std::string foreign = folder.write("Foreign.dmg", "image");
    // Giving a file to another user takes root's rights, so the test stops here when it runs
    // without them.
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    std::filesystem::create_symlink(image, folder / "link.dmg");

    EXPECT_TRUE(DiskImages::isRegularFileOwnedByUser(image));
    EXPECT_FALSE(DiskImages::isRegularFileOwnedByUser(foreign));
    // The link leads to the very file accepted above, so this shows that the link itself is judged
    // and not what it points to.
    EXPECT_FALSE(DiskImages::isRegularFileOwnedByUser(folder / "link.dmg"));
    EXPECT_FALSE(DiskImages::isRegularFileOwnedByUser(folder.path()));
    // A path that names nothing is a plain no, as is an empty one; neither needs a check by the
    // caller first.
    EXPECT_FALSE(DiskImages::isRegularFileOwnedByUser(folder / "absent.dmg"));
    EXPECT_FALSE(DiskImages::isRegularFileOwnedByUser(""));
}

// The same questions against the running system, with an image really mounted.
TEST(DiskImagesTest, FindsARealLoopMountedImage) {
    TestFolder folder;
    const std::string image = folder.write("Halvo Installer.dmg", "");
    const std::string mountPoint = folder.makeFolder("mounted volume");
    // Grows the empty file to 1 << 21 = 2,097,152 bytes, since a device of no size has no room for
    // a file system. No data is written for it.
    ASSERT_EQ(truncate(image.c_str(), 1 << 21), 0);
    testing_support::LoopMount mount(image, mountPoint);
    // A system where mounting is not possible skips the test, while a mount that was tried and
    // failed makes the next line fail.
    if (!mount.skipReason().empty()) GTEST_SKIP() << mount.skipReason();
    ASSERT_TRUE(mount.mounted()) << mount.failure();
    ScopedEnvironment environment;
    environment.unset("APPIMAGE");

    // The kernel reports resolved paths, and the temporary folder may be reached through a link,
    // so both sides are compared in resolved form.
    const std::string canonicalImage = std::filesystem::canonical(image).string();
    const std::string canonicalMount = std::filesystem::canonical(mountPoint).string();
    bool listed = false;
    // The machine may have other images mounted, so the list is searched for this one rather than
    // compared as a whole.
    for (const MountedDiskImage& mounted : DiskImages::mounted()) {
        if (mounted.imagePath == canonicalImage && mounted.mountPoint == canonicalMount) listed = true;
    }
    EXPECT_TRUE(listed);

    // This test writes no such program into the image: the path alone places it below the mount
    // point.
    DiskImages::setSourcesForTesting({"", "", canonicalMount + "/Halvo Installer.app/Contents/MacOS/HalvoInstaller"});
    EXPECT_EQ(DiskImages::imageOfRunningProgram(), canonicalImage);
    // No FakeSystem is in use here to do this on destruction. The check above is an expectation,
    // not an assertion, so that a mismatch still gets to this line.
    DiskImages::clearSourcesForTesting();
}

// Only an image that plainly is the program's own counts: named after its bundle, mounted
// read-only, the bundle alone at its root. The mount points are real folders; the mount
// table says how each is mounted.
TEST(DiskImagesTest, AnImageIsTheProgramsOwnOnlyWhenItHoldsTheProgramAlone) {
    // The last three fields have defaults, so a row that does not need them can end after the
    // expected answer. Rows differ from the accepted first one in the point their name gives. Two
    // differences are still accepted: the (1) a browser adds to a second download, and a
    // lost+found folder, which a file system makes for itself.
    struct Case {
        const char* name;
        const char* imageName;
        const char* options;            // the mount's own options
        std::vector<std::string> root;  // what lies at the image's root beside the bundle
        // The bundle at the mount point is then a link to a folder outside the image, so the right
        // name is there but the program is not.
        bool linkedBundle;
        bool own;
        // The mount table's root field: the folder of the image shown at the mount point.
        const char* folderInImage = "/";
        // The file system's options; the mount's own when empty.
        const char* fileSystemOptions = "";
        // Another mount of the same image, elsewhere.
        const char* otherMount = "";
    } cases[] = {
        {"the installer's own image", "Halvo Installer.dmg", "ro,relatime", {}, false, true},
        {"a second download of it", "Halvo Installer (1).img", "ro", {"lost+found/"}, false, true},
        {"an image named otherwise", "vault.img", "ro", {}, false, false},
        {"an image holding more than the installer", "Halvo Installer.img", "ro", {"Documents/"}, false, false},
        {"a hidden item beside the installer", "Halvo Installer.img", "ro", {".secret"}, false, false},
        {"a writable mount", "Halvo Installer.img", "rw,relatime", {}, false, false},
        {"a linked bundle", "Halvo Installer.img", "ro", {}, true, false},
        // The folder bound holds the bundle alone; the image's root holds more.
        {"a bind mount of a folder inside the image", "Halvo Installer.img", "ro", {}, false, false, "/sub"},
        {"a read-only mount of a writable file system", "Halvo Installer.img", "ro", {}, false, true, "/", "rw"},
        {"a read-only bind of an image mounted writable elsewhere",
         "Halvo Installer.img",
         "ro",
         {},
         false,
         false,
         "/",
         "rw",
         "50 28 7:0 / /mnt/halvo rw,relatime - ext4 /dev/loop0 rw\n"},
    };
    for (const Case& c : cases) {
        // A new folder and table for each row, so that items laid beside the bundle in one row are
        // not found in the next.
        FakeSystem system;
        const std::string image = system.folder().write(std::string("Downloads/") + c.imageName, "image");
        const std::string mountPoint = system.folder().makeFolder("media/Halvo Installer");
        const std::string bundle = mountPoint + "/Halvo Installer.app";
        // Both branches give the bundle the same path, so the executable's path below is the same
        // string either way and the image is still found.
        if (c.linkedBundle) {
            system.folder().makeFolder("elsewhere/Halvo Installer.app/Contents/MacOS");
            std::filesystem::create_symlink(system.folder() / "elsewhere/Halvo Installer.app", bundle);
        } else {
            system.folder().makeFolder("media/Halvo Installer/Halvo Installer.app/Contents/MacOS");
        }
        // A trailing slash asks for a folder, anything else for a file. The items must not be
        // empty, because back() needs a last character.
        for (const std::string& item : c.root) {
            if (item.back() == '/')
                system.folder().makeFolder("media/Halvo Installer/" + item);
            else
                system.folder().write("media/Halvo Installer/" + item, "x");
        }
        std::string escapedMountPoint;
        // Writes the mount point as the kernel would: a bare space would end the field early and
        // shift all that follow. Only spaces are handled, so the temporary folder's own path must
        // hold no tab, newline or backslash.
        for (char ch : mountPoint) escapedMountPoint += ch == ' ' ? std::string("\\040") : std::string(1, ch);
        system.loopDevice("loop0", "7:0", image);
        // Mount and file system have separate options in the table. A mount marked ro over a file
        // system marked rw is accepted as long as no other mount of the device is writable.
        const std::string fileSystemOptions = c.fileSystemOptions[0] ? c.fileSystemOptions : c.options;
        // For the bind mount row the line reads 40 28 7:0 /sub, where the other rows have / as the
        // root field. In the last row a second line for 7:0 comes first, so the writable mount has
        // to be found by its device number and not by its mount point.
        system.mountTable(std::string("28 1 254:1 / / rw - ext4 /dev/vda1 rw\n") + c.otherMount + "40 28 7:0 " +
                          c.folderInImage + " " + escapedMountPoint + " " + c.options + " - ext4 /dev/loop0 " +
                          fileSystemOptions + "\n");
        system.use(bundle + "/Contents/MacOS/HalvoInstaller");

        // The image must be found in every row, including the refused ones. Otherwise a no from
        // the next check could merely mean that there was no image to judge.
        ASSERT_EQ(DiskImages::imageOfRunningProgram(), image) << c.name;
        EXPECT_EQ(DiskImages::isImageOfRunningProgramAlone(image), c.own) << c.name;
    }
}

TEST(DiskImagesTest, NoOtherImageIsTheProgramsOwn) {
    FakeSystem system;
    const std::string image = system.folder().write("Halvo Installer.dmg", "image");
    const std::string other = system.folder().write("Halvo Installer 2.dmg", "image");
    system.folder().makeFolder("media/HalvoInstaller/Halvo Installer.app/Contents/MacOS");
    system.loopDevice("loop0", "7:0", image);
    // The / joins the path to the folder before either + is applied. The part of the mount point
    // written here has no space, so nothing in it needs escaping.
    system.mountTable("40 28 7:0 / " + system.folder() / "media/HalvoInstaller" + " ro - ext4 /dev/loop0 ro\n");
    system.use(system.folder() / "media/HalvoInstaller/Halvo Installer.app/Contents/MacOS/HalvoInstaller");
    // The same setup has to give a yes first, or the refusals that follow would prove nothing.
    EXPECT_TRUE(DiskImages::isImageOfRunningProgramAlone(image));
    EXPECT_FALSE(DiskImages::isImageOfRunningProgramAlone(other));
    EXPECT_FALSE(DiskImages::isImageOfRunningProgramAlone(""));

    // A program that runs from no image has no image of its own.
    system.use("/usr/bin/HalvoInstaller");
    EXPECT_FALSE(DiskImages::isImageOfRunningProgramAlone(image));
    // A self-mounting image carries its runtime beside the program.
    system.mountTable("60 28 0:61 / /tmp/.mount_Halvo ro - fuse.Halvo.AppImage Halvo.AppImage ro\n");
    // The new table has no line for 7:0, so loop0 is no longer mounted anywhere and the image can
    // be found only through these two variables.
    system.environment().set("APPIMAGE", image);
    system.environment().set("APPDIR", "/tmp/.mount_Halvo");
    system.use("/tmp/.mount_Halvo/Halvo Installer.app/Contents/MacOS/HalvoInstaller");
    // It is the same file that was accepted above and it is found again, so the refusal below
    // comes from the way it is mounted.
    ASSERT_EQ(DiskImages::imageOfRunningProgram(), image);
    EXPECT_FALSE(DiskImages::isImageOfRunningProgramAlone(image));
}

// Only a whole listing of the mount shows the bundle alone there: one that fails after the
// bundle, before what else is there, shows nothing.
TEST(DiskImagesTest, AMountThatCannotBeListedWholeIsNotTheProgramsAlone) {
    namespace fs = std::filesystem;
    FakeSystem system;
    const std::string image = system.folder().write("Halvo Installer.dmg", "image");
    const std::string mountPoint = system.folder().makeFolder("media/HalvoInstaller");
    const std::string bundle = mountPoint + "/Halvo Installer.app";
    // Kept as a function because the loop below removes the bundle and makes it again to change
    // its place in the listing.
    auto makeBundle = [&] { fs::create_directories(bundle + "/Contents/MacOS"); };
    makeBundle();
    system.loopDevice("loop0", "7:0", image);
    system.mountTable("40 28 7:0 / " + mountPoint + " ro - ext4 /dev/loop0 ro\n");
    system.use(bundle + "/Contents/MacOS/HalvoInstaller");
    // The yes before anything is added shows that the bundle, the mount and the name are all in
    // order.
    ASSERT_TRUE(DiskImages::isImageOfRunningProgramAlone(image));

    // Another item, which the system lists after the bundle (its order is the file system's:
    // by creation, the reverse, or by a hash of the names).
    auto bundleListedFirst = [&] {
        // Looks at the first entry alone. The comparison with the end iterator keeps an empty
        // folder from being dereferenced.
        fs::directory_iterator first(mountPoint);
        return first != fs::directory_iterator() && first->path().filename() == "Halvo Installer.app";
    };
    bool ordered = false;
    // Each attempt adds a folder under a new name, which gives a new hash where names are hashed.
    // If the bundle is not first, it is made anew, which swaps the two where creation decides the
    // order. If that fails too, the folder is removed, so that on success there is exactly one
    // other item.
    for (int attempt = 0; attempt < 20 && !ordered; ++attempt) {
        const std::string other = mountPoint + "/Documents" + std::to_string(attempt);
        fs::create_directory(other);
        ordered = bundleListedFirst();
        if (!ordered) {
            fs::remove_all(bundle);
            makeBundle();
            ordered = bundleListedFirst();
        }
        if (!ordered) fs::remove(other);
    }
    ASSERT_TRUE(ordered) << "no other item came after the bundle";
    // With a listing that works, the added folder is seen and is reason enough to refuse.
    EXPECT_FALSE(DiskImages::isImageOfRunningProgramAlone(image));

    // The listing now breaks off with EIO once the bundle has been read. Code that took the error
    // for the end of the folder would have seen one item, the bundle, and would answer yes.
    testing_support::ScopedFolderReadFailure failing({1, EIO, mountPoint});
    EXPECT_FALSE(DiskImages::isImageOfRunningProgramAlone(image)) << "only the bundle was seen";
}

}  // namespace
