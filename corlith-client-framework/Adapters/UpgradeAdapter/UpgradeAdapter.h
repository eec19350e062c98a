#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Adapters/UpgradeAdapter/IUpgradeAdapter.h"
#include "Core/Guid.h"
#include "Core/Handle.h"

namespace network {
class INetworkManager;
}

namespace web {
namespace json {
class value;
}
}  // namespace web

// The upgrade-service client over the framework's network manager. Must be owned by a
// std::shared_ptr: its request handlers hold it weakly.
class UpgradeAdapter : public IUpgradeAdapter, public std::enable_shared_from_this<UpgradeAdapter> {
public:
    // Locks the core framework (throwing corlith::expired_reference_exception when it is
    // gone) and keeps a handle to its network manager.
    explicit UpgradeAdapter(const corlith::handle<ICoreFramework>& coreFramework);
    UpgradeAdapter(const UpgradeAdapter&) = delete;
    UpgradeAdapter& operator=(const UpgradeAdapter&) = delete;

    void init() {}

    void checkForUpgrade(const UpgradeCheckParams& params, UpgradeCheckCallback callback) override;
    void downloadUpgrade(const std::string& url, const std::string& path, DownloadProgressCallback progress,
                         DownloadCompletionCallback completion,
                         std::shared_ptr<network::WrittenFileDigest> digest) override;
    void downloadMinimalInstaller(const std::string& url, const std::string& path, DownloadProgressCallback progress,
                                  DownloadCompletionCallback completion,
                                  std::shared_ptr<network::WrittenFileDigest> digest) override;
    void cancelUpgradeDownload() override;
    void cancelMinimalInstallerDownload() override;
    void download(const std::string& url, const std::string& path, DownloadProgressCallback progress,
                  DownloadCompletionCallback completion, ComponentType type,
                  std::shared_ptr<network::WrittenFileDigest> digest) override;

    // Reads one answer into `info` (client flags, check-back time, manifest) and validates
    // it against `expectedModel`. NoUpdate when the answer has no manifest; the flags and
    // the check-back time are filled in even then.
    UpgradeCallbackErrorCode extractChannelInfo(const web::json::value& document, const std::string& expectedModel,
                                                AppManifestInfo& info) const;

private:
    corlith::guid downloadId(ComponentType type) const;

    corlith::handle<network::INetworkManager> mNetworkManager;
    corlith::handle<ICoreFramework> mCoreFramework;
    // Guards the two ids, so a cancel on one thread and a new download on another do not
    // tear them.
    mutable std::mutex mDownloadIdsMutex;
    corlith::guid mUpgradeDownloadId;
    corlith::guid mMinimalInstallerDownloadId;
};
