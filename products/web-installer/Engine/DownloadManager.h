#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Adapters/UpgradeAdapter/AppManifestInfo.h"
#include "Adapters/UpgradeAdapter/ComponentType.h"
#include "Adapters/UpgradeAdapter/DownloadUpgradeResult.h"
#include "Adapters/UpgradeAdapter/UpgradeCallbackErrorCode.h"
#include "products/web-installer/Engine/ComponentDownloadInfo.h"
#include "products/web-installer/Engine/DownloadManagerPlatformConfig.h"
#include "products/web-installer/Engine/IDownloadManager.h"

namespace corlith {
class Result;
}

namespace network {
class WrittenFileDigest;
}

namespace webinstaller {

class IWebInstallerTelemetry;

class DownloadManager : public IDownloadManager, public std::enable_shared_from_this<DownloadManager> {
public:
    using ProgressCallback = std::function<void(int)>;
    using SuccessCallback = std::function<void()>;
    using FailureCallback = std::function<void(TelemetryResultCodes)>;

    DownloadManager(const std::shared_ptr<IWebInstallerTelemetry>& webInstallerTelemetry,
                    const DownloadManagerPlatformConfig& platformConfig, bool minimalInstallerSupported);
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    void init(const std::shared_ptr<ICoreFramework>& coreFramework,
              const std::shared_ptr<IUpgradeAdapter>& upgradeAdapter,
              std::shared_ptr<ICorlithSetupManager> corlithSetupManager) override;
    void fetchDownloadInfo(const std::string& channel, bool useMinimalVersion,
                           const std::function<void(const AppManifestInfo&)>& onSuccess,
                           const FailureCallback& onFailure) override;
    void downloadUpgradeArchive(const std::string& path, const ProgressCallback& progress,
                                const SuccessCallback& onSuccess, const FailureCallback& onFailure) override;
    void downloadMinimalInstaller(const std::string& path, const ProgressCallback& progress,
                                  const SuccessCallback& onSuccess, const FailureCallback& onFailure) override;
    void cancelUpgradeArchiveDownload() override;
    void cancelMinimalInstallerDownload() override;

    // Downloads `url` into `path` and checks the file against `sha256` (hexadecimal, either
    // letter case) before onSuccess.
    void download(const std::string& url, const std::string& path, const std::string& sha256, const ComponentType& type,
                  const ProgressCallback& progress, const SuccessCallback& onSuccess, const FailureCallback& onFailure);
    // The model to ask the manifest for: the installed client's architecture when there is
    // one, else this machine's ("macos", or "macos_arm" on ARM or under translation).
    std::string getModelInfo() const;
    // True when the SHA-256 of the file the download wrote to `path` equals `sha256`: `digest`
    // is the one the download fed as it wrote the file, so nothing is read here. Otherwise
    // reports InvalidSha256 when the digests differ, or Sha256Failed with the system's reason
    // when the file could not be read back for it (or the computation threw), to telemetry and
    // then to onFailure, and answers false.
    bool doIntegrityCheck(const std::string& url, const std::string& path, const std::string& sha256,
                          network::WrittenFileDigest& digest, const FailureCallback& onFailure) const;
    // True for a transfer that failed because its file could not be opened, written or closed
    // here (a full disk, a missing right), not because of the network or the server.
    static bool isLocalWriteFailure(const corlith::Result& result);
    // Whether the last download failed on such a local write; false while one runs. Set before
    // that download's failure callback runs, so the step's failure report can read it.
    bool lastDownloadFailedOnLocalWrite() const;
    // The first component of the held manifest that carries `tag`.
    std::optional<ComponentDownloadInfo> parseManifestComponents(const std::string& tag);

private:
    void onUpgradeChecked(UpgradeCallbackErrorCode code, const AppManifestInfo& info, const corlith::Result& result,
                          bool useMinimalVersion, const std::function<void(const AppManifestInfo&)>& onSuccess,
                          const FailureCallback& onFailure);
    void onDownloadProgress(unsigned long percent, bool finished, const std::string& url, const std::string& path,
                            const std::string& sha256, network::WrittenFileDigest& digest, ComponentType type,
                            const ProgressCallback& progress, const SuccessCallback& onSuccess,
                            const FailureCallback& onFailure);
    void onDownloadCompleted(const DownloadUpgradeResult& result, ComponentType type, const FailureCallback& onFailure);
    void reportMissingComponent(TelemetryResultCodes code, const std::string& tag,
                                const FailureCallback& onFailure) const;
    void sendFailure(TelemetryResultCodes code, const std::string& message, int errorCode, int httpStatusCode) const;

    mutable std::mutex mManifestMutex;
    AppManifestInfo mManifest;
    std::string mMinimalInstallerLocation;
    std::string mMinimalInstallerChecksum;

    std::shared_ptr<ICoreFramework> mCoreFramework;
    std::shared_ptr<ICorlithSetupManager> mCorlithSetupManager;
    std::shared_ptr<IUpgradeAdapter> mUpgradeAdapter;
    std::shared_ptr<IWebInstallerTelemetry> mWebInstallerTelemetry;
    std::atomic<uint64_t> mLastProgress{0};
    DownloadManagerPlatformConfig mPlatformConfig;
    bool mMinimalInstallerSupported;
    std::atomic<bool> mCanceled{false};
    std::atomic<bool> mLastFailureWasLocalWrite{false};
};

}  // namespace webinstaller
