#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/FrontEndFailureCode.h"
#include "platform/system/HeldLock.h"
#include "platform/system/PropertyListValue.h"
#include "products/web-installer/Engine/IInstallerUtils.h"

class InstallerFileUtilsDelegate;

// The front end's installation utilities: where the client is installed, the temporary
// folder the archive is downloaded and extracted into, moving the extracted application into
// place (or staging it as an upgrade beside an installed copy), the installed client's
// version and architecture, the meeting URL read from the installer's disk image, the
// release channel, the client's launch query, and removing the disk image after the launch.
//
// Every file-system operation and system query goes through the file utilities; every
// numbered failure (codes 2 to 21) is reported through them and logged, and none stops the
// run. Operations are synchronous. The remembered locations are guarded, so the engine's
// threads and the main thread may call at the same time; no lock is held while the file
// utilities work or report.
class InstallerUtils : public webinstaller::IInstallerUtils {
public:
    explicit InstallerUtils(std::shared_ptr<InstallerFileUtilsDelegate> fileUtils);
    // Removes the download folder, as removeDownloadDestination does.
    ~InstallerUtils() override;

    InstallerUtils(const InstallerUtils&) = delete;
    InstallerUtils& operator=(const InstallerUtils&) = delete;

    // --- Install locations and moving into place ---

    // The system applications folder when it is writable, nobody else may change it and the
    // client's name there is free, the user's own item or a client the search finds; else the
    // user's (made when missing). Another user's item is never moved, trashed or replaced.
    // Kept once found; a failure is not kept, so the next call tries again.
    std::optional<std::string> installDestinationURL();
    // A new private folder on the volume where the application will end up (the install
    // destination, or the upgrades folder when a copy is installed there already), made on
    // first use and kept.
    std::optional<std::string> downloadDestinationURL();
    // Removes what earlier runs of this user left when they were killed or lost power: their
    // download folders (in the temporary folder, the applications folders and the upgrades
    // folders) and staging folders that never got their version's name (in the upgrades
    // folders), each found by the name a run gives it and told by the mark a run leaves in
    // it from a folder the user made under such a name. A folder of another user, one a live
    // run holds, or one no run made stays; nothing else is touched. A folder that fails the
    // placement rule (others may rename what is in it) is not cleaned at all. Call at start.
    void removeItemsLeftByEarlierRuns();
    // Removes the download folder with whatever is left in it. The move into place calls it
    // when it is done, and every exit of the installer must (the object's destruction does
    // too); later calls do nothing.
    void removeDownloadDestination();
    // The first applications folder of the domain mask.
    std::optional<std::string> applicationDirectoryURLInDomain(unsigned domainMask);
    // Moves the application extracted into the download folder into place, then removes the
    // download folder. The move is a rename, never a copy (main thread). An item that comes to
    // the client's name in the system folder between the check and the move (EEXIST) sends the
    // client on to the user's folder, as one there from the start does. True when the client
    // the launch opens (appDestinationURL) is in place: moved, or staged beside the installed
    // copy, or that version staged already; false after a failure was reported, when nothing
    // is to be launched.
    bool moveToInstallDirectory();
    // Asked on the main thread just before the rename that puts the client in place, the one
    // step a stop cannot undo: false leaves the client out of place as a stop before the move
    // does (nothing moved, no failure reported). Unset, the move is always wanted.
    void setMoveWanted(std::function<bool()> wanted) { mMoveWanted = std::move(wanted); }
    std::optional<std::string> findAppInDirectory(const std::string& folder);
    // Where the extracted application goes: the install destination, or a new staging
    // folder in the upgrades folder when a copy is installed already. Sets the
    // application destination in both cases. Another user's item that has come to the
    // client's name in the system folder since it was chosen sends the client on to the
    // user's folder; the item stays as it is.
    std::optional<std::string> constructAppDestinationURL(const std::string& sourceApplication);
    // True when the application was moved (to `destination`, or to the user's folder after an
    // item came to its name meanwhile); false after a failure was reported.
    bool moveAppFromSourceDirectory(const std::string& source, const std::string& destination);
    // Names the staging folder of a staged application after its version, then refreshes
    // the launcher from it.
    void renameDirectoryAndUpdateLauncher(const std::string& stagedApplication);
    // Replaces the launcher copy when the staged application's is newer.
    void checkShouldUpdateLauncher(const std::string& stagedApplication);
    std::optional<std::string> installedBundleVersion(const std::string& bundleIdentifier);
    // The newest version staged in the folder, by text order; empty when there is none.
    // Staging folders without a version (a "_" name) are passed over.
    std::optional<std::string> latestInstalledUpgradeVersion(const std::string& folder);
    // The text before the last "_"; the whole text when there is none.
    static std::string removeSubstringFromLastUnderscore(const std::string& text);
    // Reports the code and message through the file utilities and logs `log` at Error.
    void sendTelemetryErrorCode(FrontEndFailureCode code, const std::string& message, const std::string& log);

    // --- Meeting information, release channel and launch ---

    // The meeting URL from the where-from attribute of the installer's disk image; empty
    // text when there is none. Remembers the image for deleteInstallerDMG.
    std::string extractMeetingInfo();
    std::optional<std::string> findMountedDiskImagePathForDMG();
    // The content of the last one-line <string> element of the text, tags removed and
    // entities decoded; white space is kept, as it is part of the name.
    static std::string stringByRemovingTags(const std::string& text);
    std::optional<std::vector<platform::PropertyListValue>> whereFromsExtAttributeForFilePath(
        const std::optional<std::string>& path);
    std::optional<std::vector<platform::PropertyListValue>> propertyListToArray(
        const platform::PropertyListValue& list);
    // A text that contains "rc=".
    static bool isValidExtendedAttribute(const platform::PropertyListValue* entry);
    // Whether the item at the path can be read by this process.
    bool permissionToAccessFilePath(const std::string& path);
    std::string parseChannelFromMeetingInfo(const std::string& meetingInfo);
    std::string parseChannelForSilentInstallWithChannelArg(const std::string& channelArgument);
    std::string mapReleaseChannelKey(const std::optional<std::string>& key);

    // --- The engine's view (IInstallerUtils) ---

    bool isExcludedInstallDirectory(const std::string& applicationPath) override;
    std::optional<std::string> installedApplicationPath(const std::string& bundleIdentifier) override;
    bool canSearchApplications(const std::string& bundleIdentifier) override;
    std::optional<std::string> downloadDestinationPath() override { return downloadDestinationURL(); }
    std::optional<std::string> appDestinationPath() override { return appDestinationURL(); }
    std::optional<std::string> launchQuery(const std::string& text) override;
    std::vector<std::string> workspaceLaunchConfigurationArguments(const std::string& text) override;
    void deleteInstallerDMG() override;
    std::optional<std::string> getAlreadyInstalledClientVersion(const std::string& bundleIdentifier) override;
    std::optional<std::string> getAlreadyInstalledClientArchitecture() override;

    // The application this run moved into place (or the installed copy beside which it
    // staged one); empty until the move.
    std::optional<std::string> appDestinationURL() const;
    // The disk image found by extractMeetingInfo; empty when none was.
    std::optional<std::string> installerDMGFileURL() const;

private:
    std::optional<std::string> stagedUpgradesFolder();
    // The folder `folderFor` names for the installed client, with its architecture asked only
    // where the folder depends on it.
    std::string folderForInstalledClient(
        std::string (InstallerFileUtilsDelegate::*folderFor)(const std::optional<std::string>&));
    // ~/Applications, made when missing and kept to the user alone; empty, with the failure
    // reported, when it cannot be used.
    std::optional<std::string> userApplicationsDestination();
    // Makes the user's folder the install destination, for good, and answers where the
    // application goes there (constructAppDestinationURL).
    std::optional<std::string> destinationInUsersFolder(const std::string& sourceApplication);
    // Whether the client may go where `application` is: nothing there, the user's own item
    // (which goes to the Trash), or a client the search finds (the new version is staged).
    bool mayInstallAt(const std::string& application);
    // Where the extracted application will be moved: the folder, not the bundle's path.
    std::optional<std::string> finalDestinationFolder();
    // Whether the item is a client bundle that counts as installed: one the workspace finds
    // by the client's identifier. An empty folder or one without a readable description is
    // not, whatever its name. True as well when the search failed: what the item is is then
    // unknown, and it is left as an installed client would be.
    bool isInstalledClientAt(const std::string& application);
    // Whether the upgrades folder holds an application staged at that version.
    bool isVersionStaged(const std::string& upgradesFolder, const std::string& version,
                         const std::string& applicationName);
    // Removes the staging folder made for the move to `destination` when it is that folder's.
    void discardStagingFolder(const std::string& destination);
    bool replaceLauncher(const std::string& newFinderPath, const std::string& existingFinderPath);

    std::shared_ptr<InstallerFileUtilsDelegate> mFileUtils;

    // Failures this object reported, to tell a step that failed from one with nothing to do.
    std::atomic<uint64_t> mFailuresReported{0};
    mutable std::mutex mMutex;
    std::optional<std::string> mInstallerDMGFileURL;
    std::optional<std::string> mAppDestinationURL;
    std::optional<std::string> mDownloadDestination;
    std::unique_ptr<platform::HeldLock> mDownloadDestinationHold;
    std::optional<std::string> mInstallDestination;
    // The staging folder this run made for an upgrade, until the move into it is over.
    std::optional<std::string> mStagingFolder;
    std::unique_ptr<platform::HeldLock> mStagingFolderHold;
    std::function<bool()> mMoveWanted;
};
