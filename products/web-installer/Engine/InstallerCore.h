#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/system/JoinedThread.h"
#include "products/web-installer/Engine/IInstallerCore.h"
#include "products/web-installer/Engine/PerformanceMetricRecord.h"

class IFileUtils;

namespace web {
namespace json {
class value;
}
}  // namespace web

namespace webinstaller {

class ICorlithSetupManager;
class IInstallerCodeTranslator;

// The installer's steps over the download manager, the platform setup manager and the
// installer telemetry, and the client's launch with the meeting data.
//
// Must be owned by a std::shared_ptr: functions handed to the download manager hold the
// core weakly and do nothing once it is gone. One step runs at a time (the state machine
// sees to it); cancelInstallation may come from any thread meanwhile. The extraction's
// progress thread is ended before the extraction reports its outcome, and at the latest by
// the destructor.
class InstallerCore : public IInstallerCore, public std::enable_shared_from_this<InstallerCore> {
public:
    InstallerCore(std::shared_ptr<IFileUtils> fileUtils, std::shared_ptr<ICorlithSetupManager> corlithSetupManager,
                  std::shared_ptr<PerformanceMetricRecord> metricRecord,
                  std::shared_ptr<IInstallerCodeTranslator> codeTranslator, const std::string& downloadFolder,
                  const std::string& releaseChannel, bool shouldDownloadMinimalInstaller);
    InstallerCore(const InstallerCore&) = delete;
    InstallerCore& operator=(const InstallerCore&) = delete;
    ~InstallerCore() override;

    void init(std::shared_ptr<IDownloadManager> downloadManager,
              std::shared_ptr<IWebInstallerTelemetry> webInstallerTelemetry, const std::string& meetingData) override;
    void initCallbacksEx(const std::function<void(int)>& progress,
                         const std::function<void(TelemetryResultCodes)>& error) override;
    InstallationStatus isHalvoInstalled() const override;
    OperationResult launchHalvo() const override;
    bool shouldDownloadMinimalInstaller() const override;
    bool supportsMinimalInstaller() const override;

    bool cleanUpDownloadPart() override;
    bool cleanUpInstallPart() override;
    bool cleanUpMinimalInstallerDownloadPart() override;
    bool cleanUpMinimalInstallerInstallPart() override;
    bool cleanUpAppBundleDownloadPart() override;
    bool cleanUpAppBundleInstallPart() override;

    void beginRun() override;
    void cancelInstallation() override;
    void cancelMinimalInstallerDownload() const override;
    void cancelAppBundleDownload() const override;

    void downloadMinimalInstaller(const std::function<void()>& done) override;
    bool installMinimalInstaller(const std::function<void()>& done) override;
    void downloadAppBundleArchive(const std::function<void()>& done) override;
    void unpackAppBundleArchive(const std::function<void()>& done) override;

    void setInstallerStartTimeMetric(const TimePoint& startTime) override;
    void checkPriorInstallation(const std::function<void(PriorInstallationState)>& answer) override;
    bool closeAlreadyRunningApp() const override;
    std::pair<TelemetryResultCodes, std::string> getPriorInstallationTelemetryCodes() const override;
    bool isOSSupported() const override;

    std::pair<int, uint64_t> get7zArchiveDetails(platform::ReadOnlyFile& archive, const std::string& archivePath,
                                                 const ExtractionErrorCallback& onError) override;
    bool unzipAndCleanUpArchive(const std::string& folder, const std::string& archiveName,
                                const AppManifestInfo& manifest) override;
    void createProgressThread(const int& entries) override;
    void stopProgressThread() override;
    bool doExtraction(platform::ReadOnlyFile& archive, const std::string& destination) override;
    // Called by stopProgressThread on its own thread after the progress thread was asked to
    // end and before its end, so a test can make something happen exactly then.
    void setWhileStoppingProgressHookForTesting(std::function<void()> hook) {
        mWhileStoppingProgress = std::move(hook);
    }
    // Whether the last extraction failed because the volume or the user's quota was full (the
    // system's ENOSPC or EDQUOT), not because of the archive; false while one runs. Set before
    // that extraction's failure is reported, so whoever hears the report can ask.
    bool lastExtractionFailedForLackOfSpace() const { return mExtractionFailedForLackOfSpace; }

    // Sends the result to telemetry with its context; a failure then goes to the error
    // callback. The record is not read: the telemetry holds the same one.
    void reportTelemetry(const OperationResult& result, const PerformanceMetricRecord& record) const;
    // The release channel named by the meeting data's "rc"; empty when it names none.
    static std::string getChannelMapping(const std::map<std::string, std::string>& meetingData);
    // Creates or extends "jt" with the installer's time metrics.
    void addJoinMeetingTimeMetrics(std::map<std::string, std::string>& meetingData) const;
    // "dt0" to "dt6" and "ft", in key order.
    web::json::value getInstallerTimeMetricsJSON() const;
    // Calls onSuccess at once when a manifest is held; otherwise asks the download manager
    // and keeps its answer. Either function may run on the calling thread.
    void fetchDownloadInfo(const std::string& channel, bool useMinimalVersion, const std::function<void()>& onSuccess,
                           const std::function<void(TelemetryResultCodes)>& onFailure);

private:
    void reportProgress(int percent) const;
    void reportError(TelemetryResultCodes code) const;
    // An error callback that reaches this core while it exists.
    std::function<void(TelemetryResultCodes)> errorCallback() const;
    using DownloadCall = void (IDownloadManager::*)(const std::string&, const std::function<void(int)>&,
                                                    const std::function<void()>&,
                                                    const std::function<void(TelemetryResultCodes)>&);
    // Fetches the manifest unless one is held, then runs `download` into `path` with the
    // core's progress and error reporting; the time the download took goes to `elapsed`
    // before `done` runs.
    void downloadWithManifest(const std::string& channel, const std::string& path, DownloadCall download,
                              int64_t PerformanceMetricRecord::*elapsed, const std::function<void()>& done);
    std::shared_ptr<AppManifestInfo> heldManifest() const;
    std::string extractionDestination(const AppManifestInfo& manifest) const;
    std::string archiveFileName() const;
    std::string minimalInstallerFileName() const;
    // Reports the failed or cancelled extraction; always false.
    bool failExtraction(const std::string& destination);
    // Raises the cancel flag for the rest of the run and wakes the progress thread.
    void raiseCancelFlag() const;
    // Reports a step that was cancelled before or while it ran: 106.
    void reportCancelled(const std::string& message) const;
    void onExtractionError(int code, int secondaryCode, const std::string& message);
    void progressThreadBody();
    // Lets the progress thread report 100 when it has not, and waits for it to end.
    void finishProgressThread();

    const std::shared_ptr<IFileUtils> mFileUtils;
    std::shared_ptr<IDownloadManager> mDownloadManager;
    const std::shared_ptr<ICorlithSetupManager> mCorlithSetupManager;
    std::shared_ptr<IWebInstallerTelemetry> mWebInstallerTelemetry;
    const std::shared_ptr<IInstallerCodeTranslator> mCodeTranslator;

    // Guards the callbacks, the file names and the manifest, which steps on different
    // threads set and read.
    mutable std::mutex mMutex;
    std::function<void(int)> mDownloadProgressCallback;
    std::function<void(TelemetryResultCodes)> mErrorCallback;
    const std::string mDownloadFolder;
    std::string mReleaseChannel;
    std::string mArchiveFileName;
    std::string mMinimalInstallerFileName;
    // Shared so a step can keep a copy while a later fetch replaces it.
    std::shared_ptr<AppManifestInfo> mUpgradeInfoPtr;

    const std::shared_ptr<PerformanceMetricRecord> mMetricRecord;
    std::map<std::string, std::string> mMeetingData;

    // The extraction step's progress: archive bytes read, out of the archive's size.
    std::atomic<uint64_t> mTotalArchiveBytes{0};
    std::atomic<uint64_t> mExtractedBytes{0};
    // Raised by any cancel; lowered only by beginRun. Raised and tested under
    // mCancelMutex where a step decides between success and cancellation, so a cancel is
    // never lost between the test and the report.
    mutable std::mutex mCancelMutex;
    mutable std::atomic<bool> mCancelFlag{false};
    std::atomic<int32_t> mExtractionErrorCode{0};
    std::atomic<int32_t> mExtractionSecondaryCode{0};
    std::atomic<bool> mExtractionFailedForLackOfSpace{false};
    std::string mExtractionFailureMessage;  // under mMutex
    const bool mShouldDownloadMinimalInstaller;
    std::string mInstalledVersion;  // under mMutex
    // -1 before the first check, 1 when nothing was installed or an upgrade was found, else 0.
    std::atomic<int32_t> mPriorInstallation{-1};
    std::atomic<bool> mAppBundleUnpacked{false};
    std::atomic<bool> mNewerVersionFound{false};

    // The progress thread ends when the extraction is cancelled, when asked to stop, or once
    // it has reported 100. Its own stop flag, so stopping it never touches a user's cancel.
    std::mutex mProgressThreadMutex;         // the thread's slot
    platform::JoinedThread mProgressThread;  // "unpack-progress"
    mutable std::mutex mProgressWakeMutex;
    mutable std::condition_variable mProgressWake;
    std::atomic<bool> mStopProgress{false};
    std::function<void()> mWhileStoppingProgress;  // set before the run, read under mProgressThreadMutex
    std::atomic<bool> mExtractionFinished{false};
};

}  // namespace webinstaller
