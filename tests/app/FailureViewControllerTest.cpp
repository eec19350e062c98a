/*
 * Checks what the failure view says and how it is worked by keyboard. The error picks the texts
 * and whether the web app link is offered; the retryable flag picks whether "Try Again" is there.
 * Together they decide which button answers Return and where Tab can go. The view is reached as in
 * a real run, by an error report after launch().
 */
#include "app/FailureViewController.h"

#include "app/WebAppLink.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/LayoutConstraint.h"
#include "platform/ui/StackView.h"
#include "tests/app/FrontEndFixture.h"

namespace ui = platform::ui;

namespace {

using S = WebInstallerState;

class FailureViewTest : public FrontEndTest {
protected:
    // Builds a fresh fixture before launching, so a loop can call it once per case, with a
    // TearDown() to close the pass. It returns null if no failure view came up, which callers
    // check before going on.
    std::shared_ptr<FailureViewController> fail(FailureError error, bool retryable = true) {
        SetUp();
        launch();
        reportState(S::Downloading, S::Error, FailureReason{error, retryable});
        return shown<FailureViewController>();
    }
};

TEST_F(FailureViewTest, EachKindOfFailureHasItsTextsAndOnlyTheGeneralOneOffersTheWebApp) {
    struct Case {
        FailureError error;
        const char* title;
        const char* subtitle;
        bool linkShown;
    };
    // The last case is a value without a named failure of its own: it borrows the general texts
    // but does not offer the link, so the link depends on the error itself and not on the wording.
    const Case cases[] = {
        {FailureError::DownloadFailed, "We had an issue downloading halvo",
         "Check your internet connection and try downloading Halvo again.", false},
        {FailureError::NotEnoughDiskSpace, "There\u2019s not enough disk space",
         "Clear some space on your computer and try again.", false},
        {FailureError::GeneralFailure, "Something\u2019s not quite right",
         "It looks like we ran into an issue. Let\u2019s try that again.", true},
        {FailureError(7), "Something\u2019s not quite right",
         "It looks like we ran into an issue. Let\u2019s try that again.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto view = fail(c.error);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->titleText()->text(), c.title);
        EXPECT_EQ(view->subtitleText()->text(), c.subtitle);
        const auto& subtitle = view->subtitleText()->attributedText().attributes;
        EXPECT_EQ(subtitle, (ui::TextAttributes{12, ui::FontWeight::Light, ui::Color::white(0.7), 2}));
        EXPECT_EQ(view->icon()->image()->name(), "04-error");
        EXPECT_TRUE(view->icon()->isAccessibilityHidden());
        EXPECT_EQ(view->closeButton()->title(), "Close");
        EXPECT_EQ(view->tryAgainButton()->title(), "Try Again");
        EXPECT_FALSE(view->tryAgainButton()->isHidden());
        EXPECT_EQ(view->webAppLink()->isHidden(), !c.linkShown);
        // Hiding the link is not enough, since its 28 points would stay as a gap; the height
        // constraint drops to 0 with it, and the frame shows that the layout followed.
        EXPECT_EQ(view->webAppLinkHeight().constant(), c.linkShown ? 28 : 0);
        EXPECT_EQ(view->webAppLink()->frame().height(), c.linkShown ? 28 : 0);
        EXPECT_EQ(view->webAppLink()->title(), " Use Halvo web app");
        EXPECT_EQ(view->webAppLink()->attributedTitle()->attributes.color, ui::Color::rgb255(100, 180, 250));
        EXPECT_EQ(view->webAppLink()->image()->name(), "webapp");
        EXPECT_EQ(view->webAppLink()->imagePosition(), ui::ImagePosition::Leading);
        EXPECT_EQ(view->webAppLink()->cursor(), ui::Cursor::PointingHand);
        EXPECT_EQ(backgroundName(), "gradient-error");
        ASSERT_FALSE(mApp->announcements().empty());
        // Looks at the last announcement because the download view may have made others earlier;
        // the title is what gets read out.
        EXPECT_EQ(mApp->announcements().back().text, c.title);
        EXPECT_EQ(mApp->announcements().back().priority, 90);

        // "Try Again" answers Return and has the focus; the key loop runs through all three.
        EXPECT_TRUE(view->tryAgainButton()->isDefaultButton());
        EXPECT_FALSE(view->closeButton()->isDefaultButton());
        EXPECT_EQ(window().firstResponder(), view->tryAgainButton().get());
        EXPECT_EQ(view->closeButton()->nextKeyView(), view->tryAgainButton().get());
        EXPECT_EQ(view->tryAgainButton()->nextKeyView(), view->webAppLink().get());
        EXPECT_EQ(view->webAppLink()->nextKeyView(), view->closeButton().get());
        TearDown();
    }
}

TEST_F(FailureViewTest, WithoutRetryCloseTakesReturnAndTheButtonsCloseUp) {
    // DownloadFailed offers no link, and false removes "Try Again", which leaves "Close" as the
    // one control.
    auto view = fail(FailureError::DownloadFailed, false);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->tryAgainButton()->isHidden());
    EXPECT_TRUE(view->closeButton()->isDefaultButton());
    EXPECT_EQ(window().firstResponder(), view->closeButton().get());
    // Alone in the stack, "Close" sits in its middle.
    const auto& stack = view->buttonStackview()->frame();
    // The left edge plus half the width is the button's centre; it must equal half the stack's
    // width, which fails if the hidden button still takes up room.
    EXPECT_DOUBLE_EQ(view->closeButton()->frame().minX() + view->closeButton()->frame().width() / 2, stack.width() / 2);
    // Tab has nowhere else to go: both other stops are hidden.
    window().handleKey(ui::Key::Tab);
    EXPECT_EQ(window().firstResponder(), view->closeButton().get());

    mBridge->calls.clear();
    // Return has to do something even without a retry, so "Close" takes over as the default
    // button.
    EXPECT_TRUE(window().handleKey(ui::Key::Return));
    EXPECT_EQ(mBridge->calls, std::vector<std::string>{"closeAfterShortDelay"});
}

TEST_F(FailureViewTest, ReturnAndTabWorkTheWayTheKeyLoopSays) {
    // The general failure is needed here, because the link is a stop for Tab just when it is
    // shown.
    auto view = fail(FailureError::GeneralFailure);
    // The focus starts on "Try Again", so the first Tab reaches the link and the second wraps
    // round to "Close".
    window().handleKey(ui::Key::Tab);
    EXPECT_EQ(window().firstResponder(), view->webAppLink().get());
    window().handleKey(ui::Key::Tab);
    EXPECT_EQ(window().firstResponder(), view->closeButton().get());

    mBridge->calls.clear();
    // "Try Again" is still the default button, yet the focused one wins: a retry would have
    // recorded other requests.
    EXPECT_TRUE(window().handleKey(ui::Key::Return)) << "Return clicks the focused button";
    EXPECT_EQ(mBridge->calls, std::vector<std::string>{"closeAfterShortDelay"});
}

TEST_F(FailureViewTest, InARightToLeftInterfaceTheLinkImageIsTrailing) {
    // Set before launch(), so that the views are built under the changed direction.
    ui::setLayoutDirectionOverride(ui::LayoutDirection::RightToLeft);
    launch();
    reportState(S::Downloading, S::Error, FailureReason{FailureError::GeneralFailure, true});
    EXPECT_EQ(shown<FailureViewController>()->webAppLink()->imagePosition(), ui::ImagePosition::Trailing);
    // The background picture is turned round as well, not just the order of image and title in the
    // link.
    EXPECT_TRUE(windowController().background()->image()->isMirrored());
}

}  // namespace
