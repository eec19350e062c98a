/*
 * Walks a folder with the system's directory stream and hands its entries to a callback, turning a
 * read that breaks off into an error. The overloads taking a path open it and pass the descriptor
 * to the one that does the reading. A failure set for tests is shared process-wide behind a mutex
 * and copied once per listing, so a change does not touch a listing already under way.
 */
#include "platform/system/FolderListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace platform {
namespace {

std::mutex& failureMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<FolderReadFailure>& failureForTesting() {
    static std::optional<FolderReadFailure> failure;
    return failure;
}

// The failure set for tests that applies to the folder open at `descriptor`.
std::optional<FolderReadFailure> failureFor(int descriptor) {
    std::optional<FolderReadFailure> failure;
    {
        std::lock_guard<std::mutex> lock(failureMutex());
        failure = failureForTesting();
    }
    if (!failure || failure->folder.empty()) return failure;
    struct stat listed {};
    struct stat wanted {};
    // Device and inode numbers are compared instead of paths, so another name or a link to the
    // same folder still matches. If either lookup fails, the listing runs normally.
    if (fstat(descriptor, &listed) != 0 || stat(failure->folder.c_str(), &wanted) != 0 ||
        listed.st_dev != wanted.st_dev || listed.st_ino != wanted.st_ino)
        return std::nullopt;
    return failure;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

std::error_code forEachFolderEntry(int descriptor, const std::function<bool(const ListedEntry&)>& visit) {
    if (descriptor < 0) return std::error_code(EBADF, std::system_category());
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close, and errno is saved first because close may overwrite it.
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(descriptor));
    if (!dir) {
        const int error = errno;
        close(descriptor);
        return std::error_code(error, std::system_category());
    }
    const std::optional<FolderReadFailure> failure = failureFor(dirfd(dir.get()));
    size_t read = 0;
    // readdir as the system gives it: a null entry at the end and on failure alike, errno
    // telling them apart.
    auto next = [&]() -> const dirent* {
        // At the end readdir leaves errno as it was, so a value left by the callback or fstatat
        // would pass for a read failure.
        errno = 0;
        // With afterEntries 2, two entries are visited and the next read fails, even in a folder
        // that holds only two.
        if (!failure || read < failure->afterEntries) return readdir(dir.get());
        errno = failure->error;
        return nullptr;
    };
    for (;;) {
        const dirent* entry = next();
        if (!entry) break;
        if (isDotOrDotDot(entry->d_name)) continue;
        ++read;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status {};
            isFolder =
                fstatat(dirfd(dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
        }
        // Returns directly, past the errno check below, because the callback may have left any
        // value in errno.
        if (!visit(ListedEntry{entry->d_name, isFolder, dirfd(dir.get())})) return {};
    }
    if (errno != 0) return std::error_code(errno, std::system_category());
    return {};
}

std::error_code forEachFolderEntry(const std::string& path, const std::function<bool(const ListedEntry&)>& visit) {
    ListingStep ignored;
    return forEachFolderEntry(path, visit, ignored);
}

std::error_code forEachFolderEntry(const std::string& path, const std::function<bool(const ListedEntry&)>& visit,
                                   ListingStep& failedAt) {
    int descriptor;
    // An open interrupted by a signal is tried again rather than reported.
    do {
        descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        failedAt = ListingStep::Opening;
        return std::error_code(errno, std::system_category());
    }
    const std::error_code listed = forEachFolderEntry(descriptor, visit);
    if (listed) failedAt = ListingStep::Reading;
    return listed;
}

void setFolderReadFailureForTesting(std::optional<FolderReadFailure> failure) {
    std::lock_guard<std::mutex> lock(failureMutex());
    failureForTesting() = failure;
}

}  // namespace platform
