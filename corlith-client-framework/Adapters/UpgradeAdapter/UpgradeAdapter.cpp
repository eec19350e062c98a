/*
 * Runs upgrade checks and package downloads over the network manager, each as a request plus a
 * handler that turns the network's report into the caller's callbacks. A check goes from request
 * builder to network, and a JSON answer then passes through extractChannelInfo, which parses and
 * validates it. Both download kinds share one path and differ in their texts and in the id slot
 * they fill. Those slots are the state that downloads and cancels share, under a mutex. A check's
 * handler needs the adapter alive when the answer comes; a download's handler does not.
 */
#include "Adapters/UpgradeAdapter/UpgradeAdapter.h"

#include <chrono>
#include <utility>
#include <vector>

#include <cpprest/json.h>

#include "Adapters/UpgradeAdapter/AppManifestParser.h"
#include "Adapters/UpgradeAdapter/AppManifestRequestBuilder.h"
#include "Adapters/UpgradeAdapter/AppManifestValidator.h"
#include "Adapters/UpgradeAdapter/LoggableUrl.h"
#include "Base/StringUtils.h"
#include "Core/Assert.h"
#include "Core/ICoreFramework.h"
#include "Core/ILifecycleManager.h"
#include "Core/LogMacros.h"
#include "Core/Result.h"
#include "Core/SourceLocation.h"
#include "Network/Interfaces/INetworkManager.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/RestRequest.h"

namespace {

// The service's error code for a channel whose releases are paused.
constexpr int32_t kChannelPausedErrorCode = 21404001;
constexpr uint16_t kHttpNotFound = 404;
constexpr uint16_t kHttpNoContent = 204;
constexpr std::chrono::seconds kDownloadTimeout{30};

// Any value but Upgrade gets the second text, in line with how download narrows the type.
const char* kindText(ComponentType type) {
    return type == ComponentType::Upgrade ? "software upgrade" : "stub installer";
}

const char* telemetryAction(ComponentType type) {
    return type == ComponentType::Upgrade ? "DownloadUpgrade" : "HalvoStub";
}

}  // namespace

std::shared_ptr<IUpgradeAdapter> IUpgradeAdapter::CreateInstance(corlith::handle<ICoreFramework> coreFramework) {
    // Shared ownership is required here: without it weak_from_this yields an empty pointer, and
    // checkForUpgrade would drop each answer without calling back.
    return std::make_shared<UpgradeAdapter>(coreFramework);
}

UpgradeAdapter::UpgradeAdapter(const corlith::handle<ICoreFramework>& coreFramework)
    : mNetworkManager(coreFramework.lockOrThrow()->getNetworkManager()), mCoreFramework(coreFramework) {}

void UpgradeAdapter::checkForUpgrade(const UpgradeCheckParams& params, UpgradeCheckCallback callback) {
    CORLITH_LOG_DEBUG("Channel: " << params.channel << " , model: " << params.model
                                  << " , clientVersion: " << params.clientVersion);

    transport::AppManifestRequestParams requestParams;
    requestParams.productId = params.productId;
    requestParams.channel = StringUtils::toLower(params.channel);
    requestParams.model = params.model;
    requestParams.osVersion = params.osVersion;
    requestParams.myVersion = params.clientVersion;
    requestParams.myCompatibilityVersion = params.compatibilityVersion;
    requestParams.partnerOrgId = params.partnerOrgId;
    requestParams.r = params.r;
    requestParams.userId = "@me";
    requestParams.telemetryEventName = "checkForUpgrade";
    requestParams.useFullUrl = params.useFullUrl;
    network::RestRequest request = transport::AppManifestRequestBuilder::buildRequest(requestParams);
    request.uriLogLevel = network::UriLogLevel::BaseOnly;

    // The token is dropped only when the manager is an authenticated one and nobody is logged in.
    // In the other cases the request keeps the token setting it was built with.
    if (!mNetworkManager.lockOrThrow()->isNonAuthenticated()) {
        if (!mCoreFramework.lockOrThrow()->getLifecycleManager().lockOrThrow()->isLoggedIn()) {
            CORLITH_LOG_DEBUG("User is not logged in");
            request.requestToken = network::RequestToken::None;
        }
    }

    // A weak pointer lets the adapter be destroyed while a check is pending; a shared one would
    // keep it alive until the answer. The callback and params are copied into the handler because
    // it runs after this call has returned.
    std::weak_ptr<UpgradeAdapter> weakSelf = weak_from_this();
    auto handler = [callback, params, weakSelf](const network::RestResponse& response) {
        std::shared_ptr<UpgradeAdapter> self = weakSelf.lock();
        if (!self) return;

        if (response.errorHappened()) {
            // Both values must match: a 404 with any other error code is reported as
            // MetadataDownloadError.
            if (response.httpStatusCode() == kHttpNotFound && response.errorCode() == kChannelPausedErrorCode) {
                CORLITH_LOG_WARN("Channel is paused.");
                callback(UpgradeCallbackErrorCode::ChannelPaused, AppManifestInfo(), response.result());
            } else {
                CORLITH_LOG_WARN("Error during downloading metadata file for upgrade from microservice.");
                callback(UpgradeCallbackErrorCode::MetadataDownloadError, AppManifestInfo(), response.result());
            }
            return;
        }

        if (response.httpStatusCode() != kHttpNoContent && response.hasJson()) {
            AppManifestInfo info;
            // Set in the caller's letter case, although the request carries the lower-cased name.
            info.channel = params.channel;
            const UpgradeCallbackErrorCode code = self->extractChannelInfo(response.json(), params.model, info);
            // NoUpdate also hands over info, since the client flags and check-back time may be
            // filled in without a manifest.
            if (code == UpgradeCallbackErrorCode::Success || code == UpgradeCallbackErrorCode::NoUpdate) {
                callback(code, info, corlith::Result::SuccessfulResult(0));
            } else {
                CORLITH_LOG_WARN("Could not extract channel info from manifest file: " << static_cast<int32_t>(code));
                // The partly filled info is withheld, so a manifest that failed validation does
                // not reach the caller. The code doubles as the client error number: a wrong model
                // gives 45002 in both.
                callback(code, AppManifestInfo(), corlith::Result::FailedResultClientError(static_cast<int>(code)));
            }
            return;
        }

        // Reached for a 204 and also for any other successful answer without JSON; both count as
        // no update, not as an error.
        CORLITH_LOG_DEBUG("Received 204 No Content response from the server... No update currently available.");
        callback(UpgradeCallbackErrorCode::NoUpdate, AppManifestInfo(), corlith::Result::SuccessfulResult(0));
    };

    mNetworkManager.lockOrThrow()->httpRestRequest(request, handler, CORLITH_LOCATION);
}

UpgradeCallbackErrorCode UpgradeAdapter::extractChannelInfo(const web::json::value& document,
                                                            const std::string& expectedModel,
                                                            AppManifestInfo& info) const {
    // Flags and check-back time must be read before extractInfo, because the return for a missing
    // manifest would otherwise skip them.
    if (std::optional<transport::ClientFlags> flags = transport::AppManifestParser::parseClientFlags(document)) {
        info.forcedInstall = flags->forcedInstall;
    }
    const int64_t checkBackIn = transport::AppManifestParser::parseWhen(document);
    // Zero or a negative time leaves the value already in info untouched.
    if (checkBackIn > 0) info.checkBackIn = checkBackIn;

    if (!transport::AppManifestParser::extractInfo(document, info)) return UpgradeCallbackErrorCode::NoUpdate;

    CORLITH_LOG_DEBUG("Version: " << info.version << ", platform: " << info.model << ", url: "
                                  << transport::LoggableUrl::of(info.packageLocation) << ", sha256: " << info.checksum
                                  << " checkbackIn: " << info.checkBackIn << "ms, clientFlags: "
                                  << "forcedInstall: " << (info.forcedInstall ? 1 : 0));
    return transport::AppManifestValidator::validateAppManifestInfo(expectedModel, info);
}

void UpgradeAdapter::downloadUpgrade(const std::string& url, const std::string& path, DownloadProgressCallback progress,
                                     DownloadCompletionCallback completion,
                                     std::shared_ptr<network::WrittenFileDigest> digest) {
    download(url, path, std::move(progress), std::move(completion), ComponentType::Upgrade, std::move(digest));
}

void UpgradeAdapter::downloadMinimalInstaller(const std::string& url, const std::string& path,
                                              DownloadProgressCallback progress, DownloadCompletionCallback completion,
                                              std::shared_ptr<network::WrittenFileDigest> digest) {
    download(url, path, std::move(progress), std::move(completion), ComponentType::MinimalInstaller, std::move(digest));
}

void UpgradeAdapter::download(const std::string& url, const std::string& path, DownloadProgressCallback progress,
                              DownloadCompletionCallback completion, ComponentType type,
                              std::shared_ptr<network::WrittenFileDigest> digest) {
    // Narrowing the type first makes the log text, telemetry action and id slot agree: a value of
    // 7 is handled as MinimalInstaller throughout.
    if (type != ComponentType::Upgrade) type = ComponentType::MinimalInstaller;
    const std::string kind = kindText(type);
    // The handler captures this shortened form, so its later log lines do not show the query
    // either; the request itself gets the full URL.
    const std::string shownUrl = transport::LoggableUrl::of(url);
    CORLITH_LOG_DEBUG("Attempting to download " << kind << " with URL " << shownUrl << " to path: " << path);

    network::DataTransferRequest request(url, path, network::DataTransferRequest::DataFilter(),
                                         network::DataTransferTelemetry("UpgradeService", telemetryAction(type)),
                                         kDownloadTimeout);
    // The archive comes from the content-delivery network: it carries no access token and
    // gets no pinning callback, while the chain and host checks of the connection stay on.
    request.token = network::RequestToken::None;
    request.checkCertificateChain = false;
    request.cancellationGuid = corlith::guid::generateGuid();
    request.writtenFileDigest = std::move(digest);
    {
        // The id is stored before the request starts, so a cancel issued right after this call
        // finds it. It replaces the id of an earlier download of the same kind, which keeps
        // running but can no longer be cancelled here. The lock ends before the network call.
        std::lock_guard<std::mutex> lock(mDownloadIdsMutex);
        (type == ComponentType::Upgrade ? mUpgradeDownloadId : mMinimalInstallerDownloadId) = request.cancellationGuid;
    }

    // Captures copies and no pointer to the adapter, so a download still reports its end after the
    // adapter is gone.
    auto handler = [shownUrl, kind, progress, completion](int percent, network::FinishedFlag finished,
                                                          const std::vector<uint8_t>&, const std::string& text,
                                                          const corlith::Result& result) {
        const bool isFinished = finished.get();
        // Failure is tested before the finished flag, so a failed report goes to completion
        // whether or not it is marked finished.
        if (!result) {
            CORLITH_LOG_ERROR("Error during downloading " << kind << " with URL: " << shownUrl);
            completion(DownloadUpgradeResult{false, percent, text, result});
            return;
        }
        if (!isFinished) {
            CORLITH_ASSERT(result.errorCode() == 0 && !isFinished);
            // A negative percentage becomes 0, because converting -1 to unsigned long would give
            // the type's largest value.
            progress(static_cast<unsigned long>(percent < 0 ? 0 : percent), false);
            return;
        }
        CORLITH_LOG_INFO("Successfully downloaded " << kind << " from URL: " << shownUrl);
        // The finished progress report comes before completion, so completion is the last callback
        // of a successful download. It gets the percentage as reported, without the lower limit of
        // 0.
        progress(static_cast<unsigned long>(percent < 0 ? 0 : percent), true);
        completion(DownloadUpgradeResult{true, percent, text, result});
    };

    mNetworkManager.lockOrThrow()->downloadContentToFile(request, handler, CORLITH_LOCATION);
}

corlith::guid UpgradeAdapter::downloadId(ComponentType type) const {
    // Returns a copy made under the lock, so the mutex is already free when the cancel reaches the
    // network manager.
    std::lock_guard<std::mutex> lock(mDownloadIdsMutex);
    return type == ComponentType::Upgrade ? mUpgradeDownloadId : mMinimalInstallerDownloadId;
}

void UpgradeAdapter::cancelUpgradeDownload() {
    // Before any download of this kind, the id passed on is the default-constructed one.
    mNetworkManager.lockOrThrow()->attemptToCancelRequest(downloadId(ComponentType::Upgrade));
}

void UpgradeAdapter::cancelMinimalInstallerDownload() {
    mNetworkManager.lockOrThrow()->attemptToCancelRequest(downloadId(ComponentType::MinimalInstaller));
}
