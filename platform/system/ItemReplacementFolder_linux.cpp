/*
 * Picks a folder on the right file system, then tries random names in it until
 * HeldLock::makeFolder accepts one. The choice compares device numbers from stat, taking the
 * nearest existing ancestor when the item itself is not there yet. The name builder and the name
 * check share one prefix, length and character range, so they must change together or left folders
 * will no longer be recognised.
 */
#include "platform/system/ItemReplacementFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/system/Folders.h"
#include "platform/system/Path.h"
#include "platform/system/Uuid.h"

namespace platform {
namespace {

const char kFolderPrefix[] = ".replacement-items-";
// Letters and digits in place of six X's, as mkdtemp gives them.
const size_t kUniquePartLength = 6;
const char kUniqueCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// As many names as mkdtemp tries before it gives up on a crowded folder.
const int kAttempts = 100;

std::error_code failure(int error) { return std::error_code(error, std::system_category()); }

// The nearest existing item at or above the path, and its status.
std::optional<std::string> nearestExisting(std::string path, struct stat& status) {
    path = path::withoutTrailingSeparators(path);
    while (true) {
        // With only /a existing, /a/b/c is tried, then /a/b, and /a is returned with its status
        // filled in.
        if (stat(path.c_str(), &status) == 0) return path;
        // Other errors, such as EACCES, end the climb; errno stays set for the caller to report.
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        std::string parent = path::parentOf(path);
        if (parent == path) return std::nullopt;
        path = parent;
    }
}

std::string unpredictableName() {
    unsigned char random[16];
    generateRandomUuid(random);
    // Each byte picks one of 62 characters: 200 % 62 is 14, which gives 'O'.
    std::string name = kFolderPrefix;
    // The first bytes of a version-4 UUID are all random.
    for (size_t i = 0; i < kUniquePartLength; ++i)
        name += kUniqueCharacters[random[i] % (sizeof kUniqueCharacters - 1)];
    return name;
}

std::error_code makeIn(const std::string& folder, std::string& made, std::unique_ptr<HeldLock>& hold) {
    std::error_code error;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string path = path::join(folder, unpredictableName());
        error = HeldLock::makeFolder(path, hold);
        if (!error) made = path;
        // Only a taken name is worth another try; success also leaves here, as its code is zero.
        // After the last attempt the caller gets EEXIST.
        if (error != std::errc::file_exists) break;
    }
    return error;
}

}  // namespace

std::error_code createItemReplacementFolder(const std::string& appropriateFor, std::string& made,
                                            std::unique_ptr<HeldLock>& hold) {
    const std::string temporary = temporaryFolder();
    if (appropriateFor.empty()) return makeIn(temporary, made, hold);

    struct stat target {};
    std::optional<std::string> existing = nearestExisting(appropriateFor, target);
    if (!existing) return failure(errno ? errno : ENOENT);

    struct stat temporaryStatus {};
    // A temporary folder that cannot be examined is no error: the choice falls through to the
    // item's own surroundings.
    if (stat(temporary.c_str(), &temporaryStatus) == 0 && S_ISDIR(temporaryStatus.st_mode) &&
        temporaryStatus.st_dev == target.st_dev) {
        return makeIn(temporary, made, hold);
    }
    return makeIn(S_ISDIR(target.st_mode) ? *existing : path::parentOf(*existing), made, hold);
}

bool isItemReplacementFolderName(const std::string& name) {
    // The prefix has 19 characters, so only names of exactly 25 can match.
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
