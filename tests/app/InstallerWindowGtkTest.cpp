// The installer's real window on a virtual X server: every view drawn and captured, and the
// user's clicks and keys sent through the X server to the coordinator.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/AlreadyInstalledViewController.h"
#include "app/AppCoordinator.h"
#include "app/AppDelegate.h"
#include "app/DownloadViewController.h"
#include "app/FailureViewController.h"
#include "app/MainWindowController.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Image.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/LayoutDirection.h"
#include "platform/ui/Localization.h"
#include "platform/ui/Resources.h"
#include "platform/ui/Window.h"
#include "tests/app/FakeWebInstallerProxy.h"
#include "tests/platform/ui/GtkTestDisplay.h"

namespace ui = platform::ui;

namespace {

using S = WebInstallerState;

// The fixture launches the whole application against a fake bridge. Tests report states and
// progress through mBridge, which the delegate's coordinator turns into a loaded view controller.
// Clicks and keys go in through the backend, and the application's answers are read back from
// mBridge->calls. Launching must come before anything that uses window() or shown().
class InstallerWindowGtkTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves SetUp early; GoogleTest then skips the test body but still runs
    // TearDown, so members may be null there.
    void SetUp() override {
        std::string reason;
        ASSERT_TRUE(gtk_test::ensureDisplay(reason)) << "No X server could be started: " << reason;
        ui::Application::Options options;
        options.backend = ui::BackendKind::Gtk;
        mApp = gtk_test::createApplication(options);
        ASSERT_TRUE(mApp) << "GTK could not open the virtual display";
        // An opener that does nothing keeps a link on a view from starting a browser during the
        // tests.
        mApp->setUrlOpenerForTesting([](const std::string&) {});
        ui::setResourceDirectory(CORLITH_INSTALLER_RESOURCES);
        // An empty table is still an override, unlike the nullopt of TearDown. The tests compare
        // literal texts such as "Opening Halvo...", which must not depend on the machine's
        // language.
        ui::setLocalizationTableForTesting(std::map<std::string, std::string>{});
        // direction() is virtual and is called here rather than in a constructor, so a derived
        // fixture's answer is used. It is set before finishLaunching so that the window is built
        // in that direction.
        ui::setLayoutDirectionOverride(direction());

        mBridge = std::make_shared<FakeWebInstallerProxy>();
        // The local copy lets the lambda hold the bridge itself instead of the fixture. The
        // factory hands out this one instance, so the test sees the calls the application makes.
        auto bridge = mBridge;
        mDelegate = std::make_shared<AppDelegate>([bridge] { return bridge; });
        mApp->setDelegate(mDelegate);
        mApp->finishLaunching();
        ASSERT_TRUE(waitFor([&] { return window().isVisible(); }));
        mShots = std::filesystem::path(CORLITH_BINARY_DIR) / "screenshots" / "installer";
        std::filesystem::create_directories(mShots);
    }

    void TearDown() override {
        // The delegate goes first, while the application still exists, and the pending work is
        // then run so that nothing queued is left over. The overrides reset below would otherwise
        // carry over into the next test of the same process.
        mDelegate.reset();
        if (mApp) mApp->processPendingWork();
        ui::setLayoutDirectionOverride(std::nullopt);
        ui::setLocalizationTableForTesting(std::nullopt);
        ui::setResourceDirectory("");
    }

    // The interface's direction from the application's start on.
    virtual ui::LayoutDirection direction() const { return ui::LayoutDirection::LeftToRight; }

    // Runs the event loop until the condition holds, and gives false when the limit passes first.
    // Input sent through the X server arrives asynchronously, so its effects have to be awaited
    // rather than checked at once.
    bool waitFor(const std::function<bool()>& done) { return mApp->runUntil(done, 10); }

    // Where GTK has drawn the view in the window.
    ui::Rect onScreen(ui::View& view) {
        ui::Rect frame;
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. After a failure the caller goes on with a default frame.
        EXPECT_TRUE(mApp->backend().frameOnScreen(view, frame));
        return frame;
    }

    // The quit sheet's icon and the failure view's buttons begin at the leading edge, the
    // sheet's first button sits at the trailing one: in a right-to-left interface each is
    // where the left-to-right one's mirror image is.
    void expectButtonsAndIconFromTheLeadingEdge() {
        const bool rightToLeft = direction() == ui::LayoutDirection::RightToLeft;
        // Left-to-right reading, whatever the direction: the item met first and the next.
        const auto inReadingOrder = [&](const ui::Rect& first, const ui::Rect& second) {
            // Frames that touch still count as in order. Right to left, a first item at 400 to 500
            // and a second at 280 to 380 pass, since 380 <= 400; left to right the same pair
            // fails, since 500 > 280.
            return rightToLeft ? second.maxX() <= first.minX() : first.maxX() <= second.minX();
        };

        ASSERT_TRUE(mApp->backend().pressCloseButton(window()));
        ASSERT_TRUE(waitFor([&] { return window().attachedSheet() != nullptr; }));
        ui::Alert& sheet = *window().attachedSheet();
        ASSERT_TRUE(sheet.window());
        std::shared_ptr<ui::View> icon;
        // The icon is found by its type, as the sheet is asked for no accessor to it. Were there
        // several image views, the last one would be measured.
        for (const auto& subview : sheet.window()->subviews()) {
            if (std::dynamic_pointer_cast<ui::ImageView>(subview)) icon = subview;
        }
        ASSERT_TRUE(icon);
        const ui::Rect panel = onScreen(*sheet.window());
        const ui::Rect iconFrame = onScreen(*icon);
        const ui::Rect continueButton = onScreen(*sheet.buttons()[0]);
        const ui::Rect quitButton = onScreen(*sheet.buttons()[1]);
        capture(rightToLeft ? "10-quit-sheet-right-to-left" : "10-quit-sheet");
        // For a panel from 100 to 500, an icon starting at 120 gives 120 - 100 = 20 left to right,
        // and one ending at 480 gives 500 - 480 = 20 right to left.
        const double leadingGap = rightToLeft ? panel.maxX() - iconFrame.maxX() : iconFrame.minX() - panel.minX();
        EXPECT_NEAR(leadingGap, 20.0, 1.0) << "the icon sits at the leading edge";
        // The list order is the reverse of the reading order: buttons()[0] continues and sits at
        // the trailing end, buttons()[1] quits and comes before it.
        EXPECT_TRUE(inReadingOrder(quitButton, continueButton)) << "Continue Installation at the trailing end";
        const double trailingGap =
            rightToLeft ? continueButton.minX() - panel.minX() : panel.maxX() - continueButton.maxX();
        // Whole pixels: a button of a fractional width may lose one.
        EXPECT_NEAR(trailingGap, 20.0, 1.0);
        // The sheet is ended directly, without a click, so that the failure view can be measured
        // next in the same window.
        window().endSheet(sheet, ui::kModalResponseStop);

        reportState(S::Downloading, S::Error, FailureReason{FailureError::NotEnoughDiskSpace, true});
        auto failure = shown<FailureViewController>();
        ASSERT_TRUE(failure);
        const ui::Rect close = onScreen(*failure->closeButton());
        const ui::Rect tryAgain = onScreen(*failure->tryAgainButton());
        EXPECT_TRUE(inReadingOrder(close, tryAgain)) << "Close comes first, then Try Again";
        EXPECT_EQ(close.minY(), tryAgain.minY());
        // In a window 600 wide, the left and right margins of a centred row are equal, so its
        // outer edges add up to 600, for example 180 + 420. Taking the minimum and maximum makes
        // this hold whichever button is on the left.
        EXPECT_NEAR(std::min(close.minX(), tryAgain.minX()) + std::max(close.maxX(), tryAgain.maxX()), 600.0, 1.0)
            << "the row stays centred in the window";
    }

    // Nothing is checked for null here, so this is valid only between finishLaunching and the
    // release of the delegate in TearDown.
    ui::Window& window() { return *mDelegate->mainWindowController()->window(); }

    template <typename Controller>
    std::shared_ptr<Controller> shown() {
        // Null when the loaded controller is of another type, so the tests also use this to check
        // which view is shown. A result kept in a variable keeps that controller alive after the
        // view has changed.
        return std::dynamic_pointer_cast<Controller>(mDelegate->appCoordinator()->loadedViewController());
    }

    void reportState(S from, S to, FailureReason reason = {}) {
        // The pending work is run before returning, so the tests can look at the new view at once
        // without waitFor.
        mBridge->reportState(from, to, reason);
        mApp->processPendingWork();
    }
    void reportProgress(int32_t progress, S state) {
        mBridge->reportProgress(progress, state);
        mApp->processPendingWork();
    }

    // Saves the window as drawn into the build folder's screenshots and checks its size.
    void capture(const std::string& name) {
        auto path = mShots / (name + ".png");
        ASSERT_TRUE(mApp->backend().capture(window(), path.string())) << name;
        // Image::named looks in the resource directory, so that is pointed at the screenshots just
        // long enough to read the picture back.
        ui::setResourceDirectory(mShots.string());
        auto shot = ui::Image::named(name);
        // Restored before the assertion below, which may return early and would leave later views
        // without their own resources.
        ui::setResourceDirectory(CORLITH_INSTALLER_RESOURCES);
        ASSERT_TRUE(shot) << name;
        EXPECT_EQ(shot->size(), (ui::Size{600, 400})) << name;
    }

    // Members are destroyed in reverse order, so being declared first keeps the application alive
    // until the bridge and the delegate are gone.
    std::shared_ptr<ui::Application> mApp;
    std::shared_ptr<FakeWebInstallerProxy> mBridge;
    std::shared_ptr<AppDelegate> mDelegate;
    std::filesystem::path mShots;
};

TEST_F(InstallerWindowGtkTest, EveryViewIsDrawnInTheRealWindow) {
    reportState(S::CheckPriorInstallation, S::Downloading);
    reportProgress(50, S::Downloading);
    // The number reported is not the number displayed: 50 while downloading reads as 25%.
    EXPECT_EQ(shown<DownloadViewController>()->progressText()->text(), "25%");
    capture("1-downloading-50");

    reportProgress(100, S::Downloading);
    reportState(S::Downloading, S::Installing);
    reportProgress(40, S::Installing);
    capture("2-installing");

    reportProgress(80, S::Installing);
    // The state is still Installing; it is the progress of 80 that brings up this title.
    EXPECT_EQ(shown<DownloadViewController>()->titleText()->text(), "Opening Halvo...");
    capture("3-opening");

    ASSERT_TRUE(mApp->backend().pressCloseButton(window()));
    ASSERT_TRUE(waitFor([&] { return window().attachedSheet() != nullptr; }));
    EXPECT_TRUE(window().isVisible());
    capture("4-quit-sheet");
    // Ended here so that the sheet does not cover the views captured below.
    window().endSheet(*window().attachedSheet(), ui::kModalResponseStop);

    const struct {
        FailureError error;
        const char* name;
    } failures[] = {
        {FailureError::DownloadFailed, "5-failure-download"},
        {FailureError::NotEnoughDiskSpace, "6-failure-disk-space"},
        {FailureError::GeneralFailure, "7-failure-general"},
    };
    for (const auto& failure : failures) {
        reportState(S::Downloading, S::Error, FailureReason{failure.error, true});
        ASSERT_TRUE(shown<FailureViewController>()) << failure.name;
        // The view of the previous round is a FailureViewController too, so its type alone would
        // not show that the new reason has arrived.
        EXPECT_EQ(shown<FailureViewController>()->failureReason().error, failure.error);
        capture(failure.name);
    }

    reportState(S::CheckPriorInstallation, S::Final);
    ASSERT_TRUE(shown<AlreadyInstalledViewController>());
    capture("8-already-installed");
}

TEST_F(InstallerWindowGtkTest, AClickOnTryAgainAndTheReturnKeyReachTheCoordinator) {
    reportState(S::Downloading, S::Error, FailureReason{FailureError::DownloadFailed, true});
    auto failure = shown<FailureViewController>();
    ASSERT_TRUE(failure);
    // The calls made so far are dropped, so that the exact comparison below covers only what the
    // click causes.
    mBridge->calls.clear();
    ASSERT_TRUE(mApp->backend().click(*failure->tryAgainButton()));
    // The awaited call is the last of the two expected, so both are recorded by the time the list
    // is compared.
    ASSERT_TRUE(waitFor([&] { return mBridge->count("retryAfterFailure") == 1; }));
    EXPECT_EQ(mBridge->calls, (std::vector<std::string>{"downloadAndInstallHalvo", "retryAfterFailure"}));
    EXPECT_TRUE(shown<DownloadViewController>());

    // The retry has replaced the failure view with the download view, so the failure is reported
    // again before the key is tried.
    reportState(S::Downloading, S::Error, FailureReason{FailureError::NotEnoughDiskSpace, true});
    ASSERT_TRUE(shown<FailureViewController>());
    mBridge->calls.clear();
    // No focus has been moved in this view, so Return acts as a click on Try Again does.
    ASSERT_TRUE(mApp->backend().pressKey(window(), ui::Key::Return));
    ASSERT_TRUE(waitFor([&] { return mBridge->count("retryAfterFailure") == 1; }));
    EXPECT_TRUE(shown<DownloadViewController>());
}

// A keyboard user who moved the focus ring to "Close" and pressed Return closes: no retry, no
// installation.
TEST_F(InstallerWindowGtkTest, ReturnWithTheFocusOnCloseCloses) {
    reportState(S::Downloading, S::Error, FailureReason{FailureError::DownloadFailed, true});
    auto failure = shown<FailureViewController>();
    ASSERT_TRUE(failure);
    mBridge->calls.clear();
    ASSERT_TRUE(mApp->backend().pressKey(window(), ui::Key::BackTab));
    // The drawn ring is awaited before Return is sent, so the key is known to meet a focus that is
    // already on Close.
    ASSERT_TRUE(waitFor([&] { return mApp->backend().showsFocusRing(*failure->closeButton()); }));
    ASSERT_TRUE(mApp->backend().pressKey(window(), ui::Key::Return));
    ASSERT_TRUE(waitFor([&] { return mBridge->count("closeAfterShortDelay") == 1; })) << "Close was not pressed";
    // Comparing the whole list also rules out a retry made alongside the close.
    EXPECT_EQ(mBridge->calls, (std::vector<std::string>{"closeAfterShortDelay"}));
}

TEST_F(InstallerWindowGtkTest, TheQuitSheetAnswersRealClicks) {
    ASSERT_TRUE(mApp->backend().pressCloseButton(window()));
    ASSERT_TRUE(waitFor([&] { return window().attachedSheet() != nullptr; }));
    ASSERT_TRUE(mApp->backend().click(*window().attachedSheet()->buttons()[0]));
    ASSERT_TRUE(waitFor([&] { return window().attachedSheet() == nullptr; }));
    EXPECT_EQ(mBridge->count("stopInstaller"), 0);

    // Continuing must leave the close button working, so the same sheet is asked for a second
    // time.
    ASSERT_TRUE(mApp->backend().pressCloseButton(window()));
    ASSERT_TRUE(waitFor([&] { return window().attachedSheet() != nullptr; }));
    ASSERT_TRUE(mApp->backend().click(*window().attachedSheet()->buttons()[1]));
    ASSERT_TRUE(waitFor([&] { return mBridge->count("stopInstaller") == 1; }));
    // Quitting only asks the bridge to stop. The fake merely records the call, and the window is
    // expected to stay until the bridge ends the process.
    EXPECT_TRUE(window().isVisible());
}

// The window's own close button on the failure view ends the run as "Close" does, so the held
// result is sent before the exit instead of being lost with an application ended at once.
TEST_F(InstallerWindowGtkTest, OutsideTheDownloadViewTheCloseButtonEndsTheRunAsCloseDoes) {
    reportState(S::Downloading, S::Error, FailureReason{FailureError::GeneralFailure, true});
    mBridge->calls.clear();
    ASSERT_TRUE(mApp->backend().pressCloseButton(window()));
    ASSERT_TRUE(waitFor([&] { return mBridge->count("closeAfterShortDelay") == 1; }));
    EXPECT_FALSE(mApp->isTerminated()) << "the bridge's exit ends the process once the result is sent";
    EXPECT_EQ(window().attachedSheet(), nullptr);
    EXPECT_EQ(mBridge->count("stopInstaller"), 0);
}

TEST_F(InstallerWindowGtkTest, ARightToLeftInterfaceMirrorsTheBackgroundAndTheLink) {
    // The window was launched left to right by SetUp. The direction changes while it runs, and the
    // state reported next has to bring the mirrored look.
    ui::setLayoutDirectionOverride(ui::LayoutDirection::RightToLeft);
    reportState(S::Downloading, S::Error, FailureReason{FailureError::GeneralFailure, true});
    EXPECT_TRUE(mDelegate->mainWindowController()->background()->image()->isMirrored());
    capture("9-failure-general-right-to-left");
}

TEST_F(InstallerWindowGtkTest, AfterCloseTryAgainStartsNothing) {
    reportState(S::Downloading, S::Error, FailureReason{FailureError::DownloadFailed, true});
    auto failure = shown<FailureViewController>();
    ASSERT_TRUE(failure);
    mBridge->calls.clear();
    ASSERT_TRUE(mApp->backend().click(*failure->closeButton()));
    ASSERT_TRUE(waitFor([&] { return mBridge->count("closeAfterShortDelay") == 1; }));

    // The exit comes in 2 s; a click or the Return key meanwhile must not start a download.
    ASSERT_TRUE(mApp->backend().click(*failure->tryAgainButton()));
    mApp->backend().pressKey(window(), ui::Key::Return);
    // The condition is never true, so the loop runs for the full 0.3 and gives a wrongly started
    // download time to show up. That something does not happen cannot be awaited in any other way.
    mApp->runUntil([] { return false; }, 0.3);
    EXPECT_EQ(mBridge->calls, (std::vector<std::string>{"closeAfterShortDelay"}));
    EXPECT_TRUE(shown<FailureViewController>());
}

TEST_F(InstallerWindowGtkTest, EscapeOnTheQuitSheetContinuesTheInstallation) {
    ASSERT_TRUE(mApp->backend().pressCloseButton(window()));
    ASSERT_TRUE(waitFor([&] { return window().attachedSheet() != nullptr; }));
    ASSERT_TRUE(mApp->backend().pressKey(window(), ui::Key::Escape));
    ASSERT_TRUE(waitFor([&] { return window().attachedSheet() == nullptr; }));
    EXPECT_EQ(mBridge->count("stopInstaller"), 0);
    EXPECT_TRUE(window().isVisible());
    // No state has been reported in this test, so this is the view the application launched with.
    EXPECT_TRUE(shown<DownloadViewController>());
}

TEST_F(InstallerWindowGtkTest, TabAndSpaceReachQuitOnTheQuitSheet) {
    ASSERT_TRUE(mApp->backend().pressCloseButton(window()));
    ASSERT_TRUE(waitFor([&] { return window().attachedSheet() != nullptr; }));
    ui::Alert& sheet = *window().attachedSheet();
    ui::Button& continueButton = *sheet.buttons()[0];
    ui::Button& quitButton = *sheet.buttons()[1];
    EXPECT_EQ(window().firstResponder(), &continueButton) << "the sheet's default button has the focus first";

    // The focus ring walks the two buttons both ways, drawn where the model has the focus.
    for (ui::Key key : {ui::Key::Tab, ui::Key::BackTab, ui::Key::BackTab}) {
        // Worked out before the key is pressed, as the focus moves afterwards. Starting on
        // Continue, Tab leads to Quit, BackTab back to Continue, and the second BackTab wraps
        // round to Quit, where the loop ends.
        ui::Button& expected = window().firstResponder() == &continueButton ? quitButton : continueButton;
        ASSERT_TRUE(mApp->backend().pressKey(window(), key));
        ASSERT_TRUE(waitFor([&] { return mApp->backend().showsFocusRing(expected); }));
        // The ring shows what GTK has drawn and firstResponder what the model holds; both must
        // name the same button.
        EXPECT_EQ(window().firstResponder(), &expected);
    }
    EXPECT_FALSE(mApp->backend().showsFocusRing(continueButton));
    capture("11-quit-sheet-focus-on-quit");
    EXPECT_EQ(mBridge->count("stopInstaller"), 0) << "moving the focus answers nothing";

    ASSERT_TRUE(mApp->backend().pressKey(window(), ui::Key::Space));
    ASSERT_TRUE(waitFor([&] { return mBridge->count("stopInstaller") == 1; })) << "Quit was not pressed";
    EXPECT_EQ(window().attachedSheet(), nullptr);
}

TEST_F(InstallerWindowGtkTest, TabAndReturnReachQuitOnTheQuitSheet) {
    ASSERT_TRUE(mApp->backend().pressCloseButton(window()));
    ASSERT_TRUE(waitFor([&] { return window().attachedSheet() != nullptr; }));
    ui::Alert& sheet = *window().attachedSheet();
    ui::Button& quitButton = *sheet.buttons()[1];
    ASSERT_TRUE(mApp->backend().pressKey(window(), ui::Key::Tab));
    ASSERT_TRUE(waitFor([&] { return mApp->backend().showsFocusRing(quitButton); }));
    // Return must press the button that has the focus, here Quit, and not the sheet's default
    // button, which would continue the installation.
    ASSERT_TRUE(mApp->backend().pressKey(window(), ui::Key::Return));
    ASSERT_TRUE(waitFor([&] { return mBridge->count("stopInstaller") == 1; })) << "Quit was not pressed";
    EXPECT_EQ(window().attachedSheet(), nullptr);
}

TEST_F(InstallerWindowGtkTest, ButtonsAndTheSheetsIconBeginAtTheLeadingEdge) {
    expectButtonsAndIconFromTheLeadingEdge();
}

// Only the direction differs. The inherited SetUp asks for it before launching, so here the whole
// interface is right to left from the start, not switched while running.
class InstallerWindowGtkRightToLeftTest : public InstallerWindowGtkTest {
protected:
    ui::LayoutDirection direction() const override { return ui::LayoutDirection::RightToLeft; }
};

TEST_F(InstallerWindowGtkRightToLeftTest, ButtonsAndTheSheetsIconAreMirroredAsTheWindowIs) {
    expectButtonsAndIconFromTheLeadingEdge();
}

}  // namespace
