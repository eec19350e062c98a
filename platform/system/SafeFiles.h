#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

// Files for unpacking untrusted content: an input read with seeks, and a folder whose
// content is made without ever following a symbolic link below it, so names and links
// taken from that content cannot lead a write outside the folder.
//
// What a ReadOnlyFile reads is the file as it is at each read, not a snapshot: a check of
// its bytes holds for a later read only while nobody else can write the file. The boundary
// kept is other users: a file in a folder only its owner may enter (0700, its own) and
// written only by that owner cannot be changed between a check and a later read by anyone
// but that user. A process of the same user is no boundary: it could as well attach to the
// process doing the reading, or rewrite whatever that process goes on to install.
//
// Errors: operations that can fail return a std::error_code holding the system's error number
// (std::system_category()); their work, if any, comes back through the last out argument,
// which is defined if and only if the code is success. Nothing throws. An object is used by
// one thread at a time; different objects are independent. A path or link target holding a
// NUL byte fails with EINVAL before anything reaches the system, which would end it there.
namespace platform {

// A file opened for reading, closed when the object goes.
class ReadOnlyFile {
public:
    // Opens the file; EISDIR for a folder.
    static std::error_code open(const std::string& path, std::unique_ptr<ReadOnlyFile>& file);
    // Opens a regular file only, for small files that others could replace (keys, settings):
    // a symbolic link at `path` itself fails with ELOOP and is not followed; a folder fails
    // with EISDIR; a named pipe, socket or device fails with EINVAL at once, without waiting
    // for a writer or touching the device.
    static std::error_code openRegular(const std::string& path, std::unique_ptr<ReadOnlyFile>& file);

    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Reads up to `size` bytes and gives the count read, 0 at the end of the file.
    // Interrupted reads are retried.
    std::error_code read(void* buffer, std::size_t size, std::size_t& count);
    // Reads up to `size` bytes at `offset` without moving the read position, so readers of
    // different parts of the file do not disturb each other; gives the count read, 0 at or
    // past the end. Interrupted reads are retried.
    std::error_code readAt(uint64_t offset, void* buffer, std::size_t size, std::size_t& count);
    // The file's size when it was opened.
    int64_t size() const { return mSize; }

private:
    ReadOnlyFile(int descriptor, int64_t size) : mDescriptor(descriptor), mSize(size) {}

    int mDescriptor;
    int64_t mSize;
};

// A regular file created beneath a ConfinedFolder, open for writing until close() or the
// object's end.
class ConfinedFile {
public:
    ~ConfinedFile();
    ConfinedFile(const ConfinedFile&) = delete;
    ConfinedFile& operator=(const ConfinedFile&) = delete;

    // Writes all `size` bytes (ENOSPC when the system accepted fewer bytes without saying why).
    std::error_code write(const void* data, std::size_t size);
    // Sets the file's mode bits; the umask does not apply.
    std::error_code setMode(unsigned mode);
    // Closes the file; an error when the system reports a failure (the file is closed in any
    // case). Later calls do nothing and succeed.
    std::error_code close();

private:
    friend class ConfinedFolder;
    explicit ConfinedFile(int descriptor) : mDescriptor(descriptor) {}

    int mDescriptor;
};

// A folder opened once by its path (links in that path are followed: it is the caller's
// choice). Every path given to the operations is relative to it, with "/" between
// components; empty and "." components are skipped, and a ".." component, a leading "/" or
// a NUL byte is refused with EINVAL. Below the folder nothing is ever reached through a symbolic link:
// a link met as a parent component fails with ELOOP, a file with ENOTDIR, and files are
// created without following a link at their own name either.
class ConfinedFolder {
public:
    // Opens the folder.
    static std::error_code open(const std::string& path, std::unique_ptr<ConfinedFolder>& folder);

    ~ConfinedFolder();
    ConfinedFolder(const ConfinedFolder&) = delete;
    ConfinedFolder& operator=(const ConfinedFolder&) = delete;

    // Makes the folder and its missing parents (mode 0777 less the umask); success when a
    // real folder is there afterwards.
    std::error_code makeFolders(const std::string& relativePath);
    // Creates (mode 0666 less the umask) or empties the regular file; its parent folders
    // must exist.
    std::error_code createFile(const std::string& relativePath, std::unique_ptr<ConfinedFile>& file);
    // Makes a symbolic link holding `target`; EEXIST when anything is at the path.
    std::error_code createLink(const std::string& relativePath, const std::string& target);
    // Removes what is at the path unless it is a folder (EISDIR); a link goes itself.
    std::error_code removeEntry(const std::string& relativePath);

    // Whether a link at `relativeLinkPath` holding `target` can only ever lead to this
    // folder or below, judged on the folder as it is now: the target must be relative and
    // hold no NUL byte; each ".." must climb out of a real folder (never out of the folder
    // itself), which holds only while it comes before any component that is a link or not
    // yet there, because those may be made or replaced later; components after such a one
    // may only descend. Links that pass this test keep every path made only of names,
    // however it is resolved, inside.
    bool linkStaysInside(const std::string& relativeLinkPath, const std::string& target);

private:
    explicit ConfinedFolder(int descriptor) : mRoot(descriptor) {}

    // A descriptor of the real folder at `relativePath` (the root for ""), made on the way
    // when `create` is set; -1 with `error` set. The descriptor belongs to the object.
    int folderDescriptor(const std::string& relativePath, bool create, int& error);

    int mRoot;
    // The last folder reached, kept because entries of one folder tend to come together.
    std::string mCachedPath;
    int mCachedDescriptor = -1;
};

}  // namespace platform
