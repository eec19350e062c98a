#include "platform/system/UserDefaults.h"

#include <unistd.h>

#include "platform/system/Bundle.h"
#include "platform/system/Folders.h"
#include "platform/system/PropertyList.h"

namespace platform {
namespace {

std::string executableName() {
    char link[4096];
    const ssize_t length = readlink("/proc/self/exe", link, sizeof link);
    if (length <= 0 || static_cast<size_t>(length) == sizeof link) return {};
    const std::string path(link, static_cast<size_t>(length));
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string UserDefaults::filePath() {
    std::string folder = configurationFolder();
    if (folder.empty()) return {};
    std::string domain = Bundle::main().identifier();
    if (domain.empty()) domain = executableName();
    // A domain is a single file name; anything that would lead elsewhere is not one.
    if (domain.empty() || domain.find('/') != std::string::npos || domain == "." || domain == "..") return {};
    return folder + "/" + domain + ".plist";
}

bool UserDefaults::boolForKey(const std::string& key) {
    std::string path = filePath();
    if (path.empty()) return false;
    return PropertyList::booleanInFile(path, key).value_or(false);
}

}  // namespace platform
