#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/system/Workspace.h"
#include "products/web-installer/Engine/ICorlithSetupManager.h"

namespace webinstaller {

class IInstallerUtils;
class IWebInstallerTelemetry;

// The setup manager of this platform. The installed client is the copy the front end's
// installer utilities name for its bundle identifier (the same copy whose version and
// architecture they report); it is launched directly (never through a shell) with the
// launch query or the client's URL as its one argument.
//
// Steps that exist only on other platforms answer constants: no minimal installer, the
// operating system is always supported. The application bundle's clean-up operations
// delete what they name, and only inside the front end's download folder: the archive of
// an earlier attempt, and whatever an extraction left beside the archive. They answer true
// when nothing of it remains.
class CorlithSetupManager : public ICorlithSetupManager {
public:
    static constexpr const char* kClientBundleIdentifier = "Orvan-Systems.Corlith";

    // `installerUtils` is the front end's object, shared with it; `telemetry` is kept for the
    // front end's sake and not used by the operations.
    CorlithSetupManager(std::shared_ptr<IWebInstallerTelemetry> telemetry,
                        std::shared_ptr<IInstallerUtils> installerUtils);
    ~CorlithSetupManager() override;
    CorlithSetupManager(const CorlithSetupManager&) = delete;
    CorlithSetupManager& operator=(const CorlithSetupManager&) = delete;

    // Replaces the one-second wait between the checks of closeAlreadyRunningApp. Set it, if
    // at all, before the first call.
    void setPauseForTesting(std::function<void()> pause);

    InstallationStatus getInstalledStatus() override;
    OperationResult installMinimalInstaller(const std::string& downloadFolder,
                                            const std::string& minimalInstallerFileName) override;
    OperationResult installAppBundle(const std::string& extractionDestination) override;
    std::string getMinimalInstallerExtension() override;
    std::string getArchiveExtension() override;
    std::string getExtractionDestination(const std::string& name) override;
    LaunchOutcome launchHalvo(const std::string& launchQuery) override;
    bool cleanUpDownloadPart(const std::string& downloadFolder, const std::string& minimalInstallerFileName,
                             const std::string& archiveFileName) override;
    bool cleanUpInstallPart(const std::string& downloadFolder, const std::string& minimalInstallerFileName,
                            const std::string& archiveFileName) override;
    bool finalizeInstallation() override;
    bool cleanUpMinimalInstallerDownloadPart(const std::string& downloadFolder,
                                             const std::string& minimalInstallerFileName) override;
    bool cleanUpMinimalInstallerInstallPart(const std::string& downloadFolder,
                                            const std::string& minimalInstallerFileName) override;
    bool cleanUpAppBundleDownloadPart(const std::string& downloadFolder, const std::string& archiveFileName) override;
    bool cleanUpAppBundleInstallPart(const std::string& extractionDestination) override;
    std::string getPlatformName() override;
    std::string getInstalledVersion() override;
    std::optional<std::string> getInstalledArchitecture() override;
    bool closeAlreadyRunningApp() override;
    bool supportsMinimalInstaller() override;
    bool isUpgradeDisabled() override;
    bool isOSSupported() override;
    std::shared_ptr<IFileUtils> getFileUtils() override;

private:
    // `folder` without trailing separators when it is the front end's download folder;
    // empty (and logged) otherwise.
    std::string ownDownloadFolder(const std::string& folder) const;
    // Removes the file the installer downloaded into its download folder; true when it is
    // gone or was never there (no name: nothing was downloaded).
    bool removeDownloadedFile(const std::string& downloadFolder, const std::string& fileName) const;

    std::shared_ptr<IInstallerUtils> mInstallerUtils;
    std::shared_ptr<IFileUtils> mFileUtils;
    std::shared_ptr<IWebInstallerTelemetry> mTelemetry;
    platform::Workspace mWorkspace;
    std::function<void()> mPause;
};

}  // namespace webinstaller
