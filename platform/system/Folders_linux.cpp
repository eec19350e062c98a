/*
 * Builds the folder paths from environment variables, falling back to fixed places below the home
 * folder. The home folder itself comes from HOME or, failing that, from the password database.
 */
#include "platform/system/Folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {
namespace {

// Relative values are ignored, as the XDG base-directory rules ask.
std::string absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    // Trailing separators go, but a lone "/" stays: "/data//" becomes "/data".
    std::string path(value);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string homeFromPasswordDatabase() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may answer -1 for no fixed limit, hence the fallback size. The entry's strings live
    // in this buffer, so the result is copied out before it goes.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A user without an entry is no error for getpwuid_r: it returns 0 and leaves found null.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return {};
    return found->pw_dir;
}

// Read for every request (the settings' folder): one string made, no copy on the way.
std::string xdgFolder(const char* variable, const char* fallbackBelowHome) {
    std::string path = absoluteFromEnvironment(variable);
    if (!path.empty()) return path;
    path = homeFolder();
    if (path.empty()) return {};
    // With "/" as home the result is "/.cache", not "//.cache".
    if (path == "/") path.clear();
    path += '/';
    path += fallbackBelowHome;
    return path;
}

}  // namespace

std::string homeFolder() {
    std::string home = absoluteFromEnvironment("HOME");
    return home.empty() ? homeFromPasswordDatabase() : home;
}

std::string libraryFolder() { return xdgFolder("XDG_STATE_HOME", ".local/state"); }

std::string applicationSupportFolder() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

std::string cachesFolder() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }

std::string configurationFolder() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

std::string temporaryFolder() {
    std::string path = absoluteFromEnvironment("TMPDIR");
    if (path.empty()) path = "/tmp";
    // Only "/" still ends with a separator here, and it must not get a second.
    if (path.back() != '/') path += '/';
    return path;
}

}  // namespace platform
