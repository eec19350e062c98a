/*
 * Makes a uniquely named folder on the same file system as a given item.
 * createItemReplacementFolder climbs from the item to the nearest thing that exists, compares its
 * device number with the temporary folder's, and has makeIn create the folder in whichever place
 * matches. Failures carry the errno of the call that failed.
 */
#include "platform/ItemReplacementFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/Folders.h"

namespace platform {
namespace {

const char kFolderPattern[] = ".replacement-items-XXXXXX";

ItemReplacementFolder failure(int error) {
    ItemReplacementFolder result;
    result.errorNumber = error;
    result.error = std::strerror(error);
    return result;
}

std::string withoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". "/" and "." give themselves, which ends the
// climb in nearestExisting.
std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The nearest existing item at or above the path, and its status.
std::optional<std::string> nearestExisting(std::string path, struct stat& status) {
    path = withoutTrailingSeparators(path);
    while (true) {
        if (stat(path.c_str(), &status) == 0) return path;
        // Only a missing component moves the search up; other errors, such as EACCES, end it.
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        std::string parent = parentOf(path);
        if (parent == path) return std::nullopt;
        path = parent;
    }
}

ItemReplacementFolder makeIn(const std::string& folder) {
    std::string pattern = withoutTrailingSeparators(folder);
    if (pattern != "/") pattern += "/";
    pattern += kFolderPattern;
    // mkdtemp makes the folder with mode 0700 and a name nobody can guess in advance.
    if (mkdtemp(&pattern[0]) == nullptr) return failure(errno);
    ItemReplacementFolder result;
    // mkdtemp has replaced the X's in place, so this is the real path.
    result.path = pattern;
    return result;
}

}  // namespace

ItemReplacementFolder createItemReplacementFolder(const std::string& appropriateFor) {
    const std::string temporary = temporaryFolder();
    if (appropriateFor.empty()) return makeIn(temporary);

    struct stat target {};
    std::optional<std::string> existing = nearestExisting(appropriateFor, target);
    if (!existing) return failure(errno ? errno : ENOENT);

    struct stat temporaryStatus {};
    if (stat(temporary.c_str(), &temporaryStatus) == 0 && S_ISDIR(temporaryStatus.st_mode) &&
        temporaryStatus.st_dev == target.st_dev) {
        return makeIn(temporary);
    }
    // With only "/d/app" existing, "/d/app/new" gets its folder inside "/d/app"; an existing file
    // "/d/f" gets it in "/d".
    return makeIn(S_ISDIR(target.st_mode) ? *existing : parentOf(*existing));
}

}  // namespace platform
