/*
 * Declares a view controller whose failure record is set once, at construction, and read by the
 * later view callbacks. The controls exist only after loadView has run, and the click handlers
 * turn into calls on a delegate that the controller does not keep alive.
 */
#pragma once

#include <memory>
#include <string>

#include "app/FailureReason.h"
#include "app/FailureViewControllerDelegate.h"
#include "platform/ui/ViewController.h"

namespace platform::ui {
// Forward declarations suffice, as the members are only pointers; the source file includes the
// full types.
class Button;
class ImageView;
class Label;
class LayoutConstraint;
class StackView;
}  // namespace platform::ui

class WebAppLink;

// The address the web-app link opens.
extern const char* const kHalvoWebAppAddress;

// What went wrong, with "Try Again", "Close" and, for a general failure, a link to the web
// application. Make it with std::make_shared. Main thread only.
class FailureViewController : public platform::ui::ViewController {
public:
    // Copies the record, so the caller's may go away afterwards.
    explicit FailureViewController(const FailureReason& reason);
    ~FailureViewController() override;

    // Set it before the view appears, or viewWillAppear has no one to ask for the failure
    // background.
    void setDelegate(std::weak_ptr<FailureViewControllerDelegate> delegate) { mDelegate = std::move(delegate); }
    const FailureReason& failureReason() const { return mFailureReason; }

    // This and the following accessors return null pointers until loadView has run.
    const std::shared_ptr<platform::ui::Label>& titleText() const { return mTitleText; }
    const std::shared_ptr<platform::ui::Label>& subtitleText() const { return mSubtitleText; }
    const std::shared_ptr<platform::ui::ImageView>& icon() const { return mIcon; }
    const std::shared_ptr<platform::ui::StackView>& buttonStackview() const { return mButtonStackview; }
    const std::shared_ptr<platform::ui::Button>& closeButton() const { return mCloseButton; }
    const std::shared_ptr<platform::ui::Button>& tryAgainButton() const { return mTryAgainButton; }
    const std::shared_ptr<WebAppLink>& webAppLink() const { return mWebAppLink; }
    // Dereferences the constraint, so it may be called only after loadView.
    platform::ui::LayoutConstraint& webAppLinkHeight() const { return *mWebAppLinkHeight; }

    void viewWillAppear() override;
    void viewDidAppear() override;
    void updateSubTitleText(const std::string& text);
    // Hides or shows "Try Again"; call setupKeyView afterwards, as it picks its target by that.
    void setupButtonStackviewWithRetry(bool retry);
    void setupKeyView();
    void postVoiceOverAnnouncmentForError();

    void retryClicked();
    void closeClicked();
    void openWebApp();

protected:
    void loadView() override;

private:
    // Weak, so that the view does not prolong its coordinator's life; each use locks it and skips
    // the call when it has expired.
    std::weak_ptr<FailureViewControllerDelegate> mDelegate;
    FailureReason mFailureReason;
    std::shared_ptr<platform::ui::Label> mTitleText;
    std::shared_ptr<platform::ui::Label> mSubtitleText;
    std::shared_ptr<platform::ui::ImageView> mIcon;
    std::shared_ptr<platform::ui::StackView> mButtonStackview;
    std::shared_ptr<platform::ui::Button> mCloseButton;
    std::shared_ptr<platform::ui::Button> mTryAgainButton;
    std::shared_ptr<WebAppLink> mWebAppLink;
    // Owned by this controller alone and made in loadView together with the link that it
    // constrains.
    std::unique_ptr<platform::ui::LayoutConstraint> mWebAppLinkHeight;
};
