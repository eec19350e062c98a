/*
 * Maintains the view tree and keeps the backend's peers in step with it. Properties live in the
 * view itself; didChange passes them on once a peer exists, and createPeers catches up on whatever
 * was set before. Peers are made only when the tree's root belongs to a window that has a backend
 * and a peer of its own. Entering a window follows a fixed order: controllers hear that the view
 * will appear, peers are created, controllers hear that it did appear, and cursor rectangles are
 * reset.
 */
#include "platform/ui/View.h"

#include <algorithm>

#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace platform::ui {

View::View() = default;

View::View(const Rect& frame) : mFrame(frame) {}

View::~View() {
    // Others may share ownership of a subview and keep it alive, so its raw back pointer must be
    // cleared.
    for (auto& subview : mSubviews) subview->mSuperview = nullptr;
    // The peer goes first so the drawn widget leaves its parent before the children's do.
    mPeer.reset();
}

void View::setFrame(const Rect& frame) {
    if (frame == mFrame) return;
    bool resized = frame.size != mFrame.size;
    mFrame = frame;
    didChange();
    // A move alone leaves the subviews as they are. After a resize, those that fill this view are
    // fitted first, so that layout already sees their new sizes.
    if (!resized) return;
    for (auto& subview : mSubviews)
        if (subview->mFillsSuperview) subview->setFrame(bounds());
    layout();
}

void View::setHidden(bool hidden) {
    if (hidden == mHidden) return;
    mHidden = hidden;
    didChange();
    // Lets a container close the gap or make room again, as a stack view does.
    if (mSuperview) mSuperview->subviewVisibilityChanged(*this);
}

bool View::isHiddenOrHasHiddenAncestor() const {
    for (const View* view = this; view; view = view->mSuperview)
        if (view->mHidden) return true;
    return false;
}

void View::setIdentifier(std::string identifier) { mIdentifier = std::move(identifier); }

std::shared_ptr<View> View::findViewWithIdentifier(const std::string& identifier) {
    // Searches depth first, a view before its subviews, and returns the first match. The view must
    // be owned by a shared_ptr for shared_from_this to work.
    if (mIdentifier == identifier) return shared_from_this();
    for (auto& subview : mSubviews)
        if (auto found = subview->findViewWithIdentifier(identifier)) return found;
    return nullptr;
}

void View::setAccessibilityHidden(bool hidden) {
    mAccessibilityHidden = hidden;
    didChange();
}

void View::setBackgroundColor(std::optional<Color> color) {
    mBackgroundColor = color;
    didChange();
}

void View::setCornerRadius(double radius) {
    mCornerRadius = radius;
    didChange();
}

void View::setFillsSuperview(bool fills) {
    mFillsSuperview = fills;
    // Turning this off keeps the current frame.
    if (fills && mSuperview) setFrame(mSuperview->bounds());
}

void View::setCursor(Cursor cursor) {
    mCursor = cursor;
    didChange();
}

void View::addSubview(std::shared_ptr<View> view) {
    if (!view || view.get() == this) return;
    // A view has one superview at most, so it leaves the old one first; the by-value pointer keeps
    // it alive meanwhile.
    view->removeFromSuperview();
    bool entering = window() != nullptr;
    if (entering) view->notifyControllersWillAppear();
    mSubviews.push_back(view);
    view->mSuperview = this;
    if (view->mFillsSuperview) view->setFrame(bounds());
    // Runs after linking, because createPeers finds the window through the superview chain, and
    // before subviewsChanged, so that the new child's peer already exists when this peer is told.
    if (entering) view->createPeers();
    if (mPeer) mPeer->subviewsChanged();
    subviewsDidChange();
    if (entering) {
        view->notifyControllersDidAppear();
        view->resetCursorRectsInTree();
    }
}

void View::removeFromSuperview() {
    View* parent = mSuperview;
    if (!parent) return;
    // The window is told while the view is still linked; afterwards window() would no longer find
    // it from here.
    if (Window* w = window()) w->viewWillLeave(*this);
    // Keep the view alive while it is unlinked: the superview may hold the last reference.
    auto self = shared_from_this();
    auto& siblings = parent->mSubviews;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), self), siblings.end());
    mSuperview = nullptr;
    if (parent->mPeer) parent->mPeer->subviewsChanged();
    parent->subviewsDidChange();
}

Window* View::window() const {
    const View* view = this;
    while (view->mSuperview) view = view->mSuperview;
    // Only the root's window pointer counts; a view in a tree without a window gets null.
    return view->mRootWindow;
}

bool View::isDescendantOf(const View& ancestor) const {
    for (const View* view = this; view; view = view->mSuperview)
        if (view == &ancestor) return true;
    return false;
}

// The link is weak, so a destroyed view reads as the end of the chain.
View* View::nextKeyView() const { return mNextKeyView.lock().get(); }

void View::setNextKeyView(const std::shared_ptr<View>& view) { mNextKeyView = view; }

View* View::nextValidKeyView() const {
    // The loop may hold views that are hidden now; walk it at most once around.
    const View* view = nextKeyView();
    // The step limit ends a walk that never comes back here, as when A leads to B and B and C link
    // to each other.
    for (size_t steps = 0; view && steps < 64; ++steps) {
        // Tested before the check for this view, so a full round may return this view itself when
        // it is the only valid one.
        if (view->acceptsFirstResponder() && !view->isHiddenOrHasHiddenAncestor()) return const_cast<View*>(view);
        if (view == this) return nullptr;
        view = view->nextKeyView();
    }
    return nullptr;
}

View* View::previousValidKeyView() {
    // The loop only links forward: go round it and keep the last valid view before this one.
    View* candidate = nullptr;
    View* view = nextKeyView();
    for (size_t steps = 0; view && view != this && steps < 64; ++steps) {
        // In a loop A, B, C, asking from A passes B and then C, so C is the answer if both are
        // valid.
        if (view->acceptsFirstResponder() && !view->isHiddenOrHasHiddenAncestor()) candidate = view;
        view = view->nextKeyView();
    }
    return candidate;
}

void View::didChange() {
    if (mPeer) mPeer->update();
}

void View::setRootWindow(Window* window) { mRootWindow = window; }

void View::enterWindow() {
    notifyControllersWillAppear();
    createPeers();
    notifyControllersDidAppear();
    resetCursorRectsInTree();
}

void View::createPeers() {
    Window* w = window();
    // Without a window ready to draw, nothing is created.
    if (!w || !w->backend() || !w->peer()) return;
    // A peer that exists already is reused, so calling this again is harmless to it.
    if (!mPeer) mPeer = w->backend()->createViewPeer(*this);
    for (auto& subview : mSubviews) subview->createPeers();
    if (mPeer) {
        mPeer->subviewsChanged();
        mPeer->update();
    }
}

void View::notifyControllersWillAppear() {
    if (mViewController) mViewController->viewWillAppear();
    // Iterates over a copy, since a controller may add or remove subviews during its callback; the
    // copy also keeps them alive.
    for (auto& subview : std::vector<std::shared_ptr<View>>(mSubviews)) subview->notifyControllersWillAppear();
}

void View::notifyControllersDidAppear() {
    if (mViewController) mViewController->viewDidAppear();
    for (auto& subview : std::vector<std::shared_ptr<View>>(mSubviews)) subview->notifyControllersDidAppear();
}

void View::resetCursorRectsInTree() {
    resetCursorRects();
    for (auto& subview : std::vector<std::shared_ptr<View>>(mSubviews)) subview->resetCursorRectsInTree();
}

}  // namespace platform::ui
