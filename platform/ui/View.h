#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Backend.h"
#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"

namespace platform::ui {

class ViewController;
class Window;

enum class Cursor {
    Arrow,
    PointingHand,
};

// A rectangle of the interface with subviews drawn over it in order. Views are shared:
// a superview holds its subviews, a view controller its view. A view knows its window through
// its superviews. Main thread only.
class View : public std::enable_shared_from_this<View> {
public:
    View();
    explicit View(const Rect& frame);
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // In the superview's coordinates.
    const Rect& frame() const { return mFrame; }
    void setFrame(const Rect& frame);
    Rect bounds() const { return Rect(0, 0, mFrame.width(), mFrame.height()); }

    bool isHidden() const { return mHidden; }
    void setHidden(bool hidden);
    // Hidden itself or through a superview.
    bool isHiddenOrHasHiddenAncestor() const;

    // A name to find the view by (tests, the backend's widget names).
    const std::string& identifier() const { return mIdentifier; }
    void setIdentifier(std::string identifier);
    // The view or the first view below it with that identifier.
    std::shared_ptr<View> findViewWithIdentifier(const std::string& identifier);

    // Hidden views are left out of the accessibility tree (decorative images, for example).
    bool isAccessibilityHidden() const { return mAccessibilityHidden; }
    void setAccessibilityHidden(bool hidden);

    // Filled behind the subviews; nothing when empty.
    const std::optional<Color>& backgroundColor() const { return mBackgroundColor; }
    void setBackgroundColor(std::optional<Color> color);
    double cornerRadius() const { return mCornerRadius; }
    void setCornerRadius(double radius);

    // Keeps the view's frame equal to its superview's bounds when the superview is resized.
    void setFillsSuperview(bool fills);

    // The cursor over the whole view.
    Cursor cursor() const { return mCursor; }
    void setCursor(Cursor cursor);

    View* superview() const { return mSuperview; }
    const std::vector<std::shared_ptr<View>>& subviews() const { return mSubviews; }
    // Adds `view` on top of the others, taking it from its former superview.
    void addSubview(std::shared_ptr<View> view);
    void removeFromSuperview();
    // The window the view is shown in, or null.
    Window* window() const;
    bool isDescendantOf(const View& ancestor) const;

    // Keyboard focus. A view that accepts it can be made first responder and is a stop of
    // the key-view loop.
    virtual bool acceptsFirstResponder() const { return false; }
    View* nextKeyView() const;
    void setNextKeyView(const std::shared_ptr<View>& view);
    // The next view of the loop that can take the focus now (shown and accepting it),
    // or null when no view of the loop can.
    View* nextValidKeyView() const;
    View* previousValidKeyView();

    // Arranges the subviews; called after the view is resized. Nothing by default.
    virtual void layout() {}
    // Called whenever the view enters a window, to set up its cursor.
    virtual void resetCursorRects() {}

    ViewController* viewController() const { return mViewController; }
    IViewPeer* peer() const { return mPeer.get(); }

protected:
    // Tells the backend that a property changed.
    void didChange();
    // A subview was shown or hidden.
    virtual void subviewVisibilityChanged(View& subview) {}
    // The subview list changed.
    virtual void subviewsDidChange() {}

private:
    friend class ViewController;
    friend class Window;

    void setRootWindow(Window* window);
    void enterWindow();
    void createPeers();
    void notifyControllersWillAppear();
    void notifyControllersDidAppear();
    void resetCursorRectsInTree();

    Rect mFrame;
    bool mHidden = false;
    std::string mIdentifier;
    bool mAccessibilityHidden = false;
    std::optional<Color> mBackgroundColor;
    double mCornerRadius = 0;
    bool mFillsSuperview = false;
    Cursor mCursor = Cursor::Arrow;
    View* mSuperview = nullptr;
    Window* mRootWindow = nullptr;  // set on the root views of a window only
    std::vector<std::shared_ptr<View>> mSubviews;
    std::weak_ptr<View> mNextKeyView;
    ViewController* mViewController = nullptr;
    std::unique_ptr<IViewPeer> mPeer;
};

}  // namespace platform::ui
