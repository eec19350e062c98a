#pragma once

#include <functional>
#include <memory>
#include <string>
#include <system_error>

// Folders held by the process that made them, with locks that the kernel takes back when
// their process ends, however it ends: a process killed with SIGKILL, or a machine that lost
// power, leaves no hold behind, so a left folder is told from a live one without guessing.
// Holds are per open folder: two in the same process conflict just as two processes do. The
// descriptors are closed in started programs, so a child never keeps a hold of ours alive.
// (A lock on a file of its own is FileLock's.) Callable from any thread; nothing throws.
//
// Errors: operations return a std::error_code holding the system's error number
// (std::system_category()); a hold comes back through the out argument, which is defined
// if and only if the code is success.
namespace platform {

class HeldLock {
public:
    // Makes a new folder at `path` (mode 0700), empty but for its mark, held by this process from the
    // moment it has that name, so that removeUnheldFolder (in this process or any other)
    // keeps it while the hold lives and may remove it once the hold is gone. It is made under
    // a name that no clean-up looks for, held, given a mark inside that only this call writes
    // (so removeUnheldFolder tells it from a folder someone else made), and only then renamed
    // to `path`, never over anything there (EEXIST). The parent folder must exist. A failure
    // at any step, the hold included, leaves nothing behind.
    static std::error_code makeFolder(const std::string& path, std::unique_ptr<HeldLock>& hold);

    // Takes the mark out of a folder made by makeFolder, for a folder that is to stay for
    // good: no removeUnheldFolder will take it once its hold is gone. The folder is found
    // by the hold, not by its name, so it may have been renamed meanwhile.
    std::error_code keepFolderForGood();

    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    explicit HeldLock(int descriptor) : mDescriptor(descriptor) {}

    int mDescriptor;
};

// Removes a folder, with its content, that an ended process left: only a folder itself (not
// a link to one) made by HeldLock::makeFolder for this process's user, that no live process
// holds. EBUSY when a process holds it, ENOTDIR for anything but a folder, ELOOP for a link,
// and EPERM for every folder not known to be such a one: one of another user, one open to
// others (who could have put anything in it), or one without the mark intact (a folder the
// user made, however it is named). Never for a mark that is a link, another user's or open
// to others. The folder that holds it is opened once (a link there fails with ELOOP), and the
// folder is judged, locked and emptied through one descriptor of its own: a name exchanged
// meanwhile by someone who may rename entries there (EBUSY when noticed) never leads the
// removal into another folder's content. Where others may rename entries, an exchange at the
// very last moment could still cost one empty folder (the name itself goes by name); callers
// clean up only in folders where nobody else may rename what is theirs.
std::error_code removeUnheldFolder(const std::string& path);

// Called by removeUnheldFolder once the folder is emptied, just before its name is looked up
// once more and removed: a test exchanges another folder in there. Process-wide; an empty
// function removes it.
void setBeforeRemovingEmptiedFolderForTesting(std::function<void()> hook);

// Whether `name` (one path component) is that of the mark makeFolder leaves in its folder,
// which code that empties such a folder for reuse leaves in place.
bool isHeldFolderMark(const std::string& name);

}  // namespace platform
