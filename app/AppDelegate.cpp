/*
 * Wires the window, the bridge and the coordinator together at launch and then answers quit
 * requests: a signal goes to the coordinator first, anything else straight to the window's own
 * close check.
 */
#include "app/AppDelegate.h"

#include "app/AppCoordinator.h"
#include "app/MainWindowController.h"
#include "platform/ui/Window.h"

namespace ui = platform::ui;

AppDelegate::AppDelegate(WebInstallerProxyFactory makeWebInstaller) : mMakeWebInstaller(std::move(makeWebInstaller)) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    mMainWindowController = std::make_shared<MainWindowController>();
    std::shared_ptr<WebInstallerProxyDelegate> webInstaller = mMakeWebInstaller ? mMakeWebInstaller() : nullptr;
    mAppCoordinator = std::make_shared<AppCoordinator>(webInstaller, mMainWindowController);
    // The window needs its delegate before start, which may show it and so let the user close it.
    mMainWindowController->setDelegate(mAppCoordinator);
    mAppCoordinator->start();
}

ui::TerminateReply AppDelegate::applicationShouldTerminateAfterSignal() {
    // Cancel keeps the application running until the exit already scheduled ends it.
    if (mAppCoordinator && mAppCoordinator->stopInstallerAfterSignal()) return ui::TerminateReply::Cancel;
    return applicationShouldTerminate();
}

ui::TerminateReply AppDelegate::applicationShouldTerminate() {
    ui::Window* window = mMainWindowController ? mMainWindowController->window() : nullptr;
    if (!window) return ui::TerminateReply::Now;
    return mMainWindowController->windowShouldClose(*window) ? ui::TerminateReply::Now : ui::TerminateReply::Cancel;
}
