#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "products/web-installer/Engine/TelemetryResultCodes.h"

struct AppManifestInfo;
class ICoreFramework;
class IUpgradeAdapter;

namespace webinstaller {

class ICorlithSetupManager;

// The installer core's way to the upgrade service and the package downloads. It asks for
// the manifest and keeps the answer, downloads the archive (or the minimal installer) the
// held manifest names and checks its SHA-256 before reporting success.
//
// Every failure is reported to the installer telemetry and then passed to the failure
// callback as a result code; for each call at most one of its success and failure callbacks
// runs, later, on a network thread. Once a cancel was asked for, a download's failure goes
// to telemetry only (as InstallationCancelled) and its failure callback does not run.
// `init` comes before every other call, and a download needs a manifest held from an
// earlier successful fetch. The manager must be owned by a std::shared_ptr: its handlers
// hold it weakly and do nothing once it is gone.
class IDownloadManager {
public:
    virtual ~IDownloadManager() = default;

    virtual void init(const std::shared_ptr<ICoreFramework>& coreFramework,
                      const std::shared_ptr<IUpgradeAdapter>& upgradeAdapter,
                      std::shared_ptr<ICorlithSetupManager> corlithSetupManager) = 0;
    // Asks for the manifest of the channel for this machine. With `useMinimalVersion` the
    // manifest handed on describes the component tagged as the minimal version.
    virtual void fetchDownloadInfo(const std::string& channel, bool useMinimalVersion,
                                   const std::function<void(const AppManifestInfo&)>& onSuccess,
                                   const std::function<void(TelemetryResultCodes)>& onFailure) = 0;
    // Downloads the held manifest's archive into `path`; `progress` gets rising percentages,
    // each new value once. onSuccess only once the file's SHA-256 matched the manifest's.
    virtual void downloadUpgradeArchive(const std::string& path, const std::function<void(int)>& progress,
                                        const std::function<void()>& onSuccess,
                                        const std::function<void(TelemetryResultCodes)>& onFailure) = 0;
    virtual void downloadMinimalInstaller(const std::string& path, const std::function<void(int)>& progress,
                                          const std::function<void()>& onSuccess,
                                          const std::function<void(TelemetryResultCodes)>& onFailure) = 0;
    // Marks the manager cancelled for good and asks for the running download of that kind to
    // stop.
    virtual void cancelUpgradeArchiveDownload() = 0;
    virtual void cancelMinimalInstallerDownload() = 0;
};

}  // namespace webinstaller
