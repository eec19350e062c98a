#include "platform/system/DiskImages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/system/FileManager.h"
#include "platform/system/FolderListing.h"
#include "platform/system/Path.h"

namespace platform {
namespace {

const char kDeletedSuffix[] = " (deleted)";

std::mutex& sourcesMutex() {
    static std::mutex mutex;
    return mutex;
}

DiskImages::Sources& testSources() {
    static DiskImages::Sources sources;
    return sources;
}

DiskImages::Sources currentSources() {
    DiskImages::Sources sources;
    {
        std::lock_guard<std::mutex> lock(sourcesMutex());
        sources = testSources();
    }
    if (sources.sysBlockFolder.empty()) sources.sysBlockFolder = "/sys/block";
    if (sources.mountInfoFile.empty()) sources.mountInfoFile = "/proc/self/mountinfo";
    return sources;
}

// A small sysfs or proc file; sysfs ends each value with one line end.
std::optional<std::string> readValueFile(const std::string& path) {
    std::string text;
    if (FileManager::readFile(path, text)) return std::nullopt;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string runningExecutable() {
    std::string buffer(4096, '\0');
    ssize_t length = readlink("/proc/self/exe", &buffer[0], buffer.size());
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return {};
    buffer.resize(static_cast<size_t>(length));
    return buffer;
}

// The kernel writes space, tab, line end and backslash in mount points as octal escapes.
std::string unescapeMountField(const std::string& field) {
    std::string result;
    result.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            result.push_back(
                static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            result.push_back(field[i]);
        }
    }
    return result;
}

struct Mount {
    std::string device;  // "major:minor"
    // The folder of the file system shown at the mount point: "/" unless it is a bind mount
    // of a folder inside it.
    std::string root;
    std::string mountPoint;
    std::string source;
    bool readOnly = false;
};

bool hasOption(const std::string& options, const std::string& wanted) {
    std::istringstream items(options);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item == wanted) return true;
    }
    return false;
}

std::vector<Mount> readMounts(const std::string& mountInfoFile) {
    std::vector<Mount> mounts;
    std::ifstream in(mountInfoFile);
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional fields...] - type source options
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint, options;
        if (!(fields >> id >> parent >> device >> root >> mountPoint >> options)) continue;
        std::string field;
        while (fields >> field && field != "-") {
        }
        std::string type, source, superOptions;
        if (field != "-" || !(fields >> type >> source)) continue;
        fields >> superOptions;
        const bool readOnly = hasOption(options, "ro") || hasOption(superOptions, "ro");
        mounts.push_back(
            {device, unescapeMountField(root), unescapeMountField(mountPoint), unescapeMountField(source), readOnly});
    }
    return mounts;
}

struct LoopDevice {
    std::string name;    // "loop0" or "loop0p1"
    std::string device;  // "major:minor"
    std::string imagePath;
};

// The folder's names; empty when it cannot be read whole.
std::optional<std::vector<std::string>> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    const std::error_code listed = forEachFolderEntry(folder, [&](const ListedEntry& entry) {
        names.emplace_back(entry.name);
        return true;
    });
    if (listed) return std::nullopt;
    return names;
}

std::vector<LoopDevice> readLoopDevices(const std::string& sysBlockFolder) {
    std::vector<LoopDevice> devices;
    for (const std::string& name : folderEntries(sysBlockFolder).value_or(std::vector<std::string>())) {
        if (!path::startsWith(name, "loop")) continue;
        const std::string folder = sysBlockFolder + "/" + name;
        auto backingFile = readValueFile(folder + "/loop/backing_file");
        if (!backingFile || backingFile->empty() || path::endsWith(*backingFile, kDeletedSuffix)) continue;
        if (auto device = readValueFile(folder + "/dev")) devices.push_back({name, *device, *backingFile});
        // Partitions of an image appear as loopNpM folders inside the device's folder.
        for (const std::string& part : folderEntries(folder).value_or(std::vector<std::string>())) {
            if (!path::startsWith(part, name + "p")) continue;
            if (auto device = readValueFile(folder + "/" + part + "/dev"))
                devices.push_back({part, *device, *backingFile});
        }
    }
    return devices;
}

bool holds(const std::string& mountPoint, const std::string& path) {
    if (mountPoint == "/") return path::startsWith(path, "/");
    return path == mountPoint || path::startsWith(path, mountPoint + "/");
}

// $APPIMAGE, when the running program really is that self-mounting image: the image's
// runtime mounts it at $APPDIR and starts the program from there. Both variables are passed
// on to every child, so a program started by another image's program inherits them; only
// an executable inside $APPDIR, with $APPDIR a mount point of its own, is the image's.
std::optional<std::string> selfMountedImage(const std::string& executable, const std::string& mountInfoFile) {
    const char* appImage = std::getenv("APPIMAGE");
    const char* appDir = std::getenv("APPDIR");
    if (!appImage || appImage[0] != '/' || !appDir || appDir[0] != '/') return std::nullopt;
    const std::string mountPoint = path::withoutTrailingSeparators(appDir);
    if (mountPoint == "/" || !path::isBelow(executable, mountPoint)) return std::nullopt;
    bool mounted = false;
    for (const Mount& mount : readMounts(mountInfoFile)) mounted = mounted || mount.mountPoint == mountPoint;
    if (!mounted) return std::nullopt;
    struct stat status {};
    if (stat(appImage, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return std::string(appImage);
}

}  // namespace

std::vector<MountedDiskImage> DiskImages::mounted() {
    const Sources sources = currentSources();
    const std::vector<LoopDevice> devices = readLoopDevices(sources.sysBlockFolder);
    std::vector<MountedDiskImage> images;
    if (devices.empty()) return images;
    const std::vector<Mount> mounts = readMounts(sources.mountInfoFile);
    auto isMountOf = [](const Mount& mount, const LoopDevice& device) {
        return mount.device == device.device || mount.source == "/dev/" + device.name;
    };
    for (const Mount& mount : mounts) {
        for (const LoopDevice& device : devices) {
            if (!isMountOf(mount, device)) continue;
            // A read-only mount (a read-only bind, say) does not keep the image from being
            // written through another mount of it.
            bool readOnly = true;
            for (const Mount& other : mounts) readOnly = readOnly && (!isMountOf(other, device) || other.readOnly);
            images.push_back({device.imagePath, "/dev/" + device.name, mount.mountPoint, mount.root, readOnly});
            break;
        }
    }
    return images;
}

namespace {

std::string executableOf(const DiskImages::Sources& sources) {
    return sources.executablePath.empty() ? runningExecutable() : sources.executablePath;
}

// The loop mount the executable runs from: the deepest mount point that holds it.
std::optional<MountedDiskImage> mountHolding(const std::string& executable) {
    std::optional<MountedDiskImage> best;
    for (const MountedDiskImage& image : DiskImages::mounted()) {
        if (!holds(image.mountPoint, executable)) continue;
        if (!best || image.mountPoint.size() > best->mountPoint.size()) best = image;
    }
    return best;
}

}  // namespace

std::optional<std::string> DiskImages::imageOfRunningProgram() {
    const Sources sources = currentSources();
    const std::string executable = executableOf(sources);
    if (executable.empty()) return std::nullopt;
    if (auto image = selfMountedImage(executable, sources.mountInfoFile)) return image;
    const std::optional<MountedDiskImage> mount = mountHolding(executable);
    if (!mount) return std::nullopt;
    return mount->imagePath;
}

bool DiskImages::isImageOfRunningProgramAlone(const std::string& imagePath) {
    const std::string executable = executableOf(currentSources());
    if (imagePath.empty() || executable.empty()) return false;
    const std::optional<MountedDiskImage> mount = mountHolding(executable);
    // A writable image may have gained anything since it was made; a bind mount of a folder
    // inside the image shows only part of what it holds.
    if (!mount || mount->imagePath != imagePath || !mount->readOnly || mount->folderInImage != "/") return false;

    // The first component below the mount point is the program's bundle.
    const std::string root = mount->mountPoint == "/" ? std::string() : mount->mountPoint;
    if (executable.size() <= root.size() + 1) return false;
    const std::string inside = executable.substr(root.size() + 1);
    const size_t slash = inside.find('/');
    if (slash == std::string::npos) return false;
    const std::string bundle = inside.substr(0, slash);
    const std::string bundleName =
        bundle.size() > 4 && path::endsWith(bundle, ".app") ? bundle.substr(0, bundle.size() - 4) : std::string();
    if (bundleName.empty() || !path::startsWith(path::lastComponent(imagePath), bundleName)) return false;
    struct stat status {};
    if (lstat((root + "/" + bundle).c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;

    // Only a whole listing can show that nothing else is there.
    const std::optional<std::vector<std::string>> names = folderEntries(mount->mountPoint);
    if (!names) return false;
    bool listed = false;
    for (const std::string& name : *names) {
        if (name == bundle)
            listed = true;
        else if (name != "lost+found")
            return false;
    }
    return listed;
}

bool DiskImages::isRegularFileOwnedByUser(const std::string& path) {
    struct stat status {};
    if (path.empty() || lstat(path.c_str(), &status) != 0) return false;
    return S_ISREG(status.st_mode) && status.st_uid == geteuid();
}

void DiskImages::setSourcesForTesting(const Sources& sources) {
    std::lock_guard<std::mutex> lock(sourcesMutex());
    testSources() = sources;
}

void DiskImages::clearSourcesForTesting() { setSourcesForTesting({}); }

}  // namespace platform
