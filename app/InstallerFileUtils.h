/*
 * Gives InstallerUtils one object for everything it asks of the platform: files, applications,
 * bundle details and failure reports. Calls arrive through the delegate interface; an outcome goes
 * back in the return value, with the reason in the error slot when the caller supplies one. The
 * calls build on each other: a folder is chosen and checked, held while it is filled, and its
 * content is then moved into place by rename. What keeps a folder from another run's clean-up is
 * the hold handed to the caller, not anything remembered here.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/InstallerFileUtilsDelegate.h"

// A forward declaration is enough because a shared_ptr member needs no complete type; code that
// calls the telemetry must include its header.
class InstallerTelemetryDelegate;

// The installation utilities' gateway to this platform (see InstallerFileUtilsDelegate).
// Holds no state besides the telemetry it reports to; callable from any thread at once.
class InstallerFileUtils : public InstallerFileUtilsDelegate {
public:
    explicit InstallerFileUtils(std::shared_ptr<InstallerTelemetryDelegate> installerTelemetry);

    bool fileExistsAtPath(const std::string& path) override;
    // InstallerUtils sets isDirectory to false first and relies on it only when the call returned
    // true.
    bool fileExistsAtPath(const std::string& path, bool& isDirectory) override;
    bool isWritableFileAtPath(const std::string& path) override;
    bool isReadableFileAtPath(const std::string& path) override;
    // User | Local is 1 | 2 = 3 and asks for both folders. InstallerUtils passes a single bit when
    // it takes front() as that domain's folder.
    std::vector<std::string> URLsForDirectory(SearchPathDirectory directory, unsigned domainMask) override;
    // A default argument follows the static type of the call, so the null here must stay equal to
    // the one in the interface.
    std::optional<std::string> URLForDirectory(SearchPathDirectory directory, unsigned domain,
                                               const std::optional<std::string>& appropriateFor, bool create,
                                               InstallerFileErrorOut error,
                                               std::unique_ptr<platform::HeldLock>* hold = nullptr) override;
    bool createDirectory(const std::string& path, bool withIntermediateDirectories,
                         InstallerFileErrorOut error) override;
    std::optional<InstallerItemAttributes> attributesOfItemAtPath(const std::string& path,
                                                                  InstallerFileErrorOut error) override;
    std::optional<std::string> excuteHDIUtilInfoTask() override;
    std::optional<platform::PropertyListValue> propertyListWithData(const std::string& data,
                                                                    InstallerFileErrorOut error) override;
    std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string& path,
                                                                      InstallerFileErrorOut error) override;
    // InstallerUtils compares the error's code with EEXIST to turn to the user's own folder, so
    // the system's number has to reach it unchanged.
    bool moveItemAtURL(const std::string& source, const std::string& destination, InstallerFileErrorOut error) override;
    bool copyItemAtURL(const std::string& source, const std::string& destination, InstallerFileErrorOut error) override;
    bool removeItemAtURL(const std::string& path, InstallerFileErrorOut error) override;
    bool trashItemAtURL(const std::string& path, std::string* trashedPath, InstallerFileErrorOut error) override;
    // The caller must store the result: once it is destroyed, the folder counts as one an ended
    // run left.
    std::unique_ptr<platform::HeldLock> createHeldDirectory(const std::string& path,
                                                            InstallerFileErrorOut error) override;
    bool removeFolderLeftByEndedRun(const std::string& path, InstallerFileErrorOut error) override;
    bool isUserOwnedRegularFile(const std::string& path) override;
    platform::ItemOwner ownerOfItemAtPath(const std::string& path) override;
    bool isInstallerOwnDiskImage(const std::string& path) override;
    void sendTelemetryErrorCode(FrontEndFailureCode code, const std::string& message) override;
    void sendWritePermissionsCheck(bool passed) override;
    // InstallerUtils tells the two empty answers apart: after a failed search it treats the item
    // as an installed client and does not replace it.
    std::optional<std::vector<std::string>> applicationsForBundleIdentifier(
        const std::string& bundleIdentifier) override;
    bool isTrustedApplicationsFolder(const std::string& path) override;
    // For example, mode 0775 becomes 0755. InstallerUtils passes withContent as false for
    // ~/Applications itself and true for a downloaded client before its move.
    bool keepWritableByOwnerOnly(const std::string& path, bool withContent, InstallerFileErrorOut error) override;
    // InstallerUtils calls this and getFinderDirectoryPathForArchitecture through one member
    // pointer type, so their signatures must stay alike.
    std::string getHalvoBrumoUpgradeDirectoryForArchitecture(const std::optional<std::string>& architecture) override;
    std::optional<std::string> getBundleShortVersionString(const std::string& bundlePath) override;
    std::optional<std::string> getBundleExecutableName(const std::string& bundlePath) override;
    std::string getFinderDirectoryPathForArchitecture(const std::optional<std::string>& architecture) override;
    bool isCorlithFinderBuildDifferent(const std::string& newFinderPath,
                                       const std::string& existingFinderPath) override;
    std::optional<std::string> architectureForPath(const std::string& path) override;

    // Drops a trailing "_arm" from the path for an Intel client ("macos"); otherwise the
    // path unchanged.
    static std::string updateDirectoryPathIfNeeded(const std::string& path,
                                                   const std::optional<std::string>& architecture);

private:
    // Shared ownership keeps the telemetry alive for as long as this object may report to it.
    std::shared_ptr<InstallerTelemetryDelegate> mInstallerTelemetry;
};
