#pragma once

#include "app/WindowBackground.h"

#include "app/WebInstallerProxyDelegate.h"

// What the download view asks of the coordinator. Main thread.
class DownloadViewControllerDelegate {
public:
    virtual ~DownloadViewControllerDelegate() = default;
    // The client was installed before the installer ran.
    virtual void showAlreadyInstalled() = 0;
    // Hands the view's callbacks to the engine (and starts it the first time).
    virtual void downloadAndInstallHalvo(InstallerStateCallback stateCallback,
                                         InstallerProgressCallback progressCallback) = 0;
    // The installation finished; the client is about to open.
    virtual void downloadCompleted() = 0;
    virtual void didFailWithError(const FailureReason& reason) = 0;
    virtual void launchHalvoAfterInstall() = 0;
    // The engine stopped after the user quit.
    virtual void closeInstallerAfterFailure() = 0;
    // Picks the window's background (see MainWindowController::updateBackground).
    virtual void updateBackground(WindowBackground background) = 0;
};
