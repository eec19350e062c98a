/*
 * Brings the front end to the point where the engine finds the client already installed, using a
 * bridge that records requests and a clock moved by hand. The view's texts are checked first, then
 * the single request that follows its delay: launching the client, or closing when the launch is
 * to be skipped.
 */
#include "app/AlreadyInstalledViewController.h"

#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "tests/app/FrontEndFixture.h"

namespace ui = platform::ui;

TEST_F(FrontEndTest, AlreadyInstalledSaysSoAndOpensTheClientFourSecondsLater) {
    for (bool skipClientLaunch : {false, true}) {
        SetUp();
        mBridge->skipClientLaunch = skipClientLaunch;
        launch();
        reportState(WebInstallerState::CheckPriorInstallation, WebInstallerState::Final);
        auto view = shown<AlreadyInstalledViewController>();
        ASSERT_TRUE(view);
        EXPECT_EQ(view->titleText()->text(), "Looks like you already have the app");
        EXPECT_EQ(view->subtitleText()->text(), "Opening Halvo...");
        EXPECT_EQ(view->subtitleText()->attributedText().attributes,
                  (ui::TextAttributes{12, ui::FontWeight::Light, ui::Color::white(0.7), 0}));
        EXPECT_EQ(view->icon()->image()->name(), "03-success");
        EXPECT_TRUE(view->icon()->isAccessibilityHidden());
        EXPECT_EQ(backgroundName(), "gradient-opening");

        // Drops what launch() recorded, the engine's start among it, so the list holds just what
        // the delay brings.
        mBridge->calls.clear();
        // At 3.9 seconds nothing may have been sent; the next 0.1 completes the four seconds.
        mApp->advanceClock(3.9);
        EXPECT_TRUE(mBridge->calls.empty());
        mApp->advanceClock(0.1);
        EXPECT_EQ(mBridge->calls, std::vector<std::string>{skipClientLaunch ? "closeAfterShortDelay" : "launchHalvo"});
        TearDown();
    }
}

TEST_F(FrontEndTest, TheDelayedLaunchHappensInASilentRunToo) {
    // Silence hides the window but does not cancel the client's launch; that is left to
    // skipClientLaunch, which keeps its default here.
    mBridge->silent = true;
    launch();
    reportState(WebInstallerState::CheckPriorInstallation, WebInstallerState::Final);
    mApp->advanceClock(4);
    EXPECT_EQ(mBridge->count("launchHalvo"), 1);
}
