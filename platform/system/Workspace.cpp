#include "platform/system/Workspace.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include "platform/system/Bundle.h"
#include "platform/system/FileManager.h"
#include "platform/system/Folders.h"
#include "platform/system/Path.h"
#include "platform/system/Placement.h"
#include "platform/system/PropertyListValue.h"
#include "platform/system/Url.h"

namespace platform {
namespace {

const int kSearchDepth = 4;

std::string lowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::error_code systemError(std::errc error) {
    return std::error_code(static_cast<int>(error), std::system_category());
}

// A bundle folder with a readable information list. The list must be a plain file: a named
// pipe in its place would block the reader for ever.
bool isBundle(const std::string& path) { return FileManager::isRegularFile(path + "/Contents/Info.plist"); }

// Whether the bundle, and the parts of it that decide what runs, could only have been placed
// and changed by this user or root.
bool isTrustedBundle(const std::string& bundle) {
    for (const std::string& part :
         {bundle, bundle + "/Contents", bundle + "/Contents/MacOS", bundle + "/Contents/Info.plist"}) {
        if (!isPlacedByUserOrRoot(part, PlacementRole::Item)) return false;
    }
    return true;
}

// Calls `visit` for every bundle below `folder`, in name order, until it answers false.
// Answers false when the walk was stopped.
bool forEachBundle(const std::string& folder, int depth, const std::function<bool(const std::string&)>& visit) {
    auto entries = FileManager::listFolder(folder);
    if (!entries) return true;
    std::vector<FolderEntry> items;
    for (FolderEntry& entry : *entries) {
        if (entry.name[0] != '.') items.push_back(std::move(entry));  // hidden items
    }
    std::sort(items.begin(), items.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });

    for (const FolderEntry& entry : items) {
        const std::string item = folder + "/" + entry.name;
        // Another user's program, or one another user could change, is never taken for ours.
        if (path::endsWith(entry.name, ".app")) {
            if (isBundle(item) && isTrustedBundle(item) && !visit(item)) return false;
            continue;
        }
        // Linked folders are not followed, so a link back up the tree cannot loop.
        if (depth <= 1 || !entry.isFolder || !isPlacedByUserOrRoot(item, PlacementRole::Holder)) continue;
        if (!forEachBundle(item, depth - 1, visit)) return false;
    }
    return true;
}

// Whether the bundle's "CFBundleURLTypes" name `scheme` (already in lower case).
bool declaresScheme(const std::string& bundlePath, const std::string& scheme) {
    const auto list = PropertyListValue::fromFile(bundlePath + "/Contents/Info.plist");
    const PropertyListValue* types = list ? list->find("CFBundleURLTypes") : nullptr;
    if (!types) return false;
    for (const PropertyListValue& type : types->items()) {
        const PropertyListValue* schemes = type.find("CFBundleURLSchemes");
        if (!schemes) continue;
        for (const PropertyListValue& declared : schemes->items()) {
            if (declared.isString() && lowerCase(declared.text()) == scheme) return true;
        }
    }
    return false;
}

// The innermost ".app" folder around `executable` that is a bundle; empty when none is.
std::string enclosingBundle(const std::string& executable) {
    std::string folder = executable;
    for (size_t slash = folder.rfind('/'); slash != std::string::npos && slash > 0; slash = folder.rfind('/')) {
        folder.resize(slash);
        if (path::endsWith(folder, ".app") && isBundle(folder)) return folder;
    }
    return {};
}

std::mutex& confinementMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::string>& confinement() {
    static std::vector<std::string> folders;
    return folders;
}

bool withinConfinement(const std::string& bundle) {
    std::lock_guard<std::mutex> lock(confinementMutex());
    if (confinement().empty()) return true;
    for (const std::string& folder : confinement()) {
        if (path::isBelow(bundle, folder)) return true;
    }
    return false;
}

}  // namespace

std::string Workspace::systemApplicationsFolder() {
    const char* overridden = std::getenv("CORLITH_SYSTEM_APPLICATIONS_DIR");
    if (overridden && overridden[0] == '/') return path::withoutTrailingSeparators(overridden);
    return "/opt";
}

std::string Workspace::userApplicationsFolder() {
    const std::string home = homeFolder();
    return home.empty() ? std::string() : path::withoutTrailingSeparators(home) + "/Applications";
}

std::string Workspace::trashFolder() {
    const std::string data = applicationSupportFolder();
    return data.empty() ? std::string() : path::withoutTrailingSeparators(data) + "/Trash/files";
}

Workspace::Workspace(std::vector<std::string> extraApplicationFolders)
    : mExtraApplicationFolders(std::move(extraApplicationFolders)) {}

std::vector<std::string> Workspace::applicationFolders() const {
    std::vector<std::string> candidates{systemApplicationsFolder(), userApplicationsFolder()};
    candidates.insert(candidates.end(), mExtraApplicationFolders.begin(), mExtraApplicationFolders.end());
    candidates.push_back(trashFolder());
    std::vector<std::string> folders;
    for (std::string& folder : candidates) {
        folder = path::withoutTrailingSeparators(folder);
        if (folder.empty() || std::find(folders.begin(), folders.end(), folder) != folders.end()) continue;
        folders.push_back(folder);
    }
    return folders;
}

std::optional<std::string> Workspace::applicationForBundleIdentifier(const std::string& bundleIdentifier) const {
    if (bundleIdentifier.empty()) return std::nullopt;
    std::optional<std::string> found;
    for (const std::string& folder : applicationFolders()) {
        if (!isPlacedByUserOrRoot(folder, PlacementRole::Holder)) continue;
        forEachBundle(folder, kSearchDepth, [&](const std::string& bundle) {
            if (Bundle(bundle).identifier() == bundleIdentifier) found = bundle;
            return !found;
        });
        if (found) break;
    }
    return found;
}

std::vector<std::string> Workspace::applicationsForBundleIdentifier(const std::string& bundleIdentifier) const {
    std::vector<std::string> found;
    if (bundleIdentifier.empty()) return found;
    for (const std::string& folder : applicationFolders()) {
        if (!isPlacedByUserOrRoot(folder, PlacementRole::Holder)) continue;
        forEachBundle(folder, kSearchDepth, [&](const std::string& bundle) {
            if (Bundle(bundle).identifier() == bundleIdentifier) found.push_back(bundle);
            return true;
        });
    }
    return found;
}

std::optional<std::string> Workspace::applicationForURLScheme(const std::string& scheme) const {
    const std::string wanted = lowerCase(scheme);
    if (wanted.empty()) return std::nullopt;
    // A program in the Trash is on its way out and is never started for a link.
    const std::string trash = path::withoutTrailingSeparators(trashFolder());
    std::optional<std::string> found;
    for (const std::string& folder : applicationFolders()) {
        if (folder == trash || !isPlacedByUserOrRoot(folder, PlacementRole::Holder)) continue;
        forEachBundle(folder, kSearchDepth, [&](const std::string& bundle) {
            if (declaresScheme(bundle, wanted)) found = bundle;
            return !found;
        });
        if (found) break;
    }
    return found;
}

std::error_code Workspace::openApplication(const std::string& bundlePath, const std::vector<std::string>& arguments,
                                           int& processId) const {
    const std::string bundle = path::withoutTrailingSeparators(bundlePath);
    if (bundle.empty()) return systemError(std::errc::no_such_file_or_directory);
    return startBundle(bundle, arguments, processId);
}

std::error_code Workspace::openURL(const std::string& url, int& processId) const {
    const std::string scheme = urlScheme(url);
    if (scheme.empty() || url.find('\0') != std::string::npos) return systemError(std::errc::invalid_argument);
    if (auto handler = applicationForURLScheme(scheme)) return openApplication(*handler, {url}, processId);
    if (std::error_code error = openWithDesktop(url)) return error;
    processId = 0;
    return {};
}

std::vector<RunningApplication> Workspace::runningApplications(const std::string& bundleIdentifier) const {
    std::vector<RunningApplication> running;
    if (bundleIdentifier.empty()) return running;
    std::map<std::string, bool> bundleMatches;
    for (UserProcess& process : userProcesses()) {
        const std::string bundle = enclosingBundle(process.executablePath);
        if (bundle.empty() || !withinConfinement(bundle)) continue;
        auto known = bundleMatches.find(bundle);
        if (known == bundleMatches.end())
            known = bundleMatches.emplace(bundle, Bundle(bundle).identifier() == bundleIdentifier).first;
        if (known->second) running.push_back({process.processId, bundle, std::move(process.executablePath)});
    }
    std::sort(running.begin(), running.end(),
              [](const RunningApplication& a, const RunningApplication& b) { return a.processId < b.processId; });
    return running;
}

void Workspace::confineRunningApplicationsForTesting(std::vector<std::string> folders) {
    for (std::string& folder : folders) folder = path::withoutTrailingSeparators(folder);
    std::lock_guard<std::mutex> lock(confinementMutex());
    confinement() = std::move(folders);
}

}  // namespace platform
