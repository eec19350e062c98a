#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Adapters/UpgradeAdapter/AppManifestInfo.h"
#include "Adapters/UpgradeAdapter/ComponentType.h"
#include "Adapters/UpgradeAdapter/DownloadUpgradeResult.h"
#include "Adapters/UpgradeAdapter/UpgradeCallbackErrorCode.h"
#include "Adapters/UpgradeAdapter/UpgradeCheckParams.h"
#include "Core/Handle.h"

class ICoreFramework;

namespace network {
class WrittenFileDigest;
}

namespace corlith {
class Result;
}

// The client of the upgrade service: asks for the manifest of a channel and model, and
// downloads the packages a manifest names into local files.
//
// Operations start their request on the caller's thread and return at once; callbacks run
// later on the network's threads, possibly while the caller is in another call. Every
// operation throws corlith::expired_reference_exception, sending nothing, when the core
// framework or its network manager no longer exists. An empty callback throws
// std::bad_function_call on the network's thread when it is due. The adapter never retries.
class IUpgradeAdapter {
public:
    // (code, manifest, outcome of the request); called at most once per check, and not at
    // all when the adapter is gone before the answer arrives.
    using UpgradeCheckCallback =
        std::function<void(UpgradeCallbackErrorCode code, const AppManifestInfo& info, const corlith::Result& result)>;
    // Rising percentages with finished false, then once (100, true) after a successful
    // download. A failed download reports no progress for its failure.
    using DownloadProgressCallback = std::function<void(unsigned long percent, bool finished)>;
    // Called once when a download ends, successfully or not (a cancelled one included).
    using DownloadCompletionCallback = std::function<void(DownloadUpgradeResult result)>;

    virtual ~IUpgradeAdapter() = default;

    virtual void checkForUpgrade(const UpgradeCheckParams& params, UpgradeCheckCallback callback) = 0;
    // Downloads the application archive; only the latest one can be cancelled. `digest` (when
    // set) is fed the SHA-256 of the file as it is written, complete before the (100, true)
    // progress report.
    virtual void downloadUpgrade(const std::string& url, const std::string& path, DownloadProgressCallback progress,
                                 DownloadCompletionCallback completion,
                                 std::shared_ptr<network::WrittenFileDigest> digest) = 0;
    // Downloads the minimal installer, as downloadUpgrade does; only the latest one can be
    // cancelled.
    virtual void downloadMinimalInstaller(const std::string& url, const std::string& path,
                                          DownloadProgressCallback progress, DownloadCompletionCallback completion,
                                          std::shared_ptr<network::WrittenFileDigest> digest) = 0;
    // Ask the network to cancel the latest download of that kind; it then completes through
    // its own callbacks with a failure. Harmless when none was started.
    virtual void cancelUpgradeDownload() = 0;
    virtual void cancelMinimalInstallerDownload() = 0;
    virtual void download(const std::string& url, const std::string& path, DownloadProgressCallback progress,
                          DownloadCompletionCallback completion, ComponentType type,
                          std::shared_ptr<network::WrittenFileDigest> digest) = 0;

    // A new UpgradeAdapter over the core framework's network manager.
    static std::shared_ptr<IUpgradeAdapter> CreateInstance(corlith::handle<ICoreFramework> coreFramework);
};
