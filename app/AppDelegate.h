#pragma once

#include <functional>
#include <memory>

#include "app/WebInstallerProxyDelegate.h"
#include "platform/ui/ApplicationDelegate.h"

class AppCoordinator;
class MainWindowController;

// Makes the engine bridge; may give null when the bridge cannot be built.
using WebInstallerProxyFactory = std::function<std::shared_ptr<WebInstallerProxyDelegate>()>;

// The application's delegate: builds the window, the bridge and the coordinator once the
// application has launched, and lets a quit request through only when the window may close.
// Main thread only.
class AppDelegate : public platform::ui::IApplicationDelegate {
public:
    explicit AppDelegate(WebInstallerProxyFactory makeWebInstaller);
    ~AppDelegate() override;

    void applicationDidFinishLaunching() override;
    platform::ui::TerminateReply applicationShouldTerminate() override;
    // A signal ends an installation under way as "Quit" does, without asking anyone.
    platform::ui::TerminateReply applicationShouldTerminateAfterSignal() override;
    bool applicationShouldTerminateAfterLastWindowClosed() override { return true; }
    void applicationWillTerminate() override {}

    const std::shared_ptr<MainWindowController>& mainWindowController() const { return mMainWindowController; }
    const std::shared_ptr<AppCoordinator>& appCoordinator() const { return mAppCoordinator; }

private:
    WebInstallerProxyFactory mMakeWebInstaller;
    std::shared_ptr<MainWindowController> mMainWindowController;
    std::shared_ptr<AppCoordinator> mAppCoordinator;
};
