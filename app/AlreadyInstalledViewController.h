#pragma once

#include <memory>
#include <string>

#include "app/AlreadyInstalledViewControllerDelegate.h"
#include "platform/ui/ViewController.h"

namespace platform::ui {
class ImageView;
class Label;
}  // namespace platform::ui

// Shown when the client was already installed: it says so and asks for the client to be
// opened 4 s after it loads, with nothing for the user to do. Make it with std::make_shared
// (the delayed launch keeps it alive). Main thread only.
class AlreadyInstalledViewController : public platform::ui::ViewController {
public:
    static constexpr double kLaunchDelaySeconds = 4.0;

    void setDelegate(std::weak_ptr<AlreadyInstalledViewControllerDelegate> delegate) {
        mDelegate = std::move(delegate);
    }

    const std::shared_ptr<platform::ui::Label>& titleText() const { return mTitleText; }
    const std::shared_ptr<platform::ui::Label>& subtitleText() const { return mSubtitleText; }
    const std::shared_ptr<platform::ui::ImageView>& icon() const { return mIcon; }

    void updateSubTitleText(const std::string& text);
    void launchAndJoinMeeting();

protected:
    void loadView() override;
    void viewDidLoad() override;

private:
    std::weak_ptr<AlreadyInstalledViewControllerDelegate> mDelegate;
    std::shared_ptr<platform::ui::Label> mTitleText;
    std::shared_ptr<platform::ui::Label> mSubtitleText;
    std::shared_ptr<platform::ui::ImageView> mIcon;
};
