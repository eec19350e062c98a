#include "platform/system/ItemReplacementFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/system/Folders.h"
#include "platform/system/Path.h"

namespace platform {
namespace {

const char kFolderPrefix[] = ".replacement-items-";
const char kFolderPattern[] = ".replacement-items-XXXXXX";
// What mkdtemp puts in place of the X's.
const size_t kUniquePartLength = 6;

std::error_code failure(int error) { return std::error_code(error, std::system_category()); }

// The nearest existing item at or above the path, and its status.
std::optional<std::string> nearestExisting(std::string path, struct stat& status) {
    path = path::withoutTrailingSeparators(path);
    while (true) {
        if (stat(path.c_str(), &status) == 0) return path;
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        std::string parent = path::parentOf(path);
        if (parent == path) return std::nullopt;
        path = parent;
    }
}

std::error_code makeIn(const std::string& folder, std::string& made) {
    std::string pattern = path::withoutTrailingSeparators(folder);
    if (pattern != "/") pattern += "/";
    pattern += kFolderPattern;
    // mkdtemp makes the folder with mode 0700 and a name nobody can guess in advance.
    if (mkdtemp(&pattern[0]) == nullptr) return failure(errno);
    made = pattern;
    return {};
}

}  // namespace

std::error_code createItemReplacementFolder(const std::string& appropriateFor, std::string& made) {
    const std::string temporary = temporaryFolder();
    if (appropriateFor.empty()) return makeIn(temporary, made);

    struct stat target {};
    std::optional<std::string> existing = nearestExisting(appropriateFor, target);
    if (!existing) return failure(errno ? errno : ENOENT);

    struct stat temporaryStatus {};
    if (stat(temporary.c_str(), &temporaryStatus) == 0 && S_ISDIR(temporaryStatus.st_mode) &&
        temporaryStatus.st_dev == target.st_dev) {
        return makeIn(temporary, made);
    }
    return makeIn(S_ISDIR(target.st_mode) ? *existing : path::parentOf(*existing), made);
}

bool isItemReplacementFolderName(const std::string& name) {
    const size_t prefixLength = sizeof kFolderPrefix - 1;
    if (name.size() != prefixLength + kUniquePartLength || name.compare(0, prefixLength, kFolderPrefix) != 0)
        return false;
    for (size_t i = prefixLength; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

}  // namespace platform
