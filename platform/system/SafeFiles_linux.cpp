/*
 * Reaches files through open descriptors, so that a check and the use after it concern the same
 * object. ReadOnlyFile and ConfinedFile each own one descriptor; ConfinedFolder owns its root and
 * goes below it through folderDescriptor, which walks one component at a time and follows no link.
 * createFile, createLink and removeEntry split off the last name, resolve the parent and act on
 * the name in that folder; they create no parents, so makeFolders comes first where these are
 * missing. The last folder reached is cached and shared by these calls without a lock, so calls on
 * one ConfinedFolder must not overlap.
 */
#include "platform/system/SafeFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace platform {
namespace {

// The system ends a name at its first NUL: what was judged ("..\0x" is no "..") would not
// be what is made ("..").
bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Splits a relative path into its components; false for an absolute path, one that climbs
// with ".." or one holding a NUL.
bool splitRelative(const std::string& path, std::vector<std::string>& components) {
    components.clear();
    if ((!path.empty() && path[0] == '/') || holdsNul(path)) return false;
    std::size_t start = 0;
    // An end position equal to the size still gets a turn, for an empty path or one ending in a
    // slash; its empty component is dropped. So "a//./b/" gives a and b, and "" gives nothing yet
    // succeeds.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string component = path.substr(start, slash - start);
        if (component == "..") return false;
        if (!component.empty() && component != ".") components.push_back(std::move(component));
        start = slash + 1;
    }
    return true;
}

// Joins the first `count` components, which must not exceed their number. Paths split first lose
// their empty and "." parts, so "a//b/." and "a/b" give one text, as the cache key in
// folderDescriptor needs.
std::string joinComponents(const std::vector<std::string>& components, std::size_t count) {
    std::string joined;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) joined += '/';
        joined += components[i];
    }
    return joined;
}

// Tells a link from anything else that is not a folder, for the error of a failed step.
int notAFolderError(int parent, const std::string& name, int openError) {
    struct stat st {};
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return ELOOP;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    }
    // The entry vanished or became a folder in the meantime: the step's own error stands.
    return openError;
}

std::error_code failure(int error) { return std::error_code(error, std::system_category()); }

}  // namespace

std::error_code ReadOnlyFile::open(const std::string& path, std::unique_ptr<ReadOnlyFile>& file) {
    if (holdsNul(path)) return failure(EINVAL);
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return failure(errno);
    struct stat st {};
    if (fstat(descriptor, &st) != 0 || S_ISDIR(st.st_mode)) {
        // When fstat fails, the zeroed `st` is no folder, so errno is the error taken.
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(descriptor);
        return failure(error);
    }
    file.reset(new ReadOnlyFile(descriptor, static_cast<int64_t>(st.st_size)));
    return {};
}

// Stricter than open: a link as the last component, a folder, a device, a pipe or a socket is
// refused. Links earlier in the path are still followed.
std::error_code ReadOnlyFile::openRegular(const std::string& path, std::unique_ptr<ReadOnlyFile>& file) {
    if (holdsNul(path)) return failure(EINVAL);
    // O_NONBLOCK keeps a named pipe at the path from blocking the open until a writer comes.
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0) return failure(errno);
    struct stat st {};
    int error = 0;
    if (fstat(descriptor, &st) != 0) {
        error = errno;
    } else if (S_ISDIR(st.st_mode)) {
        error = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
    } else {
        // Only O_NONBLOCK is taken away again; the other status flags stay as they were.
        const int flags = fcntl(descriptor, F_GETFL);
        if (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
    }
    if (error) {
        ::close(descriptor);
        return failure(error);
    }
    file.reset(new ReadOnlyFile(descriptor, static_cast<int64_t>(st.st_size)));
    return {};
}

ReadOnlyFile::~ReadOnlyFile() { ::close(mDescriptor); }

// A count of 0 for a size above 0 means the end of the file; fewer bytes than asked is no error.
std::error_code ReadOnlyFile::read(void* buffer, std::size_t size, std::size_t& count) {
    for (;;) {
        ssize_t got = ::read(mDescriptor, buffer, size);
        if (got >= 0) {
            count = static_cast<std::size_t>(got);
            return {};
        }
        if (errno != EINTR) return failure(errno);
    }
}

std::error_code ReadOnlyFile::readAt(uint64_t offset, void* buffer, std::size_t size, std::size_t& count) {
    // off_t is signed, so a larger offset would turn negative. No file reaches that far: it reads
    // as the end.
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        count = 0;
        return {};
    }
    for (;;) {
        ssize_t got = ::pread(mDescriptor, buffer, size, static_cast<off_t>(offset));
        if (got >= 0) {
            count = static_cast<std::size_t>(got);
            return {};
        }
        if (errno != EINTR) return failure(errno);
    }
}

ConfinedFile::~ConfinedFile() {
    if (mDescriptor >= 0) ::close(mDescriptor);
}

// The system may take only part: of 100 bytes it takes 60, and the next turn offers the other 40.
// After a failure the bytes already taken stay in the file.
std::error_code ConfinedFile::write(const void* data, std::size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t put = ::write(mDescriptor, next, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return failure(errno);
        }
        // Without progress the loop would never end, so a write of nothing counts as a full disk.
        if (put == 0) return failure(ENOSPC);
        next += put;
        size -= static_cast<std::size_t>(put);
    }
    return {};
}

std::error_code ConfinedFile::setMode(unsigned mode) {
    // Sets the mode exactly as given; the umask, which narrows the mode at creation, plays no part
    // here.
    if (fchmod(mDescriptor, static_cast<mode_t>(mode)) == 0) return {};
    return failure(errno);
}

std::error_code ConfinedFile::close() {
    if (mDescriptor < 0) return {};
    int result = ::close(mDescriptor);
    // Forgotten even when close fails, so that neither the destructor nor a second call closes a
    // number that may by then belong to another file.
    mDescriptor = -1;
    if (result == 0) return {};
    return failure(errno);
}

std::error_code ConfinedFolder::open(const std::string& path, std::unique_ptr<ConfinedFolder>& folder) {
    if (holdsNul(path)) return failure(EINVAL);
    // The root's own path may lead through links; the ban on them starts below it. The descriptor
    // keeps to this folder even if the path is later renamed.
    int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return failure(errno);
    folder.reset(new ConfinedFolder(descriptor));
    return {};
}

ConfinedFolder::~ConfinedFolder() {
    if (mCachedDescriptor >= 0) ::close(mCachedDescriptor);
    ::close(mRoot);
}

// Returns a descriptor that this object keeps owning: callers must not close it, and a later call
// for another folder may close it. An empty path means the root. With `create`, missing folders
// are made on the way, and those made before a failure remain.
int ConfinedFolder::folderDescriptor(const std::string& relativePath, bool create, int& error) {
    std::vector<std::string> components;
    if (!splitRelative(relativePath, components)) {
        error = EINVAL;
        return -1;
    }
    const std::string key = joinComponents(components, components.size());
    if (key.empty()) return mRoot;
    if (mCachedDescriptor >= 0 && key == mCachedPath) return mCachedDescriptor;

    // Start below the cached folder when the path lies inside it.
    std::size_t first = 0;
    int current = mRoot;
    // The slash test keeps "a/bc" from passing as inside "a/b". For "a/b/c" with "a/b" cached, the
    // one slash gives `first` = 2, so only c is still to be opened.
    if (mCachedDescriptor >= 0 && key.size() > mCachedPath.size() &&
        key.compare(0, mCachedPath.size(), mCachedPath) == 0 && key[mCachedPath.size()] == '/') {
        current = mCachedDescriptor;
        first = static_cast<std::size_t>(std::count(mCachedPath.begin(), mCachedPath.end(), '/')) + 1;
    }
    int owned = -1;  // the descriptor we opened and must close, when `current` is one
    for (std::size_t i = first; i < components.size(); ++i) {
        const std::string& name = components[i];
        // EEXIST is no proof of a folder: the name may be a file or a link, which the openat below
        // then refuses.
        if (create && mkdirat(current, name.c_str(), 0777) != 0 && errno != EEXIST) {
            error = errno;
            if (owned >= 0) ::close(owned);
            return -1;
        }
        // O_NOFOLLOW guards only the last component of a path, hence one name per openat.
        int next = openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // errno is handed over before fstatat can change it, and `current` is examined before
            // it is closed, as it may be `owned`.
            error = notAFolderError(current, name, errno);
            if (owned >= 0) ::close(owned);
            return -1;
        }
        if (owned >= 0) ::close(owned);
        owned = next;
        current = next;
    }
    // Closed only now, because the walk may have started from it. A failed walk returns earlier
    // and leaves the cache usable.
    if (mCachedDescriptor >= 0) ::close(mCachedDescriptor);
    mCachedDescriptor = owned;
    mCachedPath = key;
    return owned;
}

std::error_code ConfinedFolder::makeFolders(const std::string& relativePath) {
    int error = 0;
    return folderDescriptor(relativePath, true, error) >= 0 ? std::error_code() : failure(error);
}

namespace {

// The parent's path and the last component's name; false when there is no last component.
bool splitLeaf(const std::string& relativePath, std::string& parent, std::string& leaf, int& error) {
    std::vector<std::string> components;
    // A path such as "" or "." names the root itself, which cannot be created, linked or removed
    // as an entry.
    if (!splitRelative(relativePath, components) || components.empty()) {
        error = EINVAL;
        return false;
    }
    leaf = components.back();
    // "a/b/c" gives "a/b" and c; a lone "c" gives an empty parent, which folderDescriptor takes as
    // the root.
    parent = joinComponents(components, components.size() - 1);
    return true;
}

}  // namespace

// An existing regular file is emptied and reused, while a link at the name is refused. The umask
// narrows the mode 0666.
std::error_code ConfinedFolder::createFile(const std::string& relativePath, std::unique_ptr<ConfinedFile>& file) {
    std::string parent, leaf;
    int error = 0;
    if (!splitLeaf(relativePath, parent, leaf, error)) return failure(error);
    int folder = folderDescriptor(parent, false, error);
    if (folder < 0) return failure(error);
    // O_NONBLOCK keeps a named pipe planted at the path from blocking the open.
    int descriptor =
        openat(folder, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (descriptor < 0) return failure(errno);
    struct stat st {};
    if (fstat(descriptor, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(descriptor);
        return failure(error);
    }
    int flags = fcntl(descriptor, F_GETFL);
    if (flags >= 0) fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    file.reset(new ConfinedFile(descriptor));
    return {};
}

// The target is stored as given, without judging where it leads; linkStaysInside answers that,
// before the link is made. An existing entry is not replaced.
std::error_code ConfinedFolder::createLink(const std::string& relativePath, const std::string& target) {
    if (holdsNul(target)) return failure(EINVAL);
    std::string parent, leaf;
    int error = 0;
    if (!splitLeaf(relativePath, parent, leaf, error)) return failure(error);
    int folder = folderDescriptor(parent, false, error);
    if (folder < 0) return failure(error);
    if (symlinkat(target.c_str(), folder, leaf.c_str()) == 0) return {};
    return failure(errno);
}

std::error_code ConfinedFolder::removeEntry(const std::string& relativePath) {
    std::string parent, leaf;
    int error = 0;
    if (!splitLeaf(relativePath, parent, leaf, error)) return failure(error);
    int folder = folderDescriptor(parent, false, error);
    if (folder < 0) return failure(error);
    // Without AT_REMOVEDIR this removes files and links, not folders; a link goes itself, its
    // target stays.
    if (unlinkat(folder, leaf.c_str(), 0) == 0) return {};
    return failure(errno);
}

bool ConfinedFolder::linkStaysInside(const std::string& relativeLinkPath, const std::string& target) {
    if (target.empty() || target[0] == '/' || holdsNul(target)) return false;
    std::vector<std::string> stack;
    int error = 0;
    if (!splitRelative(relativeLinkPath, stack) || stack.empty()) return false;
    stack.pop_back();
    // The link's own folder must be real, or nothing below can be judged.
    if (folderDescriptor(joinComponents(stack, stack.size()), false, error) < 0) return false;

    bool real = true;
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t slash = target.find('/', start);
        if (slash == std::string::npos) slash = target.size();
        const std::string component = target.substr(start, slash - start);
        start = slash + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            // For a link "a/b/l" the stack starts as a, b: "../../x" empties it and then adds x,
            // which is inside, while "../../../x" finds it empty and is refused.
            if (!real || stack.empty()) return false;
            stack.pop_back();
            continue;
        }
        if (real) {
            int folder = folderDescriptor(joinComponents(stack, stack.size()), false, error);
            struct stat st {};
            // A name that is missing, a link or no folder ends the lookups. Stepping back with
            // ".." from there need not lead to the folder before it, so a later ".." is refused.
            if (folder < 0 || fstatat(folder, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(st.st_mode)) {
                real = false;
            }
        }
        stack.push_back(component);
    }
    return true;
}

}  // namespace platform
