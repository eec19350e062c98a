/*
 * Builds the failure screen and fills it in from one failure record. loadView makes the controls
 * and wires their clicks, viewWillAppear picks the texts, the link and the retry button from the
 * error, and viewDidAppear speaks the title and sets the keyboard focus. The order matters: the
 * later steps use controls that loadView made, and the focus depends on which button
 * viewWillAppear left visible. Clicks end in a call on the weakly held delegate and do nothing
 * there once it is gone.
 */
#include "app/FailureViewController.h"

#include "app/AccessibilityAnnouncement.h"
#include "app/InstallerViewStyle.h"
#include "app/WebAppLink.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/LayoutConstraint.h"
#include "platform/ui/Localization.h"
#include "platform/ui/StackView.h"
#include "platform/ui/Window.h"

namespace ui = platform::ui;

const char* const kHalvoWebAppAddress = "https://web.halvo.com/";

namespace {

// Two buttons and the spacing of 14 take 120 + 14 + 120 = 254 of the 400 wide button row.
constexpr double kButtonWidth = 120;
constexpr double kButtonHeight = 32;
// Serves both the link's frame and its height constraint, which viewWillAppear switches between
// this value and 0.
constexpr double kLinkHeight = 28;

// Points at string literals, so copies stay valid for the whole run. The texts are what
// viewWillAppear passes to localizedString, not yet what the user reads.
struct FailureTexts {
    const char* title;
    const char* subtitle;
};

// The default covers GeneralFailure, but also NoFailure and values added to the enum later. Those
// get the general wording without the web-app link, which viewWillAppear shows for GeneralFailure
// alone.
FailureTexts textsFor(FailureError error) {
    switch (error) {
        case FailureError::DownloadFailed:
            return {"We had an issue downloading halvo",
                    "Check your internet connection and try downloading Halvo again."};
        case FailureError::NotEnoughDiskSpace:
            return {"There\u2019s not enough disk space", "Clear some space on your computer and try again."};
        default:
            return {"Something\u2019s not quite right",
                    "It looks like we ran into an issue. Let\u2019s try that again."};
    }
}

}  // namespace

// Builds no views: loadView calls shared_from_this, which works only after std::make_shared has
// finished constructing the controller.
FailureViewController::FailureViewController(const FailureReason& reason) : mFailureReason(reason) {}

// Defined here because destroying the unique_ptr to LayoutConstraint needs the complete type,
// which the header only forward declares.
FailureViewController::~FailureViewController() = default;

void FailureViewController::loadView() {
    auto root = std::make_shared<ui::View>(
        ui::Rect(0, 0, installer_style::viewSize().width, installer_style::viewSize().height));
    root->setIdentifier("failure-view");

    // The vertical frames follow one another with gaps: icon 52 to 140, title 158 to 190, subtitle
    // 196 to 236, buttons 256 to 288, link 306 to 334. Making one taller means shifting those
    // after it.
    mIcon = std::make_shared<ui::ImageView>(ui::Rect(installer_style::centredX(88), 52, 88, 88));
    mIcon->setIdentifier("icon");

    mTitleText = std::make_shared<ui::Label>(ui::Rect(installer_style::centredX(520), 158, 520, 32));
    mTitleText->setIdentifier("title");
    mTitleText->setTextAttributes(installer_style::titleAttributes());
    mTitleText->setAlignment(ui::TextAlignment::Center);

    mSubtitleText = std::make_shared<ui::Label>(ui::Rect(installer_style::centredX(440), 196, 440, 40));
    mSubtitleText->setIdentifier("subtitle");
    mSubtitleText->setAlignment(ui::TextAlignment::Center);

    mButtonStackview =
        std::make_shared<ui::StackView>(ui::Rect(installer_style::centredX(400), 256, 400, kButtonHeight));
    mButtonStackview->setIdentifier("buttons");
    mButtonStackview->setSpacing(14);
    mCloseButton = std::make_shared<ui::Button>(ui::Rect(0, 0, kButtonWidth, kButtonHeight));
    mCloseButton->setIdentifier("close");
    mTryAgainButton = std::make_shared<ui::Button>(ui::Rect(0, 0, kButtonWidth, kButtonHeight));
    mTryAgainButton->setIdentifier("try-again");
    mButtonStackview->addSubview(mCloseButton);
    mButtonStackview->addSubview(mTryAgainButton);

    mWebAppLink = std::make_shared<WebAppLink>(ui::Rect(installer_style::centredX(240), 306, 240, kLinkHeight));
    mWebAppLink->setIdentifier("web-app-link");
    // Called by hand because the link is made in code, so no nib loading does it.
    mWebAppLink->awakeFromNib();
    mWebAppLinkHeight = std::make_unique<ui::LayoutConstraint>(mWebAppLink, ui::LayoutAttribute::Height, kLinkHeight);

    // The buttons reach the controller weakly: a click may be what replaces this view.
    std::weak_ptr<FailureViewController> weakSelf = std::static_pointer_cast<FailureViewController>(shared_from_this());
    mTryAgainButton->setAction([weakSelf] {
        if (auto self = weakSelf.lock()) self->retryClicked();
    });
    mCloseButton->setAction([weakSelf] {
        if (auto self = weakSelf.lock()) self->closeClicked();
    });
    mWebAppLink->setAction([weakSelf] {
        if (auto self = weakSelf.lock()) self->openWebApp();
    });

    root->addSubview(mIcon);
    root->addSubview(mTitleText);
    root->addSubview(mSubtitleText);
    root->addSubview(mButtonStackview);
    root->addSubview(mWebAppLink);
    setView(root);
}

void FailureViewController::viewWillAppear() {
    mWebAppLink->setLinkText(ui::localizedString("Use Halvo web app"));
    mWebAppLink->setLinkImage("webapp");

    // Only a general failure offers the web app; the other errors name a cause that the user can
    // act on.
    bool general = mFailureReason.error == FailureError::GeneralFailure;
    mWebAppLink->setHidden(!general);
    // Hiding alone would leave the constraint at 28, so the height goes to 0 along with it and
    // comes back if the error is general.
    mWebAppLinkHeight->setConstant(general ? kLinkHeight : 0);

    FailureTexts texts = textsFor(mFailureReason.error);
    mTitleText->setText(ui::localizedString(texts.title));
    updateSubTitleText(ui::localizedString(texts.subtitle));

    mIcon->setImage(ui::Image::named("04-error"));
    // The title carries the message, so the picture is kept from assistive technology.
    mIcon->setAccessibilityHidden(true);
    mCloseButton->setTitle(ui::localizedString("Close"));
    mTryAgainButton->setTitle(ui::localizedString("Try Again"));

    setupButtonStackviewWithRetry(mFailureReason.retryable);
    if (auto delegate = mDelegate.lock()) delegate->updateBackground(WindowBackground::Failure);
}

// Waits until the view is on screen: setupKeyView needs the view's window, and the announcement
// reads the title that viewWillAppear set.
void FailureViewController::viewDidAppear() {
    postVoiceOverAnnouncmentForError();
    setupKeyView();
}

void FailureViewController::updateSubTitleText(const std::string& text) {
    ui::TextAttributes attributes{12, ui::FontWeight::Light, ui::Color::white(0.7), 2};
    mSubtitleText->setAttributedText(ui::AttributedString{text, attributes});
}

void FailureViewController::setupButtonStackviewWithRetry(bool retry) { mTryAgainButton->setHidden(!retry); }

// Gives the Return key and the first focus to "Try Again", or to "Close" when retry is hidden. It
// must therefore run after setupButtonStackviewWithRetry. The Tab order is a ring: Close, Try
// Again, link, then Close again.
void FailureViewController::setupKeyView() {
    const auto& target = mTryAgainButton->isHidden() ? mCloseButton : mTryAgainButton;
    // Without a window there is no focus to set, but the Return key and the ring are still set up.
    if (ui::Window* window = view()->window()) window->setInitialFirstResponder(target);
    target->setKeyEquivalent("\r");
    mCloseButton->setNextKeyView(mTryAgainButton);
    mTryAgainButton->setNextKeyView(mWebAppLink);
    mWebAppLink->setNextKeyView(mCloseButton);
}

// Reads the title back from the label, so the spoken words are the localized ones on screen.
void FailureViewController::postVoiceOverAnnouncmentForError() { postInstallerAnnouncement(mTitleText->text()); }

void FailureViewController::retryClicked() {
    if (auto delegate = mDelegate.lock()) delegate->retryAfterFailure();
}

void FailureViewController::closeClicked() {
    if (auto delegate = mDelegate.lock()) delegate->closeInstaller();
}

// The address is opened before the delegate is asked to close, while the application is still
// running. With no current application only the closing is requested.
void FailureViewController::openWebApp() {
    if (auto* app = ui::Application::current()) app->openUrl(kHalvoWebAppAddress);
    if (auto delegate = mDelegate.lock()) delegate->closeInstaller();
}
