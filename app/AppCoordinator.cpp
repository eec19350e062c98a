/*
 * Steers a run from its first screen to its exit. Starting shows either a start-up failure or the
 * download view, whose loading sets the engine going; the outcome comes back through the view's
 * delegate calls and becomes a launch, a failure screen or a close. One controller is current at a
 * time, and its type decides whether a download counts as under way. mExitScheduled is set once a
 * launch, stop or close has begun and is not cleared again; the stop, launch and retry requests
 * test it first, so that they do not disturb an exit already on its way.
 */
#include "app/AppCoordinator.h"

#include "Base/StringUtils.h"
#include "Core/LogMacros.h"
#include "Utilities/MacOSUtils.h"
#include "app/AlreadyInstalledViewController.h"
#include "app/DownloadViewController.h"
#include "app/FailureViewController.h"
#include "app/MainWindowController.h"
#include "platform/ui/Button.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace ui = platform::ui;

AppCoordinator::AppCoordinator(std::shared_ptr<WebInstallerProxyDelegate> webInstaller,
                               std::shared_ptr<MainWindowController> windowController)
    : mWebInstaller(std::move(webInstaller)), mWindowController(std::move(windowController)) {}

bool AppCoordinator::isSilentInstall() const {
    if (mWebInstaller) return mWebInstaller->isSilentInstall();
    // Without a bridge, /silent must still keep the window hidden.
    return StringUtils::toBool(MacOSUtils::getCommandLineArgumentValue("/silent"));
}

bool AppCoordinator::isSkipClientLaunch() const { return mWebInstaller && mWebInstaller->isSkipClientLaunch(); }

void AppCoordinator::start() {
    if (!isSilentInstall() && mWindowController) mWindowController->showWindow();
    // A run that cannot start shows its failure and nothing else: no download view, no
    // progress.
    const std::optional<FailureReason> failure = mWebInstaller ? mWebInstaller->startUpFailure() : std::nullopt;
    if (failure) {
        didFailWithError(*failure);
        return;
    }
    displayDownloadViewController();
}

void AppCoordinator::displayDownloadViewController() {
    // Keeps a download view that is already up; a second one would ask the engine to start again
    // as it loaded.
    if (isDownloadViewLoaded()) return;
    auto download = std::make_shared<DownloadViewController>();
    download->setDelegate(weak_from_this());
    displayViewController(download);
}

void AppCoordinator::displayFailureViewControllerWith(const FailureReason& reason) {
    if (reason.error == FailureError::NoFailure) return;
    checkDismissQuitInstallerAlert();
    auto failure = std::make_shared<FailureViewController>(reason);
    failure->setDelegate(weak_from_this());
    displayViewController(failure);
    if (mWindowController) mWindowController->updateBackground(WindowBackground::Failure);
}

void AppCoordinator::displayViewController(const std::shared_ptr<ui::ViewController>& viewController) {
    if (mLoadedViewController) mLoadedViewController->view()->removeFromSuperview();
    // Asking for the view loads it, and for a download view that starts the engine.
    // mLoadedViewController still names the previous controller until the end of this method.
    const auto& view = viewController->view();
    double width = view ? view->frame().width() : 0;
    double height = view ? view->frame().height() : 0;

    ui::Window* window = mWindowController ? mWindowController->window() : nullptr;
    if (window) {
        // The title bar's share is the content height less the layout height: with 400 and 372 it
        // is 28, so a view 400 high gets a content height of 428.
        double contentHeight = window->contentView()->frame().height();
        double layoutHeight = window->contentLayoutRect().height();
        // Keeps the view's full height below the title bar whatever the window's style.
        window->setContentSize(ui::Size{width, height + contentHeight - layoutHeight});
        if (view) window->contentView()->addSubview(view);
    }
    mLoadedViewController = viewController;
}

bool AppCoordinator::isDownloadViewLoaded() const {
    return dynamic_cast<DownloadViewController*>(mLoadedViewController.get()) != nullptr;
}

void AppCoordinator::checkDismissQuitInstallerAlert() {
    if (mWindowController) mWindowController->checkDismissQuitInstallerAlert();
}

void AppCoordinator::closeAfterShortDelay() {
    // Set before the bridge is called, so a request that arrives from here on finds the exit
    // already scheduled.
    mExitScheduled = true;
    disableControls();
    if (mWebInstaller) mWebInstaller->closeAfterShortDelay();
}

void AppCoordinator::disableControls() {
    ui::Window* window = mWindowController ? mWindowController->window() : nullptr;
    if (!window) return;
    // Walks the view tree with an explicit stack, so buttons nested at any depth are reached;
    // other views are just passed through.
    std::vector<ui::View*> pending{window->contentView().get()};
    while (!pending.empty()) {
        ui::View* view = pending.back();
        pending.pop_back();
        if (auto* button = dynamic_cast<ui::Button*>(view)) button->setEnabled(false);
        for (const auto& subview : view->subviews()) pending.push_back(subview.get());
    }
}

void AppCoordinator::stopInstaller() {
    if (mExitScheduled) return;
    mExitScheduled = true;
    disableControls();
    if (mWebInstaller) mWebInstaller->stopInstaller();
}

// The order of the tests matters: without a bridge nothing here can end the run, an exit already
// scheduled counts as success, and without a download view there is no installation to stop. False
// leaves the caller to treat the signal as an ordinary quit request.
bool AppCoordinator::stopInstallerAfterSignal() {
    if (!mWebInstaller) return false;
    if (mExitScheduled) return true;
    if (!isDownloadViewLoaded()) return false;
    checkDismissQuitInstallerAlert();
    stopInstaller();
    return true;
}

bool AppCoordinator::shouldDisplayQuitInstallerAlert() { return isDownloadViewLoaded(); }

bool AppCoordinator::endRunOnWindowClose() {
    if (!mWebInstaller) return false;
    // The result is held until an exit sends it: a close that ended the application at once
    // would lose it for good.
    if (!mExitScheduled) closeAfterShortDelay();
    return true;
}

void AppCoordinator::showAlreadyInstalled() {
    auto alreadyInstalled = std::make_shared<AlreadyInstalledViewController>();
    alreadyInstalled->setDelegate(weak_from_this());
    displayViewController(alreadyInstalled);
}

void AppCoordinator::downloadAndInstallHalvo(InstallerStateCallback stateCallback,
                                             InstallerProgressCallback progressCallback) {
    if (mWebInstaller) mWebInstaller->downloadAndInstallHalvo(std::move(stateCallback), std::move(progressCallback));
}

void AppCoordinator::downloadCompleted() { checkDismissQuitInstallerAlert(); }

void AppCoordinator::didFailWithError(const FailureReason& reason) {
    // The bridge hears the reason first, before a silent run schedules its exit.
    if (mWebInstaller) mWebInstaller->didFailWithError(reason);
    if (isSilentInstall()) {
        if (mWebInstaller) closeAfterShortDelay();
    } else {
        displayFailureViewControllerWith(reason);
    }
}

void AppCoordinator::launchHalvoAfterInstall() {
    // A stop (a signal, "Quit") that came after the engine's end but before its report was
    // taken here has its exit scheduled: the run ends as that stop's cancel.
    if (!mWebInstaller || mExitScheduled) return;
    mWebInstaller->moveToInstallDirectory();
    // A stop the move heard just before the client would have been put in place.
    if (mExitScheduled) return;
    launchOrClose();
}

void AppCoordinator::closeInstallerAfterFailure() {
    if (mWebInstaller) closeAfterShortDelay();
}

void AppCoordinator::updateBackground(WindowBackground background) {
    if (mWindowController) mWindowController->updateBackground(background);
}

void AppCoordinator::launchHalvo() {
    if (!mWebInstaller || mExitScheduled) return;
    launchOrClose();
}

// Both callers have already checked the bridge and mExitScheduled, so neither is tested here. The
// launch path sets the flag itself because it does not pass through closeAfterShortDelay.
void AppCoordinator::launchOrClose() {
    if (isSkipClientLaunch()) {
        closeAfterShortDelay();
        return;
    }
    mExitScheduled = true;
    disableControls();
    mWebInstaller->launchHalvo();
}

// The failure view is the current one at this point, so displayDownloadViewController does not
// return early and a fresh view is built.
void AppCoordinator::retryAfterFailure() {
    if (mExitScheduled) return;
    // The new download view hands the engine its callbacks while it loads, before the retry.
    displayDownloadViewController();
    if (mWebInstaller) mWebInstaller->retryAfterFailure();
}

void AppCoordinator::closeInstaller() {
    // A second request finds the flag set and leaves the first exit to run its course.
    if (mWebInstaller && !mExitScheduled) closeAfterShortDelay();
}
