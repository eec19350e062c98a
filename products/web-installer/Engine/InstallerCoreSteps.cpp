// The installer core's steps: prior installation, manifest, download, extraction, clean-up
// and cancellation.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>

#include "Adapters/UpgradeAdapter/AppManifestInfo.h"
#include "Base/StringUtils.h"
#include "Core/Assert.h"
#include "Core/Guid.h"
#include "Core/IFileUtils.h"
#include "Core/LogMacros.h"
#include "Core/Result.h"
#include "Core/TimeUtils.h"
#include "products/web-installer/Engine/ICorlithSetupManager.h"
#include "products/web-installer/Engine/IDownloadManager.h"
#include "products/web-installer/Engine/IWebInstallerTelemetry.h"
#include "products/web-installer/Engine/InstallContext.h"
#include "products/web-installer/Engine/InstallerCore.h"
#include "products/web-installer/Engine/ZipUtils.h"
#include "products/web-installer/SevenZip/SevenZipError.h"

namespace webinstaller {

namespace {

// Carries a run through checking for an installed client, fetching the manifest, downloading,
// unpacking and cleaning up. Steps pass control on through done or an answer function and share
// data through the held manifest and the generated file names, so manifest and download have to
// come before the unpacking. A failed or cancelled step ends without calling done. Cancelling
// raises one flag that the steps test and the archive code is given a way to ask for; beginRun
// lowers it for another run. While an archive is unpacked, a second thread turns its byte counts
// into progress reports.
constexpr auto kProgressInterval = std::chrono::milliseconds(400);
constexpr const char* kDefaultExtractionFailure = "Upgrade archive extraction failed.";

std::string reasonText(int32_t reason) {
    switch (reason) {
        case 1: return "Original install location empty";
        case 2: return "Original install location does not exist";
        case 3: return "No executable found in original install location";
        default: return std::string();
    }
}

}  // namespace

// --- Prior installation ---

IInstallerCore::InstallationStatus InstallerCore::isHalvoInstalled() const {
    const ICorlithSetupManager::InstallationStatus status = mCorlithSetupManager->getInstalledStatus();
    if (status.second != 0 && mWebInstallerTelemetry) {
        InstallContext context;
        const std::string reason = reasonText(status.second);
        if (!reason.empty()) context.originalInstallationIssue = reason;
        mWebInstallerTelemetry->updateContext(context);
    }
    return status.first;
}

std::pair<TelemetryResultCodes, std::string> InstallerCore::getPriorInstallationTelemetryCodes() const {
    switch (isHalvoInstalled()) {
        case ICorlithSetupManager::kInstalledByAdministrator:
            return {TelemetryResultCodes::AlreadyAdminInstalledApplication, "Already admin installed application"};
        case ICorlithSetupManager::kNotInstalled: return {TelemetryResultCodes::Success, std::string()};
        default: return {TelemetryResultCodes::AlreadyUserInstalledApplication, "Already user installed application"};
    }
}

// Answers directly on this thread when the local state decides the matter, otherwise out of the
// manifest fetch. If the core is destroyed during the fetch, answer is not called.
void InstallerCore::checkPriorInstallation(const std::function<void(PriorInstallationState)>& answer) {
    const InstallationStatus status = isHalvoInstalled();
    if (status == ICorlithSetupManager::kInstallationUnknown) {
        answer(PriorInstallationState::Unknown);
        return;
    }
    int32_t unset = -1;
    // Only the first conclusive check sets this: -1 becomes 1 or 0, and a later check leaves it.
    // Otherwise a retry after this run had installed the client would turn 1 into 0, and
    // launchHalvo would replace the correlation id.
    mPriorInstallation.compare_exchange_strong(unset, status == ICorlithSetupManager::kNotInstalled ? 1 : 0);

    std::string installedVersion;
    if (status != ICorlithSetupManager::kNotInstalled) installedVersion = mCorlithSetupManager->getInstalledVersion();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mInstalledVersion = installedVersion;
    }
    if (installedVersion.empty()) {
        answer(PriorInstallationState::NotInstalled);
        return;
    }

    if (mWebInstallerTelemetry) {
        InstallContext context;
        context.priorInstallation = true;
        context.fromVersion = installedVersion;
        mWebInstallerTelemetry->updateContext(context);
        const auto codes = getPriorInstallationTelemetryCodes();
        // Sent straight to telemetry and not through reportTelemetry, which would also call the
        // error callback and make an installed client look like a failed run.
        mWebInstallerTelemetry->sendResult(
            corlith::Result::FailedResult(static_cast<int>(codes.first), codes.second, std::string()), 0, 0);
    }

    if (mCorlithSetupManager->isUpgradeDisabled()) {
        CORLITH_LOG_INFO("Skipping upgrade as it was disabled!");
        answer(PriorInstallationState::UpToDate);
        return;
    }

    std::string channel;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        channel = mReleaseChannel;
    }
    const std::weak_ptr<InstallerCore> weakSelf = weak_from_this();
    fetchDownloadInfo(
        channel, true,
        [weakSelf, answer, installedVersion] {
            auto self = weakSelf.lock();
            if (!self) return;
            const std::shared_ptr<AppManifestInfo> manifest = self->heldManifest();
            const bool newer = manifest && StringUtils::greaterVersion(manifest->version, installedVersion);
            // Together with mAppBundleUnpacked this decides in launchHalvo whether the running
            // client is closed. A missing manifest counts as not newer.
            self->mNewerVersionFound = newer;
            if (!newer) {
                answer(PriorInstallationState::UpToDate);
                return;
            }
            if (self->mWebInstallerTelemetry) {
                InstallContext context;
                context.toVersion = manifest->version;
                self->mWebInstallerTelemetry->updateContext(context);
            }
            // A plain store over the 0 that the first check left: with an upgrade the launch keeps
            // the embedded correlation id, as after a new installation.
            self->mPriorInstallation = 1;
            answer(PriorInstallationState::UpgradeAvailable);
        },
        [weakSelf, answer](TelemetryResultCodes) {
            // The download manager has reported the failure; the installed client stays.
            if (weakSelf.lock()) answer(PriorInstallationState::UpToDate);
        });
}

// --- Manifest and download ---

void InstallerCore::fetchDownloadInfo(const std::string& channel, bool useMinimalVersion,
                                      const std::function<void()>& onSuccess,
                                      const std::function<void(TelemetryResultCodes)>& onFailure) {
    const int64_t start = TimeUtils::getNowUTC();
    // With a manifest held, channel and useMinimalVersion are not looked at, and
    // getAppMetadataTime keeps the time of the fetch that brought it.
    if (heldManifest()) {
        onSuccess();
        return;
    }
    const std::weak_ptr<InstallerCore> weakSelf = weak_from_this();
    mDownloadManager->fetchDownloadInfo(
        channel, useMinimalVersion,
        [weakSelf, start, onSuccess](const AppManifestInfo& manifest) {
            auto self = weakSelf.lock();
            if (!self) return;
            {
                std::lock_guard<std::mutex> lock(self->mMutex);
                self->mUpgradeInfoPtr = std::make_shared<AppManifestInfo>(manifest);
            }
            self->mMetricRecord->getAppMetadataTime = TimeUtils::getNowUTC() - start;
            onSuccess();
        },
        onFailure);
}

void InstallerCore::downloadAppBundleArchive(const std::function<void()>& done) {
    std::string channel;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A new name for each attempt, which replaces the last one: from here on unpacking and
        // clean-up refer to this file.
        mArchiveFileName = corlith::guid::generateGuidString() + mCorlithSetupManager->getArchiveExtension();
        // The two are joined without a separator, so mDownloadFolder has to end with one.
        path = mDownloadFolder + mArchiveFileName;
        channel = mReleaseChannel;
    }
    // Called after the lock is released: with a manifest held the chain goes on at once on this
    // thread, and heldManifest would lock mMutex a second time.
    downloadWithManifest(channel, path, &IDownloadManager::downloadUpgradeArchive,
                         &PerformanceMetricRecord::downloadTime, done);
}

void InstallerCore::downloadWithManifest(const std::string& channel, const std::string& path, DownloadCall download,
                                         int64_t PerformanceMetricRecord::*elapsed, const std::function<void()>& done) {
    // The callbacks hold the core weakly, so a download that outlives it neither keeps it alive
    // nor calls into it. A failed manifest fetch goes to onFailure alone, as no file has been
    // started; a failed download goes through onDownloadFailure.
    const std::weak_ptr<InstallerCore> weakSelf = weak_from_this();
    const auto onFailure = errorCallback();
    // What a failed download wrote is of no use to a retry, which downloads under a new
    // name: it goes before the user is told, so a full disk is not kept full by it.
    const auto onDownloadFailure = [weakSelf, path, onFailure](TelemetryResultCodes code) {
        if (auto self = weakSelf.lock()) {
            if (self->mFileUtils->exists(path) && !self->mFileUtils->remove(path)) {
                CORLITH_LOG_WARN("Could not remove the failed download");
            }
        }
        onFailure(code);
    };
    fetchDownloadInfo(
        channel, false,
        [weakSelf, path, download, elapsed, done, onDownloadFailure] {
            auto self = weakSelf.lock();
            if (!self) return;
            // Tested here because the download manager had no download to cancel while the
            // manifest was being fetched; without the test one would start after the user had
            // stopped the run.
            if (self->mCancelFlag) {
                // Stopped while the manifest was on its way: the stop has reported the run.
                CORLITH_LOG_INFO("The run was cancelled before its download began");
                return;
            }
            // Taken after the manifest arrived, so elapsed covers the download alone.
            const int64_t start = TimeUtils::getNowUTC();
            ((*self->mDownloadManager).*download)(
                path,
                [weakSelf](int percent) {
                    if (auto core = weakSelf.lock()) core->reportProgress(percent);
                },
                [weakSelf, start, elapsed, done] {
                    auto core = weakSelf.lock();
                    if (!core) return;
                    (*core->mMetricRecord).*elapsed = TimeUtils::getNowUTC() - start;
                    done();
                },
                onDownloadFailure);
        },
        onFailure);
}

// --- Extraction ---

void InstallerCore::unpackAppBundleArchive(const std::function<void()>& done) {
    // The local pointer keeps one manifest for the whole step, so the clean-up below names the
    // same folder that was unpacked, even if a fetch replaced the held manifest meanwhile.
    const std::shared_ptr<AppManifestInfo> manifest = heldManifest();
    if (!manifest) corlith::assertImpl(__FILE__, __LINE__, __func__, "mUpgradeInfoPtr", std::string());
    if (!manifest) {
        // Nothing says what the archive should be: extracting it unchecked is not an option.
        reportTelemetry(OperationResult(TelemetryResultCodes::UnzipFailed, "No upgrade manifest is held.", 0),
                        *mMetricRecord);
        return;
    }
    if (mCancelFlag) {
        reportCancelled("Unzip process canceled!");
        return;
    }
    // A false return has already been reported inside, so reporting again here would count one
    // failure twice.
    if (!unzipAndCleanUpArchive(mDownloadFolder, archiveFileName(), *manifest)) return;
    bool unpacked = false;
    {
        // raiseCancelFlag takes the same lock, so a cancel falls on one side or the other: before
        // the test, and the step is reported as cancelled, or after it, when success has already
        // been sent. A success report does not reach the error callback.
        std::lock_guard<std::mutex> lock(mCancelMutex);
        if (!mCancelFlag) {
            unpacked = true;
            mAppBundleUnpacked = true;
            reportTelemetry(OperationResult(TelemetryResultCodes::Success, std::string(), 0), *mMetricRecord);
        }
    }
    if (!unpacked) {
        // Stopped as the extraction finished: nobody moves the bundle into place now.
        mCorlithSetupManager->cleanUpAppBundleInstallPart(extractionDestination(*manifest));
        reportCancelled("Unzip process canceled!");
        return;
    }
    // Outside the lock, because done may lead to code that cancels, and that takes mCancelMutex.
    done();
}

void InstallerCore::reportCancelled(const std::string& message) const {
    reportTelemetry(OperationResult(TelemetryResultCodes::InstallationCancelled, message, 0), *mMetricRecord);
}

// Returns true only once the setup manager has installed the bundle; a false return comes after a
// report. The order is fixed: reset, progress thread, open, count, extract, end of progress,
// install, removal of the archive.
bool InstallerCore::unzipAndCleanUpArchive(const std::string& folder, const std::string& archiveName,
                                           const AppManifestInfo& manifest) {
    reportProgress(0);
    // Zeroed before the thread starts: figures left over from an earlier archive would give a
    // false percentage until the first read.
    mExtractedBytes = 0;
    mTotalArchiveBytes = 0;
    // A report must never carry the codes of an earlier attempt.
    mExtractionErrorCode = 0;
    mExtractionSecondaryCode = 0;
    mExtractionFailedForLackOfSpace = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Stands when the extraction fails without a call to onExtractionError.
        mExtractionFailureMessage = kDefaultExtractionFailure;
    }
    const std::string destination = extractionDestination(manifest);
    const std::string archivePath = folder + archiveName;

    // The bar moves and a cancel is heard from the first moment: the count and the
    // extraction are measured together by the archive bytes they read.
    createProgressThread(0);

    // The download checked this file's digest as it was written, in the download folder that
    // only this user can enter: nobody else can have changed it since (see SafeFiles.h), so it
    // is read once, here, to be unpacked. A file that cannot be opened is an extraction
    // failure with the system's reason: it is not a digest that differs, and it stays.
    std::unique_ptr<platform::ReadOnlyFile> archive;
    if (const std::error_code error = platform::ReadOnlyFile::open(archivePath, archive)) {
        onExtractionError(static_cast<int>(SevenZipError::Read), error.value(),
                          "The archive could not be opened: " + error.message());
        return failExtraction(destination);
    }

    // Read from the archive's header alone: it costs next to nothing.
    const std::pair<int, uint64_t> details =
        get7zArchiveDetails(*archive, archivePath, [this](int code, int secondaryCode, const std::string& message) {
            onExtractionError(code, secondaryCode, message);
        });
    CORLITH_LOG_INFO("Files to extract: " << details.first);
    if (details.first < 1) {
        CORLITH_LOG_WARN("Nothing to extract or failed to determine number of archived files");
        return failExtraction(destination);
    }

    const int64_t start = TimeUtils::getNowUTC();
    CORLITH_LOG_INFO("Extracting: " << archivePath);
    if (!doExtraction(*archive, destination)) return failExtraction(destination);
    archive.reset();

    mMetricRecord->decompressTime = TimeUtils::getNowUTC() - start;
    // Waits for the thread, which reports 100 unless it was cancelled, so no progress report comes
    // after the outcome of the installation.
    finishProgressThread();
    CORLITH_LOG_INFO("Finished extracting: " << archivePath);
    const OperationResult installed = mCorlithSetupManager->installAppBundle(destination);
    if (installed.code != 0) {
        reportTelemetry(installed, *mMetricRecord);
        return false;
    }
    // The bundle is installed by now, so a leftover archive is only logged and does not fail the
    // step.
    if (!mFileUtils->remove(archivePath)) CORLITH_LOG_WARN("Upgrade archive cleanup failed");
    return true;
}

bool InstallerCore::failExtraction(const std::string& destination) {
    mCorlithSetupManager->cleanUpAppBundleInstallPart(destination);
    CORLITH_LOG_WARN("CANCELING UNZIP: ");
    // Stopped before the report, so no estimate follows the failure.
    stopProgressThread();
    // The flag wins over a recorded error: an interrupted extraction may leave an error code too,
    // and a user who cancelled should hear of the cancellation.
    if (mCancelFlag) {
        reportCancelled("Unzip process canceled!");
        return false;
    }
    std::string message;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        message = mExtractionFailureMessage;
    }
    // Example: the message "Read failed." with code 5 gives "Read failed. 7z error: 5"; with no
    // error recorded the default text stands and the code is 0.
    reportTelemetry(OperationResult(TelemetryResultCodes::UnzipFailed,
                                    message + " 7z error: " + std::to_string(mExtractionErrorCode.load()),
                                    mExtractionSecondaryCode.load()),
                    *mMetricRecord);
    return false;
}

std::pair<int, uint64_t> InstallerCore::get7zArchiveDetails(platform::ReadOnlyFile& archive,
                                                            const std::string& archivePath,
                                                            const ExtractionErrorCallback& onError) {
    unsigned long long total = 0;
    // The function given last answers 1 once the run is cancelled, so the count can be broken off
    // like the extraction itself.
    const int entries =
        ZipUtils::numOfFilesEx(archive, archivePath, total, onError, [this] { return mCancelFlag ? 1 : 0; });
    return {entries, static_cast<uint64_t>(total)};
}

bool InstallerCore::doExtraction(platform::ReadOnlyFile& archive, const std::string& destination) {
    return ZipUtils::un7zip(
        archive, destination, [](int bytes) { CORLITH_LOG_DEBUG("Extracted file size: " << bytes); },
        [this] { return mCancelFlag ? 1 : 0; },
        [this](int code, int secondaryCode, const std::string& message) {
            onExtractionError(code, secondaryCode, message);
        },
        [this](uint64_t bytesRead, uint64_t archiveSize) {
            // The size goes in before the count, so the progress thread does not meet a count
            // without its size. The count is capped: 1050 bytes read of 1000 are stored as 1000.
            mTotalArchiveBytes = archiveSize;
            mExtractedBytes = std::min(bytesRead, archiveSize);
        });
}

void InstallerCore::onExtractionError(int code, int secondaryCode, const std::string& message) {
    // A later error overwrites an earlier one, so the report carries the last.
    mExtractionErrorCode = code;
    mExtractionSecondaryCode = secondaryCode;
    // Only a full volume or quota is the user's to clear; any other cause (a damaged
    // archive, a failing disk, no memory) would fail again however much space were freed.
    mExtractionFailedForLackOfSpace = secondaryCode == ENOSPC || secondaryCode == EDQUOT;
    std::lock_guard<std::mutex> lock(mMutex);
    mExtractionFailureMessage = message;
}

void InstallerCore::createProgressThread(const int&) {
    // Ends a thread left from an earlier attempt. It has to come before the lock, because it takes
    // mProgressThreadMutex itself.
    stopProgressThread();
    std::lock_guard<std::mutex> lock(mProgressThreadMutex);
    // Lowered before the thread starts: after a finished extraction it is still true, and a new
    // thread would report 100 at once.
    mExtractionFinished = false;
    mProgressThread = platform::JoinedThread("unpack-progress", [this] {
        try {
            progressThreadBody();
        } catch (const std::exception& e) {
            CORLITH_LOG_ERROR("The extraction's progress ended with an exception: " << e.what());
        }
    });
}

// Does nothing when there is no thread to join, so it can be called twice and from the destructor.
// It must not be called from a progress callback: on the progress thread it would wait for itself.
void InstallerCore::stopProgressThread() {
    std::lock_guard<std::mutex> lock(mProgressThreadMutex);
    if (!mProgressThread.joinable()) return;
    {
        // Raised under the wait's mutex: otherwise the flag could change between the thread's test
        // and its sleep, the notification would be missed, and the join could take up to 400 ms
        // longer.
        std::lock_guard<std::mutex> wakeLock(mProgressWakeMutex);
        mStopProgress = true;
    }
    mProgressWake.notify_all();
    if (mWhileStoppingProgress) mWhileStoppingProgress();
    mProgressThread.join();
    // Lowered only after the join, or the next thread would end at its first test.
    mStopProgress = false;
}

// Needs a thread started by createProgressThread, as it joins without asking joinable. A thread
// that has already reported 100 and ended is joined the same way.
void InstallerCore::finishProgressThread() {
    {
        std::lock_guard<std::mutex> wakeLock(mProgressWakeMutex);
        mExtractionFinished = true;
    }
    mProgressWake.notify_all();
    std::lock_guard<std::mutex> lock(mProgressThreadMutex);
    mProgressThread.join();
}

// A round reports the measured percentage when it has passed the last figure, and otherwise a
// small estimate, so the bar moves while no bytes are counted and does not go back. A measured
// 100, a cancel or a stop ends the loop.
void InstallerCore::progressThreadBody() {
    std::mt19937 generator(std::random_device{}());
    std::uniform_int_distribution<int> step(1, 4);
    int last = 0;
    int real = 0;
    do {
        if (mCancelFlag || mStopProgress) return;
        const bool finished = mExtractionFinished;
        if (finished && last == 100) return;
        const uint64_t total = mTotalArchiveBytes;
        if (finished) {
            real = 100;
        } else if (total == 0) {
            // The archive's size is not known yet: nothing is measured, the estimate moves on.
            real = 0;
        } else {
            // Example: 500 of 2000 bytes give (50000 + 100) / 2000, which the integer division
            // cuts to 25. For a tiny archive, 50 of 50 bytes give 5100 / 50, so 102, and the cap
            // below makes that 100.
            real = static_cast<int32_t>((mExtractedBytes.load() * 100 + 100) / total);
        }
        if (real > 100) {
            CORLITH_LOG_WARN("Unzip progress went over 100%");
            real = 100;
        }
        // With last and the measure both at 25, the estimate goes to between 26 and 29; once the
        // measure reads 30, 30 is reported. A measured 100 takes the other branch, so it is
        // reported before the loop ends.
        if (last >= real && real != 100) {
            last = std::min(last + step(generator), 100);
            CORLITH_LOG_INFO("Extraction: (estimated) " << last << " percent");
            reportProgress(last);
        } else {
            CORLITH_LOG_INFO("Extraction: " << real << " percent");
            reportProgress(real);
            last = real;
        }
        std::unique_lock<std::mutex> lock(mProgressWakeMutex);
        mProgressWake.wait_for(lock, kProgressInterval,
                               [this] { return mStopProgress || mCancelFlag || mExtractionFinished; });
    } while (real != 100);
}

void InstallerCore::beginRun() {
    std::lock_guard<std::mutex> lock(mCancelMutex);
    // A flag left raised by an earlier run would stop the next one's download and unpacking at
    // their first test.
    mCancelFlag = false;
}

void InstallerCore::raiseCancelFlag() const {
    {
        // The lock order is mCancelMutex, then mProgressWakeMutex, and code that takes both must
        // keep it. The first makes a cancel wait for a step that is weighing success; the second
        // keeps the progress thread from missing the wake-up.
        std::lock_guard<std::mutex> lock(mCancelMutex);
        std::lock_guard<std::mutex> wakeLock(mProgressWakeMutex);
        mCancelFlag = true;
    }
    mProgressWake.notify_all();
}

void InstallerCore::cancelInstallation() { raiseCancelFlag(); }

void InstallerCore::cancelAppBundleDownload() const {
    // The flag comes first: it stops a download still waiting for its manifest, while the download
    // manager is asked to stop one in progress. In the other order a download could start between
    // the two calls.
    raiseCancelFlag();
    mDownloadManager->cancelUpgradeArchiveDownload();
}

void InstallerCore::cancelMinimalInstallerDownload() const {
    raiseCancelFlag();
    mDownloadManager->cancelMinimalInstallerDownload();
}

// --- Clean-up ---

std::string InstallerCore::extractionDestination(const AppManifestInfo& manifest) const {
    // Built from the manifest's version and id, so clean-up names the folder that unpacking used
    // as long as the same manifest is held. Version 2.4.0 with id abc gives 2.4.0_abc.
    return mCorlithSetupManager->getExtractionDestination(manifest.version + "_" + manifest.id.toString());
}

bool InstallerCore::cleanUpDownloadPart() {
    return mCorlithSetupManager->cleanUpDownloadPart(mDownloadFolder, minimalInstallerFileName(), archiveFileName());
}

bool InstallerCore::cleanUpInstallPart() {
    return mCorlithSetupManager->cleanUpInstallPart(mDownloadFolder, minimalInstallerFileName(), archiveFileName());
}

bool InstallerCore::cleanUpMinimalInstallerDownloadPart() {
    return mCorlithSetupManager->cleanUpMinimalInstallerDownloadPart(mDownloadFolder, minimalInstallerFileName());
}

bool InstallerCore::cleanUpMinimalInstallerInstallPart() {
    return mCorlithSetupManager->cleanUpMinimalInstallerInstallPart(mDownloadFolder, minimalInstallerFileName());
}

bool InstallerCore::cleanUpAppBundleDownloadPart() {
    return mCorlithSetupManager->cleanUpAppBundleDownloadPart(mDownloadFolder, archiveFileName());
}

bool InstallerCore::cleanUpAppBundleInstallPart() {
    const std::shared_ptr<AppManifestInfo> manifest = heldManifest();
    // Without a manifest the destination cannot be named, so nothing is cleaned and the answer is
    // false.
    if (!manifest) return false;
    return mCorlithSetupManager->cleanUpAppBundleInstallPart(extractionDestination(*manifest));
}

// --- Minimal installer (never reached where the setup manager supports none) ---

void InstallerCore::downloadMinimalInstaller(const std::function<void()>& done) {
    std::string channel;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mDownloadProgressCallback) {
            corlith::assertImpl(__FILE__, __LINE__, __func__, "mDownloadProgressCallback", std::string());
        }
        mMinimalInstallerFileName =
            corlith::guid::generateGuidString() + mCorlithSetupManager->getMinimalInstallerExtension();
        path = mDownloadFolder + mMinimalInstallerFileName;
        channel = mReleaseChannel;
    }
    downloadWithManifest(channel, path, &IDownloadManager::downloadMinimalInstaller,
                         &PerformanceMetricRecord::downloadMsiTime, done);
}

bool InstallerCore::installMinimalInstaller(const std::function<void()>& done) {
    const int64_t start = TimeUtils::getNowUTC();
    std::string fileName;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // With the download switched on, the name given by the download step is used. Otherwise
        // one is generated here for the setup manager to work with.
        if (!mShouldDownloadMinimalInstaller) {
            mMinimalInstallerFileName =
                corlith::guid::generateGuidString() + mCorlithSetupManager->getMinimalInstallerExtension();
        }
        fileName = mMinimalInstallerFileName;
    }
    const OperationResult installed = mCorlithSetupManager->installMinimalInstaller(mDownloadFolder, fileName);
    if (installed.code != 0) {
        reportTelemetry(installed, *mMetricRecord);
        cleanUpMinimalInstallerInstallPart();
        return false;
    }
    CORLITH_LOG_INFO("Successfully installed minimal installer.");
    mMetricRecord->installAppTime = TimeUtils::getNowUTC() - start;
    // The setup manager is not given the flag, so a cancel during the installation is found only
    // here, and the clean-up below is asked to take the installation back. On success 100 is
    // reported before done, so the bar is full when the run goes on.
    if (!mCancelFlag) {
        reportProgress(100);
        done();
        return true;
    }
    reportTelemetry(OperationResult(TelemetryResultCodes::InstallationCancelled,
                                    "Rolling back minimal installer install, uninstalling...", 0),
                    *mMetricRecord);
    cleanUpMinimalInstallerInstallPart();
    return false;
}

}  // namespace webinstaller
