/*
 * Gives the installer its file, folder, bundle and architecture operations as a thin layer over
 * the platform classes. Failures come back as false, null or an empty optional, with a code and a
 * text stored in the error argument where the method takes one and the caller passed one. The
 * object's only state is the shared telemetry delegate, which may be null. Folder choices run in
 * two steps: a suffix is added under Rosetta, then removed again if the caller names the Intel
 * architecture.
 */
#include "app/InstallerFileUtils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Core/LogMacros.h"
#include "Utilities/FilePathUtils.h"
#include "Utilities/MacOSUtils.h"
#include "app/BundleExtensions.h"
#include "app/InstallerTelemetryDelegate.h"
#include "platform/system/Bundle.h"
#include "platform/system/DiskImages.h"
#include "platform/system/ExtendedAttributes.h"
#include "platform/system/FileManager.h"
#include "platform/system/FileType.h"
#include "platform/system/ItemReplacementFolder.h"
#include "platform/system/Path.h"
#include "platform/system/Placement.h"
#include "platform/system/Trash.h"
#include "platform/system/Workspace.h"

namespace {

// Must stay an array, not a pointer: updateDirectoryPathIfNeeded takes its length with sizeof.
const char kArmSuffix[] = "_arm";
// architectureForPath returns these two names and updateDirectoryPathIfNeeded compares with the
// first, so both sides must keep using the same constants.
const char kIntelArchitecture[] = "macos";
const char kArmArchitecture[] = "macos_arm";
const char kBuildNumberKey[] = "internal_build_version";

// What a search that finds nothing ends with, and "the task exited", in the terms the
// failure reports have always used.
constexpr int kNothingFoundStatus = 1;
constexpr long kExitedReason = 1;

// Callers that do not care about the cause pass a null error, and the details are then dropped. On
// success nothing is written, so an old value in the caller's error survives.
void setError(InstallerFileErrorOut error, int code, std::string description) {
    if (error) *error = InstallerFileError{code, std::move(description)};
}

// Turns an error code into the success flag that the public methods return. Only numbers of the
// system category are passed on; those of another category could be mistaken for an errno value,
// so they become -1 and keep just their text.
bool forward(const std::error_code& result, InstallerFileErrorOut error) {
    // The number goes with the words: a caller tells a name taken meanwhile (EEXIST) by it.
    if (result) setError(error, result.category() == std::system_category() ? result.value() : -1, result.message());
    // An error code converts to true when it holds a failure, hence the negation.
    return !result;
}

// A folder is made and held in one step; the message says that it was not made, which the
// system's text alone ("Too many open files") would not.
std::string heldFolderFailure(const std::error_code& failed) {
    return "The folder could not be made and held for this run: " + failed.message();
}

std::string withArmSuffixUnderRosetta(std::string path, const char* logLine) {
    // An empty path stays empty, so a folder that could not be determined does not turn into a
    // relative path named "_arm".
    if (path.empty() || !MacOSUtils::isRunningUnderRosetta()) return path;
    CORLITH_LOG_INFO(logLine);
    // Checked first so that a path already ending in the suffix does not get it twice.
    if (!platform::path::endsWith(path, kArmSuffix)) path += kArmSuffix;
    return path;
}

// Escapes the three characters that would break the text of an XML element. Working one character
// at a time from the source keeps the ampersands of the added entities from being escaped again.
// Quotes need nothing, as the text never lands in an attribute.
std::string escapeForPropertyList(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            default: escaped.push_back(c);
        }
    }
    return escaped;
}

// "internal_build_version" of a bundle, a number or a text holding one.
std::optional<int64_t> buildNumber(const std::string& bundlePath) {
    platform::Bundle bundle(bundlePath);
    // Reads the property list from the bundle's folder directly. A missing or unreadable list and
    // a missing key both end as no number.
    auto info = platform::PropertyListValue::fromFile(bundle.path() + "/Contents/Info.plist");
    const platform::PropertyListValue* value = info ? info->find(kBuildNumberKey) : nullptr;
    if (!value) return std::nullopt;
    if (value->kind() == platform::PropertyListValue::Kind::Integer) return value->integerValue();
    // Takes the leading digits: "120b3" gives 120, and a text without leading digits gives 0, not
    // an empty result.
    if (value->isString()) return std::strtoll(value->text().c_str(), nullptr, 10);
    // A value of another kind counts as no build number.
    return std::nullopt;
}

}  // namespace

InstallerFileUtils::InstallerFileUtils(std::shared_ptr<InstallerTelemetryDelegate> installerTelemetry)
    : mInstallerTelemetry(std::move(installerTelemetry)) {}

bool InstallerFileUtils::fileExistsAtPath(const std::string& path) { return platform::FileManager::exists(path); }

// Sets isDirectory in every case; it is false when nothing exists at the path, so the caller need
// not initialise it.
bool InstallerFileUtils::fileExistsAtPath(const std::string& path, bool& isDirectory) {
    const bool exists = platform::FileManager::exists(path);
    isDirectory = exists && platform::FileManager::isDirectory(path);
    return exists;
}

bool InstallerFileUtils::isWritableFileAtPath(const std::string& path) {
    return platform::FileManager::isWritable(path);
}

bool InstallerFileUtils::isReadableFileAtPath(const std::string& path) {
    return platform::FileManager::isReadable(path);
}

// The mask may name both domains, and the user's folder then comes before the system one. A user
// folder that cannot be determined is left out, so the list can be shorter than the mask suggests,
// or empty.
std::vector<std::string> InstallerFileUtils::URLsForDirectory(SearchPathDirectory, unsigned domainMask) {
    std::vector<std::string> folders;
    if (domainMask & SearchPathDomain::User) {
        std::string folder = platform::Workspace::userApplicationsFolder();
        if (!folder.empty()) folders.push_back(folder);
    }
    if (domainMask & SearchPathDomain::Local) folders.push_back(platform::Workspace::systemApplicationsFolder());
    return folders;
}

// Has two separate paths. An item-replacement folder is always created, and its lock is handed out
// through hold; the caller must keep that lock for as long as it uses the folder. For other
// directories the domain alone picks the applications folder, and appropriateFor and hold play no
// part.
std::optional<std::string> InstallerFileUtils::URLForDirectory(SearchPathDirectory directory, unsigned domain,
                                                               const std::optional<std::string>& appropriateFor,
                                                               bool create, InstallerFileErrorOut error,
                                                               std::unique_ptr<platform::HeldLock>* hold) {
    if (directory == SearchPathDirectory::ItemReplacement) {
        // Unheld, the folder would be fair game for another run's clean-up.
        if (!hold) {
            setError(error, EINVAL, "An item-replacement folder is made only together with its hold");
            return std::nullopt;
        }
        std::string folder;
        if (const std::error_code failed =
                platform::createItemReplacementFolder(appropriateFor.value_or(""), folder, *hold)) {
            setError(error, failed.value(), heldFolderFailure(failed));
            return std::nullopt;
        }
        return folder;
    }
    std::string folder;
    // Compared for equality, not as a mask: a value combining both domains matches neither and
    // ends in ENOENT below.
    if (domain == SearchPathDomain::User)
        folder = platform::Workspace::userApplicationsFolder();
    else if (domain == SearchPathDomain::Local)
        folder = platform::Workspace::systemApplicationsFolder();
    if (folder.empty()) {
        setError(error, ENOENT, "The folder could not be found in that domain");
        return std::nullopt;
    }
    // On failure createDirectory has already filled in the error, so it is passed on unchanged.
    if (create && !createDirectory(folder, true, error)) return std::nullopt;
    return folder;
}

bool InstallerFileUtils::createDirectory(const std::string& path, bool withIntermediateDirectories,
                                         InstallerFileErrorOut error) {
    // With intermediate directories requested, a folder that is already there counts as success,
    // so callers can ask for it repeatedly. Without them the request goes straight to the platform
    // call, whose result decides.
    if (withIntermediateDirectories && platform::FileManager::isDirectory(path)) return true;
    return forward(platform::FileManager::createDirectory(path, withIntermediateDirectories), error);
}

std::optional<InstallerItemAttributes> InstallerFileUtils::attributesOfItemAtPath(const std::string& path,
                                                                                  InstallerFileErrorOut error) {
    const std::optional<platform::ItemAttributes> item = platform::FileManager::attributes(path);
    // The platform call gives no cause, so its failures are all reported as a missing item.
    if (!item) {
        setError(error, ENOENT, std::strerror(ENOENT));
        return std::nullopt;
    }
    InstallerItemAttributes attributes;
    attributes.size = item->size;
    attributes.permissions = item->permissions;
    attributes.isDirectory = platform::FileManager::isDirectory(path);
    std::map<std::string, std::string> extended;
    // Read into a local map first, so a failed read cannot leave a partly filled map in the
    // result.
    const std::error_code unread = platform::readExtendedAttributes(path, extended);
    if (!unread) {
        attributes.extendedAttributes = std::move(extended);
    } else if (unread != std::errc::not_supported) {
        // A file system without extended attributes simply has none to report.
        setError(error, unread.value(), unread.message());
        // Gives up the whole result although size and permissions are known: otherwise the caller
        // would take unreadable extended attributes for absent ones.
        return std::nullopt;
    }
    return attributes;
}

// Asks the platform for the disk image that the running program came from and returns it as a
// single line in the form of a property list string element, indented by three tabs. No separate
// task is started here. When there is no image, or its path contains a line break, the failure
// goes to telemetry and to the log, and the result is empty.
std::optional<std::string> InstallerFileUtils::excuteHDIUtilInfoTask() {
    const std::optional<std::string> image = platform::DiskImages::imageOfRunningProgram();
    // The listing is line based: a path that spans lines cannot be told apart from others.
    if (image && image->find_first_of("\r\n") == std::string::npos) {
        // A path may contain an ampersand, as in "R&D.dmg", which has to be escaped inside the
        // element.
        return "\t\t\t<string>" + escapeForPropertyList(*image) + "</string>\n";
    }
    const std::string message = "Error retrieving disk image path for bundle";
    const std::string bundleName = platform::Bundle::main().infoString("CFBundleName").value_or("");
    sendTelemetryErrorCode(FrontEndFailureCode::DiskImagePathNotFound, message);
    // Both numbers logged here are the fixed constants defined above, not the result of a process.
    CORLITH_LOG_ERROR(message << ": " << bundleName << ". Task termination status: " << kNothingFoundStatus
                              << ", reason: " << kExitedReason);
    return std::nullopt;
}

std::optional<platform::PropertyListValue> InstallerFileUtils::propertyListWithData(const std::string& data,
                                                                                    InstallerFileErrorOut error) {
    // The data comes from a file's attributes, which whoever handed the file over wrote.
    std::optional<platform::PropertyListValue> value = platform::PropertyListValue::parseUntrusted(data);
    // The parser returns no cause, so the error carries -1 and one general text.
    if (!value) setError(error, -1, "The data couldn't be read because it isn't in the correct format.");
    return value;
}

// Returns the entries' names. The listing call does not say why it failed, so the cause is worked
// out afterwards: nothing there gives ENOENT, something other than a folder ENOTDIR, and a folder
// that is there but could not be listed EACCES. An empty folder is a success with an empty list.
std::optional<std::vector<std::string>> InstallerFileUtils::contentsOfDirectoryAtPath(const std::string& path,
                                                                                      InstallerFileErrorOut error) {
    const auto entries = platform::FileManager::listFolder(path);
    if (!entries) {
        if (!platform::FileManager::exists(path))
            setError(error, ENOENT, std::strerror(ENOENT));
        else if (!platform::FileManager::isDirectory(path))
            setError(error, ENOTDIR, std::strerror(ENOTDIR));
        else
            setError(error, EACCES, "The folder could not be read");
        return std::nullopt;
    }
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (const auto& entry : *entries) names.push_back(entry.name);
    return names;
}

bool InstallerFileUtils::moveItemAtURL(const std::string& source, const std::string& destination,
                                       InstallerFileErrorOut error) {
    return forward(platform::FileManager::renameItem(source, destination), error);
}

bool InstallerFileUtils::copyItemAtURL(const std::string& source, const std::string& destination,
                                       InstallerFileErrorOut error) {
    return forward(platform::FileManager::copyItem(source, destination), error);
}

bool InstallerFileUtils::removeItemAtURL(const std::string& path, InstallerFileErrorOut error) {
    return forward(platform::FileManager::removeItem(path), error);
}

// trashedPath may be null. It receives the item's new place only on success and is left untouched
// on failure.
bool InstallerFileUtils::trashItemAtURL(const std::string& path, std::string* trashedPath,
                                        InstallerFileErrorOut error) {
    std::string trashed;
    if (!forward(platform::moveToTrash(path, trashed), error)) return false;
    if (trashedPath) *trashedPath = trashed;
    return true;
}

// Makes the folder and takes its lock together, leaving no moment in which it exists unheld. The
// returned lock belongs to the caller, who must keep it while the folder is in use; null means
// failure.
std::unique_ptr<platform::HeldLock> InstallerFileUtils::createHeldDirectory(const std::string& path,
                                                                            InstallerFileErrorOut error) {
    std::unique_ptr<platform::HeldLock> hold;
    if (const std::error_code failed = platform::HeldLock::makeFolder(path, hold)) {
        setError(error, failed.value(), heldFolderFailure(failed));
        return nullptr;
    }
    return hold;
}

// The counterpart of createHeldDirectory. It goes through removeUnheldFolder, not the plain
// removal that removeItemAtURL uses, because a held folder belongs to a run that is still working.
bool InstallerFileUtils::removeFolderLeftByEndedRun(const std::string& path, InstallerFileErrorOut error) {
    return forward(platform::removeUnheldFolder(path), error);
}

bool InstallerFileUtils::isUserOwnedRegularFile(const std::string& path) {
    return platform::DiskImages::isRegularFileOwnedByUser(path);
}

platform::ItemOwner InstallerFileUtils::ownerOfItemAtPath(const std::string& path) {
    return platform::FileManager::ownerOf(path);
}

bool InstallerFileUtils::isInstallerOwnDiskImage(const std::string& path) {
    return platform::DiskImages::isImageOfRunningProgramAlone(path);
}

// Without a delegate the report is dropped silently, so callers need no check of their own.
void InstallerFileUtils::sendTelemetryErrorCode(FrontEndFailureCode code, const std::string& message) {
    if (mInstallerTelemetry) mInstallerTelemetry->sendTelemetryErrorCode(code, message);
}

void InstallerFileUtils::sendWritePermissionsCheck(bool passed) {
    if (mInstallerTelemetry) mInstallerTelemetry->sendWritePermissionsCheck(passed);
}

// An empty optional means that the search itself failed, an empty list that it worked and found
// nothing. Callers must keep the two apart, or a failed search looks like a client that is not
// installed.
std::optional<std::vector<std::string>> InstallerFileUtils::applicationsForBundleIdentifier(
    const std::string& bundleIdentifier) {
    std::vector<std::string> found;
    if (const std::error_code error = platform::Workspace().applicationsForBundleIdentifier(bundleIdentifier, found)) {
        CORLITH_LOG_ERROR("Could not search the applications folders for " << bundleIdentifier << ": "
                                                                           << error.message());
        return std::nullopt;
    }
    return found;
}

bool InstallerFileUtils::isTrustedApplicationsFolder(const std::string& path) {
    return platform::isPlacedByUserOrRoot(path, platform::PlacementRole::Holder);
}

bool InstallerFileUtils::keepWritableByOwnerOnly(const std::string& path, bool withContent,
                                                 InstallerFileErrorOut error) {
    return forward(platform::keepWritableByOwnerOnly(path, withContent), error);
}

// Under Rosetta the plain folder first becomes its "_arm" sibling, since the machine itself is
// Apple silicon. If the caller then names "macos", the suffix is removed again: "Upgrades" becomes
// "Upgrades_arm" and ends as "Upgrades". With no architecture given it stays "Upgrades_arm".
std::string InstallerFileUtils::getHalvoBrumoUpgradeDirectoryForArchitecture(
    const std::optional<std::string>& architecture) {
    std::string path =
        withArmSuffixUnderRosetta(FilePathUtils::getHalvoBrumoUpgradeDirectory(),
                                  "Installer running under Rosetta, update path to upgrade directory (arm)");
    return updateDirectoryPathIfNeeded(path, architecture);
}

// Follows the same two steps as the upgrade folder, so for one architecture both paths agree on
// having the suffix or not.
std::string InstallerFileUtils::getFinderDirectoryPathForArchitecture(const std::optional<std::string>& architecture) {
    std::string path =
        withArmSuffixUnderRosetta(BundleExtensions::getFinderDirectoryPath(),
                                  "Installer running under Rosetta, update path to finder directory (arm)");
    return updateDirectoryPathIfNeeded(path, architecture);
}

std::string InstallerFileUtils::updateDirectoryPathIfNeeded(const std::string& path,
                                                            const std::optional<std::string>& architecture) {
    // Only the Intel name changes anything. An absent architecture or "macos_arm" returns the path
    // as it came, so the suffix is never added here.
    if (architecture && *architecture == kIntelArchitecture && platform::path::endsWith(path, kArmSuffix)) {
        // sizeof counts the terminating null, so 5 - 1 = 4 characters are cut off: "Finder_arm"
        // becomes "Finder".
        return path.substr(0, path.size() - (sizeof kArmSuffix - 1));
    }
    return path;
}

std::optional<std::string> InstallerFileUtils::getBundleShortVersionString(const std::string& bundlePath) {
    return platform::Bundle(bundlePath).infoString("CFBundleShortVersionString");
}

std::optional<std::string> InstallerFileUtils::getBundleExecutableName(const std::string& bundlePath) {
    return platform::Bundle(bundlePath).infoString("CFBundleExecutable");
}

// Returns true only for a higher build number: with 120 in place, 121 gives true, while 120 and
// 119 give false. The order of the checks settles the incomplete cases, so two empty paths give
// true, because the new one is tested first.
bool InstallerFileUtils::isCorlithFinderBuildDifferent(const std::string& newFinderPath,
                                                       const std::string& existingFinderPath) {
    if (newFinderPath.empty()) return true;
    if (existingFinderPath.empty()) return false;
    const std::optional<int64_t> existing = buildNumber(existingFinderPath);
    // An existing launcher without a readable number gives true before the new one is even read,
    // so two unreadable builds also end as true.
    if (!existing) return true;
    const std::optional<int64_t> fresh = buildNumber(newFinderPath);
    // The existing build is known here and the new one is not, so nothing shows that the new one
    // is higher.
    if (!fresh) return false;
    return *fresh > *existing;
}

// Derives the architecture from the text that a file-type tool prints. Both an unknown
// architecture and a failed tool return an empty result, and only the log tells them apart.
// updateDirectoryPathIfNeeded then leaves the folder path unchanged.
std::optional<std::string> InstallerFileUtils::architectureForPath(const std::string& path) {
    platform::FileTypeDescription description;
    const std::error_code notStarted = platform::describeFileType(path, description);
    // Two conditions, as the tool may fail to start or may start and end badly; the text is used
    // only when neither happened.
    if (!notStarted && description.succeeded()) {
        // The ARM names must be searched first: a text listing "x86_64" and then "arm64" gives
        // "macos_arm", whereas the opposite order of tests would give "macos".
        const std::string& text = description.output;
        // A universal executable names both families; it runs natively on Apple silicon.
        if (text.find("arm64") != std::string::npos || text.find("aarch64") != std::string::npos)
            return kArmArchitecture;
        // Reached only when no ARM name was found, so this is an Intel-only executable. Both
        // spellings of the architecture are accepted.
        if (text.find("x86_64") != std::string::npos || text.find("x86-64") != std::string::npos)
            return kIntelArchitecture;
        // An executable the tool describes without a known architecture (a script that
        // starts the real program, a 32-bit one) has none to choose a folder by: an answer,
        // not a fault.
        CORLITH_LOG_INFO("No known architecture for the file at path: " << path);
        return std::nullopt;
    }
    // Logged, never reported: the answer only chooses a folder, and a report would replace
    // the run's own result (the telemetry keeps the last one), turning an installation that
    // succeeded into a failure.
    const std::string message = "Error retrieving architecture for file at path";
    // A tool that never started reports as the framework's tasks do: status -1, reason 0.
    CORLITH_LOG_ERROR(message << ": " << path
                              << ". Task termination status: " << (notStarted ? -1 : description.exitStatus)
                              << ", reason: " << (notStarted ? 0L : static_cast<long>(description.termination)));
    return std::nullopt;
}
