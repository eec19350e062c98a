#include "app/InstallerUtils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "Base/StringUtils.h"
#include "Core/Guid.h"
#include "Core/LogMacros.h"
#include "app/InstallerFileUtilsDelegate.h"
#include "platform/system/Folders.h"
#include "platform/system/ItemReplacementFolder.h"
#include "platform/system/Path.h"
#include "platform/system/Workspace.h"

namespace {

const char kClientBundleIdentifier[] = "Orvan-Systems.Corlith";
const char kApplicationName[] = "Halvo.app";
const char kEarlierApplicationName[] = "Halvo Brumo.app";
const char kExecutableFolder[] = "/Contents/MacOS/";
const char kPlugInsFolder[] = "/Contents/PlugIns/";
const char kMainPluginBundle[] = "OrvanCorlithPlugin.bundle";
const char kFinderBundle[] = "CorlithFinder.bundle";
const char kTrashComponent[] = ".Trash";
// The freedesktop Trash of a mounted volume: "<volume>/.Trash-<uid>".
const char kVolumeTrashPrefix[] = ".Trash-";
const char* const kUpgradeFolderNames[] = {"Halvobrumo_upgrades", "Halvobrumo_upgrades_arm"};
const char kNoSupportFolder[] = "the user has no application-support folder";

std::string describe(const std::optional<InstallerFileError>& error) {
    return error && !error->description.empty() ? error->description : "unknown";
}

using platform::path::isBelow;
using platform::path::join;
using platform::path::lastComponent;
using platform::path::parentOf;

bool hasComponent(const std::string& path, const std::string& name) {
    const auto parts = platform::path::components(path);
    return std::find(parts.begin(), parts.end(), name) != parts.end();
}

// A copy in a Trash: the macOS-style ".Trash" component, a volume's freedesktop Trash, or
// the user's freedesktop Trash.
bool isInTrash(const std::string& path) {
    for (const std::string& part : platform::path::components(path)) {
        if (part == kTrashComponent || part.compare(0, sizeof kVolumeTrashPrefix - 1, kVolumeTrashPrefix) == 0) {
            return true;
        }
    }
    const std::string trash = platform::Workspace::trashFolder();
    return !trash.empty() && isBelow(path, trash);
}

// A version text that can become part of a folder name: letters, digits and dots, and
// never a way out of the folder.
bool isUsableVersion(const std::string& version) {
    if (version.empty() || version.find("..") != std::string::npos) return false;
    return std::all_of(version.begin(), version.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
    });
}

// "_" and a lower-case UUID: the name of a staging folder that never got its version.
bool isStagingFolderName(const std::string& name) {
    if (name.size() != 37 || name[0] != '_') return false;
    for (size_t i = 1; i < name.size(); ++i) {
        const char c = name[i];
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string newLowerCaseUuid() {
    std::string text = corlith::guid::generateGuid().toString();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool isDottedNumber(const std::string& version) {
    int piece = 0;
    for (const std::string& text : StringUtils::split(version, '.', false)) {
        if (!StringUtils::toInteger(text, piece)) return false;
    }
    return !version.empty();
}

// "0775" for 0775: a mode as the system's tools show it.
std::string octal(unsigned mode) {
    std::string text;
    do {
        text.insert(text.begin(), static_cast<char>('0' + (mode & 7)));
        mode >>= 3;
    } while (mode);
    return "0" + text;
}

int compareIgnoringCase(const std::string& a, const std::string& b) {
    const size_t length = std::min(a.size(), b.size());
    for (size_t i = 0; i < length; ++i) {
        const int x = std::tolower(static_cast<unsigned char>(a[i]));
        const int y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

InstallerUtils::InstallerUtils(std::shared_ptr<InstallerFileUtilsDelegate> fileUtils)
    : mFileUtils(std::move(fileUtils)) {}

InstallerUtils::~InstallerUtils() { removeDownloadDestination(); }

std::optional<std::string> InstallerUtils::appDestinationURL() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAppDestinationURL;
}

std::optional<std::string> InstallerUtils::installerDMGFileURL() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mInstallerDMGFileURL;
}

void InstallerUtils::sendTelemetryErrorCode(FrontEndFailureCode code, const std::string& message,
                                            const std::string& log) {
    ++mFailuresReported;
    mFileUtils->sendTelemetryErrorCode(code, message);
    CORLITH_LOG_ERROR(log);
}

std::optional<std::string> InstallerUtils::applicationDirectoryURLInDomain(unsigned domainMask) {
    const std::vector<std::string> folders = mFileUtils->URLsForDirectory(SearchPathDirectory::Application, domainMask);
    if (folders.empty()) return std::nullopt;
    return folders.front();
}

std::optional<std::string> InstallerUtils::installDestinationURL() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mInstallDestination) return mInstallDestination;
    }
    std::optional<std::string> destination = applicationDirectoryURLInDomain(SearchPathDomain::Local);
    const bool systemFolderWritable = destination && mFileUtils->isWritableFileAtPath(*destination);
    // The client goes only where the search for installed clients finds it again: in a folder
    // that other users may change it would be taken for a stranger's and be put away and
    // installed anew on every run.
    const bool systemFolderTrusted = systemFolderWritable && mFileUtils->isTrustedApplicationsFolder(*destination);
    const bool systemFolderUsable = systemFolderTrusted && mayInstallAt(join(*destination, kApplicationName));
    mFileUtils->sendWritePermissionsCheck(systemFolderUsable);
    if (!systemFolderUsable) {
        // Only an administrator may write to the system folder here: for everybody else the
        // user's own folder is the normal place, not a failure worth a result event.
        CORLITH_LOG_INFO((!systemFolderWritable  ? "Local domain directory is not writable"
                          : !systemFolderTrusted ? "Local domain directory may be changed by other users"
                                                 : "Local domain directory holds another user's item at the client's "
                                                   "name")
                         << ", attempt to fallback on ~/Applications");
        destination = userApplicationsDestination();
        if (!destination) return std::nullopt;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Another thread may have got here first; the first answer stays.
        if (mInstallDestination) return mInstallDestination;
        mInstallDestination = destination;
    }
    CORLITH_LOG_INFO("Assign '" << *destination << "' as the install directory.");
    return destination;
}

std::optional<std::string> InstallerUtils::userApplicationsDestination() {
    std::optional<InstallerFileError> error;
    std::optional<std::string> destination = mFileUtils->URLForDirectory(
        SearchPathDirectory::Application, SearchPathDomain::User, std::nullopt, true, &error);
    if (error) {
        const std::string failure = "Failed to create ~/Applications directory";
        sendTelemetryErrorCode(FrontEndFailureCode::UserApplicationsFolderNotCreated, failure,
                               failure + " with error: " + error->description);
        return std::nullopt;
    }
    if (!destination || !mFileUtils->isWritableFileAtPath(*destination)) {
        const std::string failure = "Fallback directory is not writable.";
        sendTelemetryErrorCode(FrontEndFailureCode::FallbackFolderNotWritable, failure, failure);
        return std::nullopt;
    }
    if (!mFileUtils->isTrustedApplicationsFolder(*destination)) {
        // The user's own folder, left writable for a shared group by a umask such as 002:
        // only the user is to change what it holds.
        const std::optional<InstallerItemAttributes> before = mFileUtils->attributesOfItemAtPath(*destination, nullptr);
        std::optional<InstallerFileError> notChanged;
        mFileUtils->keepWritableByOwnerOnly(*destination, false, &notChanged);
        if (!mFileUtils->isTrustedApplicationsFolder(*destination)) {
            const std::string failure = "Fallback directory is not writable.";
            sendTelemetryErrorCode(FrontEndFailureCode::FallbackFolderNotWritable, failure,
                                   failure + " Other users may change " + *destination +
                                       (notChanged ? ": " + notChanged->description : std::string()));
            return std::nullopt;
        }
        // The user's folder changes under the user's eyes: a group that shared it can no
        // longer add to it, which the user must be able to find out and undo.
        CORLITH_LOG_WARN("Took the write permission of the group and of others from "
                         << *destination << " (its mode was " << (before ? octal(before->permissions) : "unknown")
                         << ")");
    }
    return destination;
}

bool InstallerUtils::mayInstallAt(const std::string& application) {
    switch (mFileUtils->ownerOfItemAtPath(application)) {
        case platform::ItemOwner::NoItem:
        case platform::ItemOwner::ThisUser: return true;
        case platform::ItemOwner::AnotherUser: break;
    }
    // Another user's item (or root's, for a user who is not root) is never moved, trashed or
    // replaced. Only a client the search finds is taken as it stands: the new version then
    // waits in the user's upgrades folder and the copy in place is left alone.
    return isInstalledClientAt(application);
}

std::optional<std::string> InstallerUtils::downloadDestinationURL() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mDownloadDestination) return mDownloadDestination;
    }
    // On the volume where the application ends up, so that moving it there is a rename. With
    // nowhere to put the application there is nothing to download for.
    const std::optional<std::string> finalDestination = finalDestinationFolder();
    if (!finalDestination) return std::nullopt;
    std::optional<InstallerFileError> error;
    // Held from the moment it exists, so that another run starting meanwhile never takes it
    // for one a killed run left.
    std::unique_ptr<platform::HeldLock> hold;
    std::optional<std::string> folder = mFileUtils->URLForDirectory(
        SearchPathDirectory::ItemReplacement, SearchPathDomain::User, finalDestination, true, &error, &hold);
    if (error) {
        const std::string message = "Failed to create temporary download directory";
        sendTelemetryErrorCode(FrontEndFailureCode::DownloadFolderNotCreated, message,
                               message + ", error: " + error->description);
    }
    if (!folder) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDownloadDestination;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mDownloadDestination) return mDownloadDestination;
        mDownloadDestination = folder;
        mDownloadDestinationHold = std::move(hold);
    }
    CORLITH_LOG_INFO("Assign '" << *folder << "' as the download directory");
    return folder;
}

bool InstallerUtils::moveToInstallDirectory() {
    std::optional<std::string> downloadFolder;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        downloadFolder = mDownloadDestination;
    }
    if (!downloadFolder) {
        const std::string message = "Failed to move application";
        sendTelemetryErrorCode(FrontEndFailureCode::DownloadFolderMissing, message,
                               message + ", download directory is not created");
        return false;
    }
    bool inPlace = false;
    const std::optional<std::string> application = findAppInDirectory(*downloadFolder);
    if (application) {
        const uint64_t failuresBefore = mFailuresReported;
        const std::optional<std::string> destination = constructAppDestinationURL(*application);
        // Without a destination and without a failure, the version is staged already and the
        // installed copy is the one launched.
        inPlace =
            destination ? moveAppFromSourceDirectory(*application, *destination) : mFailuresReported == failuresBefore;
    }
    // Whatever became of the move, nothing in the folder is of use any more.
    removeDownloadDestination();
    return inPlace;
}

std::optional<std::string> InstallerUtils::finalDestinationFolder() {
    const std::optional<std::string> installDestination = installDestinationURL();
    if (!installDestination || !isInstalledClientAt(join(*installDestination, kApplicationName))) {
        return installDestination;
    }
    // A copy is installed there: the new version will be staged in the upgrades folder, made
    // now so that the download folder lies in it rather than in whichever parent exists.
    const std::optional<std::string> upgrades = stagedUpgradesFolder();
    if (!upgrades || !mFileUtils->createDirectory(*upgrades, true, nullptr)) return installDestination;
    return upgrades;
}

bool InstallerUtils::isInstalledClientAt(const std::string& application) {
    const std::string wanted = platform::path::withoutTrailingSeparators(application);
    const auto clients = mFileUtils->applicationsForBundleIdentifier(kClientBundleIdentifier);
    // A search that failed cannot tell an installed client from anything else: the item is
    // left as an installed one would be (never replaced or trashed).
    if (!clients) return true;
    for (const std::string& found : *clients) {
        if (platform::path::withoutTrailingSeparators(found) == wanted) return true;
    }
    return false;
}

void InstallerUtils::removeItemsLeftByEarlierRuns() {
    std::vector<std::string> downloadPlaces{platform::path::withoutTrailingSeparators(platform::temporaryFolder())};
    for (const std::string& folder : mFileUtils->URLsForDirectory(SearchPathDirectory::Application,
                                                                  SearchPathDomain::User | SearchPathDomain::Local)) {
        downloadPlaces.push_back(folder);
    }
    std::vector<std::string> upgradeFolders;
    const std::string upgrades = mFileUtils->getHalvoBrumoUpgradeDirectoryForArchitecture(std::nullopt);
    if (!upgrades.empty()) {
        for (const char* name : kUpgradeFolderNames) upgradeFolders.push_back(join(parentOf(upgrades), name));
    }
    downloadPlaces.insert(downloadPlaces.end(), upgradeFolders.begin(), upgradeFolders.end());

    const auto removeIfLeft = [&](const std::string& folder) {
        std::optional<InstallerFileError> error;
        if (mFileUtils->removeFolderLeftByEndedRun(folder, &error)) {
            CORLITH_LOG_INFO("Removed what an earlier run left: " << folder);
        } else {
            // Held by a live run, or another user's: it stays.
            CORLITH_LOG_INFO("Kept " << folder << ": " << describe(error));
        }
    };
    // Only where nobody else may rename what belongs to the user or root: elsewhere another
    // user could exchange a left folder's name for a folder of the user's between the checks
    // and the removal.
    const auto isSafeToCleanIn = [&](const std::string& place) {
        if (mFileUtils->isTrustedApplicationsFolder(place)) return true;
        if (mFileUtils->fileExistsAtPath(place)) {
            CORLITH_LOG_INFO("Not cleaning up in " << place << ": other users may change that folder");
        }
        return false;
    };
    for (const std::string& place : downloadPlaces) {
        if (!isSafeToCleanIn(place)) continue;
        const auto entries = mFileUtils->contentsOfDirectoryAtPath(place, nullptr);
        if (!entries) continue;
        for (const std::string& entry : *entries) {
            if (platform::isItemReplacementFolderName(entry)) removeIfLeft(join(place, entry));
        }
    }
    for (const std::string& folder : upgradeFolders) {
        if (!isSafeToCleanIn(folder)) continue;
        const auto entries = mFileUtils->contentsOfDirectoryAtPath(folder, nullptr);
        if (!entries) continue;
        for (const std::string& entry : *entries) {
            if (isStagingFolderName(entry)) removeIfLeft(join(folder, entry));
        }
    }
}

void InstallerUtils::removeDownloadDestination() {
    std::optional<std::string> folder;
    std::unique_ptr<platform::HeldLock> hold;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        folder = mDownloadDestination;
        // Let go only once the folder is gone.
        hold.swap(mDownloadDestinationHold);
    }
    if (!folder || !mFileUtils->fileExistsAtPath(*folder)) return;
    std::optional<InstallerFileError> error;
    if (!mFileUtils->removeItemAtURL(*folder, &error)) {
        CORLITH_LOG_ERROR("Failed to remove the download directory: " << describe(error));
        return;
    }
    CORLITH_LOG_INFO("Removed the download directory '" << *folder << "'");
}

std::optional<std::string> InstallerUtils::findAppInDirectory(const std::string& folder) {
    std::optional<InstallerFileError> error;
    const auto entries = mFileUtils->contentsOfDirectoryAtPath(folder, &error);
    if (!entries) {
        const std::string message = "Failed to return the contents the directory";
        sendTelemetryErrorCode(FrontEndFailureCode::DownloadFolderNotListed, message,
                               message + ": " + folder + ", error: " + describe(error));
        return std::nullopt;
    }
    for (const std::string& entry : *entries) {
        const size_t dot = entry.find_last_of('.');
        if (dot != std::string::npos && dot > 0 && entry.compare(dot + 1, std::string::npos, "app") == 0) {
            return join(folder, entry);
        }
    }
    const std::string message = "Unable to find the application in directory";
    sendTelemetryErrorCode(FrontEndFailureCode::ApplicationNotFound, message, message + ": " + folder);
    return std::nullopt;
}

std::optional<std::string> InstallerUtils::constructAppDestinationURL(const std::string& sourceApplication) {
    std::string name = lastComponent(sourceApplication);
    if (name == kEarlierApplicationName) name = kApplicationName;

    const std::optional<std::string> installDestination = installDestinationURL();
    std::optional<std::string> appDestination;
    if (installDestination) appDestination = join(*installDestination, name);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mAppDestinationURL = appDestination;
    }
    if (!appDestination) return std::nullopt;
    if (mFileUtils->ownerOfItemAtPath(*appDestination) == platform::ItemOwner::NoItem) return appDestination;
    if (!mayInstallAt(*appDestination)) {
        // Another user's item came after the destination was chosen: it stays as it is, and
        // the client goes on to the user's own folder, as it would have had the item been
        // there from the start. (A download folder on another file system than the user's
        // folder makes the move fail, which is reported; nothing is copied.)
        const std::string message = "Failed to move application from source directory";
        const std::optional<std::string> userFolder = applicationDirectoryURLInDomain(SearchPathDomain::User);
        if (userFolder && *installDestination == *userFolder) {
            sendTelemetryErrorCode(FrontEndFailureCode::ApplicationNotMoved, message,
                                   "Failed to move application from: " + sourceApplication +
                                       ", to: " + *appDestination + ", error: another user's item is in its place");
            return std::nullopt;
        }
        CORLITH_LOG_INFO("Another user's item is at " << *appDestination << ": left as it is, "
                                                      << "attempt to fallback on ~/Applications");
        return destinationInUsersFolder(sourceApplication);
    }
    if (!isInstalledClientAt(*appDestination)) {
        // What an earlier failure of the user's left under the client's name (an empty folder,
        // one without a readable description) is no installation: the new client takes its
        // place, and the item goes to the user's Trash, where the user can still get it back.
        std::string trashed;
        std::optional<InstallerFileError> error;
        if (!mFileUtils->trashItemAtURL(*appDestination, &trashed, &error)) {
            sendTelemetryErrorCode(
                FrontEndFailureCode::ApplicationNotMoved, "Failed to move application from source directory",
                "Failed to move application from: " + sourceApplication + ", to: " + *appDestination +
                    ", error: the item in its place could not go to the Trash: " + describe(error));
            return std::nullopt;
        }
        CORLITH_LOG_INFO("Moved what was not a client at " << *appDestination << " to the Trash: " << trashed);
        return appDestination;
    }

    // A copy is installed: the new version waits in the upgrades folder, and the launch
    // opens the copy in place.
    const std::string message = "Failed to create upgrades directory";
    const std::string upgrades =
        folderForInstalledClient(&InstallerFileUtilsDelegate::getHalvoBrumoUpgradeDirectoryForArchitecture);
    if (upgrades.empty()) {
        sendTelemetryErrorCode(FrontEndFailureCode::UpgradesFolderNotCreated, message,
                               message + " at path: , error: " + kNoSupportFolder);
        return std::nullopt;
    }
    const std::optional<std::string> version = mFileUtils->getBundleShortVersionString(sourceApplication);
    if (version && isVersionStaged(upgrades, *version, name)) {
        // One staged copy of a version is all the client can use.
        CORLITH_LOG_INFO("Version " << *version << " is staged already in: " << upgrades);
        return std::nullopt;
    }
    const std::string staging = join(upgrades, "_" + newLowerCaseUuid());
    std::optional<InstallerFileError> error;
    std::unique_ptr<platform::HeldLock> hold;
    if (mFileUtils->createDirectory(upgrades, true, &error)) hold = mFileUtils->createHeldDirectory(staging, &error);
    if (!hold) {
        sendTelemetryErrorCode(FrontEndFailureCode::UpgradesFolderNotCreated, message,
                               message + " at path: " + staging + ", error: " + describe(error));
        return std::nullopt;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStagingFolder = staging;
        mStagingFolderHold = std::move(hold);
    }
    return join(staging, name);
}

bool InstallerUtils::isVersionStaged(const std::string& upgradesFolder, const std::string& version,
                                     const std::string& applicationName) {
    const auto entries = mFileUtils->contentsOfDirectoryAtPath(upgradesFolder, nullptr);
    if (!entries) return false;
    for (const std::string& entry : *entries) {
        if (removeSubstringFromLastUnderscore(entry) != version || entry.size() == version.size()) continue;
        bool isDirectory = false;
        if (mFileUtils->fileExistsAtPath(join(join(upgradesFolder, entry), applicationName), isDirectory) &&
            isDirectory) {
            return true;
        }
    }
    return false;
}

std::string InstallerUtils::folderForInstalledClient(
    std::string (InstallerFileUtilsDelegate::*folderFor)(const std::optional<std::string>&)) {
    // The architecture is read from the client's executable by running `file`, tens of
    // milliseconds between the move and the launch. Only an Intel client ("macos") can be
    // given another folder than the one for none ("macos_arm" is given that one), so where
    // the two are the same the architecture cannot change it.
    const std::string forNone = ((*mFileUtils).*folderFor)(std::nullopt);
    if (forNone == ((*mFileUtils).*folderFor)(std::string("macos"))) return forNone;
    return ((*mFileUtils).*folderFor)(getAlreadyInstalledClientArchitecture());
}

std::optional<std::string> InstallerUtils::stagedUpgradesFolder() {
    std::string upgrades =
        folderForInstalledClient(&InstallerFileUtilsDelegate::getHalvoBrumoUpgradeDirectoryForArchitecture);
    if (upgrades.empty()) return std::nullopt;
    return upgrades;
}

std::optional<std::string> InstallerUtils::destinationInUsersFolder(const std::string& sourceApplication) {
    const std::optional<std::string> fallback = userApplicationsDestination();
    if (!fallback) return std::nullopt;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mInstallDestination = fallback;
    }
    return constructAppDestinationURL(sourceApplication);
}

void InstallerUtils::discardStagingFolder(const std::string& destination) {
    // An empty staging folder would pass for an installed upgrade without a version, and
    // every later run would download and stage again.
    std::optional<std::string> staging;
    std::unique_ptr<platform::HeldLock> hold;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        staging.swap(mStagingFolder);
        hold.swap(mStagingFolderHold);
    }
    if (staging && parentOf(destination) == *staging && !mFileUtils->removeItemAtURL(*staging, nullptr)) {
        CORLITH_LOG_ERROR("Failed to remove the staging directory: " << *staging);
    }
}

bool InstallerUtils::moveAppFromSourceDirectory(const std::string& source, const std::string& destination) {
    std::optional<InstallerFileError> error;
    // A client that others could change, as a umask such as 002 leaves it, would be neither
    // found nor started by the next run.
    const bool keptToOwner = mFileUtils->keepWritableByOwnerOnly(source, true, &error);
    if (keptToOwner && mMoveWanted && !mMoveWanted()) {
        CORLITH_LOG_INFO("Not moving the client into place: the installer was stopped");
        discardStagingFolder(destination);
        return false;
    }
    const bool moved = keptToOwner && mFileUtils->moveItemAtURL(source, destination, &error);
    if (!moved && keptToOwner && error && error->code == EEXIST) {
        // An item came to the client's name between the check and the move: in a folder others
        // may add to (a sticky shared one), another user's. It is met as one there from the
        // start is, by going on to the user's own folder, where nobody else can race the move.
        const std::optional<std::string> installDestination = installDestinationURL();
        const std::optional<std::string> userFolder = applicationDirectoryURLInDomain(SearchPathDomain::User);
        if (installDestination && parentOf(destination) == *installDestination &&
            (!userFolder || *installDestination != *userFolder)) {
            CORLITH_LOG_INFO("An item came to " << destination << " before the move: left as it is, "
                                                << "attempt to fallback on ~/Applications");
            const uint64_t failuresBefore = mFailuresReported;
            const std::optional<std::string> fallback = destinationInUsersFolder(source);
            if (fallback) return moveAppFromSourceDirectory(source, *fallback);
            return mFailuresReported == failuresBefore;
        }
    }
    if (!moved) {
        const std::string message = "Failed to move application from source directory";
        sendTelemetryErrorCode(
            FrontEndFailureCode::ApplicationNotMoved, message,
            "Failed to move application from: " + source + ", to: " + destination + ", error: " + describe(error));
        discardStagingFolder(destination);
        return false;
    }
    CORLITH_LOG_INFO("Successfully moved app from: " << source << ", to: " << destination);
    // Held until the staging folder has its version's name.
    std::unique_ptr<platform::HeldLock> stagingHold;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStagingFolder.reset();
        stagingHold.swap(mStagingFolderHold);
    }
    const std::optional<std::string> upgrades = stagedUpgradesFolder();
    if (upgrades && isBelow(destination, *upgrades)) renameDirectoryAndUpdateLauncher(destination);
    // Under its version's name the folder is an upgrade the client takes, which no clean-up
    // may remove; one that kept its "_" name holds nothing usable and stays a run's leftover.
    if (stagingHold && !mFileUtils->fileExistsAtPath(parentOf(destination))) {
        if (const std::error_code kept = stagingHold->keepFolderForGood()) {
            CORLITH_LOG_WARN("The staged upgrade keeps the mark of its making: " << kept.message());
        }
    }
    return true;
}

void InstallerUtils::renameDirectoryAndUpdateLauncher(const std::string& stagedApplication) {
    const std::string message = "Failed to rename upgrade directory";
    const std::string stagingFolder = parentOf(stagedApplication);
    const std::string upgradesFolder = parentOf(stagingFolder);
    const std::string stagingName = lastComponent(stagingFolder);

    // The version comes from the downloaded bundle: it only becomes part of a name in the
    // upgrades folder when it cannot lead anywhere else.
    const std::optional<std::string> version = mFileUtils->getBundleShortVersionString(stagedApplication);
    if (!version || !isUsableVersion(*version)) {
        sendTelemetryErrorCode(FrontEndFailureCode::UpgradeFolderNotRenamed, message,
                               message + ", error: the application has no usable version");
        return;
    }
    const std::string renamed = join(upgradesFolder, *version + stagingName);
    if (parentOf(renamed) != upgradesFolder) {
        sendTelemetryErrorCode(FrontEndFailureCode::UpgradeFolderNotRenamed, message,
                               message + ", error: the new name leaves the upgrades folder");
        return;
    }

    std::optional<InstallerFileError> error;
    if (!mFileUtils->moveItemAtURL(stagingFolder, renamed, &error)) {
        sendTelemetryErrorCode(FrontEndFailureCode::UpgradeFolderNotRenamed, message,
                               message + ", error: " + describe(error));
        return;
    }
    CORLITH_LOG_INFO("Successfully renamed directory from: " << stagingFolder << ", to: " << renamed);
    checkShouldUpdateLauncher(join(renamed, lastComponent(stagedApplication)));
}

void InstallerUtils::checkShouldUpdateLauncher(const std::string& stagedApplication) {
    const std::string newFinderPath =
        stagedApplication + kPlugInsFolder + kMainPluginBundle + kPlugInsFolder + kFinderBundle;
    const std::string finderFolder =
        folderForInstalledClient(&InstallerFileUtilsDelegate::getFinderDirectoryPathForArchitecture);
    const std::string message = "Failed to create finder directory";
    if (finderFolder.empty()) {
        // Without the folder the copy would land at the root of the file system.
        sendTelemetryErrorCode(FrontEndFailureCode::FinderFolderNotCreated, message,
                               message + " at path: , error: " + kNoSupportFolder);
        return;
    }
    std::optional<InstallerFileError> error;
    if (!mFileUtils->createDirectory(finderFolder, true, &error)) {
        sendTelemetryErrorCode(FrontEndFailureCode::FinderFolderNotCreated, message,
                               message + " at path: " + finderFolder + ", error: " + describe(error));
    }

    const std::string existingFinderPath = finderFolder + "/" + kFinderBundle;
    const bool replace = mFileUtils->isCorlithFinderBuildDifferent(newFinderPath, existingFinderPath);
    CORLITH_LOG_INFO("Should replace existing finder bundle: " << (replace ? 1 : 0));
    if (replace) replaceLauncher(newFinderPath, existingFinderPath);
}

// The new copy is made beside the old one first, so a failed copy leaves the old launcher
// in place; only a complete copy is swapped in.
bool InstallerUtils::replaceLauncher(const std::string& newFinderPath, const std::string& existingFinderPath) {
    const std::string suffix = newLowerCaseUuid();
    const std::string incoming = existingFinderPath + ".new-" + suffix;
    const std::string outgoing = existingFinderPath + ".old-" + suffix;
    const std::string message = "Failed to copy finder bundle";

    std::optional<InstallerFileError> error;
    if (!mFileUtils->copyItemAtURL(newFinderPath, incoming, &error)) {
        sendTelemetryErrorCode(FrontEndFailureCode::FinderBundleNotCopied, message,
                               "Failed to copy finder bundle from: " + newFinderPath + ", to: " + existingFinderPath +
                                   ", error: " + describe(error));
        return false;
    }
    // Nothing at the old place (or a link to nothing) simply fails to move aside.
    const bool movedAside = mFileUtils->moveItemAtURL(existingFinderPath, outgoing, nullptr);
    error.reset();
    if (!mFileUtils->moveItemAtURL(incoming, existingFinderPath, &error)) {
        if (movedAside) mFileUtils->moveItemAtURL(outgoing, existingFinderPath, nullptr);
        mFileUtils->removeItemAtURL(incoming, nullptr);
        sendTelemetryErrorCode(FrontEndFailureCode::FinderBundleNotCopied, message,
                               "Failed to copy finder bundle from: " + newFinderPath + ", to: " + existingFinderPath +
                                   ", error: " + describe(error));
        return false;
    }
    if (movedAside) mFileUtils->removeItemAtURL(outgoing, nullptr);
    return true;
}

bool InstallerUtils::isExcludedInstallDirectory(const std::string& applicationPath) {
    if (isInTrash(applicationPath)) return true;
    for (const char* name : kUpgradeFolderNames) {
        if (hasComponent(applicationPath, name)) return true;
    }
    return false;
}

bool InstallerUtils::canSearchApplications(const std::string& bundleIdentifier) {
    return mFileUtils->applicationsForBundleIdentifier(bundleIdentifier).has_value();
}

std::optional<std::string> InstallerUtils::installedApplicationPath(const std::string& bundleIdentifier) {
    const auto applications = mFileUtils->applicationsForBundleIdentifier(bundleIdentifier);
    if (!applications) return std::nullopt;
    for (const std::string& application : *applications) {
        if (!isExcludedInstallDirectory(application)) return application;
    }
    return std::nullopt;
}

std::optional<std::string> InstallerUtils::getAlreadyInstalledClientArchitecture() {
    const std::optional<std::string> application = installedApplicationPath(kClientBundleIdentifier);
    if (!application) return std::nullopt;

    const std::string executableFolder = *application + kExecutableFolder;
    const auto entries = mFileUtils->contentsOfDirectoryAtPath(executableFolder, nullptr);
    if (!entries) {
        CORLITH_LOG_ERROR("Unable to find binary in path: " << executableFolder);
        return std::nullopt;
    }
    if (entries->empty()) return std::nullopt;
    // The bundle's declared executable when it is there; a listing has no useful order.
    std::string executable = entries->front();
    const std::optional<std::string> declared = mFileUtils->getBundleExecutableName(*application);
    if (declared && std::find(entries->begin(), entries->end(), *declared) != entries->end()) executable = *declared;
    return mFileUtils->architectureForPath(executableFolder + executable);
}

std::optional<std::string> InstallerUtils::getAlreadyInstalledClientVersion(const std::string& bundleIdentifier) {
    const std::optional<std::string> upgrades = stagedUpgradesFolder();
    if (upgrades) {
        std::optional<std::string> staged = latestInstalledUpgradeVersion(*upgrades);
        if (staged) return staged;
    }
    return installedBundleVersion(bundleIdentifier);
}

std::optional<std::string> InstallerUtils::installedBundleVersion(const std::string& bundleIdentifier) {
    const std::optional<std::string> application = installedApplicationPath(bundleIdentifier);
    if (!application) return std::nullopt;
    return mFileUtils->getBundleShortVersionString(*application);
}

std::optional<std::string> InstallerUtils::latestInstalledUpgradeVersion(const std::string& folder) {
    std::optional<InstallerFileError> error;
    const auto entries = mFileUtils->contentsOfDirectoryAtPath(folder, &error);
    if (!entries) {
        CORLITH_LOG_INFO("Failed to return the contents the upgrade directory: " << folder
                                                                                 << ", error: " << describe(error));
        return std::nullopt;
    }
    std::vector<std::string> versions;
    for (const std::string& entry : *entries) {
        // The run's own working folders (a download or staging folder being filled) are hidden
        // and hold no staged version: counted as one, a folder name would be taken for the
        // installed client's version.
        if (entry.empty() || entry[0] == '.') continue;
        bool isDirectory = false;
        if (!mFileUtils->fileExistsAtPath(join(folder, entry), isDirectory) || !isDirectory) continue;
        // A staging folder that never got its version's name holds no usable upgrade.
        std::string version = removeSubstringFromLastUnderscore(entry);
        if (!version.empty()) versions.push_back(std::move(version));
    }
    if (versions.empty()) return std::nullopt;
    // By version, not by text: 44.10.0 is newer than 44.9.0. A name that is no dotted
    // number ranks below every one that is, and such names keep their text order.
    std::string newest = versions.front();
    for (const std::string& version : versions) {
        const bool numeric = isDottedNumber(version);
        const bool newestNumeric = isDottedNumber(newest);
        if (numeric != newestNumeric) {
            if (numeric) newest = version;
        } else if (numeric ? StringUtils::greaterVersion(version, newest) : compareIgnoringCase(version, newest) > 0) {
            newest = version;
        }
    }
    return newest;
}

std::string InstallerUtils::removeSubstringFromLastUnderscore(const std::string& text) {
    const size_t underscore = text.find_last_of('_');
    return underscore == std::string::npos ? text : text.substr(0, underscore);
}
