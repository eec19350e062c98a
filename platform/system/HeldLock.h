#pragma once

#include <memory>
#include <string>
#include <system_error>

// Advisory locks that the kernel takes back when their process ends, however it ends: a
// process killed with SIGKILL, or a machine that lost power, leaves no lock behind, so a
// lock never needs to be broken by hand or guessed stale. Locks are per open file: two
// holds in the same process conflict just as two processes do. The descriptors are closed
// in started programs, so a child never keeps a lock of ours alive. Callable from any
// thread; nothing throws.
//
// Errors: operations return a std::error_code holding the system's error number
// (std::system_category()); a lock comes back through the out argument, which is defined
// if and only if the code is success.
namespace platform {

class HeldLock {
public:
    // Takes the lock file at `path` for this process alone, without waiting, making the file
    // (mode 0600) when it is missing. EWOULDBLOCK when a live process holds it; ELOOP for a
    // link at the path and EPERM for a file of another user, which are never used.
    static std::error_code lockFile(const std::string& path, std::unique_ptr<HeldLock>& lock);
    // Marks the folder as in use by this process, so that removeUnheldFolder (in this
    // process or any other) keeps it while the hold lives. A link at the path is refused
    // (ELOOP).
    static std::error_code holdFolder(const std::string& path, std::unique_ptr<HeldLock>& hold);

    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    explicit HeldLock(int descriptor) : mDescriptor(descriptor) {}

    int mDescriptor;
};

// Removes a folder, with its content, that an ended process left: only a folder itself (not
// a link to one) that belongs to this process's user and that no live process holds
// (HeldLock::holdFolder). EBUSY when a process holds it, EPERM when it belongs to another
// user, ENOTDIR for anything but a folder, ELOOP for a link.
std::error_code removeUnheldFolder(const std::string& path);

}  // namespace platform
