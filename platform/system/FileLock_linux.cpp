#include "platform/system/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace platform {
namespace {

std::error_code systemError(int error) { return std::error_code(error, std::system_category()); }

// Whether the file open at `descriptor` may decide who holds the lock; 0 when it may.
int refusal(int descriptor) {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) return errno;
    if (S_ISDIR(info.st_mode)) return EISDIR;
    if (!S_ISREG(info.st_mode)) return EINVAL;
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) return EPERM;
    return 0;
}

// Opens the lock file at `path`, making it when it is missing, and gives its descriptor, or
// -1 with the error by which it is refused.
int openLockFile(const std::string& path, int& error) {
    int descriptor;
    do {
        // Read-only is enough to lock, and non-blocking so a named pipe does not wait for a writer.
        descriptor = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        error = errno;
        return -1;
    }
    error = refusal(descriptor);
    if (error) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

}  // namespace

std::error_code FileLock::tryAcquire(const std::string& path, std::unique_ptr<FileLock>& lock) {
    int error = 0;
    const int descriptor = openLockFile(path, error);
    if (descriptor < 0) return systemError(error);
    int result;
    do {
        result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        error = errno;
        ::close(descriptor);
        return systemError(error);
    }
    lock.reset(new FileLock(descriptor));
    return {};
}

std::error_code FileLock::acquire(const std::string& path, std::chrono::milliseconds timeout,
                                  std::unique_ptr<FileLock>& lock) {
    int openError = 0;
    const int descriptor = openLockFile(path, openError);
    if (descriptor < 0) return systemError(openError);
    // Polled rather than blocking, so the wait has a bound; the pause grows to keep a long
    // wait cheap while a short one ends soon after the holder lets go.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::chrono::milliseconds pause(1);
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            ::close(descriptor);
            return systemError(error == EWOULDBLOCK ? ETIMEDOUT : error);
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    lock.reset(new FileLock(descriptor));
    return {};
}

FileLock::~FileLock() {
    // Closing the only descriptor of the open file releases its lock.
    ::close(mDescriptor);
}

}  // namespace platform
