#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/Backend.h"
#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"

namespace platform::ui {

class Alert;
class Button;
class View;
class Window;

// Told about requests to close its window. Main thread.
class IWindowDelegate {
public:
    virtual ~IWindowDelegate() = default;
    // The user (close button, Ctrl+W) or the application asks to close the window;
    // false keeps it open.
    virtual bool windowShouldClose(Window& window) { return true; }
};

// A top-level window: a title, a background colour, a content view of the content size
// and, at times, one sheet (an alert) over the content that takes all input while it is
// shown. Windows are created and used on the main thread; a window made while a drawing
// application exists is drawn by it.
class Window {
public:
    explicit Window(const Size& contentSize);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& title() const { return mTitle; }
    void setTitle(const std::string& title);
    const Color& backgroundColor() const { return mBackgroundColor; }
    void setBackgroundColor(const Color& color);

    // The root of the window's views, always as large as the content.
    const std::shared_ptr<View>& contentView() const { return mContentView; }
    Size contentSize() const { return mContentSize; }
    void setContentSize(const Size& size);
    // The part of the content below the title bar. The title bar is drawn outside the
    // content here, so this is the whole content rectangle.
    Rect contentLayoutRect() const;

    bool isVisible() const { return mVisible; }
    // Shows the window and makes it the application's main window.
    void makeKeyAndOrderFront();
    // Asks the delegate, then closes. True when the window closed.
    bool performClose();
    // Hides the window without asking; the application hears that it closed.
    void close();

    void setDelegate(std::weak_ptr<IWindowDelegate> delegate) { mDelegate = std::move(delegate); }

    // Keyboard focus.
    View* firstResponder() const;
    // False when the view is not in this window or does not take the focus.
    bool makeFirstResponder(View* view);
    View* initialFirstResponder() const;
    // The view that gets the focus when the window has none of its own (also at once when
    // the window is shown and nothing in it has the focus).
    void setInitialFirstResponder(const std::shared_ptr<View>& view);

    // Keys the window handles itself: Tab and Shift+Tab walk the key-view loop, Space and
    // Return click the focused button (Return the default one when no shown, enabled button
    // has the focus), Escape the button with that key equivalent. While a sheet is shown only
    // the sheet's buttons answer and every other key is swallowed: Tab and Shift+Tab walk the
    // sheet's buttons, Space and Return as in the content, Escape gives the sheet's Escape
    // answer. True when the key was used.
    bool handleKey(Key key);

    // Shows `alert` over the content as a sheet; `completion` gets the response when the sheet
    // ends (a button's response, or the one given to `endSheet`). The sheet's default button
    // takes the focus. Ignored while another sheet is shown.
    void beginSheet(const std::shared_ptr<Alert>& alert, std::function<void(long response)> completion);
    // Ends the sheet if `alert` is the one shown; `response` goes to its completion. The focus
    // goes back to the view that had it before the sheet (or the initial first responder).
    void endSheet(Alert& alert, long response);
    Alert* attachedSheet() const { return mSheet.get(); }
    // The layer over the content that holds a shown sheet's panel (hidden without one).
    const std::shared_ptr<View>& sheetLayer() const { return mSheetLayer; }

    IBackend* backend() const { return mBackend; }
    IWindowPeer* peer() const { return mPeer.get(); }

    // The focus moved inside the drawn window (a click): records it without moving it again.
    void noteFocusFromBackend(View* view);
    // A view is about to leave the window.
    void viewWillLeave(View& view);

private:
    void didChange();
    void layoutSheet();
    // Tab or Shift+Tab inside `scope`: along the key-view loop from the focused view, or to
    // `start` when the focus is elsewhere. False when no view took the focus.
    bool moveFocus(Key key, View& scope, View* start);
    // The sheet's button that takes the focus when the sheet is shown.
    View* sheetFirstResponder() const;
    // The button with the focus, when it lies in `scope`, is shown and takes clicks.
    Button* focusedButtonWithin(View& scope) const;

    std::string mTitle;
    Color mBackgroundColor = Color::white();
    Size mContentSize;
    bool mVisible = false;
    std::shared_ptr<View> mContentView;
    std::shared_ptr<View> mSheetLayer;
    std::shared_ptr<Alert> mSheet;
    std::function<void(long)> mSheetCompletion;
    std::weak_ptr<IWindowDelegate> mDelegate;
    std::weak_ptr<View> mFirstResponder;
    std::weak_ptr<View> mFocusBeforeSheet;
    std::weak_ptr<View> mInitialFirstResponder;
    IBackend* mBackend = nullptr;
    std::unique_ptr<IWindowPeer> mPeer;
};

}  // namespace platform::ui
