#pragma once

#include <optional>
#include <string>
#include <vector>

// Disk images: files mounted through loop devices, and the one the running program was
// started from. The system is read afresh on each call (the loop devices' backing files in
// sysfs, this process's mount table); nothing is run and no shell is involved. Every source
// can be pointed elsewhere for tests. Nothing throws; callable from any thread.
// Errors: nothing here fails with an error code: what cannot be read answers empty.
namespace platform {

// One mount of an image file.
struct MountedDiskImage {
    // The file behind the loop device, as the system recorded it when the device was set up.
    std::string imagePath;
    // "/dev/loop0", or a partition of it ("/dev/loop0p1").
    std::string devicePath;
    // Where the device (or its partition) is mounted.
    std::string mountPoint;
    // The folder of the image's file system shown at the mount point: "/" for the image's
    // own mount, another folder for a bind mount of a folder inside it.
    std::string folderInImage = "/";
    // Whether the image's file system cannot be written through any mount of it: it is
    // read-only itself, or every mount of it is.
    bool readOnly = false;
};

class DiskImages {
public:
    DiskImages() = delete;

    // Every mount of a loop device, in mount-table order. Images whose file was deleted after
    // mounting are left out: their recorded name may by now belong to another file.
    static std::vector<MountedDiskImage> mounted();

    // The image the running program was started from: the file that $APPIMAGE names when it
    // is an absolute path to a regular file and the running executable lies below $APPDIR,
    // itself a mount point (a self-mounting image says so itself; the variables alone may
    // be inherited from another image's program); otherwise the mounted image whose mount
    // point holds the running executable, the deepest such mount point winning. Empty when
    // the program does not run from an image.
    static std::optional<std::string> imageOfRunningProgram();

    // Whether `imagePath` is recognisably the image the running program was shipped in, and
    // holds nothing else: it is the loop-mounted image of the running program (above),
    // read-only, seen whole at the mount the program runs from (not through a bind mount of
    // a folder inside it), with the program's bundle (a real "Name.app" folder) as the only item
    // at the root of the mount beside a file system's own "lost+found", and the image file's
    // name begins with the bundle's name ("Name.dmg", "Name (1).img"). A user's data image
    // that merely holds a copy of the program fails, and so does a self-mounting image, whose
    // runtime sits beside the program.
    static bool isImageOfRunningProgramAlone(const std::string& imagePath);

    // Whether the path names a regular file itself (not a link to one) owned by this
    // process's user: the only kind of item the installer removes as its own image.
    static bool isRegularFileOwnedByUser(const std::string& path);

    // Where the facts come from. Empty fields keep the system's source: "/sys/block",
    // "/proc/self/mountinfo" and the executable of this process.
    struct Sources {
        std::string sysBlockFolder;
        std::string mountInfoFile;
        std::string executablePath;
    };
    static void setSourcesForTesting(const Sources& sources);
    static void clearSourcesForTesting();
};

}  // namespace platform
