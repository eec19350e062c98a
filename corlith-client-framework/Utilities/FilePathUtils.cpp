/*
 * Builds folder paths from a few roots the platform layer reports: home, library, application
 * support, caches and the running bundle. Most functions append fixed components to a root,
 * testing first for an empty root so that a missing one does not yield a path starting at "/". The
 * bundle functions instead cut the reported path with lexical helpers that never look at the disk.
 * The only state held here is the log-folder override, which getLogDirectory consults before the
 * library folder.
 */
#include "Utilities/FilePathUtils.h"

#include <vector>

#include "Core/LogMacros.h"
#include "platform/system/Bundle.h"
#include "platform/system/Folders.h"

namespace {

const char* const kAppDirectoryName = "CorlithMacDesktop";
const char* const kClientDataFolder = "Orvan Corlith";
const char* const kUpgradesFolder = "Halvobrumo_upgrades";
const char* const kFullUpgradeFolder = "Halvobrumo_fullupgrade";

// Set during start-up only (see the class comment).
std::string& logDirectoryOverride() {
    // A local static is built at first use, so the override works even when it is set from another
    // file's static initialiser.
    static std::string path;
    return path;
}

// Gives the parent folder after dropping trailing slashes: "/a/b/" becomes "/a", "/a" becomes "/",
// and a bare "a" becomes empty. The root is its own parent, so a caller that climbs in a loop
// needs its own stop.
std::string deleteLastPathComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t slash = trimmed.find_last_of('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return trimmed.substr(0, slash);
}

// Lexical clean-up: no empty or "." components, ".." resolved, no trailing separator.
std::string standardizePath(const std::string& path) {
    if (path.empty()) return path;
    bool absolute = path[0] == '/';
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound includes the size so that an empty last piece is handled like the others; start
    // then moves past the size and ends the loop.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            // A ".." removes the component before it. With none left, an absolute path drops it,
            // as nothing lies above the root, while a relative one keeps it: "/a/../../b" gives
            // "/b", but "a/../../b" gives "../b".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string result = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) result += (i ? "/" : "") + parts[i];
    // A relative path that cancels out, such as "a/..", still names the current folder, hence ".".
    return result.empty() ? "." : result;
}

// The client's own folder below Application Support; empty when there is none, so that no
// caller ever ends up with a folder at the root of the file system.
std::string clientFolder(const char* name) {
    // Asks the platform directly, so a missing folder writes no Error line here, unlike
    // getApplicationSupportDirectory.
    std::string support = platform::applicationSupportFolder();
    if (support.empty()) return {};
    return support + "/" + kClientDataFolder + "/" + name;
}

// The argument must begin with "/", because no separator is added between it and the home folder.
std::string belowHome(const char* path) {
    std::string home = platform::homeFolder();
    return home.empty() ? std::string() : home + path;
}

}  // namespace

std::string FilePathUtils::getHomeDirectory() { return platform::homeFolder(); }

std::string FilePathUtils::getAppDirectoryName() { return kAppDirectoryName; }

std::string FilePathUtils::getLogDirectory() {
    // The override is returned exactly as it was set, without clean-up or an added folder name.
    if (!logDirectoryOverride().empty()) return logDirectoryOverride();
    std::string library = platform::libraryFolder();
    if (library.empty()) return {};
    return library + "/Logs/" + kAppDirectoryName;
}

void FilePathUtils::setLogDirectory(const std::string& path) { logDirectoryOverride() = path; }

std::string FilePathUtils::getMacDiagnosticReportsDirectory() {
    std::string library = platform::libraryFolder();
    return library.empty() ? std::string() : library + "/Logs/DiagnosticReports";
}

std::string FilePathUtils::getApplicationSupportDirectory() {
    std::string support = platform::applicationSupportFolder();
    if (support.empty()) CORLITH_LOG_ERROR("NSApplicationSupportDirectory not found for user");
    return support;
}

std::string FilePathUtils::getGenericDataDirectory() { return getApplicationSupportDirectory(); }

std::string FilePathUtils::getAppLocalDataDirectory() {
    std::string support = getApplicationSupportDirectory();
    return support.empty() ? std::string() : support + "/" + kClientDataFolder;
}

std::string FilePathUtils::getDynamicDependenciesDirectory(corlith::handle<ICoreFramework>) {
    return getAppLocalDataDirectory();
}

std::string FilePathUtils::getFullDictionaryDirectory(corlith::handle<ICoreFramework>) { return {}; }
std::string FilePathUtils::getDictionaryDirectory() { return {}; }
std::string FilePathUtils::getSystemDirectory() { return {}; }
std::string FilePathUtils::getLauncherDirectory() { return {}; }
std::string FilePathUtils::getWebView2RuntimeDirectory() { return {}; }
std::string FilePathUtils::getWebView2DownloadDirectory() { return {}; }

std::string FilePathUtils::getHalvoBrumoUpgradeDirectory() {
    std::string path = clientFolder(kUpgradesFolder);
    CORLITH_LOG_INFO("Path to upgrade folder is  " << path);
    return path;
}

std::string FilePathUtils::getCompatibilityUpgradeDirectory() {
    std::string path = clientFolder(kFullUpgradeFolder);
    CORLITH_LOG_INFO("Path to compatibility version upgrade folder is  " << path);
    return path;
}

std::string FilePathUtils::getCurrentUpgradeDirectory() {
    std::string path = platform::Bundle::main().resourcePath();
    // Climbs until no ".app" is left anywhere in the path, which also leaves nested bundles:
    // "/Applications/A.app/Contents/B.app/Contents/Resources" ends as "/Applications". A path
    // without ".app" is returned unchanged.
    while (path.find(".app") != std::string::npos) {
        std::string shorter = deleteLastPathComponent(path);
        // Guards against an endless loop should a step fail to change the path.
        if (shorter == path) return {};
        path = shorter;
    }
    return path;
}

std::string FilePathUtils::getPathToLaucherExe() {
    std::string path = platform::Bundle::main().path();
    size_t app = path.find(".app");
    // The 4 is the length of ".app". For "/Applications/A.app/Contents/B.app" the first match is
    // at 15, so 19 characters remain: "/Applications/A.app", the outer bundle.
    return app == std::string::npos ? std::string() : path.substr(0, app + 4);
}

// Goes up one level only, so for a bundle nested in another the answer still lies inside the outer
// one, unlike getCurrentUpgradeDirectory.
std::string FilePathUtils::getExeDirectory() { return deleteLastPathComponent(platform::Bundle::main().path()); }

std::string FilePathUtils::getAppDirectory(corlith::handle<ICoreFramework>) { return getExeDirectory(); }

// The clean-up works on the text alone, so symbolic links stay unresolved.
std::string FilePathUtils::getExeFullDirectory() { return standardizePath(platform::Bundle::main().path()); }

std::string FilePathUtils::getTempDirectory() { return platform::temporaryFolder(); }

std::string FilePathUtils::getAnimatedVirtualBackgroundResoureDirectory(corlith::handle<ICoreFramework>) {
    return platform::Bundle::main().resourcePath() + "/";
}

std::string FilePathUtils::getXLaunchCacheVBGDirectory() {
    std::string caches = platform::cachesFolder();
    if (caches.empty()) return {};
    return caches + "/com.halvo.meetingmanager/virtualBg/Gantrel";
}

// Starts from the home folder, whereas getMacDiagnosticReportsDirectory starts from the library
// folder the platform reports.
std::string FilePathUtils::getMacDiagnosticReportsDirectory_MC() {
    return belowHome("/Library/Logs/DiagnosticReports");
}

std::string FilePathUtils::getMacClientLogDirectory_MC() { return belowHome("/Library/Logs/Halvo Meetings/client"); }

std::string FilePathUtils::getMacKqtLogDirectory_MC() { return belowHome("/Library/Logs/Halvo Meetings/kqt"); }

std::string FilePathUtils::getMacKqtDaemonLogDirectory_MC() {
    return belowHome("/Library/Logs/Halvo Meetings/kqt/daemon");
}
