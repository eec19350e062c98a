#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/system/SafeFiles.h"
#include "products/web-installer/Engine/InstallerState.h"
#include "products/web-installer/Engine/OperationResult.h"
#include "products/web-installer/Engine/TelemetryResultCodes.h"

struct AppManifestInfo;

namespace webinstaller {

class IDownloadManager;
class IWebInstallerTelemetry;

// The work of each installation step, driven by the state machine, and the launch of the
// client, driven by the front end.
//
// Steps report success by calling their `done` function once, and failure by calling the
// error callback of initCallbacksEx once (after the failure was sent to telemetry); never
// both. Either may be called before the step operation returns, on the calling thread
// (a manifest already held, the whole extraction), or later on a task of the HTTP library's
// pool. Percentages go to the progress callback: the download's on those tasks, the
// extraction's on the extracting thread and on the core's own progress thread
// ("unpack-progress"), which never outlives the extraction that started it.
class IInstallerCore {
public:
    using InstallationStatus = int32_t;
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
    using ExtractionErrorCallback = std::function<void(int code, int secondaryCode, const std::string& message)>;

    virtual ~IInstallerCore() = default;

    virtual void init(std::shared_ptr<IDownloadManager> downloadManager,
                      std::shared_ptr<IWebInstallerTelemetry> webInstallerTelemetry,
                      const std::string& meetingData) = 0;
    // Replaces both callbacks. The error callback must be set before any step runs.
    virtual void initCallbacksEx(const std::function<void(int)>& progress,
                                 const std::function<void(TelemetryResultCodes)>& error) = 0;
    // 0 installed by an administrator, 1 (or anything but 0 and 2) by the user, 2 not installed.
    virtual InstallationStatus isHalvoInstalled() const = 0;
    // Main thread, once the run has ended. Failures are answered (code 8), never thrown.
    virtual OperationResult launchHalvo() const = 0;
    virtual bool shouldDownloadMinimalInstaller() const = 0;
    virtual bool supportsMinimalInstaller() const = 0;

    // Each removes what its part of the run left in the download folder (the app bundle's
    // download part: the archive of the latest attempt; its install part: what an extraction
    // left beside the archive) and answers true when nothing of it remains; parts the
    // platform has not answer false.
    virtual bool cleanUpDownloadPart() = 0;
    virtual bool cleanUpInstallPart() = 0;
    virtual bool cleanUpMinimalInstallerDownloadPart() = 0;
    virtual bool cleanUpMinimalInstallerInstallPart() = 0;
    virtual bool cleanUpAppBundleDownloadPart() = 0;
    virtual bool cleanUpAppBundleInstallPart() = 0;

    // A run (start or retry) begins: cancellations of an earlier run no longer apply. The
    // only place where a cancellation is ever lifted, so a stop that comes between a
    // transition and its step's work still stops that work.
    virtual void beginRun() = 0;
    // Any thread. Each cancels the rest of the run: a running extraction stops at its next
    // poll and reports 106, and no later step of the run starts its work (a download waiting
    // for its manifest is never begun, an extraction reports 106 at once).
    virtual void cancelInstallation() = 0;
    virtual void cancelMinimalInstallerDownload() const = 0;
    virtual void cancelAppBundleDownload() const = 0;

    virtual void downloadMinimalInstaller(const std::function<void()>& done) = 0;
    virtual bool installMinimalInstaller(const std::function<void()>& done) = 0;
    virtual void downloadAppBundleArchive(const std::function<void()>& done) = 0;
    // Runs the whole extraction on the calling thread.
    virtual void unpackAppBundleArchive(const std::function<void()>& done) = 0;

    virtual void setInstallerStartTimeMetric(const TimePoint& startTime) = 0;
    // The answer comes once: on the calling thread, or on the thread that delivers the
    // manifest.
    virtual void checkPriorInstallation(const std::function<void(PriorInstallationState)>& answer) = 0;
    virtual bool closeAlreadyRunningApp() const = 0;
    // The telemetry code and text for what isHalvoInstalled finds (0 and "" when nothing).
    virtual std::pair<TelemetryResultCodes, std::string> getPriorInstallationTelemetryCodes() const = 0;
    virtual bool isOSSupported() const = 0;

    // (number of files and links, or -1 when the archive cannot be read; their unpacked bytes),
    // read from the open archive; `archivePath` only names it in messages.
    virtual std::pair<int, uint64_t> get7zArchiveDetails(platform::ReadOnlyFile& archive,
                                                         const std::string& archivePath,
                                                         const ExtractionErrorCallback& onError) = 0;
    // Checks, extracts, installs and deletes the archive; false after the failure was reported.
    virtual bool unzipAndCleanUpArchive(const std::string& folder, const std::string& archiveName,
                                        const AppManifestInfo& manifest) = 0;
    virtual void createProgressThread(const int& entries) = 0;
    // Returns once the progress thread has ended.
    virtual void stopProgressThread() = 0;
    // Unpacks the open archive (the one checked, never opened again by its name) below
    // `destination`.
    virtual bool doExtraction(platform::ReadOnlyFile& archive, const std::string& destination) = 0;
};

}  // namespace webinstaller
