/*
 * Gives front-end tests one path from engine report to visible result. A test calls launch(),
 * which builds the AppDelegate around the fake bridge, then sends reports through the helpers and
 * reads the loaded view controller, background or announcements. The helpers return only after the
 * fake's thread has been joined and the main queue pumped, so effects can be checked on the next
 * line.
 */
#pragma once

// The installer's front end on a headless application with a manual clock, wired to a fake
// engine bridge.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/AlreadyInstalledViewController.h"
#include "app/AppCoordinator.h"
#include "app/AppDelegate.h"
#include "app/DownloadViewController.h"
#include "app/FailureViewController.h"
#include "app/MainWindowController.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/LayoutDirection.h"
#include "platform/ui/Localization.h"
#include "platform/ui/Resources.h"
#include "platform/ui/Window.h"
#include "tests/app/FakeWebInstallerProxy.h"

class FrontEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ui::Application::Options options;
        options.backend = platform::ui::BackendKind::Headless;
        options.manualClock = true;
        mApp = platform::ui::Application::create(options);
        // These settings go through free functions, not through mApp, so TearDown has to undo each
        // of them or the next test would inherit it.
        platform::ui::setResourceDirectory(CORLITH_INSTALLER_RESOURCES);
        platform::ui::setLocalizationTableForTesting(std::map<std::string, std::string>{});
        platform::ui::setLayoutDirectionOverride(platform::ui::LayoutDirection::LeftToRight);
        mBridge = std::make_shared<FakeWebInstallerProxy>();
    }

    void TearDown() override {
        // Lets go of the front end first, while the application and the overrides it ran under are
        // still in place.
        mDelegate.reset();
        platform::ui::setLayoutDirectionOverride(std::nullopt);
        platform::ui::setLocalizationTableForTesting(std::nullopt);
        platform::ui::setResourceDirectory("");
    }

    // Launches the application; the bridge is the fake unless `withBridge` is false.
    void launch(bool withBridge = true) {
        auto bridge = withBridge ? mBridge : nullptr;
        mDelegate = std::make_shared<AppDelegate>([bridge] { return bridge; });
        mApp->setDelegate(mDelegate);
        mApp->finishLaunching();
        pump();
    }

    void pump() { mApp->processPendingWork(); }

    // The accessors dereference mDelegate, which is null until launch() has run.
    AppCoordinator& coordinator() { return *mDelegate->appCoordinator(); }
    MainWindowController& windowController() { return *mDelegate->mainWindowController(); }
    platform::ui::Window& window() { return *windowController().window(); }

    template <typename Controller>
    std::shared_ptr<Controller> shown() {
        // The cast yields null when another kind of screen is loaded, so one call both identifies
        // the screen and fetches it.
        return std::dynamic_pointer_cast<Controller>(coordinator().loadedViewController());
    }

    std::string backgroundName() {
        const auto& image = windowController().background()->image();
        return image ? image->name() : std::string("(none)");
    }

    std::vector<std::string> announcementTexts() {
        std::vector<std::string> texts;
        for (const auto& a : mApp->announcements()) texts.push_back(a.text);
        return texts;
    }

    // Engine reports and the main-queue work they cause.
    void reportState(WebInstallerState from, WebInstallerState to, FailureReason reason = {}) {
        // Needs downloadAndInstallHalvo to have stored the callback first: an empty std::function
        // would throw on the fake's thread and end the process.
        mBridge->reportState(from, to, reason);
        pump();
    }
    void reportProgress(int32_t progress, WebInstallerState state) {
        mBridge->reportProgress(progress, state);
        pump();
    }

    std::shared_ptr<platform::ui::Application> mApp;
    std::shared_ptr<FakeWebInstallerProxy> mBridge;
    std::shared_ptr<AppDelegate> mDelegate;
};
