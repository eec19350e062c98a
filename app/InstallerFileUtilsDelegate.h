#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/FrontEndFailureCode.h"
#include "platform/system/FileManager.h"
#include "platform/system/HeldLock.h"
#include "platform/system/PropertyListValue.h"

// The platform's error object for a failed file operation.
struct InstallerFileError {
    // The system's error number, or -1 when the failure has none.
    int code = -1;
    // What went wrong, in the system's words.
    std::string description;
};

// An optional out-parameter: when not null, it receives the error of a failed operation
// (and is left as it is on success).
using InstallerFileErrorOut = std::optional<InstallerFileError>*;

// The standard folders the utilities ask for.
enum class SearchPathDirectory : unsigned {
    Application = 1,       // the applications folder of a domain
    ItemReplacement = 99,  // a fresh temporary folder on the volume of a reference item
};

// Domains of the standard folders, combined as bits.
namespace SearchPathDomain {
constexpr unsigned User = 1;   // the user's own folders (~/Applications)
constexpr unsigned Local = 2;  // the machine's shared folders (the system applications folder)
}  // namespace SearchPathDomain

// What the file manager reports about one item.
struct InstallerItemAttributes {
    bool isDirectory = false;
    int64_t size = 0;
    // The permission bits, set-id and sticky bits included (07777).
    unsigned permissions = 0;
    // The item's extended attributes by name; empty when the file system keeps none.
    std::optional<std::map<std::string, std::string>> extendedAttributes;
};

// The installation utilities' one way to the platform: the file manager, the workspace,
// the disk-image and file-type queries, bundle information and failure reporting. Paths
// are absolute UTF-8 texts. Every operation is synchronous and may be called from any
// thread; the file-manager and workspace wrappers only forward (they neither log nor
// report), while the disk-image listing and the architecture query report their own
// failures (codes 0 and 1). Nothing throws.
class InstallerFileUtilsDelegate {
public:
    virtual ~InstallerFileUtilsDelegate() = default;

    virtual bool fileExistsAtPath(const std::string& path) = 0;
    virtual bool fileExistsAtPath(const std::string& path, bool& isDirectory) = 0;
    virtual bool isWritableFileAtPath(const std::string& path) = 0;
    // Whether this process may read the item.
    virtual bool isReadableFileAtPath(const std::string& path) = 0;
    // The applications folders of the domains in `domainMask` (user first); the directory
    // argument is not consulted.
    virtual std::vector<std::string> URLsForDirectory(SearchPathDirectory directory, unsigned domainMask) = 0;
    // One standard folder of one domain, made when `create` is set and it is missing. An
    // item-replacement folder is always new, made on the volume of `appropriateFor`, and
    // held by this run from the moment it exists under its name (the hold comes back
    // through `hold`, which must then be given): no other run's clean-up
    // (removeFolderLeftByEndedRun) takes it while the hold lives. When it cannot be held it
    // is not made, and the error says why.
    virtual std::optional<std::string> URLForDirectory(SearchPathDirectory directory, unsigned domain,
                                                       const std::optional<std::string>& appropriateFor, bool create,
                                                       InstallerFileErrorOut error,
                                                       std::unique_ptr<platform::HeldLock>* hold = nullptr) = 0;
    // With intermediate folders an existing folder is a success.
    virtual bool createDirectory(const std::string& path, bool withIntermediateDirectories,
                                 InstallerFileErrorOut error) = 0;
    virtual std::optional<InstallerItemAttributes> attributesOfItemAtPath(const std::string& path,
                                                                          InstallerFileErrorOut error) = 0;
    // The mounted-image listing narrowed to the installer's own image: one line
    // "<string>" + path + "</string>" (the path with "&", "<" and ">" escaped as in a
    // property list); empty, with code 0 reported, when the installer runs from no image.
    virtual std::optional<std::string> excuteHDIUtilInfoTask() = 0;
    // A property list read from data a stranger may have written: a binary list whose
    // objects are shared (which the reader would expand without bound) is refused as no list.
    virtual std::optional<platform::PropertyListValue> propertyListWithData(const std::string& data,
                                                                            InstallerFileErrorOut error) = 0;
    // The entry names in the file system's order.
    virtual std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string& path,
                                                                              InstallerFileErrorOut error) = 0;
    // Moving and copying never replace what is at the destination. A move is a rename
    // within one file system and never copies: across file systems it fails (the caller
    // runs on the main thread, where a copy of a whole application would freeze the window).
    virtual bool moveItemAtURL(const std::string& source, const std::string& destination,
                               InstallerFileErrorOut error) = 0;
    virtual bool copyItemAtURL(const std::string& source, const std::string& destination,
                               InstallerFileErrorOut error) = 0;
    virtual bool removeItemAtURL(const std::string& path, InstallerFileErrorOut error) = 0;
    // Moves the item to the user's Trash, from where the user can put it back; it is never
    // deleted. The item's place in the Trash comes back through `trashedPath` when given.
    // Another user's item is never moved: its owner could not get it back from there.
    virtual bool trashItemAtURL(const std::string& path, std::string* trashedPath, InstallerFileErrorOut error) = 0;
    // Makes a new folder at `path` (its parent must exist) that is this run's from the
    // moment it exists: held for as long as the returned hold lives (the kernel drops it
    // when the process ends, however it ends), so that no other run takes it for one an
    // ended run left. Null, with the error, when it cannot be made or held; then nothing is
    // made. Something at `path` already is an error.
    virtual std::unique_ptr<platform::HeldLock> createHeldDirectory(const std::string& path,
                                                                    InstallerFileErrorOut error) = 0;
    // Removes a folder that an ended run left, with its content: only a folder itself (not a
    // link) of this user that a run made (createHeldDirectory, or an item-replacement folder)
    // and that no live run holds. A folder someone else made stays, whatever its name.
    virtual bool removeFolderLeftByEndedRun(const std::string& path, InstallerFileErrorOut error) = 0;
    // Whether the path names a regular file itself (not a link) owned by this user.
    virtual bool isUserOwnedRegularFile(const std::string& path) = 0;
    // Whose the item itself is (a link is not followed): nobody's when nothing is there.
    virtual platform::ItemOwner ownerOfItemAtPath(const std::string& path) = 0;
    // Whether the image file is recognisably the installer's own, holding nothing but the
    // installer: named after the installer's bundle, mounted read-only, the bundle alone at
    // its root. A data image that merely holds a copy of the installer is not.
    virtual bool isInstallerOwnDiskImage(const std::string& path) = 0;
    virtual void sendTelemetryErrorCode(FrontEndFailureCode code, const std::string& message) = 0;
    // Passes the outcome of the system applications folder's write check to telemetry.
    virtual void sendWritePermissionsCheck(bool passed) = 0;
    // Every application bundle the workspace finds for the identifier, in its search order;
    // empty (not an empty list) when a folder searched could not be read, which is logged.
    virtual std::optional<std::vector<std::string>> applicationsForBundleIdentifier(
        const std::string& bundleIdentifier) = 0;
    // Whether the folder holds only what this user or root could have placed and changed
    // (platform/system/Placement.h): the rule by which the workspace searches an applications
    // folder, so a client installed into it is found there again, and by which the clean-up
    // at start chooses the folders it may remove left folders from.
    virtual bool isTrustedApplicationsFolder(const std::string& path) = 0;
    // Takes the write permission of the group and of others from this user's item, and with
    // `withContent` from everything of this user's below it; links are left as they are.
    virtual bool keepWritableByOwnerOnly(const std::string& path, bool withContent, InstallerFileErrorOut error) = 0;
    // The client's upgrades folder for an installed client of that architecture ("macos",
    // "macos_arm" or none); empty when the user has no application-support folder.
    virtual std::string getHalvoBrumoUpgradeDirectoryForArchitecture(
        const std::optional<std::string>& architecture) = 0;
    // "CFBundleShortVersionString" of the bundle; empty when there is no bundle or no key.
    virtual std::optional<std::string> getBundleShortVersionString(const std::string& bundlePath) = 0;
    // "CFBundleExecutable" of the bundle; empty when there is no bundle or no key.
    virtual std::optional<std::string> getBundleExecutableName(const std::string& bundlePath) = 0;
    // The folder of the launcher copy, like the upgrades folder.
    virtual std::string getFinderDirectoryPathForArchitecture(const std::optional<std::string>& architecture) = 0;
    // Whether the launcher copy at `existingFinderPath` is to be replaced by the one at
    // `newFinderPath`: when it is missing or older by "internal_build_version".
    virtual bool isCorlithFinderBuildDifferent(const std::string& newFinderPath,
                                               const std::string& existingFinderPath) = 0;
    // "macos_arm" or "macos" for an executable of either processor family; empty, with
    // code 1 reported, for anything else.
    virtual std::optional<std::string> architectureForPath(const std::string& path) = 0;
};
