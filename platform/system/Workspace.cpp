#include "platform/system/Workspace.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include "platform/system/Bundle.h"
#include "platform/system/FileManager.h"
#include "platform/system/FolderListing.h"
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

// Calls `visit` for every bundle below `folder`, in name order, until it answers false (then
// `stopped`). A folder that could not be read whole is an error: what it holds is unknown, not
// nothing. Only a folder below the one searched that this user may not open is passed over:
// this user could have placed nothing in it. One that opened and then failed to be read is
// an error whatever the error, EACCES too.
std::error_code forEachBundle(const std::string& folder, int depth,
                              const std::function<bool(const std::string&)>& visit, bool& stopped, bool top = true) {
    std::vector<FolderEntry> items;
    ListingStep failedAt = ListingStep::Reading;
    const std::error_code listed = forEachFolderEntry(
        folder,
        [&](const ListedEntry& entry) {
            if (entry.name[0] != '.') items.push_back({entry.name, entry.isFolder});  // hidden items
            return true;
        },
        failedAt);
    if (listed == std::errc::permission_denied && failedAt == ListingStep::Opening && !top) return {};
    if (listed) return listed;
    std::sort(items.begin(), items.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });

    for (const FolderEntry& entry : items) {
        const std::string item = folder + "/" + entry.name;
        // Another user's program, or one another user could change, is never taken for ours.
        if (path::endsWith(entry.name, ".app")) {
            if (isBundle(item) && isTrustedBundle(item) && !visit(item)) {
                stopped = true;
                return {};
            }
            continue;
        }
        // Linked folders are not followed, so a link back up the tree cannot loop.
        if (depth <= 1 || !entry.isFolder || !isPlacedByUserOrRoot(item, PlacementRole::Holder)) continue;
        if (std::error_code error = forEachBundle(item, depth - 1, visit, stopped, false)) return error;
        if (stopped) return {};
    }
    return {};
}

// Calls `visit` for every bundle in the folders searched, in search order, until it answers
// false, passing over the folders in `skipped`, those that do not exist and those another
// user could change.
std::error_code forEachBundleIn(const std::vector<std::string>& folders, const std::string& skipped,
                                const std::function<bool(const std::string&)>& visit) {
    bool stopped = false;
    for (const std::string& folder : folders) {
        if (folder == skipped || !isPlacedByUserOrRoot(folder, PlacementRole::Holder)) continue;
        if (std::error_code error = forEachBundle(folder, kSearchDepth, visit, stopped)) return error;
        if (stopped) break;
    }
    return {};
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

std::error_code Workspace::applicationForBundleIdentifier(const std::string& bundleIdentifier,
                                                          std::optional<std::string>& application) const {
    std::optional<std::string> found;
    if (!bundleIdentifier.empty()) {
        const std::error_code error = forEachBundleIn(applicationFolders(), {}, [&](const std::string& bundle) {
            if (Bundle(bundle).identifier() == bundleIdentifier) found = bundle;
            return !found;
        });
        if (error) return error;
    }
    application = std::move(found);
    return {};
}

std::error_code Workspace::applicationsForBundleIdentifier(const std::string& bundleIdentifier,
                                                           std::vector<std::string>& applications) const {
    std::vector<std::string> found;
    if (!bundleIdentifier.empty()) {
        const std::error_code error = forEachBundleIn(applicationFolders(), {}, [&](const std::string& bundle) {
            if (Bundle(bundle).identifier() == bundleIdentifier) found.push_back(bundle);
            return true;
        });
        if (error) return error;
    }
    applications = std::move(found);
    return {};
}

std::error_code Workspace::applicationForURLScheme(const std::string& scheme,
                                                   std::optional<std::string>& application) const {
    const std::string wanted = lowerCase(scheme);
    std::optional<std::string> found;
    if (!wanted.empty()) {
        // A program in the Trash is on its way out and is never started for a link.
        const std::string trash = path::withoutTrailingSeparators(trashFolder());
        const std::error_code error = forEachBundleIn(applicationFolders(), trash, [&](const std::string& bundle) {
            if (declaresScheme(bundle, wanted)) found = bundle;
            return !found;
        });
        if (error) return error;
    }
    application = std::move(found);
    return {};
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
    std::optional<std::string> handler;
    if (std::error_code error = applicationForURLScheme(scheme, handler)) return error;
    if (handler) return openApplication(*handler, {url}, processId);
    if (std::error_code error = openWithDesktop(url)) return error;
    processId = 0;
    return {};
}

std::error_code Workspace::runningApplications(const std::string& bundleIdentifier,
                                               std::vector<RunningApplication>& applications) const {
    std::vector<RunningApplication> running;
    if (bundleIdentifier.empty()) {
        applications.clear();
        return {};
    }
    std::vector<UserProcess> processes;
    if (std::error_code error = userProcesses(processes)) return error;
    std::map<std::string, bool> bundleMatches;
    for (UserProcess& process : processes) {
        const std::string bundle = enclosingBundle(process.executablePath);
        if (bundle.empty() || !withinConfinement(bundle)) continue;
        auto known = bundleMatches.find(bundle);
        if (known == bundleMatches.end())
            known = bundleMatches.emplace(bundle, Bundle(bundle).identifier() == bundleIdentifier).first;
        if (known->second) running.push_back({process.processId, bundle, std::move(process.executablePath)});
    }
    std::sort(running.begin(), running.end(),
              [](const RunningApplication& a, const RunningApplication& b) { return a.processId < b.processId; });
    applications = std::move(running);
    return {};
}

void Workspace::confineRunningApplicationsForTesting(std::vector<std::string> folders) {
    for (std::string& folder : folders) folder = path::withoutTrailingSeparators(folder);
    std::lock_guard<std::mutex> lock(confinementMutex());
    confinement() = std::move(folders);
}

}  // namespace platform
