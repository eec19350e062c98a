/*
 * Fetches the upgrade manifest, takes package locations and checksums from it, and checks the
 * SHA-256 of a finished download before reporting success. The fetch stores the manifest and the
 * downloads read their URL and checksum from that stored state, so a fetch has to succeed first.
 * The adapter does the transfers: a finished progress report leads to the integrity check and
 * onSuccess, a failed completion to onFailure. One mutex guards the stored manifest data and is
 * released before the caller's callbacks run, because a callback may start a download that locks
 * it again.
 */
#include "products/web-installer/Engine/DownloadManager.h"

#include <exception>
#include <map>
#include <utility>

#include "Adapters/UpgradeAdapter/IUpgradeAdapter.h"
#include "Adapters/UpgradeAdapter/LoggableUrl.h"
#include "Adapters/UpgradeAdapter/UpgradeCheckParams.h"
#include "Base/Random.h"
#include "Base/StringUtils.h"
#include "Core/Assert.h"
#include "Core/LogMacros.h"
#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "Network/Requests/WrittenFileDigest.h"
#include "Utilities/MacOSUtils.h"
#include "Utilities/PublishingUtils.h"
#include "Utilities/SystemUtilsOSUtils.h"
#include "products/web-installer/Engine/ICorlithSetupManager.h"
#include "products/web-installer/Engine/IWebInstallerTelemetry.h"

namespace webinstaller {
namespace {

constexpr const char* kProductId = "HalvoBrumoDesktop";
constexpr const char* kClientVersion = "webInstaller";
constexpr const char* kCompatibilityVersion = "1";
// What getModelInfo answers when the machine's architecture has no entry in its table; the same
// text as the X86_64 entry.
constexpr const char* kDefaultModel = "macos";
constexpr size_t kRequestNonceLength = 37;

// The upgrade request's "r": a fresh value per request that the service can tell requests
// apart by. It carries nothing secret, so the shared generator serves.
std::string makeRequestNonce() {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string nonce;
    nonce.reserve(kRequestNonceLength);
    for (size_t i = 0; i < kRequestNonceLength; ++i) {
        // sizeof counts the terminating NUL, so the array holds 63 characters and the upper bound
        // is 63 - 2 = 61, the index of '9'. That keeps the NUL out of the nonce even if the bound
        // is inclusive.
        nonce += kAlphabet[corlith::rand(0, static_cast<int>(sizeof(kAlphabet)) - 2, false)];
    }
    return nonce;
}

}  // namespace

DownloadManager::DownloadManager(const std::shared_ptr<IWebInstallerTelemetry>& webInstallerTelemetry,
                                 const DownloadManagerPlatformConfig& platformConfig, bool minimalInstallerSupported)
    : mWebInstallerTelemetry(webInstallerTelemetry),
      mPlatformConfig(platformConfig),
      mMinimalInstallerSupported(minimalInstallerSupported) {
    CORLITH_ASSERT(mWebInstallerTelemetry);
}

// Must run before a fetch, download or cancel: those use the adapter, and getModelInfo uses the
// setup manager, without a null check of their own.
void DownloadManager::init(const std::shared_ptr<ICoreFramework>& coreFramework,
                           const std::shared_ptr<IUpgradeAdapter>& upgradeAdapter,
                           std::shared_ptr<ICorlithSetupManager> corlithSetupManager) {
    mCoreFramework = coreFramework;
    mUpgradeAdapter = upgradeAdapter;
    mCorlithSetupManager = std::move(corlithSetupManager);
    CORLITH_ASSERT(mCoreFramework);
    CORLITH_ASSERT(mUpgradeAdapter);
    CORLITH_ASSERT(mCorlithSetupManager);
}

// --- Manifest ---

void DownloadManager::fetchDownloadInfo(const std::string& channel, bool useMinimalVersion,
                                        const std::function<void(const AppManifestInfo&)>& onSuccess,
                                        const FailureCallback& onFailure) {
    UpgradeCheckParams params;
    params.channel = channel;
    params.compatibilityVersion = kCompatibilityVersion;
    params.productId = kProductId;
    params.clientVersion = kClientVersion;
    params.model = getModelInfo();
    params.useFullUrl = true;
    // Without a partner organisation the request carries an empty string rather than failing.
    params.partnerOrgId = PublishingUtils::getPartnerOrgId().value_or(std::string());
    params.r = makeRequestNonce();
    params.osVersion = SystemUtils::OSUtils::getOSVersion();

    // The check may answer after this object is gone, so the callback holds only a weak reference;
    // in that case neither onSuccess nor onFailure is called. weak_from_this needs the manager to
    // be owned by a shared_ptr, otherwise the lock would fail and the answer would be dropped.
    std::weak_ptr<DownloadManager> weakSelf = weak_from_this();
    mUpgradeAdapter->checkForUpgrade(
        params, [weakSelf, useMinimalVersion, onSuccess, onFailure](
                    UpgradeCallbackErrorCode code, const AppManifestInfo& info, const corlith::Result& result) {
            if (auto self = weakSelf.lock()) {
                self->onUpgradeChecked(code, info, result, useMinimalVersion, onSuccess, onFailure);
            }
        });
}

void DownloadManager::onUpgradeChecked(UpgradeCallbackErrorCode code, const AppManifestInfo& info,
                                       const corlith::Result& result, bool useMinimalVersion,
                                       const std::function<void(const AppManifestInfo&)>& onSuccess,
                                       const FailureCallback& onFailure) {
    // The stored manifest is replaced only after a successful check, so a failed one leaves the
    // earlier values in place.
    if (code != UpgradeCallbackErrorCode::Success) {
        const std::string message = "Failed to fetch upgrade info, tracking id: " + result.trackingId();
        sendFailure(TelemetryResultCodes::FetchDownloadInfoFailed, message, result.errorCode(),
                    result.httpStatusCode());
        onFailure(TelemetryResultCodes::FetchDownloadInfoFailed);
        return;
    }

    {
        std::lock_guard<std::mutex> lock(mManifestMutex);
        mManifest = info;
    }
    // Set before the component lookups, so telemetry sent for a missing component already has the
    // bundle version.
    mWebInstallerTelemetry->setAppBundleVersion(info.version);

    if (useMinimalVersion) {
        // parseManifestComponents locks mManifestMutex itself, and std::mutex is not recursive:
        // calling it with the mutex held would deadlock.
        const std::optional<ComponentDownloadInfo> component =
            parseManifestComponents(mPlatformConfig.minimalVersionTag);
        if (!component) {
            reportMissingComponent(TelemetryResultCodes::MissingMinimalVersionComponent,
                                   mPlatformConfig.minimalVersionTag, onFailure);
            return;
        }
        AppManifestInfo manifest;
        {
            // The component's version, location and checksum replace the top-level ones, so a
            // later downloadUpgradeArchive fetches the minimal version without knowing about the
            // choice. The three change under one lock, so no reader pairs one package's URL with
            // another's checksum.
            std::lock_guard<std::mutex> lock(mManifestMutex);
            mManifest.version = component->version;
            mManifest.packageLocation = component->location;
            mManifest.checksum = component->checksum;
            manifest = mManifest;
        }
        // Replaces the version set above, since the bundle to be installed is now the component's.
        mWebInstallerTelemetry->setAppBundleVersion(manifest.version);
        onSuccess(manifest);
        return;
    }

    if (mMinimalInstallerSupported) {
        // Looked up during the fetch so that a manifest without the installer fails here, before a
        // download is started. The minimal-version path has returned by now and leaves these
        // fields as they were.
        const std::optional<ComponentDownloadInfo> component =
            parseManifestComponents(mPlatformConfig.minimalInstallerTag);
        if (!component) {
            reportMissingComponent(TelemetryResultCodes::MissingStubMsiComponent, mPlatformConfig.minimalInstallerTag,
                                   onFailure);
            return;
        }
        // Held to the end of this block only; the next block locks the same mutex again.
        std::lock_guard<std::mutex> lock(mManifestMutex);
        mMinimalInstallerLocation = component->location;
        mMinimalInstallerChecksum = component->checksum;
    }

    AppManifestInfo manifest;
    {
        // Copied under the lock so that onSuccess gets a consistent manifest and runs with the
        // mutex free.
        std::lock_guard<std::mutex> lock(mManifestMutex);
        manifest = mManifest;
    }
    onSuccess(manifest);
}

// The request itself succeeded, so there is no lower-level error to pass on: the installer's own
// code doubles as the error code and the HTTP status is 0.
void DownloadManager::reportMissingComponent(TelemetryResultCodes code, const std::string& tag,
                                             const FailureCallback& onFailure) const {
    const std::string message = "Could not find a " + tag + " component in the upgrade manifest";
    sendFailure(code, message, static_cast<int>(code), 0);
    onFailure(code);
}

std::optional<ComponentDownloadInfo> DownloadManager::parseManifestComponents(const std::string& tag) {
    // Takes the lock itself and returns copies, so the result stays valid if the manifest is
    // replaced. The first component in manifest order with an exactly equal tag wins; with
    // components tagged {a}, {b, c} and {c}, asking for "c" gives the second.
    std::lock_guard<std::mutex> lock(mManifestMutex);
    for (const ManifestComponent& component : mManifest.components) {
        for (const std::string& candidate : component.tags) {
            if (candidate == tag) {
                return ComponentDownloadInfo{component.version, component.location, component.checksum};
            }
        }
    }
    return std::nullopt;
}

// An installed client's architecture takes precedence over the machine's, so the request names the
// architecture that client already has.
std::string DownloadManager::getModelInfo() const {
    if (std::optional<std::string> installed = mCorlithSetupManager->getInstalledArchitecture()) {
        CORLITH_LOG_INFO("Using existing client architecture [" << *installed << "]");
        return *installed;
    }

    MacOSUtils::MachineArch arch = MacOSUtils::getMachineArch();
    // Under Rosetta the installer is an Intel process on an Apple silicon machine, so the detected
    // architecture is overridden and the model becomes "macos_arm" instead of "macos".
    if (MacOSUtils::isRunningUnderRosetta()) {
        CORLITH_LOG_INFO("Installer running under Rosetta, update architecture (arm)");
        arch = MacOSUtils::MachineArch::Arm64;
    }
    static const std::map<MacOSUtils::MachineArch, std::string> kModels = {
        {MacOSUtils::MachineArch::X86_64, "macos"},
        {MacOSUtils::MachineArch::Arm64, "macos_arm"},
    };
    auto found = kModels.find(arch);
    const bool validArch = found != kModels.end();
    // The branch below still handles an unknown architecture where the assertion does not stop the
    // process.
    CORLITH_ASSERT(validArch);
    if (!validArch) {
        CORLITH_LOG_ERROR("Unknown machine='" << static_cast<int>(arch) << "'. Falling back to " << kDefaultModel);
        return kDefaultModel;
    }
    return found->second;
}

// --- Downloads ---

void DownloadManager::downloadUpgradeArchive(const std::string& path, const ProgressCallback& progress,
                                             const SuccessCallback& onSuccess, const FailureCallback& onFailure) {
    std::string url;
    std::string checksum;
    {
        // Both values are read under one lock so they belong to the same manifest; the lock ends
        // before the adapter is called.
        std::lock_guard<std::mutex> lock(mManifestMutex);
        url = mManifest.packageLocation;
        checksum = mManifest.checksum;
    }
    download(url, path, checksum, ComponentType::Upgrade, progress, onSuccess, onFailure);
}

void DownloadManager::downloadMinimalInstaller(const std::string& path, const ProgressCallback& progress,
                                               const SuccessCallback& onSuccess, const FailureCallback& onFailure) {
    std::string url;
    std::string checksum;
    {
        // These fields are filled by onUpgradeChecked when a minimal installer is supported and
        // the minimal version was not requested.
        std::lock_guard<std::mutex> lock(mManifestMutex);
        url = mMinimalInstallerLocation;
        checksum = mMinimalInstallerChecksum;
    }
    download(url, path, checksum, ComponentType::MinimalInstaller, progress, onSuccess, onFailure);
}

// Needs all three: the result failed, it is a client-side error, and its code is the request
// manager's output-file code. Testing the code alone could match an equal number from another kind
// of error.
bool DownloadManager::isLocalWriteFailure(const corlith::Result& result) {
    return !result && result.isClientError() &&
           result.errorCode() == network::toCode(network::RequestManagerError::OutputFile);
}

bool DownloadManager::lastDownloadFailedOnLocalWrite() const { return mLastFailureWasLocalWrite; }

void DownloadManager::download(const std::string& url, const std::string& path, const std::string& sha256,
                               const ComponentType& type, const ProgressCallback& progress,
                               const SuccessCallback& onSuccess, const FailureCallback& onFailure) {
    // Both values describe one download and start afresh here. Since progress starts at 0, an
    // initial report of 0 percent is not passed on.
    mLastProgress = 0;
    mLastFailureWasLocalWrite = false;
    if (type != ComponentType::Upgrade && type != ComponentType::MinimalInstaller) {
        CORLITH_LOG_ERROR("Download for given component from manifest not implemented!");
        return;
    }

    // The handlers capture copies of the strings and callbacks because they can outlive this call,
    // and url, path and sha256 are references to the caller's variables. As with the manifest
    // check, reports that arrive after the manager is gone are dropped.
    std::weak_ptr<DownloadManager> weakSelf = weak_from_this();
    const ComponentType kind = type;
    // Made as the file is written, so the check costs nothing once the last byte is in.
    auto digest = std::make_shared<network::WrittenFileDigest>();
    IUpgradeAdapter::DownloadProgressCallback progressHandler = [weakSelf, url, path, sha256, kind, progress, onSuccess,
                                                                 onFailure,
                                                                 digest](unsigned long percent, bool finished) {
        if (auto self = weakSelf.lock()) {
            self->onDownloadProgress(percent, finished, url, path, sha256, *digest, kind, progress, onSuccess,
                                     onFailure);
        }
    };
    IUpgradeAdapter::DownloadCompletionCallback completionHandler = [weakSelf, kind,
                                                                     onFailure](DownloadUpgradeResult result) {
        if (auto self = weakSelf.lock()) self->onDownloadCompleted(result, kind, onFailure);
    };

    if (kind == ComponentType::Upgrade) {
        // The adapter gets the same digest object that the progress handler reads once the
        // download has finished; shared ownership keeps it alive for both.
        mUpgradeAdapter->downloadUpgrade(url, path, progressHandler, completionHandler, digest);
    } else {
        mUpgradeAdapter->downloadMinimalInstaller(url, path, progressHandler, completionHandler, digest);
    }
}

void DownloadManager::onDownloadProgress(unsigned long percent, bool finished, const std::string& url,
                                         const std::string& path, const std::string& sha256,
                                         network::WrittenFileDigest& digest, ComponentType type,
                                         const ProgressCallback& progress, const SuccessCallback& onSuccess,
                                         const FailureCallback& onFailure) {
    // Repeated percentages are filtered out: reports of 0, 5, 5, 6 call progress with 5 and then
    // 6.
    if (percent != mLastProgress) {
        CORLITH_LOG_DEBUG("Download Progress: " << percent << "%");
        if (progress) progress(static_cast<int>(percent));
        mLastProgress = percent;
    }
    // Independent of the filter above: a finishing report that repeats 100 percent still goes on
    // to the integrity check.
    if (!finished) return;

    CORLITH_LOG_DEBUG("Download finished for file: " << path);
    // doIntegrityCheck has already called onFailure when it answers false, so this only stops;
    // calling it here would fail the step twice.
    if (!doIntegrityCheck(url, path, sha256, digest, onFailure)) return;
    if (static_cast<int32_t>(type) > 1) {
        CORLITH_LOG_ERROR("Unknown component type, downloadFinished callback executed without UpgradeStatus");
    }
    onSuccess();
}

void DownloadManager::onDownloadCompleted(const DownloadUpgradeResult& result, ComponentType type,
                                          const FailureCallback& onFailure) {
    // Tested before the result, so the error a cancelled transfer ends with is reported as a
    // cancellation and not as a failed download. Only telemetry is told: onFailure is not called,
    // and the caller that cancelled must not wait for it.
    if (mCanceled) {
        switch (type) {
            case ComponentType::Upgrade:
                sendFailure(TelemetryResultCodes::InstallationCancelled, "Download app bundle process canceled", 0, 0);
                break;
            case ComponentType::MinimalInstaller:
                sendFailure(TelemetryResultCodes::InstallationCancelled, "Download minimal installer process canceled",
                            0, 0);
                break;
            default: CORLITH_LOG_ERROR("Unknown download type canceled!"); break;
        }
        return;
    }
    // A success was handled when the last progress report came.
    if (result.success) return;

    // These values remain only for a component type without a case below.
    TelemetryResultCodes code = TelemetryResultCodes::UnknownError;
    std::string text = "Unknown component";
    switch (type) {
        case ComponentType::Upgrade:
            code = TelemetryResultCodes::HalvoDownloadFailed;
            text = "Upgrade package";
            break;
        case ComponentType::MinimalInstaller:
            code = TelemetryResultCodes::MinimalInstallerDownloadFailed;
            text = "MinimalInstaller";
            break;
        default: CORLITH_LOG_ERROR("Unknown download type failed!"); break;
    }
    std::string message = text + " download Failed, cdn tracking id: " + result.trackingText;
    // The download's own code stays what is reported; the system's words say why the file
    // could not be written, and the front end tells the user about the disk, not the network.
    const bool localWrite = isLocalWriteFailure(result.result);
    if (localWrite) {
        // A full disk could give "Upgrade package download Failed, cdn tracking id: X, the
        // download could not be written: No space left on device".
        const std::string systemError = result.result.message();
        message += ", the download could not be written: " + (systemError.empty() ? "unknown error" : systemError);
        CORLITH_LOG_ERROR(message);
    }
    // Set before onFailure, because the callback may ask lastDownloadFailedOnLocalWrite to choose
    // what to tell the user.
    mLastFailureWasLocalWrite = localWrite;
    sendFailure(code, message, result.result.errorCode(), result.result.httpStatusCode());
    onFailure(code);
}

bool DownloadManager::doIntegrityCheck(const std::string& url, const std::string& path, const std::string& sha256,
                                       network::WrittenFileDigest& digest, const FailureCallback& onFailure) const {
    // The manifest's URLs are signed: neither the log nor telemetry gets the signature.
    const std::string where = "\"" + transport::LoggableUrl::of(url) + "\" (" + path + ")";
    // Tells the catch block whether onFailure has been started, so that an exception from the
    // callback is not mistaken for one from the hashing.
    bool failureHandedOn = false;
    try {
        std::string computed;
        uint64_t hashed = 0;
        if (const std::error_code error = digest.sha256(computed, hashed)) {
            // The file could not be read back (a failing disk, no memory): that names its cause
            // and is no digest that differs, which would have the archive taken for a wrong one.
            CORLITH_LOG_ERROR(where << ": the file's SHA-256 could not be computed: " << error.message());
            sendFailure(TelemetryResultCodes::Sha256Failed, where + ": SHA256 Function failed, " + error.message(),
                        static_cast<int>(TelemetryResultCodes::Sha256Failed), 0);
            failureHandedOn = true;
            onFailure(TelemetryResultCodes::Sha256Failed);
            return false;
        }
        // Hex digits may differ in case between the manifest and the computed digest: "AB12" and
        // "ab12" count as equal.
        if (StringUtils::toLower(computed) == StringUtils::toLower(sha256)) {
            CORLITH_LOG_INFO(where << ": integrity check passed!");
            return true;
        }
        CORLITH_LOG_WARN("expected: " << sha256 << ", got: " << computed);
        sendFailure(TelemetryResultCodes::InvalidSha256, where + ": integrity check failed",
                    static_cast<int>(TelemetryResultCodes::InvalidSha256), 0);
        // Set after the telemetry call and before the callback: if sendFailure throws, the handler
        // below still calls onFailure; if onFailure throws, it does not call it again.
        failureHandedOn = true;
        onFailure(TelemetryResultCodes::InvalidSha256);
        return false;
    } catch (const std::exception& e) {
        if (failureHandedOn) {
            // The failure callback has run already; a second one would finish the step twice.
            CORLITH_LOG_ERROR(where << ": failure callback threw: " << e.what());
            return false;
        }
        // Reached when something other than the callback threw; the file counts as unverified and
        // the step fails.
        sendFailure(TelemetryResultCodes::Sha256Failed, where + ": SHA256 Function failed, " + e.what(),
                    static_cast<int>(TelemetryResultCodes::Sha256Failed), 0);
        onFailure(TelemetryResultCodes::Sha256Failed);
        return false;
    }
}

void DownloadManager::cancelUpgradeArchiveDownload() {
    // Set before the adapter is told, so a completion that arrives during the cancel call already
    // sees it. Both kinds of download share the flag.
    mCanceled = true;
    mUpgradeAdapter->cancelUpgradeDownload();
}

void DownloadManager::cancelMinimalInstallerDownload() {
    mCanceled = true;
    mUpgradeAdapter->cancelMinimalInstallerDownload();
}

// The result carries the installer's own code and message, while errorCode and httpStatusCode
// describe the underlying cause. Callers without an HTTP exchange to report pass 0 as the status.
void DownloadManager::sendFailure(TelemetryResultCodes code, const std::string& message, int errorCode,
                                  int httpStatusCode) const {
    mWebInstallerTelemetry->sendResult(corlith::Result::FailedResult(static_cast<int>(code), message, std::string()),
                                       errorCode, httpStatusCode);
}

}  // namespace webinstaller
