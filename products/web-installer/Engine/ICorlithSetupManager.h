#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "products/web-installer/Engine/OperationResult.h"

class IFileUtils;

namespace webinstaller {

// The installer engine's window onto the operating system: whether, where, at which version
// and for which processor the client is installed, where downloads are extracted, how the
// client is launched and how a running one is ended, and it cleans up what the installer's
// steps leave (each clean-up operation answers true when nothing of its part remains). It
// also answers for steps that exist only on other platforms (the minimal installer); those
// answers only steer what the state machine does and logs.
//
// No operation throws. The operations keep no state between calls and take no lock of their
// own; each is called on the thread its caller runs on (start, extraction or main thread).
class ICorlithSetupManager {
public:
    // (status, reason): status 0 installed by an administrator, 1 installed by the user,
    // 2 not installed, 3 unknown (the applications folders could not be searched); reason 0
    // none, 1 to 3 an unusable earlier installation.
    using InstallationStatus = std::pair<int32_t, int32_t>;
    // (launched, platform error code; 0 when launched).
    using LaunchOutcome = std::pair<bool, int32_t>;

    static constexpr int32_t kInstalledByAdministrator = 0;
    static constexpr int32_t kInstalledByUser = 1;
    static constexpr int32_t kNotInstalled = 2;
    static constexpr int32_t kInstallationUnknown = 3;

    virtual ~ICorlithSetupManager() = default;

    virtual InstallationStatus getInstalledStatus() = 0;
    virtual OperationResult installMinimalInstaller(const std::string& downloadFolder,
                                                    const std::string& minimalInstallerFileName) = 0;
    virtual OperationResult installAppBundle(const std::string& extractionDestination) = 0;
    virtual std::string getMinimalInstallerExtension() = 0;
    virtual std::string getArchiveExtension() = 0;
    // Where the archive is extracted; empty when there is no such folder.
    virtual std::string getExtractionDestination(const std::string& name) = 0;
    // Starts the client with the launch query; blocks only while the program is started.
    virtual LaunchOutcome launchHalvo(const std::string& launchQuery) = 0;
    virtual bool cleanUpDownloadPart(const std::string& downloadFolder, const std::string& minimalInstallerFileName,
                                     const std::string& archiveFileName) = 0;
    virtual bool cleanUpInstallPart(const std::string& downloadFolder, const std::string& minimalInstallerFileName,
                                    const std::string& archiveFileName) = 0;
    virtual bool finalizeInstallation() = 0;
    virtual bool cleanUpMinimalInstallerDownloadPart(const std::string& downloadFolder,
                                                     const std::string& minimalInstallerFileName) = 0;
    virtual bool cleanUpMinimalInstallerInstallPart(const std::string& downloadFolder,
                                                    const std::string& minimalInstallerFileName) = 0;
    virtual bool cleanUpAppBundleDownloadPart(const std::string& downloadFolder,
                                              const std::string& archiveFileName) = 0;
    virtual bool cleanUpAppBundleInstallPart(const std::string& extractionDestination) = 0;
    virtual std::string getPlatformName() = 0;
    // The installed client's version; empty when none is found.
    virtual std::string getInstalledVersion() = 0;
    // The installed client's processor architecture, sent as the manifest's model.
    virtual std::optional<std::string> getInstalledArchitecture() = 0;
    // Asks every running client to quit and waits for them; false when one still runs after
    // about three seconds, or when the running processes could not be listed. Blocks its
    // caller meanwhile.
    virtual bool closeAlreadyRunningApp() = 0;
    virtual bool supportsMinimalInstaller() = 0;
    virtual bool isUpgradeDisabled() = 0;
    virtual bool isOSSupported() = 0;
    virtual std::shared_ptr<IFileUtils> getFileUtils() = 0;
};

}  // namespace webinstaller
