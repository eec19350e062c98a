#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

// The system file manager: existence, folders, moving, copying, removing, attributes and
// extended attributes, with the semantics the framework was written against:
// - existence and type tests follow symbolic links, so a dangling link does not exist;
// - a move never replaces what is at the destination, and works across file systems
//   (copy, then remove the source);
// - a copy never replaces the destination either, and keeps symbolic links as links;
// - removing a folder removes its whole content, never following links out of it.
// Every operation is stateless, callable from any thread, and throws nothing.
//
// Errors: operations that can fail return a std::error_code holding the system's error number
// (std::system_category(); message() gives the system's description, "File exists" say);
// their work, if any, comes back through the last out argument, which is defined if and only
// if the code is success. Questions (exists, isDirectory, ...) answer false, and listings
// nothing, when the item cannot be examined.
namespace platform {

// What the file manager knows about one item. The item itself is described, not the target
// of a link at that path.
struct ItemAttributes {
    // Seconds since 1970-01-01 UTC, rounded down; 0 when the file system does not keep it.
    int64_t creationTime = 0;
    int64_t modificationTime = 0;
    int64_t size = 0;
    // The permission bits, set-id and sticky bits included (07777).
    unsigned permissions = 0;
};

// One entry of a folder listing.
struct FolderEntry {
    std::string name;
    // The entry itself is a folder; a symbolic link is never one, whatever it points to.
    bool isFolder = false;
};

// Whose an item is: that of this process's user or anybody else's.
enum class ItemOwner {
    NoItem,       // nothing is at the path (not even a dangling link)
    ThisUser,     // the item belongs to this process's user
    AnotherUser,  // anybody else's, root's too for a user who is not root, or it cannot be examined
};

namespace permissions {
// Modes for new items. Default leaves them to the process's umask, as the system does.
constexpr unsigned Default = 0777;
constexpr unsigned OwnerOnlyFolder = 0700;
constexpr unsigned OwnerOnlyFile = 0600;
}  // namespace permissions

class FileManager {
public:
    FileManager() = delete;

    // True when something exists at the path, following symbolic links.
    static bool exists(const std::string& path);
    // True when a folder exists at the path, following symbolic links.
    static bool isDirectory(const std::string& path);
    // True when a regular file (not a folder, pipe, device or socket) exists at the path,
    // following symbolic links.
    static bool isRegularFile(const std::string& path);
    // True when `path` names `folder` itself or something below it, links resolved; false
    // when either does not exist.
    static bool isWithin(const std::string& path, const std::string& folder);
    // Whose the item itself is; a symbolic link is judged itself, never what it points to.
    static ItemOwner ownerOf(const std::string& path);
    // Whether this process may read or write the item (the system's access check).
    static bool isReadable(const std::string& path);
    static bool isWritable(const std::string& path);

    // Creates the folder, and every missing parent when `withParents` is true, with the
    // given mode (still filtered by the umask). Fails when anything exists at the path.
    static std::error_code createDirectory(const std::string& path, bool withParents,
                                           unsigned mode = permissions::Default);
    // Changes the mode of an existing item (the umask does not apply).
    static std::error_code setPermissions(const std::string& path, unsigned mode);
    // The process's umask, read without changing it (changing it, even for a moment, would
    // give files that other threads create meanwhile the wrong mode).
    static unsigned creationMask();
    // Takes every permission of the group and of others from an existing file or folder
    // that belongs to this process's user. A symbolic link at the path (ELOOP), or an item
    // of another user (EPERM), is left as it is.
    static std::error_code restrictToOwner(const std::string& path);

    // Removes the item; a folder goes with its whole content. A symbolic link is removed
    // itself, never what it points to.
    static std::error_code removeItem(const std::string& path);
    // Moves the item; fails, changing nothing, when anything (even a dangling link) is at
    // the destination. Across file systems the item is copied and then the source removed;
    // a failed copy leaves no partial destination behind, and a source that cannot be
    // removed after the copy fails with the removal's error, the copy staying in place.
    static std::error_code moveItem(const std::string& source, const std::string& destination);
    // Moves the item within one file system only: fails with "Invalid cross-device link"
    // (EXDEV) rather than copy, so it never takes longer than a rename. Never replaces.
    static std::error_code renameItem(const std::string& source, const std::string& destination);
    // Copies a file, link or whole folder, keeping modes, modification times and symbolic
    // links as links. Fails when anything is at the destination; a failed copy leaves no
    // partial destination behind. A folder copied into itself fails with EINVAL.
    static std::error_code copyItem(const std::string& source, const std::string& destination);

    // Removes the folder only when it is empty.
    static std::error_code removeEmptyFolder(const std::string& path);
    // The whole content of the file, following links; also a file of the system's (/proc,
    // /sys) that tells no size. EISDIR for a folder.
    static std::error_code readFile(const std::string& path, std::string& contents);

    // The folder's entries in the order the system lists them, "." and ".." left out; empty
    // when the folder cannot be read.
    static std::optional<std::vector<FolderEntry>> listFolder(const std::string& folder);

    // The item's attributes; empty when nothing is at the path or it cannot be examined.
    static std::optional<ItemAttributes> attributes(const std::string& path);

    // The names of the folder's entries, hidden ones (leading ".") left out, ordered by
    // modification time (ties by name); empty when the folder cannot be read.
    static std::optional<std::vector<std::string>> contentsByModificationDate(const std::string& folder,
                                                                              bool ascending);

    // Extended attributes take the names the framework uses ("com.apple.quarantine"); the
    // platform keeps them in its user namespace. Links are followed.
    // Reads an attribute of at most `maxBytes` bytes: ENODATA when the item has no such
    // attribute, ERANGE when it is longer.
    static std::error_code readExtendedAttribute(const std::string& path, const std::string& name, size_t maxBytes,
                                                 std::string& value);
    static std::error_code setExtendedAttribute(const std::string& path, const std::string& name,
                                                const std::string& value);
    // Removes the attribute; removing one that is not there is a success.
    static std::error_code removeExtendedAttribute(const std::string& path, const std::string& name);
};

}  // namespace platform
