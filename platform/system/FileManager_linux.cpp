/*
 * Carries out file operations through direct system calls, turning their error numbers into
 * std::error_code at the public edge; the internal helpers return a plain int, 0 for success. A
 * move tries a rename that refuses to replace, and falls back to copy and remove only when the
 * file systems differ. Copying and removing walk folders recursively and stop at the first error.
 * No state is kept between calls, so each answer holds only for the moment it was taken.
 */
#include "platform/system/FileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <tuple>

#include "platform/system/FolderListing.h"
#include "platform/system/Path.h"

namespace platform {
namespace {

std::error_code success() { return {}; }

std::error_code failure(int error) { return std::error_code(error, std::system_category()); }

// Maps a framework name to the one the kernel stores: "com.apple.quarantine" becomes
// "user.com.apple.quarantine", while a name already starting with "user." is kept, so the prefix
// is never doubled.
std::string attributeName(const std::string& name) {
    static const std::string kUserNamespace = "user.";
    return name.compare(0, kUserNamespace.size(), kUserNamespace) == 0 ? name : kUserNamespace + name;
}

// Closes its descriptor on every way out of a scope. Code that closes the descriptor itself must
// set fd to -1, and the object must not be copied, or the same number would be closed twice.
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

// Removes `name` below the folder `parent` without ever following a symbolic link, so a
// link swapped in for a sub-folder while we work cannot lead outside the tree.
int removeAt(int parent, const char* name) {
    struct stat st {};
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    // Whatever is not a folder, a symbolic link included, is unlinked by its own name.
    if (!S_ISDIR(st.st_mode)) return unlinkat(parent, name, 0) == 0 ? 0 : errno;

    // O_NOFOLLOW matters although the type was just checked: an entry replaced by a link since
    // then makes the open fail instead of leading elsewhere.
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int removed = 0;
    const std::error_code listed = forEachFolderEntry(fd, [&](const ListedEntry& entry) {
        // The callback can only answer with a bool, so the error number is kept outside it and
        // looked at first, before the listing's own result.
        removed = removeAt(entry.folder, entry.name);
        return removed == 0;
    });
    if (removed) return removed;
    if (listed) return listed.value();
    // This succeeds only on an empty folder: an entry that somebody adds during the removal makes
    // it fail.
    return unlinkat(parent, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Copies one regular file and returns 0 or an error number. O_EXCL makes an existing destination
// an error, so nothing already there is overwritten. The kernel copies the bytes itself where it
// can; otherwise they pass through the buffer.
int copyFileContent(const std::string& source, const std::string& destination, const struct stat& st) {
    FdCloser in{open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (in.fd < 0) return errno;
    // Owner-only until the content is complete; the source's mode is applied at the end.
    FdCloser out{open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (out.fd < 0) return errno;

    bool useCopyRange = true;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t copied = -1;
        if (useCopyRange) {
            // With null offsets the call advances both descriptors' own positions, so the loop
            // needs no count and the fallback continues where this stopped. A call copies at most
            // 1 GiB: a file of 2.5 GiB takes at least three, then one that returns 0 at the end.
            copied = copy_file_range(in.fd, nullptr, out.fd, nullptr, 1 << 30, 0);
            // These errors mean that this pair of files or this kernel does not support the call,
            // not that the copy failed; the switch to read and write lasts for the rest of the
            // file.
            if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                useCopyRange = false;
                continue;
            }
        } else {
            ssize_t got = read(in.fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // End of file (0) and a read error (-1) both go on to the common checks below,
                // with errno still as read left it.
                copied = got;
            } else {
                ssize_t done = 0;
                // A write may take fewer bytes than offered, so the rest is offered again until
                // the block is through.
                while (done < got) {
                    ssize_t put = write(out.fd, buffer + done, static_cast<size_t>(got - done));
                    if (put < 0 && errno == EINTR) continue;
                    if (put < 0) return errno;
                    done += put;
                }
                copied = got;
            }
        }
        if (copied < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (copied == 0) break;
    }
    // The mask cuts off the file type bits, 0100640 giving 0640. Unlike the mode given to open,
    // fchmod is not filtered by the umask.
    if (fchmod(out.fd, st.st_mode & 07777) != 0) return errno;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    // Set after the last write, which would itself move the modification time. The result is
    // ignored: a copy whose times cannot be set still counts as done.
    futimens(out.fd, times);
    // Closed here rather than by FdCloser because some file systems report a failed write only at
    // close, and the destructor would drop that error.
    if (close(out.fd) != 0) {
        out.fd = -1;
        return errno;
    }
    out.fd = -1;
    return 0;
}

// Copies the item by its own type, calling itself for each entry of a folder, and returns 0 or the
// first error. What was made before an error stays; copyItem clears it away.
int copyTree(const std::string& source, const std::string& destination) {
    struct stat st {};
    if (lstat(source.c_str(), &st) != 0) return errno;
    struct timespec times[2] = {st.st_atim, st.st_mtim};

    if (S_ISLNK(st.st_mode)) {
        // The size of a link is the length of its target, but some file systems report 0, hence
        // the 4096. readlink adds no terminator, so the string is cut to the returned length: for
        // "../a" the buffer has 5 bytes and 4 are kept.
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        ssize_t length = readlink(source.c_str(), &target[0], target.size());
        if (length < 0) return errno;
        target.resize(static_cast<size_t>(length));
        if (symlink(target.c_str(), destination.c_str()) != 0) return errno;
        // AT_SYMLINK_NOFOLLOW sets the times of the new link, not those of the item it points to.
        utimensat(AT_FDCWD, destination.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return 0;
    }
    if (S_ISREG(st.st_mode)) return copyFileContent(source, destination, st);
    // A named pipe is made anew and never opened, since opening it for reading would wait for a
    // writer.
    if (S_ISFIFO(st.st_mode)) {
        if (mkfifo(destination.c_str(), st.st_mode & 07777) != 0) return errno;
        return 0;
    }
    // Sockets and devices are not copied; one of them inside a folder makes the copy of the whole
    // folder fail.
    if (!S_ISDIR(st.st_mode)) return ENOTSUP;

    // Starts as 0700 whatever the source's mode is: with a read-only mode such as 0555, an
    // ordinary user could not create the entries inside.
    if (mkdir(destination.c_str(), 0700) != 0) return errno;
    int copied = 0;
    const std::error_code listed = forEachFolderEntry(source, [&](const ListedEntry& entry) {
        copied = copyTree(source + "/" + entry.name, destination + "/" + entry.name);
        return copied == 0;
    });
    if (copied) return copied;
    if (listed) return listed.value();
    // Mode and times come after the entries, because creating each entry needs write permission
    // and changes the folder's modification time.
    if (chmod(destination.c_str(), st.st_mode & 07777) != 0) return errno;
    utimensat(AT_FDCWD, destination.c_str(), times, 0);
    return 0;
}

// The absolute path with links resolved, or an empty string when realpath fails, for instance
// because nothing is there. Callers must treat empty as "unknown", not as a path.
std::string canonical(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// A folder copied into itself would grow for ever.
bool isInside(const std::string& source, const std::string& destination) {
    std::string from = canonical(source);
    // The destination does not exist yet and cannot be resolved, so its parent stands for it.
    std::string into = canonical(path::parentOf(destination));
    if (from.empty() || into.empty()) return false;
    if (from == "/") return true;
    // The added slash keeps siblings apart: with source "/a/b", the parent "/a/b/c" is inside but
    // "/a/bc" is not.
    return into == from || into.compare(0, from.size() + 1, from + "/") == 0;
}

// 0, or the error of a rename that must not replace anything at the destination.
int renameWithoutReplacing(const std::string& source, const std::string& destination) {
    if (source.empty() || destination.empty()) return ENOENT;
    // RENAME_NOREPLACE lets the kernel check and rename in one step, so nothing can appear at the
    // destination in between.
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int error = errno;
    // EINVAL also comes from a folder moved into itself; the plain rename below then reports it
    // again.
    if (error != EINVAL && error != ENOSYS) return error;
    // The file system cannot refuse to replace by itself: check, then rename.
    struct stat st {};
    if (lstat(destination.c_str(), &st) == 0) return EEXIST;
    return std::rename(source.c_str(), destination.c_str()) == 0 ? 0 : errno;
}

}  // namespace

bool FileManager::exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

ItemOwner FileManager::ownerOf(const std::string& path) {
    struct stat st {};
    if (!path.empty() && lstat(path.c_str(), &st) == 0) {
        return st.st_uid == geteuid() ? ItemOwner::ThisUser : ItemOwner::AnotherUser;
    }
    // errno is still that of lstat here, and the empty path is tested first because no call was
    // made for it. ENOTDIR means a file stands where a parent folder should be, so nothing can be
    // at the path.
    return path.empty() || errno == ENOENT || errno == ENOTDIR ? ItemOwner::NoItem : ItemOwner::AnotherUser;
}

bool FileManager::isDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileManager::isRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FileManager::isWithin(const std::string& path, const std::string& folder) {
    std::string item = canonical(path);
    std::string container = canonical(folder);
    if (item.empty() || container.empty()) return false;
    if (container == "/" || item == container) return true;
    // Compared with a slash added, so "/data/x" is within "/data" while "/database" is not.
    return item.compare(0, container.size() + 1, container + "/") == 0;
}

bool FileManager::isReadable(const std::string& path) { return !path.empty() && access(path.c_str(), R_OK) == 0; }

bool FileManager::isWritable(const std::string& path) { return !path.empty() && access(path.c_str(), W_OK) == 0; }

std::error_code FileManager::createDirectory(const std::string& path, bool withParents, unsigned mode) {
    if (path.empty()) return failure(ENOENT);
    struct stat st {};
    // lstat rather than stat, so a dangling link at the path also counts as existing.
    if (lstat(path.c_str(), &st) == 0) return failure(EEXIST);
    if (withParents) {
        // Starts at 1 to pass over the root's slash. For "/a/b/c" the loop makes "/a" and "/a/b",
        // and the mkdir after it makes the last level.
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            std::string level = path.substr(0, slash);
            // A doubled slash, as in "/a//b", yields the level "/a/", which has already been
            // handled as "/a".
            if (level.empty() || level.back() == '/') continue;
            if (mkdir(level.c_str(), mode) != 0) {
                // Saved at once, since isDirectory makes a system call that may overwrite errno.
                int error = errno;
                // Another process may have made it meanwhile; only a folder will do.
                if (error != EEXIST || !isDirectory(level)) return failure(error == EEXIST ? ENOTDIR : error);
            }
        }
        // With a closing slash, "/a/b/", the loop has already made the last level too, and another
        // mkdir would fail with EEXIST.
        if (path.back() == '/' && isDirectory(path)) return success();
    }
    if (mkdir(path.c_str(), mode) != 0) return failure(errno);
    return success();
}

unsigned FileManager::creationMask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The value is octal after white space, which strtoul skips: "Umask: 0022" gives 022.
        if (line.compare(0, 6, "Umask:") == 0)
            return static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777u;
    }
    // Kernels before 4.7 do not report it: the strictest usual mask, so that nothing is made
    // more open than the user asked for.
    return 077;
}

std::error_code FileManager::setPermissions(const std::string& path, unsigned mode) {
    if (chmod(path.c_str(), mode) != 0) return failure(errno);
    return success();
}

std::error_code FileManager::restrictToOwner(const std::string& path) {
    // Judged and changed through one descriptor, so the item cannot be swapped in between.
    // Non-blocking, so that a named pipe at the path does not wait for a writer.
    FdCloser item{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (item.fd < 0) return failure(errno);
    struct stat st {};
    if (fstat(item.fd, &st) != 0) return failure(errno);
    if (st.st_uid != geteuid()) return failure(EPERM);
    // Only group and other bits go, the owner's and the set-id and sticky bits stay: 0644 becomes
    // 0600. An item already closed to others is not touched, so its status change time stays too.
    if ((st.st_mode & 077) != 0 && fchmod(item.fd, st.st_mode & 07700) != 0) return failure(errno);
    return success();
}

std::error_code FileManager::removeItem(const std::string& path) {
    if (path.empty()) return failure(ENOENT);
    // Only the last component is kept from being followed; links among the folders leading to it
    // are resolved as usual.
    if (int error = removeAt(AT_FDCWD, path.c_str())) return failure(error);
    return success();
}

std::error_code FileManager::copyItem(const std::string& source, const std::string& destination) {
    struct stat st {};
    if (source.empty() || lstat(source.c_str(), &st) != 0) return failure(source.empty() ? ENOENT : errno);
    if (destination.empty()) return failure(ENOENT);
    if (lstat(destination.c_str(), &st) == 0) return failure(EEXIST);
    if (isInside(source, destination)) return failure(EINVAL);
    if (int error = copyTree(source, destination)) {
        // The partial copy is removed as far as possible; the caller gets the error of the copy,
        // not that of this clean-up.
        removeAt(AT_FDCWD, destination.c_str());
        return failure(error);
    }
    return success();
}

std::error_code FileManager::renameItem(const std::string& source, const std::string& destination) {
    if (int error = renameWithoutReplacing(source, destination)) return failure(error);
    return success();
}

std::error_code FileManager::moveItem(const std::string& source, const std::string& destination) {
    const int error = renameWithoutReplacing(source, destination);
    if (error == 0) return success();
    // Only EXDEV leads to a copy; any other error, EEXIST included, ends the move with the source
    // untouched.
    if (error != EXDEV) return failure(error);

    struct stat st {};
    if (lstat(source.c_str(), &st) != 0) return failure(errno);
    if (std::error_code copied = copyItem(source, destination)) return copied;
    // The copy stays in place when the source cannot be removed: nothing is lost either way.
    return removeItem(source);
}

// Reads until a read returns 0 instead of asking for the size, which files in /proc report as 0.
// Opening a folder read-only succeeds, so EISDIR comes from the first read. The out argument is
// assigned only once everything has been read.
std::error_code FileManager::readFile(const std::string& path, std::string& contents) {
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return failure(errno);
    std::string read;
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            const int error = errno;
            ::close(descriptor);
            return failure(error);
        }
        if (count == 0) break;
        read.append(buffer, static_cast<size_t>(count));
    }
    ::close(descriptor);
    contents = std::move(read);
    return {};
}

std::error_code FileManager::removeEmptyFolder(const std::string& path) {
    if (rmdir(path.c_str()) != 0) return failure(errno);
    return success();
}

std::optional<std::vector<FolderEntry>> FileManager::listFolder(const std::string& folder) {
    std::vector<FolderEntry> entries;
    const std::error_code listed = forEachFolderEntry(folder, [&](const ListedEntry& entry) {
        entries.push_back({entry.name, entry.isFolder});
        return true;
    });
    // A listing that failed part-way gives nothing rather than the entries gathered so far.
    if (listed) return std::nullopt;
    return entries;
}

std::optional<ItemAttributes> FileManager::attributes(const std::string& path) {
    struct statx st {};
    if (path.empty() || statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW,
                              STATX_BTIME | STATX_MTIME | STATX_SIZE | STATX_MODE, &st) != 0)
        return std::nullopt;
    ItemAttributes result;
    // The mask tells which fields the file system really filled in; without its bit a time keeps
    // the default 0. Nanoseconds count forward from tv_sec, so taking the seconds alone rounds
    // down, before 1970 too.
    if (st.stx_mask & STATX_BTIME) result.creationTime = st.stx_btime.tv_sec;
    if (st.stx_mask & STATX_MTIME) result.modificationTime = st.stx_mtime.tv_sec;
    result.size = static_cast<int64_t>(st.stx_size);
    result.permissions = st.stx_mode & 07777;
    return result;
}

std::optional<std::vector<std::string>> FileManager::contentsByModificationDate(const std::string& folder,
                                                                                bool ascending) {
    struct Entry {
        struct timespec modified;
        std::string name;
    };
    std::vector<Entry> entries;
    const std::error_code listed = forEachFolderEntry(folder, [&](const ListedEntry& entry) {
        if (entry.name[0] == '.') return true;
        struct stat st {};
        // An entry gone since the listing is left out; a link that leads nowhere counts by itself.
        if (fstatat(entry.folder, entry.name, &st, 0) != 0 &&
            fstatat(entry.folder, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return true;
        // For a link that leads somewhere this is the target's time, since the first fstatat
        // follows it.
        entries.push_back({st.st_mtim, entry.name});
        return true;
    });
    if (listed) return std::nullopt;
    // Ties references, so comparing copies no names; the name settles equal times, which makes the
    // order the same on every call. Descending order swaps the operands and so reverses the names
    // within a tie as well.
    auto key = [](const Entry& e) { return std::tie(e.modified.tv_sec, e.modified.tv_nsec, e.name); };
    std::sort(entries.begin(), entries.end(),
              [&](const Entry& a, const Entry& b) { return ascending ? key(a) < key(b) : key(b) < key(a); });
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (Entry& entry : entries) names.push_back(std::move(entry.name));
    return names;
}

std::error_code FileManager::readExtendedAttribute(const std::string& path, const std::string& name, size_t maxBytes,
                                                   std::string& value) {
    // A longer attribute makes getxattr itself fail with ERANGE. With maxBytes 0 it returns the
    // size instead: 10 bytes of content give 10, which the check against maxBytes turns into
    // ERANGE, while an empty attribute succeeds.
    std::string buffer(maxBytes, '\0');
    const ssize_t length =
        getxattr(path.c_str(), attributeName(name).c_str(), maxBytes ? &buffer[0] : nullptr, maxBytes);
    if (length < 0) return failure(errno);
    // A zero-byte buffer asks for the size only: an attribute with content does not fit.
    if (static_cast<size_t>(length) > maxBytes) return failure(ERANGE);
    buffer.resize(static_cast<size_t>(length));
    value = std::move(buffer);
    return success();
}

std::error_code FileManager::setExtendedAttribute(const std::string& path, const std::string& name,
                                                  const std::string& value) {
    // Flags of 0 create the attribute or replace its present value.
    if (setxattr(path.c_str(), attributeName(name).c_str(), value.data(), value.size(), 0) != 0) return failure(errno);
    return success();
}

std::error_code FileManager::removeExtendedAttribute(const std::string& path, const std::string& name) {
    // ENODATA means the attribute is already absent, which is the state asked for.
    if (removexattr(path.c_str(), attributeName(name).c_str()) != 0 && errno != ENODATA) return failure(errno);
    return success();
}

}  // namespace platform
