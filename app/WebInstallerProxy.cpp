#include "app/WebInstallerProxy.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>

#include "Adapters/UpgradeAdapter/UpgradeAdapter.h"
#include "Base/StringUtils.h"
#include "Core/ICoreFramework.h"
#include "Core/LogMacros.h"
#include "Core/Result.h"
#include "Core/RootLoggerWrapper.h"
#include "Core/TimeUtils.h"
#include "FileLogger/BaseFileLogger.h"
#include "Utilities/FilePathUtils.h"
#include "Utilities/FileUtils.h"
#include "Utilities/MacOSUtils.h"
#include "app/InstallerFileUtils.h"
#include "app/InstallerTelemetry.h"
#include "app/InstallerUtils.h"
#include "platform/system/FileLock.h"
#include "platform/system/FileManager.h"
#include "platform/system/Folders.h"
#include "platform/system/OutputFile.h"
#include "platform/system/Path.h"
#include "platform/ui/Application.h"
#include "products/web-installer/Engine/CorlithSetupManager.h"
#include "products/web-installer/Engine/DownloadManager.h"
#include "products/web-installer/Engine/IInstallerCore.h"
#include "products/web-installer/Engine/InstallerCore.h"
#include "products/web-installer/Engine/InstallerEngine.h"
#include "products/web-installer/Engine/InstallerStateMachine.h"
#include "products/web-installer/Engine/WebInstallerServicesFactory.h"
#include "products/web-installer/Engine/WebInstallerTelemetry.h"
#include "products/web-installer/FrameworkServices/CoreFramework.h"
#include "products/web-installer/FrameworkServices/WebInstallerClient.h"

using webinstaller::InstallerState;
using webinstaller::TelemetryResultCodes;

namespace {

constexpr double kShortExitDelaySeconds = 2.0;
constexpr long kStopExitDelaySeconds = 5;
// What the network shutdown is asked to keep to (the framework keeps its own bounds).
constexpr int kShutdownTimeoutMs = 500;
// The installer's own folder in the user's state folder, and the lock file in it that one
// run at a time holds.
const char kStateFolderName[] = "Orvan-Systems.Corlith.WebInstaller";
const char kLockFileName[] = "installer.lock";
// Beside the log of the run that goes on: the line of the last run it kept from starting.
const char kRefusedRunLogName[] = "refused_run.txt";

void endProcessNow(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

// Logs what a step of the exit throws and goes on: the process must end whatever happens.
template <typename Step>
void tryExitStep(const char* what, Step&& step) {
    try {
        step();
    } catch (const std::exception& exception) {
        CORLITH_LOG_ERROR("Exception thrown while " << what << ": " << exception.what());
    } catch (...) {
        CORLITH_LOG_ERROR("Unknown exception thrown while " << what);
    }
}

}  // namespace

// --- Command-line flags ---

bool WebInstallerProxy::silentInstallFlag() {
    return StringUtils::toBool(MacOSUtils::getCommandLineArgumentValue("/silent"));
}

bool WebInstallerProxy::isUpgradeOnly() {
    return StringUtils::toBool(MacOSUtils::getCommandLineArgumentValue("/upgradeOnly"));
}

bool WebInstallerProxy::skipClientLaunchFlag() {
    return StringUtils::toBool(MacOSUtils::getCommandLineArgumentValue("/skipClientLaunch"));
}

std::string WebInstallerProxy::channelCmdLineArg() { return MacOSUtils::getCommandLineArgumentValue("/channel"); }

void WebInstallerProxy::logCommandLineArgs() {
    CORLITH_LOG_INFO("Command line args: /silent="
                     << MacOSUtils::getCommandLineArgumentValue("/silent")
                     << ", /upgradeOnly=" << MacOSUtils::getCommandLineArgumentValue("/upgradeOnly")
                     << ", /skipClientLaunch=" << MacOSUtils::getCommandLineArgumentValue("/skipClientLaunch")
                     << ", /channel=" << MacOSUtils::getCommandLineArgumentValue("/channel")
                     << ", /caller=" << MacOSUtils::getCommandLineArgumentValue("/caller"));
}

bool WebInstallerProxy::runsWithoutDisplay() {
    const platform::ui::Application* app = platform::ui::Application::current();
    return app && app->displayUnavailable();
}

// Without a display nobody could answer the failure view: the run ends by itself as a silent
// one does.
bool WebInstallerProxy::isSilentInstall() { return silentInstallFlag() || runsWithoutDisplay(); }

bool WebInstallerProxy::isSkipClientLaunch() { return skipClientLaunchFlag(); }

// --- Assembly ---

WebInstallerProxy::WebInstallerProxy() : mProcessExit(endProcessNow) {}

WebInstallerProxy::~WebInstallerProxy() {
    // The application ended without a scheduled exit (its window closed on a view other than
    // the download view): the run still leaves no download behind and no log lines unwritten.
    if (mInstallerUtils) mInstallerUtils->removeDownloadDestination();
    corlith::RootLoggerWrapper::flush();
}

std::shared_ptr<WebInstallerProxy> WebInstallerProxy::create() {
    std::shared_ptr<WebInstallerProxy> proxy(new WebInstallerProxy());
    proxy->init();
    return proxy;
}

namespace {

// The installer's log folder, made with its parents when missing; empty when it cannot be.
std::string makeLogFolder(FileUtils& fileUtils) {
    const std::string logRoot = FilePathUtils::getLogDirectory();
    if (logRoot.empty() || !fileUtils.mkdirIfNotExists(logRoot)) return {};
    const std::string logFolder = logRoot + fileUtils.getPathSeparator() + "web-installer";
    if (!fileUtils.mkdirIfNotExists(logFolder)) return {};
    return logFolder;
}

}  // namespace

void WebInstallerProxy::initLogger() {
    auto fileUtils = std::make_shared<FileUtils>();
    const std::string logFolder = makeLogFolder(*fileUtils);
    if (logFolder.empty()) return;
    auto fileLogger = corlith::BaseFileLogger::CreateInstance(logFolder, 100, fileUtils,
                                                              corlith::CaptureStdOut::StdOutConfig::Null, true);
    if (!fileLogger) return;
    corlith::RootLoggerWrapper::initLogger(fileLogger, nullptr, logFolder, false);
    // The file takes lines once the logger's queue has installed it: wait for that, so the
    // run's first lines are not lost.
    corlith::RootLoggerWrapper::flush();
}

bool WebInstallerProxy::takeInstallationLock() {
    const std::string stateRoot = platform::libraryFolder();
    if (stateRoot.empty()) return true;
    const std::string folder = platform::path::join(stateRoot, kStateFolderName);
    if (platform::FileManager::createDirectory(folder, true, platform::permissions::OwnerOnlyFolder) &&
        !platform::FileManager::isDirectory(folder)) {
        return true;
    }
    const std::error_code error =
        platform::FileLock::tryAcquire(platform::path::join(folder, kLockFileName), mInstallationLock);
    // Only another run holding it stops this one: a lock that cannot be taken for any other
    // reason must not keep the user from installing.
    return error != std::errc::operation_would_block;
}

void WebInstallerProxy::noteRefusedRun(const std::string& message) {
    // The running installer's log is its own: this run neither sets it aside nor writes
    // between its lines, and leaves its one line in a file of its own beside it (the next
    // refused run replaces it).
    FileUtils fileUtils;
    const std::string logFolder = makeLogFolder(fileUtils);
    if (logFolder.empty()) return;
    const std::string line = TimeUtils::getCurrentLocalTime() + " <Error> " + message +
                             ": this run ended without installing (process " + std::to_string(::getpid()) + ")\n";
    std::unique_ptr<platform::OutputFile> file;
    std::size_t written = 0;
    if (platform::OutputFile::open(platform::path::join(logFolder, kRefusedRunLogName),
                                   platform::OutputFile::Mode::Replace, file) ||
        file->write(line.data(), line.size(), written) || file->close()) {
        std::fputs(line.c_str(), stderr);
    }
}

void WebInstallerProxy::failAtStartUp(TelemetryResultCodes code, const std::string& message, bool sendResult) {
    CORLITH_LOG_ERROR(message);
    const int value = static_cast<int>(code);
    if (sendResult) {
        tryExitStep("reporting the failed start", [&] {
            mWebInstallerTelemetry->sendResult(corlith::Result::FailedResult(value, message, std::string()), value, 0);
        });
    }
    // Nothing was set up that trying again could use.
    FailureReason reason;
    reason.error = FailureError::GeneralFailure;
    reason.retryable = false;
    mStartUpFailure = reason;
}

bool WebInstallerProxy::init() {
    const auto startTime = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    // Before the log: starting the log sets the running installer's log aside.
    const bool anotherRunGoesOn = !takeInstallationLock();
    if (!anotherRunGoesOn) initLogger();
    CORLITH_LOG_INFO("Logger initialised");
    logCommandLineArgs();
    // The application said so before the log file existed; the run's log must say it too.
    if (runsWithoutDisplay()) CORLITH_LOG_INFO("No display available: running without a window, as a silent run");
    mIsStateMachineStarted = false;

    auto coreFramework = std::make_shared<webinstaller::CoreFramework>();
    mCoreFramework = coreFramework;
    auto client = std::make_shared<WebInstallerClient>(std::make_shared<WebInstallerServicesFactory>());
    mCoreFramework->init(client);

    mEngine = std::make_unique<webinstaller::InstallerEngine>(mCoreFramework);
    mUpgradeAdapter = mEngine->upgradeAdapter();
    mWebInstallerTelemetry = mEngine->telemetry();

    mInstallerTelemetry = std::make_shared<InstallerTelemetry>(mWebInstallerTelemetry);
    mInstallerUtils = std::make_shared<InstallerUtils>(std::make_shared<InstallerFileUtils>(mInstallerTelemetry));
    mEngine->attachInstallerUtils(mInstallerUtils);
    mInstallerUtils->setMoveWanted([weakSelf = weak_from_this()] {
        const auto self = weakSelf.lock();
        return self && !self->stopCameBeforeTheMove();
    });
    mSetupManager = mEngine->setupManager();

    // One result event per process: what the front end reports while it reads the meeting
    // data (an installer not started from a disk image, say) is held like every later result,
    // and the flush at exit sends the last one only.
    mWebInstallerTelemetry->setSendMode(webinstaller::TelemetrySendMode::OnFlush);
    mMeetingMetadata = mInstallerUtils->extractMeetingInfo();

    const bool silent = silentInstallFlag();
    if (silent) {
        mWebInstallerTelemetry->setSilentInstallation(true);
        mWebInstallerTelemetry->setCaller(MacOSUtils::getCommandLineArgumentValue("/caller"));
    }
    mWebInstallerTelemetry->setGuestJoin(!mMeetingMetadata.empty());

    if (anotherRunGoesOn) {
        const std::string message = "Another installation already in progress";
        noteRefusedRun(message);
        failAtStartUp(TelemetryResultCodes::AnotherInstallationInProgress, message);
        return false;
    }
    mInstallerUtils->removeItemsLeftByEarlierRuns();

    const uint64_t failuresBefore = mInstallerTelemetry->failuresSent();
    const std::optional<std::string> downloadFolder = mInstallerUtils->downloadDestinationURL();
    if (!downloadFolder || downloadFolder->empty()) {
        // Without a folder to install into there is none to download into either: the cause
        // the utilities reported (~/Applications refused or not made, say) stays the result.
        const bool causeReported = mInstallerTelemetry->failuresSent() != failuresBefore;
        failAtStartUp(TelemetryResultCodes::TemporaryDirectoryCreationFailed,
                      "Failed to locate a writable download directory", !causeReported);
        return false;
    }

    std::string channel;
    if (silent) {
        channel = mInstallerUtils->parseChannelForSilentInstallWithChannelArg(channelCmdLineArg());
        CORLITH_LOG_INFO("Parsed channel for silent install: " << channel);
    } else {
        channel = mInstallerUtils->parseChannelFromMeetingInfo(mMeetingMetadata);
        CORLITH_LOG_INFO("Parsed channel from meeting metadata: " << channel);
    }

    webinstaller::InstallerEngine::Settings settings;
    settings.downloadFolder = *downloadFolder;
    settings.channel = channel;
    settings.meetingData = mMeetingMetadata;
    settings.installMode =
        isUpgradeOnly() ? webinstaller::RequestedInstallMode::UpgradeOnly : webinstaller::RequestedInstallMode::Default;
    settings.startTime = startTime;
    mEngine->assemble(settings);
    mInstallerCore = mEngine->installerCore();
    mStateMachine = mEngine->stateMachine();

    CORLITH_LOG_INFO("State machine initialised");
    return true;
}

// --- The engine's reports ---

WebInstallerState WebInstallerProxy::getWebInstalllerState(InstallerState state) {
    switch (state) {
        case InstallerState::Inactive: return WebInstallerState::Inactive;
        case InstallerState::CheckPriorInstallation: return WebInstallerState::CheckPriorInstallation;
        case InstallerState::DownloadingAppBundle: return WebInstallerState::Downloading;
        case InstallerState::InstallingAppBundle: return WebInstallerState::Installing;
        case InstallerState::Error: return WebInstallerState::Error;
        case InstallerState::Aborting: return WebInstallerState::Aborting;
        case InstallerState::Final: return WebInstallerState::Final;
        default: break;
    }
    CORLITH_LOG_ERROR("Unhandled installer state occured.");
    return WebInstallerState::Inactive;
}

FailureReason WebInstallerProxy::getWebInstallerErrorCode(TelemetryResultCodes code) {
    FailureReason reason;
    reason.retryable = true;
    switch (code) {
        case TelemetryResultCodes::InvalidSha256:
        case TelemetryResultCodes::Sha256Failed:
        case TelemetryResultCodes::HalvoInstallFailed:
        // A damaged archive or a failing disk: freeing space would not help. An extraction
        // that failed for lack of space is told so by its cause (failedForLackOfSpace).
        case TelemetryResultCodes::UnzipFailed: reason.error = FailureError::GeneralFailure; break;
        case TelemetryResultCodes::FetchDownloadInfoFailed:
        case TelemetryResultCodes::HalvoDownloadFailed: reason.error = FailureError::DownloadFailed; break;
        case TelemetryResultCodes::Success:
        case TelemetryResultCodes::HalvoLaunchFailed:
        case TelemetryResultCodes::GetLauncherLinkFailed:
        case TelemetryResultCodes::InstallationCancelled: reason.error = FailureError::NoFailure; break;
        default:
            CORLITH_LOG_ERROR("Unhandled error type occured - " << webinstaller::toString(code));
            reason.error = FailureError::GeneralFailure;
            break;
    }
    return reason;
}

void WebInstallerProxy::installerStateChangedFrom(InstallerState from, InstallerState to, TelemetryResultCodes code,
                                                  const InstallerStateCallback& callback) {
    const WebInstallerState fromState = getWebInstalllerState(from);
    const WebInstallerState toState = getWebInstalllerState(to);
    FailureReason reason = getWebInstallerErrorCode(code);
    if (to == InstallerState::Error && (failedOnLocalWrite(code) || failedForLackOfSpace(code)))
        reason.error = FailureError::NotEnoughDiskSpace;
    if (to == InstallerState::Final) mEngineEnded = true;
    if (callback) callback(fromState, toState, reason);
}

bool WebInstallerProxy::failedOnLocalWrite(TelemetryResultCodes code) const {
    // The download's code says only that the download failed; the download manager knows
    // whether the file, not the network, was the cause.
    const bool downloadFailed = code == TelemetryResultCodes::HalvoDownloadFailed ||
                                code == TelemetryResultCodes::MinimalInstallerDownloadFailed;
    if (!downloadFailed || !mEngine || !mEngine->downloadManager()) return false;
    return mEngine->downloadManager()->lastDownloadFailedOnLocalWrite();
}

bool WebInstallerProxy::failedForLackOfSpace(TelemetryResultCodes code) const {
    // The extraction's code covers every cause; the core knows whether it was a full volume.
    if (code != TelemetryResultCodes::UnzipFailed || !mEngine || !mEngine->installerCore()) return false;
    return mEngine->installerCore()->lastExtractionFailedForLackOfSpace();
}

void WebInstallerProxy::installerProgressChanged(int32_t progress, InstallerState state,
                                                 const InstallerProgressCallback& callback) {
    const WebInstallerState mapped = getWebInstalllerState(state);
    if (callback) callback(progress, mapped);
}

// --- The front end's requests ---

void WebInstallerProxy::downloadAndInstallHalvo(InstallerStateCallback stateCallback,
                                                InstallerProgressCallback progressCallback) {
    if (!mStateMachine) return;
    // The engine keeps the bridge weakly: the scheduled exit, not the engine, keeps it alive.
    std::weak_ptr<WebInstallerProxy> weakSelf = weak_from_this();
    auto onState = [weakSelf, stateCallback](InstallerState from, InstallerState to, TelemetryResultCodes code) {
        if (auto self = weakSelf.lock()) self->installerStateChangedFrom(from, to, code, stateCallback);
    };
    auto onProgress = [weakSelf, progressCallback](int progress, InstallerState state) {
        if (auto self = weakSelf.lock()) self->installerProgressChanged(progress, state, progressCallback);
    };
    mStateMachine->initCallbacks(onState, onProgress);
    if (!mIsStateMachineStarted) {
        mStateMachine->start();
        mIsStateMachineStarted = true;
    }
}

std::optional<FailureReason> WebInstallerProxy::startUpFailure() { return mStartUpFailure; }

void WebInstallerProxy::launchHalvo() {
    if (mInstallerCore && mClientNotInPlace) {
        // What stands at the client's name after a failed move is not what this run checked:
        // nothing is started, and the move's failure stays the run's result.
        CORLITH_LOG_ERROR("Not launching Halvo: the client was not moved into place");
    } else if (mInstallerCore) {
        const webinstaller::OperationResult outcome = mInstallerCore->launchHalvo();
        if (!outcome.succeeded()) {
            // A failure the move reported after the client was in place (its launcher's copy,
            // say) was the first: it stays the run's result.
            if (!mMoveFailed) {
                tryExitStep("reporting the failed launch", [&] {
                    const corlith::Result result =
                        corlith::Result::FailedResult(outcome.code, outcome.message, std::string());
                    mWebInstallerTelemetry->sendResult(result, outcome.code, 0);
                });
            }
            CORLITH_LOG_ERROR("Faied to launch Halvo. Error code: "
                              << webinstaller::toString(static_cast<TelemetryResultCodes>(outcome.code))
                              << ", message: " << outcome.message);
        }
    }
    closeAfterShortDelay();
}

void WebInstallerProxy::moveToInstallDirectory() {
    if (!mInstallerUtils) return;
    // A stop that lost the race against the engine's end (the engine had just finished when
    // it came) still comes before the move: the run ends as a cancel, with nothing installed.
    if (stopCameBeforeTheMove()) {
        CORLITH_LOG_INFO("Not moving the client into place: the installer was stopped");
        mClientNotInPlace = true;
        return;
    }
    // The move reports its own failures; only whether it reported one is learnt here.
    const uint64_t failuresBefore = mInstallerTelemetry ? mInstallerTelemetry->failuresSent() : 0;
    mClientNotInPlace = !mInstallerUtils->moveToInstallDirectory();
    mMoveFailed = mInstallerTelemetry && mInstallerTelemetry->failuresSent() != failuresBefore;
}

bool WebInstallerProxy::stopCameBeforeTheMove() {
    // A signal sent while the loop was busy with the engine's end has not been taken yet:
    // taken now, it stops the run here rather than after the client is in place.
    if (platform::ui::Application* app = platform::ui::Application::current()) app->takeWaitingTerminationSignal();
    return mStopRequested;
}

void WebInstallerProxy::didFailWithError(const FailureReason& reason) {
    CORLITH_LOG_INFO("Install did fail with error: " << static_cast<int64_t>(reason.error));
}

void WebInstallerProxy::retryAfterFailure() {
    CORLITH_LOG_INFO("Retry the installer");
    if (mStateMachine) mStateMachine->retry();
}

void WebInstallerProxy::stopInstaller() {
    CORLITH_LOG_INFO("Stopping the installer");
    mStopRequested = true;
    if (mStateMachine) mStateMachine->stop();
    // The flush waits for the engine's own end (Final from Aborting, normally at once), so
    // what is sent is the cancelled run's result; should that end never come, the exit
    // sends what the telemetry holds and the network's shutdown gives it its bounded time.
    scheduleExit(static_cast<double>(kStopExitDelaySeconds));
}

// --- Exits ---

void WebInstallerProxy::closeAfterShortDelay() {
    flushTelemetryOnce();
    scheduleExit(kShortExitDelaySeconds);
}

void WebInstallerProxy::flushTelemetryOnce() {
    CORLITH_LOG_INFO("Sending telemetry");
    // One result event per process: a second way out (a quit, then the abort's end) finds
    // the telemetry sent already.
    if (mTelemetryFlushed || !mWebInstallerTelemetry) return;
    mTelemetryFlushed = true;
    tryExitStep("sending telemetry", [&] { mWebInstallerTelemetry->flush([](bool) {}); });
}

void WebInstallerProxy::scheduleExit(double seconds) {
    platform::ui::Application* app = platform::ui::Application::current();
    if (!app) {
        CORLITH_LOG_ERROR("No application loop to schedule the exit on: exiting now");
        exitInstaller();
        return;
    }
    app->runAfter(seconds, [self = shared_from_this()] { self->exitInstaller(); });
}

void WebInstallerProxy::exitInstaller() {
    if (mExiting.exchange(true)) return;
    CORLITH_LOG_INFO("Exiting the installer");
    if (mInstallerUtils)
        tryExitStep("removing the download folder", [&] { mInstallerUtils->removeDownloadDestination(); });
    // An exit that nothing flushed before after a stop reports the cancel: the stop of an
    // engine that never ended, or of one that ended before the stop reached it (its success
    // held, the client never moved into place). Only a failure the engine ended with stays.
    if (mStopRequested && !mTelemetryFlushed && mWebInstallerTelemetry &&
        (!mEngineEnded || webinstaller::installationResult(mWebInstallerTelemetry->heldResultCode()) !=
                              webinstaller::InstallationResult::Failed)) {
        tryExitStep("reporting the cancel", [&] {
            // With the error code the engine's own cancel reports (0): a cancel reads alike
            // whichever of the two ended the run.
            const int code = static_cast<int>(TelemetryResultCodes::InstallationCancelled);
            mWebInstallerTelemetry->sendResult(
                corlith::Result::FailedResult(code, "Stopped before the client was moved into place", std::string()), 0,
                0);
        });
    }
    flushTelemetryOnce();
    if (mCoreFramework)
        tryExitStep("shutting the network down", [&] { mCoreFramework->shutdown(0, {}, kShutdownTimeoutMs); });
    // Without a telemetry the run never got far enough to report anything: a failure.
    const int status = mWebInstallerTelemetry ? exitStatusFor(mWebInstallerTelemetry->heldResultCode()) : kExitFailed;
    CORLITH_LOG_INFO("Exit status " << status);
    corlith::RootLoggerWrapper::flush();
    if (mProcessExit) mProcessExit(status);
}

int WebInstallerProxy::exitStatusFor(TelemetryResultCodes code) {
    // The cancel and the refused start are told apart from other failures: a script may well
    // try those again, and a cancel counts as "no change" at the metrics service.
    switch (code) {
        case TelemetryResultCodes::InstallationCancelled: return kExitCancelled;
        case TelemetryResultCodes::AnotherInstallationInProgress: return kExitAnotherInstallation;
        default: break;
    }
    return webinstaller::installationResult(code) == webinstaller::InstallationResult::Failed ? kExitFailed
                                                                                              : kExitInstalled;
}
