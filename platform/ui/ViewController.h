#pragma once

#include <memory>

namespace platform::ui {

class View;

// Runs one view: builds it on first use and hears when it is shown in a window.
// Controllers that hand themselves to callbacks are made with std::make_shared.
// Main thread only.
class ViewController : public std::enable_shared_from_this<ViewController> {
public:
    ViewController() = default;
    virtual ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // The view, built on first use (loadView, then viewDidLoad).
    const std::shared_ptr<View>& view();
    bool isViewLoaded() const { return mView != nullptr; }

    // Before and after the view enters a window's view tree.
    virtual void viewWillAppear() {}
    virtual void viewDidAppear() {}

protected:
    // Builds the view and hands it to setView; an empty view by default.
    virtual void loadView();
    // Once, right after the view is built.
    virtual void viewDidLoad() {}
    void setView(std::shared_ptr<View> view);

private:
    std::shared_ptr<View> mView;
    bool mLoading = false;
};

}  // namespace platform::ui
