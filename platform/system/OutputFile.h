#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace platform {

// A file opened to be written: created owner-only (0600) when absent, made owner-only when
// it is already there and belongs to this process's user, and refused when the path's last
// component is a symbolic link, so a planted link never redirects the write nor has its
// target's mode changed. Every write goes to the file that was opened, even if the path is
// renamed or replaced meanwhile. The descriptor is closed to child processes, and by close()
// or the object's end. Thread-safe once made, except close(), which must not overlap another
// call; writes from two threads at once are not ordered.
//
// Errors: every operation returns a std::error_code holding the system's error number
// (std::system_category()); an out argument is defined if and only if the code is success,
// except the count of bytes a write reports, which is defined either way.
class OutputFile {
public:
    enum class Mode {
        Replace,  // emptied when present: an older, longer file never keeps a stale tail
        Append,   // kept; every write goes to its end
    };

    // Opens the file to replace or extend its content, as `mode` says (ELOOP when the last
    // component is a symbolic link).
    static std::error_code open(const std::string& path, Mode mode, std::unique_ptr<OutputFile>& file);

    // Creates a new file beside `target` (in its folder, under a name of its own), exclusively
    // and owner-only, for content that is to replace `target` only once it is whole
    // (renameOver); `target` is not touched. EISDIR when `target` is a folder, ELOOP when it
    // is a symbolic link, EEXIST when it is anything else but a regular file (a device, a
    // named pipe, a socket): those are never replaced.
    static std::error_code createBeside(const std::string& target, std::unique_ptr<OutputFile>& file);

    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& path() const { return mPath; }

    // Writes all `size` bytes (interrupted and short writes are continued); ENOSPC when the
    // system took fewer bytes without saying why, EFBIG past the process's file size limit,
    // EBADF after close(). `written` tells how many bytes went out.
    std::error_code write(const char* data, std::size_t size, std::size_t& written);
    // Reads back up to `size` bytes the file holds at `offset` (0 at or past its end) without
    // moving where writes go; interrupted reads are retried. For a file made by createBeside:
    // one made by open() is write-only (EBADF).
    std::error_code readAt(uint64_t offset, void* buffer, std::size_t size, std::size_t& count) const;
    // The file's size now.
    std::error_code size(int64_t& bytes) const;
    // Closes the file; the error the system reports for it (the file is closed in any case).
    // Later calls do nothing and succeed.
    std::error_code close();
    // Removes the path when it still names the regular file that was opened (a file put there
    // meanwhile, a link or a device stays: EEXIST); success when it was removed or is already
    // gone.
    std::error_code removeIfUnchanged();
    // Renames the file over `target` when its path still names the regular file that was
    // opened (EEXIST otherwise). A regular file or a link at `target` is replaced, never
    // written through; a folder (EISDIR) or a device, named pipe or socket (EEXIST) put there
    // meanwhile stays. path() is `target` afterwards.
    std::error_code renameOver(const std::string& target);

private:
    OutputFile(std::string path, int descriptor, uint64_t device, uint64_t inode)
        : mPath(std::move(path)), mDescriptor(descriptor), mDevice(device), mInode(inode) {}

    std::string mPath;
    int mDescriptor;
    uint64_t mDevice;
    uint64_t mInode;
};

}  // namespace platform
