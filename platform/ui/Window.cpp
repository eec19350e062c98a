/*
 * Keeps a window's state and passes changes on to a backend peer when there is one. Two root views
 * share the window: the content, and above it a layer that is hidden unless a sheet is shown. Keys
 * go to the sheet's panel if there is a sheet, otherwise to the content, and end in a button
 * click, a focus move or the end of the sheet. Focus is held as weak references that are checked
 * against the window at each use, so a view that has gone or moved away counts as no focus.
 */
#include "platform/ui/Window.h"

#include <utility>

#include "platform/system/Diagnostics.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/View.h"

namespace platform::ui {
namespace {

// Searches depth first in subview order, so the first match wins. A hidden view rules out its
// whole subtree, while a disabled button with the right key is passed over and the search goes on.
Button* findButtonWithKeyEquivalent(View& root, const std::string& key) {
    if (root.isHidden()) return nullptr;
    if (auto* button = dynamic_cast<Button*>(&root))
        if (button->keyEquivalent() == key && button->isEnabled()) return button;
    for (auto& subview : root.subviews())
        if (auto* found = findButtonWithKeyEquivalent(*subview, key)) return found;
    return nullptr;
}

// Keeps `view` alive across a click whose action may take it out of the window.
bool click(Button* button) { return button && button->performClick(); }

}  // namespace

Window::Window(const Size& contentSize) : mContentSize(contentSize) {
    mContentView = std::make_shared<View>(Rect(0, 0, contentSize.width, contentSize.height));
    mContentView->setIdentifier("content");
    mContentView->setRootWindow(this);
    mSheetLayer = std::make_shared<View>(Rect(0, 0, contentSize.width, contentSize.height));
    mSheetLayer->setIdentifier("sheet-layer");
    mSheetLayer->setBackgroundColor(Color::black(0.35));
    mSheetLayer->setHidden(true);
    mSheetLayer->setRootWindow(this);
    // Without a current application the window has no backend or peer, and only its own state
    // changes.
    if (Application* app = Application::current()) {
        mBackend = &app->backend();
        app->registerWindow(*this);
        mPeer = mBackend->createWindowPeer(*this);
        mContentView->enterWindow();
        mSheetLayer->enterWindow();
        if (mPeer) mPeer->update();
    }
}

Window::~Window() {
    // A sheet still shown is detached, but its stored completion is not run here.
    if (mSheet) mSheet->attachToWindow(nullptr);
    if (Application* app = Application::current()) app->unregisterWindow(*this);
    // Views may outlive the window (their controllers hold them); cut them loose first.
    mContentView->setRootWindow(nullptr);
    mSheetLayer->setRootWindow(nullptr);
    mPeer.reset();
}

void Window::setTitle(const std::string& title) {
    mTitle = title;
    didChange();
}

void Window::setBackgroundColor(const Color& color) {
    mBackgroundColor = color;
    didChange();
}

void Window::setContentSize(const Size& size) {
    if (size == mContentSize) return;
    mContentSize = size;
    mContentView->setFrame(Rect(0, 0, size.width, size.height));
    mSheetLayer->setFrame(Rect(0, 0, size.width, size.height));
    // The sheet keeps its size, so it has to be centred again for the new width before the peer is
    // updated.
    layoutSheet();
    didChange();
}

Rect Window::contentLayoutRect() const { return Rect(0, 0, mContentSize.width, mContentSize.height); }

void Window::makeKeyAndOrderFront() {
    mVisible = true;
    didChange();
    if (Application* app = Application::current()) app->windowDidBecomeMain(*this);
    // A focus set before the window was shown is kept; the initial first responder only fills a
    // gap.
    if (!firstResponder())
        if (View* initial = initialFirstResponder()) makeFirstResponder(initial);
}

bool Window::performClose() {
    auto delegate = mDelegate.lock();
    // With no delegate, or one that has been destroyed, the window closes without asking.
    if (delegate && !delegate->windowShouldClose(*this)) return false;
    close();
    return true;
}

void Window::close() {
    if (!mVisible) return;
    // Cleared before anyone is told, so a close() made from a callback returns at once. The
    // application is told last, and no member is used after that.
    mVisible = false;
    didChange();
    if (Application* app = Application::current()) app->windowDidClose(*this);
}

View* Window::firstResponder() const {
    auto view = mFirstResponder.lock();
    if (!view || view->window() != this) return nullptr;
    return view.get();
}

bool Window::makeFirstResponder(View* view) {
    // Null clears the focus and always succeeds; the peer is not told.
    if (view == nullptr) {
        mFirstResponder.reset();
        return true;
    }
    if (view->window() != this || !view->acceptsFirstResponder()) return false;
    // Recorded before the peer is asked to focus, so firstResponder() already gives the new view
    // if the backend calls back.
    mFirstResponder = view->shared_from_this();
    if (view->peer()) view->peer()->focus();
    return true;
}

View* Window::initialFirstResponder() const {
    auto view = mInitialFirstResponder.lock();
    if (!view || view->window() != this) return nullptr;
    return view.get();
}

void Window::setInitialFirstResponder(const std::shared_ptr<View>& view) {
    mInitialFirstResponder = view;
    if (view && !firstResponder()) makeFirstResponder(view.get());
}

Button* Window::focusedButtonWithin(View& scope) const {
    View* focused = firstResponder();
    auto* button = focused && focused->isDescendantOf(scope) ? dynamic_cast<Button*>(focused) : nullptr;
    // A disabled or hidden button counts as no focused button, which lets Return fall through to
    // the default one.
    return button && button->isEnabled() && !button->isHiddenOrHasHiddenAncestor() ? button : nullptr;
}

bool Window::handleKey(Key key) {
    // Return and Space click the button that shows the focus ring, which is what a user who
    // moved the focus there means; Return clicks the default button only where no button has
    // the focus. A sheet's buttons answer as the content's do, within the sheet, and nothing
    // reaches the content while it is shown.
    if (mSheet) {
        View* panel = mSheet->window().get();
        // With a sheet but no panel the key is still swallowed, so it cannot reach the content.
        if (!panel) return true;
        Button* focusedButton = focusedButtonWithin(*panel);
        switch (key) {
            case Key::Return: click(focusedButton ? focusedButton : findButtonWithKeyEquivalent(*panel, "\r")); break;
            case Key::Escape:
                // A button with the Escape key comes first; the alert's own escape response is
                // used only without one. If there is neither, nothing happens.
                if (Button* button = findButtonWithKeyEquivalent(*panel, "\x1b")) {
                    click(button);
                } else if (std::optional<long> response = mSheet->escapeResponse()) {
                    endSheet(*mSheet, *response);
                }
                break;
            case Key::Tab:
            case Key::BackTab: moveFocus(key, *panel, sheetFirstResponder()); break;
            case Key::Space: click(focusedButton); break;
        }
        return true;
    }
    Button* focusedButton = focusedButtonWithin(*mContentView);
    switch (key) {
        case Key::Return:
            return click(focusedButton ? focusedButton : findButtonWithKeyEquivalent(*mContentView, "\r"));
        case Key::Escape: return click(findButtonWithKeyEquivalent(*mContentView, "\x1b"));
        case Key::Tab:
        case Key::BackTab: return moveFocus(key, *mContentView, initialFirstResponder());
        case Key::Space: return click(focusedButton);
    }
    return false;
}

bool Window::moveFocus(Key key, View& scope, View* start) {
    View* current = firstResponder();
    View* next = nullptr;
    // The loop is followed only from a focus inside the scope. If the focus is still in the
    // content while a sheet is up, Tab goes to `start`, the sheet's own first button.
    if (current && current->isDescendantOf(scope))
        next = key == Key::Tab ? current->nextValidKeyView() : current->previousValidKeyView();
    else
        next = start;
    if (next) makeFirstResponder(next);
    return next != nullptr;
}

View* Window::sheetFirstResponder() const {
    View* panel = mSheet ? mSheet->window().get() : nullptr;
    if (!panel) return nullptr;
    // The default button is preferred, but it may refuse the focus; then the first shown button
    // that accepts it, in the alert's order, is taken.
    if (Button* button = findButtonWithKeyEquivalent(*panel, "\r"))
        if (button->acceptsFirstResponder()) return button;
    for (const auto& button : mSheet->buttons())
        if (button->acceptsFirstResponder() && !button->isHiddenOrHasHiddenAncestor()) return button.get();
    return nullptr;
}

void Window::beginSheet(const std::shared_ptr<Alert>& alert, std::function<void(long)> completion) {
    if (!alert) return;
    if (mSheet) {
        platform::Diagnostic(platform::DiagnosticSeverity::Debug) << "A sheet is already shown; the new one is ignored";
        return;
    }
    mSheet = alert;
    mSheetCompletion = std::move(completion);
    alert->attachToWindow(this);
    mSheetLayer->addSubview(alert->window());
    // The panel is placed before the layer is unhidden, so it is not shown at its old position.
    layoutSheet();
    mSheetLayer->setHidden(false);
    if (mPeer) mPeer->sheetChanged();
    // The keyboard goes to the sheet, its default button first; it comes back when the sheet ends.
    mFocusBeforeSheet = mFirstResponder;
    if (View* first = sheetFirstResponder()) makeFirstResponder(first);
}

void Window::endSheet(Alert& alert, long response) {
    // A late or repeated call for an alert that is no longer shown does nothing, so a completion
    // gets at most one response.
    if (mSheet.get() != &alert) return;
    // The completion may begin another sheet: detach this one fully first.
    auto sheet = std::move(mSheet);
    auto completion = std::move(mSheetCompletion);
    mSheet.reset();
    mSheetCompletion = nullptr;
    mSheetLayer->setHidden(true);
    if (sheet->window()) sheet->window()->removeFromSuperview();
    sheet->attachToWindow(nullptr);
    if (mPeer) mPeer->sheetChanged();
    const std::shared_ptr<View> before = std::exchange(mFocusBeforeSheet, {}).lock();
    View* restored = before.get();
    // The earlier view may have been destroyed, moved, hidden or made unable to take the focus
    // while the sheet was up; the initial first responder then stands in.
    if (!restored || restored->window() != this || !restored->acceptsFirstResponder() ||
        restored->isHiddenOrHasHiddenAncestor())
        restored = initialFirstResponder();
    if (!makeFirstResponder(restored)) makeFirstResponder(nullptr);
    if (completion) completion(response);
}

void Window::noteFocusFromBackend(View* view) {
    // The peer's focus() is not called, since the backend has already moved the focus. A view that
    // does not accept focus is ignored and the recorded one stays.
    if (view && view->window() == this && view->acceptsFirstResponder()) mFirstResponder = view->shared_from_this();
}

void Window::viewWillLeave(View& view) {
    auto focused = mFirstResponder.lock();
    // Has to run while the superview links are intact, because isDescendantOf depends on them.
    // Without the reset, a view put back later would regain the focus unasked, as firstResponder()
    // checks only its window.
    if (focused && focused->isDescendantOf(view)) mFirstResponder.reset();
}

void Window::didChange() {
    if (mPeer) mPeer->update();
}

void Window::layoutSheet() {
    if (!mSheet || !mSheet->window()) return;
    auto& panel = mSheet->window();
    Rect frame = panel->frame();
    // A sheet hangs from the top edge of the content, centred.
    panel->setFrame(Rect((mContentSize.width - frame.width()) / 2, 0, frame.width(), frame.height()));
}

}  // namespace platform::ui
