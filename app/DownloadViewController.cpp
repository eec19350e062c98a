/*
 * Shows the progress of an installation and reports its outcome. Loading the view asks the
 * delegate to start the engine with two callbacks; each queues its work on the main queue, where
 * the apply methods change the icon, title, bar and text or call the delegate. The download fills
 * the first half of the bar and the installation the second, while the text moves in steps of five
 * per cent. The last tenth shown is shared by the whole file, so two live download views would
 * disturb each other's text.
 */
#include "app/DownloadViewController.h"

#include <algorithm>

#include "Core/LogMacros.h"
#include "app/AccessibilityAnnouncement.h"
#include "app/InstallerViewStyle.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Localization.h"
#include "platform/ui/ProgressBar.h"

namespace ui = platform::ui;

namespace {

// The highest tenth of the installation whose percentage the text shows. Shared by every
// download view and reset whenever one loads; main thread only.
int gLastInstallingDecile = 0;

// These texts are also the keys given to localizedString, so changing one means changing its entry
// in the translations.
constexpr const char* kInstallingTitle = "Installing Halvo...";
constexpr const char* kOpeningTitle = "Opening Halvo...";

void runOnMain(std::function<void()> work) {
    if (auto* app = ui::Application::current())
        app->runOnMainQueue(std::move(work));
    else
        CORLITH_LOG_ERROR("No application to report the installer's progress to");
}

}  // namespace

// The two shares add up to 1, so a finished installation ends at 50 + 100 * 0.5 = 100, the top of
// the bar's range.
DownloadViewController::DownloadViewController()
    : mProgressbarDownloadingPercentage(0.5), mProgressbarInstallingPercentage(0.5) {}

void DownloadViewController::loadView() {
    auto root = std::make_shared<ui::View>(
        ui::Rect(0, 0, installer_style::viewSize().width, installer_style::viewSize().height));
    root->setIdentifier("download-view");

    mIconView = std::make_shared<ui::ImageView>(ui::Rect(installer_style::centredX(96), 72, 96, 96));
    mIconView->setIdentifier("icon");
    mIconView->setImage(ui::Image::named("01-downloading"));
    mIconView->setAccessibilityHidden(true);

    mTitleText = std::make_shared<ui::Label>(ui::Rect(installer_style::centredX(520), 190, 520, 32));
    mTitleText->setIdentifier("title");
    mTitleText->setTextAttributes(installer_style::titleAttributes());
    mTitleText->setAlignment(ui::TextAlignment::Center);
    mTitleText->setText(ui::localizedString(kInstallingTitle));

    mProgressIndicator = std::make_shared<ui::ProgressBar>(ui::Rect(installer_style::centredX(300), 246, 300, 6));
    mProgressIndicator->setIdentifier("progress");
    mProgressIndicator->setRange(0, 100);

    mProgressText = std::make_shared<ui::Label>(ui::Rect(installer_style::centredX(300), 262, 300, 22));
    mProgressText->setIdentifier("progress-text");
    mProgressText->setTextAttributes(installer_style::captionAttributes());
    mProgressText->setAlignment(ui::TextAlignment::Center);
    mProgressText->setText("0%");

    root->addSubview(mIconView);
    root->addSubview(mTitleText);
    root->addSubview(mProgressIndicator);
    root->addSubview(mProgressText);
    setView(root);
}

void DownloadViewController::viewDidLoad() {
    // A retry after a failure loads a new view; without the reset its installing text would stand
    // still until it passed the tenth the earlier run had reached.
    gLastInstallingDecile = 0;
    startDownloadAndInstall();
}

void DownloadViewController::startDownloadAndInstall() {
    auto delegate = mDelegate.lock();
    if (!delegate) return;
    auto self = std::static_pointer_cast<DownloadViewController>(shared_from_this());
    // Both callbacks hold the controller strongly, so it lives as long as they are kept, even once
    // another view has replaced it.
    delegate->downloadAndInstallHalvo(
        [self](WebInstallerState from, WebInstallerState to, FailureReason reason) {
            self->stateDidChangeFrom(from, to, reason);
        },
        [self](int32_t progress, WebInstallerState state) { self->progressDidChange(progress, state); });
}

void DownloadViewController::progressDidChange(int32_t progress, WebInstallerState state) {
    auto self = std::static_pointer_cast<DownloadViewController>(shared_from_this());
    runOnMain([self, progress, state] { self->applyProgress(progress, state); });
}

void DownloadViewController::stateDidChangeFrom(WebInstallerState from, WebInstallerState to, FailureReason reason) {
    auto self = std::static_pointer_cast<DownloadViewController>(shared_from_this());
    runOnMain([self, from, to, reason] { self->applyStateChange(from, to, reason); });
}

void DownloadViewController::applyStateChange(WebInstallerState from, WebInstallerState to,
                                              const FailureReason& reason) {
    auto delegate = mDelegate.lock();
    switch (to) {
        case WebInstallerState::Downloading: showDownloadingView(); break;
        case WebInstallerState::Installing:
            postVoiceOverAnnouncmentForState(WebInstallerState::Installing);
            showInstallingView();
            break;
        case WebInstallerState::Error:
            if (delegate) delegate->didFailWithError(reason);
            break;
        case WebInstallerState::Final:
            // Final alone does not say how the run went; the state before it does. Aborting closes
            // the installer, CheckPriorInstallation means the client was there already, and a
            // state not named here counts as a finished installation.
            if (!delegate) break;
            if (from == WebInstallerState::Aborting) {
                delegate->closeInstallerAfterFailure();
            } else if (from == WebInstallerState::Error) {
                // The engine ends a refused retry there: nothing was installed, so this is a
                // failure, and one that trying again cannot mend.
                delegate->didFailWithError(FailureReason{FailureError::GeneralFailure, false});
            } else if (from == WebInstallerState::CheckPriorInstallation) {
                delegate->showAlreadyInstalled();
            } else {
                // Takes down the quit sheet before the launch, so that its question does not
                // outlast the work it was about.
                delegate->downloadCompleted();
                launchHalvo();
            }
            break;
        default: break;
    }
}

void DownloadViewController::applyProgress(int32_t progress, WebInstallerState state) {
    // Forces the view to load, since the bar and the labels are null until loadView has run.
    view();
    // The success look comes early, at 80 of the installation, when the bar stands at 50 + 80 *
    // 0.5 = 90.
    if (state == WebInstallerState::Installing && progress >= 80) showSuccessView();
    mProgressIndicator->setValue(calculateProgressbarPercentageWithProgress(progress, state));
}

void DownloadViewController::launchHalvo() {
    if (auto delegate = mDelegate.lock()) delegate->launchHalvoAfterInstall();
}

void DownloadViewController::showDownloadingView() {
    if (auto delegate = mDelegate.lock()) delegate->updateBackground(WindowBackground::Downloading);
    configureViewWithTitle(ui::localizedString(kInstallingTitle), "01-downloading");
}

void DownloadViewController::showInstallingView() {
    if (auto delegate = mDelegate.lock()) delegate->updateBackground(WindowBackground::Installing);
    configureViewWithTitle(ui::localizedString(kInstallingTitle), "02-installing");
}

void DownloadViewController::showSuccessView() {
    if (auto delegate = mDelegate.lock()) delegate->updateBackground(WindowBackground::Opening);
    view();
    std::string opening = ui::localizedString(kOpeningTitle);
    // Each progress report from 80 on comes here again. The title doubles as the record that the
    // change was made, so the announcement is not repeated with every report.
    if (mTitleText->text() == opening) return;
    postVoiceOverAnnouncmentForState(WebInstallerState::Final);
    configureViewWithTitle(opening, "03-success");
}

void DownloadViewController::configureViewWithTitle(const std::string& title, const std::string& icon) {
    view();
    mTitleText->setText(title);
    mIconView->setImage(ui::Image::named(icon));
    mIconView->setAccessibilityHidden(true);
}

// Updates the text as a side effect. Downloading at 40 gives 20, installing at 40 gives 50 + 20 =
// 70. Any other state puts the bar back to 0 and leaves the text alone.
double DownloadViewController::calculateProgressbarPercentageWithProgress(int32_t progress, WebInstallerState state) {
    switch (state) {
        case WebInstallerState::Downloading:
            updateProgressTextWithProgress(progress, state);
            return progress * mProgressbarDownloadingPercentage;
        case WebInstallerState::Installing:
            updateProgressTextWithProgress(progress, state);
            return mProgressbarDownloadingPercentage * 100 + progress * mProgressbarInstallingPercentage;
        default: return 0;
    }
}

void DownloadViewController::updateProgressTextWithProgress(int32_t progress, WebInstallerState state) {
    view();
    // Whole-number division drops the remainder: 18 gives 1 * 5, shown as "5%", while the bar
    // stands at 9. The clamp keeps this half of the text between 0 and 50.
    if (state == WebInstallerState::Downloading) {
        // The download reports whatever share its chunks reach (6, 12, 18 ...), rarely a
        // multiple of ten: the text shows the last tenth passed, as the bar has.
        mProgressText->setText(std::to_string(std::clamp(progress, 0, 100) / 10 * 5) + "%");
    } else if (state == WebInstallerState::Installing) {
        int decile = progress / 10;
        // The text does not go back: after 37 has shown 3 * 5 + 50 = 65%, a report of 35 changes
        // nothing. Reports below 10 leave the text as the download set it.
        if (decile <= gLastInstallingDecile) return;
        gLastInstallingDecile = decile;
        mProgressText->setText(std::to_string(decile * 5 + 50) + "%");
    }
}

void DownloadViewController::postVoiceOverAnnouncmentForState(WebInstallerState state) {
    view();
    std::string text;
    if (state == WebInstallerState::Final) {
        text = ui::localizedString("Opening Halvo.");
    } else if (state == WebInstallerState::Installing) {
        // The value is treated as a fraction, 0.5 being spoken as 50. An absent or zero value
        // leaves the text empty, and postInstallerAnnouncement then posts nothing.
        auto value = mProgressIndicator->accessibilityValue();
        if (value && *value > 0)
            text = formatPercentAnnouncement(ui::localizedString("Installing Halvo. Progress %2.f%%"), *value * 100);
    }
    postInstallerAnnouncement(text);
}
