/*
 * Exercises the coordinator that stands between the engine's reports, the views and the bridge. A
 * test sets the bridge's flags, calls launch(), feeds state changes through reportState(), and
 * then compares the shown view with the bridge's recorded calls. Flags have to be set before
 * launch(), and calls are cleared after it where just the later requests matter. Comparing the
 * whole list checks order and absence as well as presence. Tests that loop over cases rebuild the
 * fixture on each pass, so that no window, sheet or recorded call carries over.
 */
#include "app/AppCoordinator.h"

#include "app/WebAppLink.h"
#include "platform/system/ProcessArguments.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/ProgressBar.h"
#include "tests/app/FrontEndFixture.h"

namespace {

using S = WebInstallerState;
using Calls = std::vector<std::string>;

TEST_F(FrontEndTest, StartShowsTheWindowWithTheDownloadViewWhichStartsTheEngine) {
    launch();
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().title(), "Halvo Installer");
    EXPECT_EQ(window().backgroundColor(), (platform::ui::Color{0, 0, 0, 1}));
    ASSERT_TRUE(shown<DownloadViewController>());
    EXPECT_EQ(shown<DownloadViewController>()->view()->superview(), window().contentView().get());
    EXPECT_EQ(window().contentSize(), (platform::ui::Size{600, 400}));
    // The exact list shows that the engine is asked to start once and that nothing else is
    // requested along with it.
    EXPECT_EQ(mBridge->calls, Calls{"downloadAndInstallHalvo"});
}

TEST_F(FrontEndTest, SilentRunKeepsTheWindowHiddenAndClosesOnFailure) {
    mBridge->silent = true;
    launch();
    EXPECT_FALSE(window().isVisible());
    ASSERT_TRUE(shown<DownloadViewController>()) << "the views are made all the same: they drive the engine";

    reportState(S::Downloading, S::Error, FailureReason{FailureError::DownloadFailed, true});
    // The failure must be reported before the close is requested, since the close ends the run.
    // With a window the second request is missing, because the user still has to read the failure.
    EXPECT_EQ(mBridge->calls, (Calls{"downloadAndInstallHalvo", "didFailWithError", "closeAfterShortDelay"}));
    EXPECT_TRUE(shown<DownloadViewController>()) << "no failure view in a silent run";
}

// A run that cannot start (another installation runs, nowhere to install): with a window
// the failure view is all it shows, without "Try Again"; a silent run closes at once.
TEST_F(FrontEndTest, ARunThatCannotStartShowsOnlyItsFailure) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "with a window");
        mBridge->silent = silent;
        // Set before launch(), because the failure is met while starting: no state report is sent
        // in this test.
        mBridge->failureAtStart = FailureReason{FailureError::GeneralFailure, false};
        launch();
        EXPECT_EQ(window().isVisible(), !silent);
        EXPECT_FALSE(shown<DownloadViewController>()) << "no download view, no progress";
        EXPECT_EQ(mBridge->count("downloadAndInstallHalvo"), 0);
        if (silent) {
            EXPECT_EQ(mBridge->calls, (Calls{"didFailWithError", "closeAfterShortDelay"}));
        } else {
            ASSERT_TRUE(shown<FailureViewController>());
            EXPECT_TRUE(shown<FailureViewController>()->tryAgainButton()->isHidden()) << "nothing to try again";
            EXPECT_EQ(mBridge->calls, (Calls{"didFailWithError"}));
        }
        // Lets go of this pass's delegate before SetUp() builds a new fixture for the next pass;
        // after the last pass the new one is left for the fixture's own teardown.
        mDelegate.reset();
        SetUp();
    }
}

TEST_F(FrontEndTest, WithoutABridgeTheSilentFlagComesFromTheCommandLine) {
    struct Case {
        std::vector<const char*> arguments;
        bool windowShown;
    };
    // The flag's name matches in either case, and its value has to be TRUE or 1 here. Another
    // word, such as "yes", or a missing value leaves the window shown.
    const Case cases[] = {
        {{"HalvoInstaller", "/SILENT", "TRUE"}, false},
        {{"HalvoInstaller", "/silent", "1"}, false},
        {{"HalvoInstaller", "/silent", "yes"}, true},
        {{"HalvoInstaller", "/silent"}, true},
        {{"HalvoInstaller"}, true},
    };
    for (const auto& c : cases) {
        // The arguments belong to the process, not to the fixture, so they must be in place before
        // launch(false) starts a front end that has no bridge to ask.
        platform::saveProcessArguments(int(c.arguments.size()), c.arguments.data());
        launch(false);
        EXPECT_EQ(window().isVisible(), c.windowShown) << c.arguments.size() << " arguments";
        EXPECT_TRUE(shown<DownloadViewController>());
        // Nothing to send requests to: none of these may fail.
        coordinator().stopInstaller();
        coordinator().launchHalvo();
        coordinator().didFailWithError(FailureReason{FailureError::GeneralFailure, true});
        mDelegate.reset();
        SetUp();
    }
    const char* none[] = {"HalvoInstaller"};
    platform::saveProcessArguments(1, none);
}

TEST_F(FrontEndTest, FinalStateRoutesByWhereTheEngineCameFrom) {
    struct Case {
        const char* name;
        S from;
        bool skipClientLaunch;
        Calls calls;
        bool alreadyInstalledShown;
        // Defaults to false, so that just the refused retry has to name it.
        bool failureShown = false;
    };
    // The state being left picks the ending. Aborting closes; Error reports a failure; Installing
    // and Downloading move the client into place and then launch it, or close if the launch is
    // skipped. CheckPriorInstallation sends nothing yet, since its view waits before asking.
    const Case cases[] = {
        {"after aborting", S::Aborting, false, {"closeAfterShortDelay"}, false},
        // A refused retry: nothing was downloaded, so nothing may be moved or launched.
        {"after the failure state", S::Error, false, {"didFailWithError"}, false, true},
        {"after installing", S::Installing, false, {"moveToInstallDirectory", "launchHalvo"}, false},
        {"after installing, no launch", S::Installing, true, {"moveToInstallDirectory", "closeAfterShortDelay"}, false},
        {"after downloading", S::Downloading, false, {"moveToInstallDirectory", "launchHalvo"}, false},
        {"already installed", S::CheckPriorInstallation, false, {}, true},
    };
    for (const auto& c : cases) {
        SetUp();
        mBridge->skipClientLaunch = c.skipClientLaunch;
        launch();
        // Removes the start request, so that the expected lists contain just what the final report
        // causes.
        mBridge->calls.clear();
        reportState(c.from, S::Final);
        EXPECT_EQ(mBridge->calls, c.calls) << c.name;
        EXPECT_EQ(bool(shown<AlreadyInstalledViewController>()), c.alreadyInstalledShown) << c.name;
        auto failure = shown<FailureViewController>();
        EXPECT_EQ(bool(failure), c.failureShown) << c.name;
        if (failure) {
            // The final report carries no reason of its own here, so the coordinator supplies a
            // general failure, marked as not retryable.
            EXPECT_EQ(failure->failureReason().error, FailureError::GeneralFailure) << c.name;
            EXPECT_FALSE(failure->failureReason().retryable) << "the retry was refused already";
        }
        TearDown();
    }
}

TEST_F(FrontEndTest, AFailureShowsTheFailureViewExceptForNoFailure) {
    launch();
    // NoFailure still reaches the bridge as a failure, but it changes no view. The same run can
    // therefore report a second, real error below.
    reportState(S::Downloading, S::Error, FailureReason{FailureError::NoFailure, true});
    EXPECT_EQ(mBridge->count("didFailWithError"), 1);
    EXPECT_TRUE(shown<DownloadViewController>()) << "error 0 leaves the download view";

    reportState(S::Downloading, S::Error, FailureReason{FailureError::NotEnoughDiskSpace, true});
    auto failure = shown<FailureViewController>();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->failureReason().error, FailureError::NotEnoughDiskSpace);
    EXPECT_EQ(backgroundName(), "gradient-error");
    // With a window the failure waits for the user, unlike in a silent run, where the close
    // follows at once.
    EXPECT_EQ(mBridge->count("closeAfterShortDelay"), 0);
}

TEST_F(FrontEndTest, TryAgainPutsUpAFreshDownloadViewBeforeTheRetry) {
    launch();
    reportState(S::Downloading, S::Error, FailureReason{FailureError::DownloadFailed, true});
    mBridge->calls.clear();
    ASSERT_TRUE(shown<FailureViewController>()->tryAgainButton()->performClick());
    // The new download view makes its own start request as it appears, and the retry is sent after
    // that. In the opposite order the retry's first reports could arrive while the failure view
    // was still up.
    EXPECT_EQ(mBridge->calls, (Calls{"downloadAndInstallHalvo", "retryAfterFailure"}));
    ASSERT_TRUE(shown<DownloadViewController>());

    // The retry's reports reach the new view.
    reportProgress(30, S::Downloading);
    // Downloading fills half the bar, so a progress of 30 stands at 15.
    EXPECT_DOUBLE_EQ(shown<DownloadViewController>()->progressIndicator()->value(), 15);
}

// "Close" closes the installer too: the window test clicks it.
TEST_F(FrontEndTest, TheWebAppLinkClosesTheInstallerAndLeavesEveryControlInert) {
    std::vector<std::string> opened;
    // Collects the address instead of opening a browser. The opener refers to the local vector, so
    // it must not be called once this test has returned.
    mApp->setUrlOpenerForTesting([&](const std::string& url) { opened.push_back(url); });
    launch();
    reportState(S::Downloading, S::Error, FailureReason{FailureError::GeneralFailure, true});
    auto failure = shown<FailureViewController>();
    mBridge->calls.clear();

    EXPECT_TRUE(failure->webAppLink()->performClick());
    EXPECT_EQ(mBridge->calls, Calls{"closeAfterShortDelay"});
    EXPECT_EQ(opened, std::vector<std::string>{kHalvoWebAppAddress});

    // The exit is on its way: nothing may start what it would cut short.
    for (platform::ui::Button* control : {failure->tryAgainButton().get(), failure->closeButton().get(),
                                          static_cast<platform::ui::Button*>(failure->webAppLink().get())}) {
        EXPECT_FALSE(control->isEnabled());
        EXPECT_FALSE(control->performClick());
    }
    EXPECT_FALSE(window().handleKey(platform::ui::Key::Return));
    // Calls the coordinator directly, past the disabled controls: it has to refuse by itself once
    // the close has been requested, or a second exit or a retry would be sent.
    coordinator().retryAfterFailure();
    coordinator().closeInstaller();
    EXPECT_EQ(mBridge->calls, Calls{"closeAfterShortDelay"});
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_TRUE(shown<FailureViewController>());
}

TEST_F(FrontEndTest, TheQuitSheetAsksBeforeAnInstallationIsAbandoned) {
    launch();
    // The window refuses to close right away and puts up the sheet instead; the answer given there
    // decides.
    EXPECT_FALSE(window().performClose());
    auto* sheet = window().attachedSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet, windowController().quitInstallerAlert().get());
    EXPECT_EQ(sheet->messageText(), "Quit Halvo Installation?");
    EXPECT_EQ(sheet->informativeText(),
              "Halvo app installation is still in progress. If you quit now, the installation will be cancelled.");
    EXPECT_EQ(sheet->icon()->name(), "05-close");
    ASSERT_EQ(sheet->buttons().size(), 2u);
    EXPECT_EQ(sheet->buttons()[0]->title(), "Continue Installation");
    EXPECT_EQ(sheet->buttons()[1]->title(), "Quit");

    // Continue (Return takes the first button): nothing changes.
    EXPECT_TRUE(window().handleKey(platform::ui::Key::Return));
    EXPECT_EQ(window().attachedSheet(), nullptr);
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(mBridge->count("stopInstaller"), 0);

    // Quitting the application goes the same way; "Quit" stops the engine.
    mApp->terminate();
    EXPECT_FALSE(mApp->isTerminated());
    ASSERT_TRUE(window().attachedSheet());
    EXPECT_TRUE(window().attachedSheet()->buttons()[1]->performClick());
    EXPECT_EQ(mBridge->count("stopInstaller"), 1);
    // "Quit" just asks the engine to stop. The window and the application stay until that has
    // happened, so both are still there directly after the click.
    EXPECT_TRUE(window().isVisible());
    EXPECT_FALSE(mApp->isTerminated());
}

TEST_F(FrontEndTest, TheQuitSheetIsDismissedWithoutStoppingWhenTheRunMovesOn) {
    struct Case {
        const char* name;
        S from;
        S to;
        FailureReason reason;
    };
    // Both ways out of the running installation are covered. A finished install has no failure to
    // give, so its reason stays empty.
    const Case cases[] = {
        {"install finished", S::Installing, S::Final, {}},
        {"failure", S::Downloading, S::Error, FailureReason{FailureError::DownloadFailed, true}},
    };
    for (const auto& c : cases) {
        SetUp();
        launch();
        window().performClose();
        ASSERT_TRUE(window().attachedSheet()) << c.name;
        // The sheet is open when the report arrives. Its question no longer applies, so it has to
        // go, and its going must not count as "Quit".
        reportState(c.from, c.to, c.reason);
        EXPECT_EQ(window().attachedSheet(), nullptr) << c.name;
        EXPECT_EQ(mBridge->count("stopInstaller"), 0) << c.name;
        TearDown();
    }
}

// Outside the download view the window's close (its button, Ctrl+W, a quit) ends the run as
// "Close" does: the bridge's exit sends the held result, so the application is not ended at
// once; a second close asks for nothing more.
TEST_F(FrontEndTest, OutsideTheDownloadViewTheWindowsCloseEndsTheRunAsCloseDoes) {
    launch();
    reportState(S::Downloading, S::Error, FailureReason{FailureError::DownloadFailed, true});
    mBridge->calls.clear();
    // The first close already sends the request; the quit that follows has to find the run ending
    // and add nothing.
    EXPECT_FALSE(window().performClose());
    mApp->terminate();
    // Runs the work still queued on the main loop, so that a termination merely put off would show
    // up in the next check.
    pump();
    EXPECT_FALSE(mApp->isTerminated()) << "the bridge's exit ends the process once the result is sent";
    EXPECT_EQ(mBridge->calls, Calls{"closeAfterShortDelay"});
    EXPECT_FALSE(shown<FailureViewController>()->closeButton()->isEnabled());
}

TEST_F(FrontEndTest, AQuitRequestWhileTheWindowIsHiddenStopsTheInstaller) {
    mBridge->silent = true;
    launch();
    // With nobody to ask, the quit request goes straight to the engine's stop, and the process
    // stays alive until the bridge ends it.
    mApp->terminate();  // SIGTERM in a silent run
    EXPECT_EQ(window().attachedSheet(), nullptr) << "no sheet nobody can see";
    EXPECT_EQ(mBridge->count("stopInstaller"), 1);
    EXPECT_FALSE(mApp->isTerminated()) << "the bridge ends the process once the engine has stopped";
}

// A signal after the engine's end, before the client is in place: taken before the end's
// report (the engine finished an instant before the stop reached it), or by the move itself
// (sent while the loop was busy with the end's report). Either way the run ends as the stop's
// cancel: nothing launched nor closed as a finished run, and nobody asked, silent or with its
// window, with the client's launch asked for or not.
TEST_F(FrontEndTest, ASignalBeforeTheClientIsInPlaceInstallsAndLaunchesNothing) {
    struct Case {
        const char* name;
        bool silent;
        bool skipLaunch;
        bool takenByTheMove;
        Calls calls;
    };
    // A signal that comes before the report prevents even the move. One that arrives during the
    // move cannot undo it, but the stop takes the place of the launch or close that would have
    // followed.
    const Case cases[] = {
        {"before the report, silent", true, false, false, {"stopInstaller"}},
        {"before the report, with the window", false, false, false, {"stopInstaller"}},
        {"by the move", false, false, true, {"moveToInstallDirectory", "stopInstaller"}},
        {"by the move, no launch asked", true, true, true, {"moveToInstallDirectory", "stopInstaller"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        mBridge->silent = c.silent;
        mBridge->skipClientLaunch = c.skipLaunch;
        launch();
        mBridge->calls.clear();
        if (c.takenByTheMove) {
            // The move happens inside reportState() below, so the signal is planted as a hook
            // beforehand; the bridge runs it in the middle of that call.
            mBridge->duringTheMove = [&] { mApp->terminateAfterSignal(); };
        } else {
            mApp->terminateAfterSignal();
        }
        reportState(S::Installing, S::Final);
        EXPECT_EQ(mBridge->calls, c.calls);
        EXPECT_EQ(window().attachedSheet(), nullptr) << "nobody is asked: the signal ends the run";
        TearDown();
    }
}

}  // namespace
