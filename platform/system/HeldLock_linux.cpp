#include "platform/system/HeldLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/system/FileManager.h"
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
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return failure(errno);
    if (S_ISLNK(status.st_mode)) return failure(ELOOP);
    if (!S_ISDIR(status.st_mode)) return failure(ENOTDIR);
    // Open to others, the folder may hold a mark someone else put there.
    if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) return failure(EPERM);

    const int descriptor = openItem(path, O_RDONLY | O_DIRECTORY);
    if (descriptor < 0) return failure(errno);
    struct stat opened {};
    // The folder looked at is the one locked: nothing took its place in between.
    if (::fstat(descriptor, &opened) != 0 || opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) {
        ::close(descriptor);
        return failure(EBUSY);
    }
    // Held exclusively while it goes, so that no process can take it up meanwhile.
    if (lockWithoutWaiting(descriptor, LOCK_EX) != 0) {
        const int error = errno;
        ::close(descriptor);
        return failure(error == EWOULDBLOCK ? EBUSY : error);
    }
    // Looked at only under the lock: a holder may take the mark out (a folder it keeps for
    // good) right up to letting go.
    if (!hasIntactMark(descriptor)) {
        ::close(descriptor);
        return failure(EPERM);
    }
    const std::error_code removed = FileManager::removeItem(path);
    ::close(descriptor);
    return removed;
}

bool isHeldFolderMark(const std::string& name) { return name == kMarkName; }

}  // namespace platform
