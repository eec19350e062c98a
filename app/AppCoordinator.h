#pragma once

#include <memory>

#include "app/AlreadyInstalledViewControllerDelegate.h"
#include "app/DownloadViewControllerDelegate.h"
#include "app/FailureViewControllerDelegate.h"
#include "app/MainWindowControllerDelegate.h"
#include "app/WebInstallerProxyDelegate.h"

namespace platform::ui {
class ViewController;
}  // namespace platform::ui

class MainWindowController;

// Decides which view the installer's window shows, passes the views' requests on to the
// engine bridge and turns the engine's outcome into a launch, a retry or an exit. Make it
// with std::make_shared: the views and the window reach it weakly. Main thread only.
//
// The bridge may be missing (it could not be built): every request to it is then dropped,
// and whether the run is silent is read from the command line instead.
class AppCoordinator : public MainWindowControllerDelegate,
                       public DownloadViewControllerDelegate,
                       public AlreadyInstalledViewControllerDelegate,
                       public FailureViewControllerDelegate,
                       public std::enable_shared_from_this<AppCoordinator> {
public:
    AppCoordinator(std::shared_ptr<WebInstallerProxyDelegate> webInstaller,
                   std::shared_ptr<MainWindowController> windowController);

    // Shows the window (unless silent) with the download view, which starts the engine.
    void start();
    void displayDownloadViewController();
    void displayFailureViewControllerWith(const FailureReason& reason);
    void displayViewController(const std::shared_ptr<platform::ui::ViewController>& viewController);
    bool isDownloadViewLoaded() const;
    void checkDismissQuitInstallerAlert();

    const std::shared_ptr<platform::ui::ViewController>& loadedViewController() const { return mLoadedViewController; }

    // MainWindowControllerDelegate
    void stopInstaller() override;
    bool shouldDisplayQuitInstallerAlert() override;
    bool endRunOnWindowClose() override;

    // DownloadViewControllerDelegate
    void showAlreadyInstalled() override;
    void downloadAndInstallHalvo(InstallerStateCallback stateCallback,
                                 InstallerProgressCallback progressCallback) override;
    void downloadCompleted() override;
    void didFailWithError(const FailureReason& reason) override;
    void launchHalvoAfterInstall() override;
    void closeInstallerAfterFailure() override;
    // Shared by the download, already-installed and failure views.
    void updateBackground(WindowBackground background) override;

    // AlreadyInstalledViewControllerDelegate
    void launchHalvo() override;

    // FailureViewControllerDelegate
    void retryAfterFailure() override;
    void closeInstaller() override;

    // A termination signal: an installation under way is stopped as "Quit" stops it (the
    // quit sheet, if shown, goes). True when the run ends by its own scheduled exit.
    bool stopInstallerAfterSignal();

private:
    bool isSilentInstall() const;
    // Every way out goes through here: the window's controls go inert at once, since the
    // exit that follows would cut short whatever they started.
    void closeAfterShortDelay();
    void disableControls();
    bool isSkipClientLaunch() const;
    // Launches the client, which ends the installer, or closes at once when the launch is to
    // be skipped; either way no control starts work afterwards.
    void launchOrClose();

    std::shared_ptr<platform::ui::ViewController> mLoadedViewController;
    std::shared_ptr<WebInstallerProxyDelegate> mWebInstaller;
    std::shared_ptr<MainWindowController> mWindowController;
    bool mExitScheduled = false;
};
