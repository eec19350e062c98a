/*
 * Builds a centred icon, title and subtitle, fills them in once the view has loaded, and then
 * waits on a timer that asks the delegate to launch the client. The delegate is held weakly and
 * locked at each use, so a request made after it is gone is dropped. The labels and the icon exist
 * only once loadView has run, which the text and image calls rely on.
 */
#include "app/AlreadyInstalledViewController.h"

#include "app/InstallerViewStyle.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Localization.h"

namespace ui = platform::ui;

void AlreadyInstalledViewController::loadView() {
    auto root = std::make_shared<ui::View>(
        ui::Rect(0, 0, installer_style::viewSize().width, installer_style::viewSize().height));
    root->setIdentifier("already-installed-view");

    mIcon = std::make_shared<ui::ImageView>(ui::Rect(installer_style::centredX(96), 92, 96, 96));
    mIcon->setIdentifier("icon");

    mTitleText = std::make_shared<ui::Label>(ui::Rect(installer_style::centredX(520), 210, 520, 32));
    mTitleText->setIdentifier("title");
    mTitleText->setTextAttributes(installer_style::titleAttributes());
    mTitleText->setAlignment(ui::TextAlignment::Center);

    mSubtitleText = std::make_shared<ui::Label>(ui::Rect(installer_style::centredX(440), 248, 440, 24));
    mSubtitleText->setIdentifier("subtitle");
    mSubtitleText->setAlignment(ui::TextAlignment::Center);

    root->addSubview(mIcon);
    root->addSubview(mTitleText);
    root->addSubview(mSubtitleText);
    setView(root);
}

void AlreadyInstalledViewController::viewDidLoad() {
    if (auto delegate = mDelegate.lock()) delegate->updateBackground(WindowBackground::AlreadyInstalled);
    mTitleText->setText(ui::localizedString("Looks like you already have the app"));
    updateSubTitleText(ui::localizedString("Opening Halvo..."));
    mIcon->setImage(ui::Image::named("03-success"));
    // The title already says what the picture shows, so screen readers skip it.
    mIcon->setAccessibilityHidden(true);

    // The delayed task owns a reference, so the controller lives until the task has run even if
    // its view is replaced first.
    auto self = std::static_pointer_cast<AlreadyInstalledViewController>(shared_from_this());
    if (auto* app = ui::Application::current())
        app->runAfter(kLaunchDelaySeconds, [self] { self->launchAndJoinMeeting(); });
}

void AlreadyInstalledViewController::updateSubTitleText(const std::string& text) {
    ui::TextAttributes attributes{12, ui::FontWeight::Light, ui::Color::white(0.7), 0};
    mSubtitleText->setAttributedText(ui::AttributedString{text, attributes});
}

void AlreadyInstalledViewController::launchAndJoinMeeting() {
    if (auto delegate = mDelegate.lock()) delegate->launchHalvo();
}
