#include "platform/system/HeldLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/system/FileManager.h"
#include "platform/system/FolderListing.h"
#include "platform/system/Path.h"

namespace platform {
namespace {

// The mark makeFolder leaves in its folder, and what it says. A folder of the user's own
// that happens to carry a run's name carries neither.
const char kMarkName[] = ".held-folder-mark";
const char kMarkText[] = "Made by a process to work in; removed with its folder once that process has ended.\n";
// What a folder is called until it is held and marked: a name no clean-up looks for.
const char kUnfinishedPattern[] = ".unfinished-folder-XXXXXX";

std::error_code failure(int error) { return std::error_code(error, std::system_category()); }

// Opens without following a link at the path itself; a link answers ELOOP.
int openItem(const std::string& path, int flags) {
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

int lockWithoutWaiting(int descriptor, int operation) {
    int result;
    do {
        result = ::flock(descriptor, operation | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result;
}

int writeMark(int folder) {
    int descriptor;
    do {
        // Made anew (O_EXCL) in a folder only this user may enter, so nothing planted is reused.
        descriptor = ::openat(folder, kMarkName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return errno;
    const size_t length = sizeof kMarkText - 1;
    size_t written = 0;
    int error = 0;
    while (written < length) {
        const ssize_t count = ::write(descriptor, kMarkText + written, length - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            error = count < 0 ? errno : EIO;
            break;
        }
        written += static_cast<size_t>(count);
    }
    ::close(descriptor);
    return error;
}

// Whether the folder open at `folder` (and locked by the caller) carries a mark that only
// makeFolder of this user could have written: a regular file itself, of this user, open to
// nobody else, with no other name, holding the mark's text.
bool hasIntactMark(int folder) {
    int descriptor;
    do {
        descriptor = ::openat(folder, kMarkName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return false;
    struct stat status {};
    bool intact = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
                  (status.st_mode & 077) == 0 && status.st_nlink == 1 &&
                  status.st_size == static_cast<off_t>(sizeof kMarkText - 1);
    if (intact) {
        char text[sizeof kMarkText] = {};
        size_t read = 0;
        while (read < sizeof kMarkText - 1) {
            const ssize_t count = ::read(descriptor, text + read, sizeof kMarkText - 1 - read);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            read += static_cast<size_t>(count);
        }
        intact = read == sizeof kMarkText - 1 && std::memcmp(text, kMarkText, read) == 0;
    }
    ::close(descriptor);
    return intact;
}

bool isSameItem(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int openBelow(int folder, const char* name, int flags) {
    int descriptor;
    do {
        descriptor = ::openat(folder, name, flags | O_NOFOLLOW | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// The names in the folder open at `folder`, "." and ".." left out. Read through a description
// of its own, so the caller's descriptor is not moved.
int namesIn(int folder, std::vector<std::string>& names) {
    const int listing = openBelow(folder, ".", O_RDONLY | O_DIRECTORY);
    if (listing < 0) return errno;
    return forEachFolderEntry(listing,
                              [&](const ListedEntry& entry) {
                                  names.emplace_back(entry.name);
                                  return true;
                              })
        .value();
}

// Removes `name` from the folder open at `folder` and, for a folder, everything in it, each
// step relative to a descriptor and never through a link. Used only below a held folder of
// this user's that is open to nobody else, so nobody else can rename anything in the way.
int removeBelow(int folder, const char* name) {
    struct stat status {};
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(status.st_mode)) return ::unlinkat(folder, name, 0) == 0 ? 0 : errno;
    const int descriptor = openBelow(folder, name, O_RDONLY | O_DIRECTORY);
    if (descriptor < 0) return errno;
    std::vector<std::string> names;
    int error = namesIn(descriptor, names);
    for (size_t i = 0; !error && i < names.size(); ++i) error = removeBelow(descriptor, names[i].c_str());
    ::close(descriptor);
    if (error) return error;
    return ::unlinkat(folder, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

std::mutex& hookMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void()>& beforeRemovingEmptiedFolder() {
    static std::function<void()> hook;
    return hook;
}

void runBeforeRemovingEmptiedFolder() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex());
        hook = beforeRemovingEmptiedFolder();
    }
    if (hook) hook();
}

// Removes the folder `name` of `parent` when it is a left folder (see removeUnheldFolder).
// Its content goes through the descriptor that was judged, so a name exchanged meanwhile
// (renameat2 RENAME_EXCHANGE by a user who may rename entries of `parent`) can never lead
// the removal into another folder.
int removeUnheldFolderAt(int parent, const char* name) {
    struct stat named {};
    if (::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISLNK(named.st_mode)) return ELOOP;
    if (!S_ISDIR(named.st_mode)) return ENOTDIR;
    const int descriptor = openBelow(parent, name, O_RDONLY | O_DIRECTORY);
    if (descriptor < 0) return errno;
    struct stat held {};
    int error = ::fstat(descriptor, &held) != 0 ? errno : 0;
    // The folder looked at is the one opened: nothing took its place in between.
    if (!error && !isSameItem(named, held)) error = EBUSY;
    // Open to others, the folder may hold a mark someone else put there.
    if (!error && (held.st_uid != ::geteuid() || (held.st_mode & 077) != 0)) error = EPERM;
    // Held exclusively while it goes, so that no process can take it up meanwhile.
    if (!error && lockWithoutWaiting(descriptor, LOCK_EX) != 0) error = errno == EWOULDBLOCK ? EBUSY : errno;
    // Looked at only under the lock: a holder may take the mark out (a folder it keeps for
    // good) right up to letting go.
    if (!error && !hasIntactMark(descriptor)) error = EPERM;
    if (error) {
        ::close(descriptor);
        return error;
    }
    // Emptied through the held descriptor: whatever the name leads to by now, only the
    // content of the folder judged goes. The mark goes last, so a removal that fails half way
    // leaves a folder that a later clean-up still knows for a left one.
    std::vector<std::string> names;
    error = namesIn(descriptor, names);
    for (size_t i = 0; !error && i < names.size(); ++i) {
        if (names[i] != kMarkName) error = removeBelow(descriptor, names[i].c_str());
    }
    if (!error && ::unlinkat(descriptor, kMarkName, 0) != 0) error = errno;
    if (!error) runBeforeRemovingEmptiedFolder();
    // Only the empty folder's name is left, and a name can only be removed by name. It is
    // looked up once more just before: a folder other than the one held there now is kept.
    // Between that look and the unlinkat, a user who may rename entries of `parent` could
    // still exchange another folder in; unlinkat(AT_REMOVEDIR) removes a folder only when it
    // is empty, so a folder with anything in it stays (ENOTEMPTY) and nothing of its content
    // was ever touched. What such a race can take is one empty folder, and only in a folder
    // where others may rename entries: the installer cleans up only in folders that pass the
    // placement rule, where nobody else may rename what belongs to the user or root, so there
    // it cannot happen at all. Moving the held folder to a private name first would not close
    // the window: that rename, and removing the private name afterwards, are by name too.
    struct stat now {};
    if (!error && ::fstatat(parent, name, &now, AT_SYMLINK_NOFOLLOW) != 0) error = errno;
    if (!error && !isSameItem(now, held)) error = EBUSY;
    if (!error && ::unlinkat(parent, name, AT_REMOVEDIR) != 0) error = errno;
    ::close(descriptor);
    return error;
}

}  // namespace

HeldLock::~HeldLock() { ::close(mDescriptor); }

std::error_code HeldLock::makeFolder(const std::string& path, std::unique_ptr<HeldLock>& hold) {
    std::string unfinished = path::join(path::parentOf(path), kUnfinishedPattern);
    // Beside its final place, so that putting it there is a rename; owner-only from the start.
    if (::mkdtemp(&unfinished[0]) == nullptr) return failure(errno);
    const int descriptor = openItem(unfinished, O_RDONLY | O_DIRECTORY);
    int error = descriptor < 0 ? errno : 0;
    // Shared: holding never stops another holder, only a remover.
    if (!error && lockWithoutWaiting(descriptor, LOCK_SH) != 0) error = errno;
    if (!error) error = writeMark(descriptor);
    if (!error) error = FileManager::renameItem(unfinished, path).value();
    if (error) {
        if (descriptor >= 0) {
            ::unlinkat(descriptor, kMarkName, 0);
            ::close(descriptor);
        }
        ::rmdir(unfinished.c_str());
        return failure(error);
    }
    hold.reset(new HeldLock(descriptor));
    return {};
}

std::error_code HeldLock::keepFolderForGood() {
    if (::unlinkat(mDescriptor, kMarkName, 0) != 0) return failure(errno);
    return {};
}

std::error_code removeUnheldFolder(const std::string& path) {
    const std::string name = path::lastComponent(path);
    if (name.empty() || name == "." || name == ".." || name == "/") return failure(EINVAL);
    // The folder that holds it is opened once: every later step names the entry relative to
    // that handle, so a rename of a folder above cannot send a step elsewhere.
    const int parent = openItem(path::parentOf(path), O_RDONLY | O_DIRECTORY);
    if (parent < 0) return failure(errno);
    const int error = removeUnheldFolderAt(parent, name.c_str());
    ::close(parent);
    return error ? failure(error) : std::error_code();
}

void setBeforeRemovingEmptiedFolderForTesting(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(hookMutex());
    beforeRemovingEmptiedFolder() = std::move(hook);
}

bool isHeldFolderMark(const std::string& name) { return name == kMarkName; }

}  // namespace platform
