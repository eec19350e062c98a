/*
 * Creates a controller's view when it is first asked for, and keeps the view's back pointer to its
 * controller in step.
 */
#include "platform/ui/ViewController.h"

#include "platform/ui/View.h"

namespace platform::ui {

ViewController::~ViewController() {
    if (mView && mView->mViewController == this) mView->mViewController = nullptr;
}

const std::shared_ptr<View>& ViewController::view() {
    if (!mView && !mLoading) {
        // A nested view() call made during loading returns mView as it stands, perhaps null,
        // instead of running loadView again.
        mLoading = true;
        loadView();
        if (!mView) setView(std::make_shared<View>());
        mLoading = false;
        viewDidLoad();
    }
    return mView;
}

void ViewController::loadView() { setView(std::make_shared<View>()); }

void ViewController::setView(std::shared_ptr<View> view) {
    // Cleared only if it still points here, as another controller may have taken the view.
    if (mView && mView->mViewController == this) mView->mViewController = nullptr;
    mView = std::move(view);
    if (mView) mView->mViewController = this;
}

}  // namespace platform::ui
