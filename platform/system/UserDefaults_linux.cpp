/*
 * Builds the path of a settings property list, "<configuration folder>/<domain>.plist", and reads
 * booleans from it. The domain is the bundle's identifier or, when that is empty, the running
 * executable's file name; an empty path means no usable file.
 */
#include "platform/system/UserDefaults.h"

#include <unistd.h>

#include "platform/system/Bundle.h"
#include "platform/system/FileIdentity.h"
#include "platform/system/Folders.h"
#include "platform/system/PropertyList.h"

namespace platform {
namespace {

std::string executableName() {
    char link[4096];
    const ssize_t length = readlink("/proc/self/exe", link, sizeof link);
    // readlink cuts a long target silently, so a completely filled buffer counts as truncated.
    if (length <= 0 || static_cast<size_t>(length) == sizeof link) return {};
    const char* end = link + length;
    // Walks back to the last slash: "/opt/a/tool" gives "tool".
    const char* name = end;
    while (name > link && name[-1] != '/') --name;
    return std::string(name, end);
}

}  // namespace

std::string UserDefaults::filePath() { return filePath(Bundle::main()); }

std::string UserDefaults::filePath(const Bundle& bundle) {
    return filePath(bundle, FileIdentity::of(bundle.infoListPath()));
}

std::string UserDefaults::filePath(const Bundle& bundle, const FileIdentity& infoListNow) {
    std::string folder = configurationFolder();
    // Going on would name a file in the root folder, such as "/tool.plist".
    if (folder.empty()) return {};
    std::string domain = bundle.identifier(infoListNow);
    if (domain.empty()) domain = executableName();
    // A domain is a single file name; anything that would lead elsewhere is not one.
    if (domain.empty() || domain.find('/') != std::string::npos || domain == "." || domain == "..") return {};
    // Made for every request that reads a setting: one string, grown once.
    folder.reserve(folder.size() + domain.size() + 7);
    // The slash and the six characters of ".plist" make up the 7 reserved.
    folder += '/';
    folder += domain;
    folder += ".plist";
    return folder;
}

bool UserDefaults::boolForKey(const std::string& key) {
    std::string path = filePath();
    if (path.empty()) return false;
    // Callers cannot tell a missing value from a stored false.
    return PropertyList::booleanInFile(path, key).value_or(false);
}

}  // namespace platform
