#pragma once

#include <cstdint>
#include <string>

// Errors: nothing here fails with an error code: a path that names nothing gives an identity
// that says so (exists false, every other field zero).
namespace platform {

// What a path names now, told by one status of it (a link followed, as a reader's open follows
// it): the file's device and inode, its size and the kernel's times of its last modification and
// status change, to the nanosecond. Any way of changing what a reader of the path would get
// changes it: the file written in place or through another of its hard links (both times), its
// mode or owner changed (the status change time), another file renamed over it, a folder or link
// on its way renamed or re-pointed, a file system mounted over it or over a folder on its way
// (the device and inode). A copy that keeps times (cp -p, touch -r) still changes the status
// change time, which only the kernel sets. Costs one system call and copies nothing.
struct FileIdentity {
    bool exists = false;
    bool regularFile = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNanoseconds = 0;
    int64_t changedNanoseconds = 0;

    // The identity of what `path` names now; an empty path names nothing.
    static FileIdentity of(const std::string& path);
    // The identity of the file open as `descriptor` (what was read is what was judged).
    static FileIdentity ofOpenFile(int descriptor);

    bool operator==(const FileIdentity& other) const {
        return exists == other.exists && regularFile == other.regularFile && device == other.device &&
               inode == other.inode && size == other.size && modifiedNanoseconds == other.modifiedNanoseconds &&
               changedNanoseconds == other.changedNanoseconds;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

}  // namespace platform
