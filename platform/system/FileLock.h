#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <system_error>

// A lock that processes take in turns, kept on a file: for a step that reads and then writes
// something they all share (a keyring item, say) and must not be interleaved with the same
// step in another process, or for a whole run that one process at a time may make. The
// system releases the lock when its object goes or the holding process ends in any way
// (SIGKILL, lost power), so a crashed holder never leaves it taken and no lock is ever
// broken by hand or guessed stale. The descriptor is closed in started programs, so a child
// never keeps the lock alive.
//
// The file should lie in a folder only its user may enter. It is created owner-only (0600);
// one that is already there is used only when it is a regular file of this process's user
// that nobody else may read or write: a symbolic link at the path fails with ELOOP and is
// not followed, a folder with EISDIR, a named pipe, socket or device with EINVAL (without
// waiting for a writer), and a file of another user, or one open to others, with EPERM,
// so a file planted by someone else never decides who goes first.
//
// Errors: operations return a std::error_code holding the system's error number
// (std::system_category()); the lock comes back through the last out argument, which is
// defined if and only if the code is success. Nothing throws; any thread. Two holders within
// one process exclude each other too, so a thread that asks for a lock it holds waits for
// itself until its time-out.
namespace platform {

class FileLock {
public:
    // Waits until this process holds the lock of the file at `path`, at most `timeout`:
    // ETIMEDOUT when another holder keeps it longer. The folder must exist.
    static std::error_code acquire(const std::string& path, std::chrono::milliseconds timeout,
                                   std::unique_ptr<FileLock>& lock);
    // Takes the lock of the file at `path` without waiting: EWOULDBLOCK while another holder
    // keeps it. The folder must exist.
    static std::error_code tryAcquire(const std::string& path, std::unique_ptr<FileLock>& lock);

    // Releases the lock.
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    explicit FileLock(int descriptor) : mDescriptor(descriptor) {}

    int mDescriptor;
};

}  // namespace platform
