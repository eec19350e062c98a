#include "platform/system/HeldLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system/FileManager.h"

namespace platform {
namespace {

std::error_code failure(int error) { return std::error_code(error, std::system_category()); }

// Opens without following a link at the path itself; a link answers ELOOP.
int openItem(const std::string& path, int flags, mode_t mode = 0) {
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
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

}  // namespace

HeldLock::~HeldLock() { ::close(mDescriptor); }

std::error_code HeldLock::lockFile(const std::string& path, std::unique_ptr<HeldLock>& lock) {
    const int descriptor = openItem(path, O_RDWR | O_CREAT, 0600);
    if (descriptor < 0) return failure(errno);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        const int error = S_ISREG(status.st_mode) ? EPERM : EINVAL;
        ::close(descriptor);
        return failure(error);
    }
    if (lockWithoutWaiting(descriptor, LOCK_EX) != 0) {
        const int error = errno;
        ::close(descriptor);
        return failure(error);
    }
    lock.reset(new HeldLock(descriptor));
    return {};
}

std::error_code HeldLock::holdFolder(const std::string& path, std::unique_ptr<HeldLock>& hold) {
    const int descriptor = openItem(path, O_RDONLY | O_DIRECTORY);
    if (descriptor < 0) return failure(errno);
    // Shared: holding never stops another holder, only a remover.
    if (lockWithoutWaiting(descriptor, LOCK_SH) != 0) {
        const int error = errno;
        ::close(descriptor);
        return failure(error);
    }
    hold.reset(new HeldLock(descriptor));
    return {};
}

std::error_code removeUnheldFolder(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return failure(errno);
    if (S_ISLNK(status.st_mode)) return failure(ELOOP);
    if (!S_ISDIR(status.st_mode)) return failure(ENOTDIR);
    if (status.st_uid != ::geteuid()) return failure(EPERM);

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
    const std::error_code removed = FileManager::removeItem(path);
    ::close(descriptor);
    return removed;
}

}  // namespace platform
