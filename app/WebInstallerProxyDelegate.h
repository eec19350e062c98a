#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "app/FailureReason.h"
#include "app/WebInstallerState.h"

// The engine's reports as the download view receives them. The engine calls them on its own
// threads, any number of times, until they are replaced.
using InstallerStateCallback = std::function<void(WebInstallerState from, WebInstallerState to, FailureReason reason)>;
using InstallerProgressCallback = std::function<void(int32_t progress, WebInstallerState state)>;

// The front end's only way into the installer engine. Every operation is called on the main
// thread and returns without waiting for the engine. Every way out of the process that it
// schedules removes the installer's download folder first
// (InstallerUtils::removeDownloadDestination), so no run leaves its archive behind.
class WebInstallerProxyDelegate {
public:
    virtual ~WebInstallerProxyDelegate() = default;

    // Opens the installed client with the meeting data, then closes the installer after a
    // short delay (a failed launch too). After a move that left no client in place nothing
    // is opened.
    virtual void launchHalvo() = 0;
    // Moves the application just extracted into its install location.
    virtual void moveToInstallDirectory() = 0;
    // Installs both callbacks into the engine, replacing those of an earlier call, and starts
    // the installation the first time only.
    virtual void downloadAndInstallHalvo(InstallerStateCallback stateCallback,
                                         InstallerProgressCallback progressCallback) = 0;
    // Records a failure the front end is about to show (or not).
    virtual void didFailWithError(const FailureReason& reason) = 0;
    // Runs the failed step again; reports go to the callbacks installed last.
    virtual void retryAfterFailure() = 0;
    // Stops the engine and ends the process a few seconds later.
    virtual void stopInstaller() = 0;
    // Sends what telemetry holds and ends the process about 2 s later.
    virtual void closeAfterShortDelay() = 0;
    // The command line's /silent and /skipClientLaunch switches; callable from any thread.
    virtual bool isSilentInstall() = 0;
    virtual bool isSkipClientLaunch() = 0;
    // Why the run cannot even start (another installation runs, nowhere to install); its
    // result has been recorded for the telemetry already. Empty for a run that can start.
    virtual std::optional<FailureReason> startUpFailure() = 0;
};
