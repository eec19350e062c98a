#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/WebInstallerProxyDelegate.h"
#include "products/web-installer/Engine/InstallerState.h"
#include "products/web-installer/Engine/TelemetryResultCodes.h"

class ICoreFramework;
namespace platform {
class FileLock;
}
class InstallerTelemetry;
class InstallerUtils;
class UpgradeAdapter;

namespace webinstaller {
class CorlithSetupManager;
class IInstallerCore;
class IInstallerStateMachine;
class IWebInstallerTelemetry;
class InstallerEngine;
}  // namespace webinstaller

// The bridge between the front end and the installer engine. create() builds the whole
// engine side on the main thread: the log file, the core framework with the installer's
// client description, the engine (webinstaller::InstallerEngine) over the front end's
// installation utilities, the meeting data, the telemetry flags, the download folder and
// the release channel. Afterwards it starts, retries and stops the state machine, carries
// its states and progress to the download view in the front end's terms, moves the
// application into place, launches the client, and ends the process after a delay that
// gives the telemetry its time.
//
// Exits: closeAfterShortDelay flushes the telemetry as it schedules the exit (once per
// process: one result event); a quit (stopInstaller) schedules one whose flush waits for the
// engine's end, so that the cancelled result is the one sent. The first
// scheduled exit to run removes the download folder, flushes the telemetry when nothing did,
// shuts the network down (bounded: it waits for the metrics request at most a few seconds),
// flushes the log and ends the process with the status of the result it reported
// (exitStatusFor); later ones never run. The bridge stays alive until then. When the
// application ends without a scheduled exit, the destructor still removes the download folder
// and flushes the log.
//
// Threads: the engine's two reporting operations run on the engine's threads and touch
// nothing but the callbacks they are given; the mapping operations are stateless; all other
// operations run on the main thread.
class WebInstallerProxy : public WebInstallerProxyDelegate, public std::enable_shared_from_this<WebInstallerProxy> {
public:
    // What ends the process once the network is down (the default leaves at once with the
    // status, running no destructors while engine threads may still be about).
    using ProcessExit = std::function<void(int status)>;

    // The process's exit status, what a calling script judges a run by: it follows the one
    // result the run reports, so the status and the metrics service never disagree.
    enum ExitStatus : int {
        kExitInstalled = 0,            // installed, or nothing to change (already up to date,
                                       // upgrade only with no client installed, ...)
        kExitFailed = 1,               // the installation failed
        kExitCancelled = 2,            // stopped before it ended: "Quit", or SIGHUP, SIGINT,
                                       // SIGQUIT or SIGTERM
        kExitAnotherInstallation = 3,  // another installation of this user was running: nothing done
    };
    static int exitStatusFor(webinstaller::TelemetryResultCodes code);

    // Builds the engine side. A run that cannot go on (another installation of this user is
    // running, or there is nowhere to download and install to) has sent its result and
    // answers it through startUpFailure; the engine is not made and nothing is downloaded.
    static std::shared_ptr<WebInstallerProxy> create();
    ~WebInstallerProxy() override;
    WebInstallerProxy(const WebInstallerProxy&) = delete;
    WebInstallerProxy& operator=(const WebInstallerProxy&) = delete;

    // WebInstallerProxyDelegate
    void launchHalvo() override;
    void moveToInstallDirectory() override;
    void downloadAndInstallHalvo(InstallerStateCallback stateCallback,
                                 InstallerProgressCallback progressCallback) override;
    void didFailWithError(const FailureReason& reason) override;
    void retryAfterFailure() override;
    void stopInstaller() override;
    void closeAfterShortDelay() override;
    bool isSilentInstall() override;
    bool isSkipClientLaunch() override;
    std::optional<FailureReason> startUpFailure() override;

    // The command line's flags, read afresh on each call.
    static bool silentInstallFlag();
    static bool isUpgradeOnly();
    static bool skipClientLaunchFlag();
    static std::string channelCmdLineArg();
    // No display could be opened: the run has no window, and behaves as a silent one.
    static bool runsWithoutDisplay();
    static void logCommandLineArgs();

    // The exit itself (see above); the first call ends the process, later ones return.
    void exitInstaller();

    void installerStateChangedFrom(webinstaller::InstallerState from, webinstaller::InstallerState to,
                                   webinstaller::TelemetryResultCodes code, const InstallerStateCallback& callback);
    void installerProgressChanged(int32_t progress, webinstaller::InstallerState state,
                                  const InstallerProgressCallback& callback);
    static WebInstallerState getWebInstalllerState(webinstaller::InstallerState state);
    static FailureReason getWebInstallerErrorCode(webinstaller::TelemetryResultCodes code);

    const std::string& meetingMetadata() const { return mMeetingMetadata; }
    bool isStateMachineStarted() const { return mIsStateMachineStarted; }

private:
    WebInstallerProxy();
    // Steps of create(); false when the run cannot go on (startUpFailure).
    bool init();
    // Takes the user's installation lock for the rest of the process; false only when
    // another run holds it.
    bool takeInstallationLock();
    // Main thread, before the move into place: whether a stop came, a waiting termination
    // signal taken first.
    bool stopCameBeforeTheMove();
    // A download step failed (`code`) because its file could not be written here.
    bool failedOnLocalWrite(webinstaller::TelemetryResultCodes code) const;
    // Whether `code` is an extraction that failed because the volume or quota was full.
    bool failedForLackOfSpace(webinstaller::TelemetryResultCodes code) const;
    // Sends the result of a run that cannot start (unless `sendResult` is false: the cause was
    // reported already) and keeps the failure to show.
    void failAtStartUp(webinstaller::TelemetryResultCodes code, const std::string& message, bool sendResult = true);
    void initLogger();
    // Leaves the one line of a run that another run keeps from starting, beside that run's
    // log and without touching it.
    void noteRefusedRun(const std::string& message);
    void flushTelemetryOnce();
    void scheduleExit(double seconds);

    std::shared_ptr<ICoreFramework> mCoreFramework;
    std::shared_ptr<UpgradeAdapter> mUpgradeAdapter;
    std::shared_ptr<webinstaller::IWebInstallerTelemetry> mWebInstallerTelemetry;
    std::shared_ptr<webinstaller::IInstallerCore> mInstallerCore;
    std::shared_ptr<webinstaller::IInstallerStateMachine> mStateMachine;
    std::shared_ptr<webinstaller::CorlithSetupManager> mSetupManager;
    std::shared_ptr<InstallerUtils> mInstallerUtils;
    std::shared_ptr<InstallerTelemetry> mInstallerTelemetry;
    std::unique_ptr<webinstaller::InstallerEngine> mEngine;
    bool mIsStateMachineStarted = false;
    std::string mMeetingMetadata;
    // One run of a user at a time: held until the process ends.
    std::unique_ptr<platform::FileLock> mInstallationLock;
    std::optional<FailureReason> mStartUpFailure;

    bool mTelemetryFlushed = false;
    // The move into place reported a failure; it left no client to launch (main thread only).
    bool mMoveFailed = false;
    bool mClientNotInPlace = false;
    // A quit was asked for; the engine reported its end (Final). The engine reports from its
    // own threads.
    std::atomic<bool> mStopRequested{false};
    std::atomic<bool> mEngineEnded{false};
    std::atomic<bool> mExiting{false};
    ProcessExit mProcessExit;
};
