#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/DownloadViewControllerDelegate.h"
#include "platform/ui/ViewController.h"

namespace platform::ui {
class ImageView;
class Label;
class ProgressBar;
}  // namespace platform::ui

// The view shown while the client is downloaded, installed and about to open: an icon, a
// title and a progress bar whose first half is the download and second half the
// installation. It hands the engine the callbacks that drive it; they may be called on any
// thread and move to the main queue before anything is touched. Make it with
// std::make_shared: the callbacks keep the controller alive while the engine holds them.
class DownloadViewController : public platform::ui::ViewController {
public:
    DownloadViewController();

    void setDelegate(std::weak_ptr<DownloadViewControllerDelegate> delegate) { mDelegate = std::move(delegate); }

    const std::shared_ptr<platform::ui::ProgressBar>& progressIndicator() const { return mProgressIndicator; }
    const std::shared_ptr<platform::ui::ImageView>& iconView() const { return mIconView; }
    const std::shared_ptr<platform::ui::Label>& titleText() const { return mTitleText; }
    const std::shared_ptr<platform::ui::Label>& progressText() const { return mProgressText; }
    // The shares of the bar that the download and the installation take.
    double progressbarDownloadingPercentage() const { return mProgressbarDownloadingPercentage; }
    double progressbarInstallingPercentage() const { return mProgressbarInstallingPercentage; }

    void startDownloadAndInstall();
    // Any thread: queue the report for the main thread and return.
    void progressDidChange(int32_t progress, WebInstallerState state);
    void stateDidChangeFrom(WebInstallerState from, WebInstallerState to, FailureReason reason);
    void launchHalvo();

    void showDownloadingView();
    void showInstallingView();
    void showSuccessView();
    void configureViewWithTitle(const std::string& title, const std::string& icon);
    // The bar's value for a report (0 to 100); updates the percentage text on the way.
    double calculateProgressbarPercentageWithProgress(int32_t progress, WebInstallerState state);
    void updateProgressTextWithProgress(int32_t progress, WebInstallerState state);
    void postVoiceOverAnnouncmentForState(WebInstallerState state);

protected:
    void loadView() override;
    void viewDidLoad() override;

private:
    void applyProgress(int32_t progress, WebInstallerState state);
    void applyStateChange(WebInstallerState from, WebInstallerState to, const FailureReason& reason);

    std::weak_ptr<DownloadViewControllerDelegate> mDelegate;
    std::shared_ptr<platform::ui::ProgressBar> mProgressIndicator;
    std::shared_ptr<platform::ui::ImageView> mIconView;
    std::shared_ptr<platform::ui::Label> mTitleText;
    std::shared_ptr<platform::ui::Label> mProgressText;
    const double mProgressbarDownloadingPercentage;
    const double mProgressbarInstallingPercentage;
};
