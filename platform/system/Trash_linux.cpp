#include "platform/system/Trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "platform/system/FileManager.h"
#include "platform/system/Path.h"
#include "platform/system/Workspace.h"

namespace platform {
namespace {

// Enough for any sensible number of items of the same name.
constexpr int kMaxNameAttempts = 1000;

std::error_code failure(int error) { return std::error_code(error, std::system_category()); }

std::optional<dev_t> deviceOf(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return status.st_dev;
}

// The top of the file system the folder lies on: its last ancestor on the same device.
std::string mountTopOf(const std::string& folder, dev_t device) {
    std::string top = folder;
    while (top != "/") {
        const std::string parent = path::parentOf(top);
        const std::optional<dev_t> parentDevice = deviceOf(parent);
        if (!parentDevice || *parentDevice != device || parent == top) break;
        top = parent;
    }
    return top;
}

std::error_code makeOwnFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return failure(errno);
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) return failure(errno);
    // A link or another user's folder in a shared place is never written into.
    if (!S_ISDIR(status.st_mode)) return failure(ENOTDIR);
    if (status.st_uid != ::geteuid()) return failure(EPERM);
    return {};
}

// The Trash for an item on `device`: the user's own when it lies there, otherwise the one at
// the top of that file system.
std::error_code trashFor(const std::string& item, dev_t device, std::string& trash) {
    const std::string userFiles = Workspace::trashFolder();
    if (!userFiles.empty()) {
        const std::string userTrash = path::parentOf(userFiles);
        std::error_code made = FileManager::createDirectory(userTrash, true, permissions::OwnerOnlyFolder);
        if (made && !FileManager::isDirectory(userTrash)) return made;
        // The user's Trash is still the right one when its folder lies on the item's device.
        const std::optional<dev_t> trashDevice = deviceOf(userTrash);
        if (trashDevice && *trashDevice == device) {
            trash = userTrash;
            return {};
        }
    }
    // Walked up along the folders the item really lies in: a link on the way (an applications
    // folder that leads onto another disk) would stop the walk at the link, inside the item's
    // own folder, where no desktop looks for a Trash.
    std::string parent = path::parentOf(item);
    if (char* resolved = ::realpath(parent.c_str(), nullptr)) {
        parent = resolved;
        std::free(resolved);
    }
    const std::string top = mountTopOf(parent, device);
    const std::string uid = std::to_string(::geteuid());
    const std::string shared = path::join(top, ".Trash");
    struct stat status {};
    if (::lstat(shared.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX)) {
        const std::string own = path::join(shared, uid);
        if (!makeOwnFolder(own)) {
            trash = own;
            return {};
        }
    }
    const std::string own = path::join(top, ".Trash-" + uid);
    if (const std::error_code made = makeOwnFolder(own)) return made;
    trash = own;
    return {};
}

std::string escapedForTrashInfo(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (unsigned char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            escaped.push_back(static_cast<char>(c));
        } else {
            escaped += '%';
            escaped += kHex[c >> 4];
            escaped += kHex[c & 15];
        }
    }
    return escaped;
}

std::string deletionDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

bool writeAll(int descriptor, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t result = ::write(descriptor, text.data() + written, text.size() - written);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) return false;
        written += static_cast<size_t>(result);
    }
    return true;
}

struct Descriptor {
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    const int fd;
};

// A rename that never replaces what is at the destination, also on a file system that cannot
// refuse by itself.
int moveWithoutReplacing(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
    if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    struct stat taken {};
    if (::fstatat(toFolder, to.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(fromFolder, from.c_str(), toFolder, to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::error_code moveToTrash(const std::string& itemPath, std::string& trashedPath) {
    const std::string item = path::withoutTrailingSeparators(itemPath);
    if (item.empty() || item[0] != '/' || item == "/") return failure(EINVAL);
    const std::string name = path::lastComponent(item);
    // The folder that holds the item is opened once, and the item is judged and moved
    // relative to it: the owner judged is that of what the move takes.
    const Descriptor parent(::open(path::parentOf(item).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent.fd < 0) return failure(errno);
    struct stat status {};
    if (::fstatat(parent.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return failure(errno);
    // In this user's Trash another user's item would be out of its owner's reach for good.
    if (status.st_uid != ::geteuid()) return failure(EPERM);

    std::string trash;
    if (const std::error_code found = trashFor(item, status.st_dev, trash)) return found;
    const std::string files = path::join(trash, "files");
    const std::string info = path::join(trash, "info");
    for (const std::string& folder : {files, info}) {
        if (const std::error_code made = FileManager::createDirectory(folder, true, permissions::OwnerOnlyFolder)) {
            if (!FileManager::isDirectory(folder)) return made;
        }
    }
    const Descriptor filesFolder(::open(files.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (filesFolder.fd < 0) return failure(errno);

    const std::string record =
        "[Trash Info]\nPath=" + escapedForTrashInfo(item) + "\nDeletionDate=" + deletionDate() + "\n";
    for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
        const std::string candidate = attempt == 1 ? name : name + "." + std::to_string(attempt);
        const std::string infoFile = path::join(info, candidate + ".trashinfo");
        // The record claims the name: made exclusively, it cannot be taken twice.
        const int descriptor = ::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor < 0) {
            if (errno == EEXIST) continue;
            return failure(errno);
        }
        const bool recorded = writeAll(descriptor, record);
        ::close(descriptor);
        const int moved = recorded ? moveWithoutReplacing(parent.fd, name, filesFolder.fd, candidate) : EIO;
        if (moved == EEXIST) {
            ::unlink(infoFile.c_str());
            continue;
        }
        if (moved) {
            ::unlink(infoFile.c_str());
            return failure(moved);
        }
        // Where others may rename entries of the item's folder, another item could have taken
        // its name between the look and the move: that one goes back where it was.
        struct stat arrived {};
        if (::fstatat(filesFolder.fd, candidate.c_str(), &arrived, AT_SYMLINK_NOFOLLOW) != 0 ||
            arrived.st_dev != status.st_dev || arrived.st_ino != status.st_ino) {
            moveWithoutReplacing(filesFolder.fd, candidate, parent.fd, name);
            ::unlink(infoFile.c_str());
            return failure(EBUSY);
        }
        trashedPath = path::join(files, candidate);
        return {};
    }
    return failure(EEXIST);
}

}  // namespace platform
