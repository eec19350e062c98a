#pragma once

// What the widget model asks of whatever draws it. The model (View, Window, Application)
// holds every property and runs every behaviour; a backend only mirrors the model on screen
// and turns the user's input back into model calls. The headless backend draws nothing.

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/Geometry.h"

namespace platform::ui {

class View;
class Window;

enum class BackendKind {
    Gtk,        // a real window through GTK 3
    Headless,   // the same model with nothing drawn
    Automatic,  // GTK when a display can be opened, else headless
};

// Keys the model reacts to itself; every other key is left to the focused control.
enum class Key {
    Return,
    Escape,
    Tab,
    BackTab,  // Shift+Tab
    Space,
};

// The drawn counterpart of one view. Created when the view enters a window that is drawn,
// destroyed with the view. All calls on the main thread.
class IViewPeer {
public:
    virtual ~IViewPeer() = default;
    // A property or the frame of the view changed.
    virtual void update() = 0;
    // Subviews were added, removed or reordered.
    virtual void subviewsChanged() = 0;
    // The view became its window's first responder.
    virtual void focus() = 0;
};

// The drawn counterpart of one window. All calls on the main thread.
class IWindowPeer {
public:
    virtual ~IWindowPeer() = default;
    // Title, background, size or visibility changed.
    virtual void update() = 0;
    // A sheet was attached or detached.
    virtual void sheetChanged() = 0;
};

class IBackend {
public:
    virtual ~IBackend() = default;

    virtual BackendKind kind() const = 0;

    // Nothing (a null pointer) when the backend draws nothing.
    virtual std::unique_ptr<IWindowPeer> createWindowPeer(Window& window) = 0;
    virtual std::unique_ptr<IViewPeer> createViewPeer(View& view) = 0;

    // The loop. `drainMainQueue` runs the application's queued tasks on the main thread;
    // the backend calls it after `wake` and whenever it iterates.
    virtual void run(const std::function<void()>& drainMainQueue) = 0;
    virtual void quit() = 0;
    // Any thread: tasks were queued.
    virtual void wake() = 0;
    // Any thread: `task` runs on the main thread once `seconds` have passed on the loop's clock.
    virtual void schedule(double seconds, std::function<void()> task) = 0;
    // One pass without blocking: due timers, pending input, queued tasks.
    virtual void processPending(const std::function<void()>& drainMainQueue) = 0;
    // Headless with a manual clock only: moves the clock on, firing due timers in order.
    // False when the clock is a real one.
    virtual bool advanceClock(double seconds, const std::function<void()>& drainMainQueue) = 0;

    // An accessibility announcement on `window` (may be null).
    virtual void announce(Window* window, const std::string& text, int priority) = 0;
    // Opens a web address in the user's browser.
    virtual void openUrl(const std::string& url) = 0;

    // Input as a user gives it: through the display server under GTK, straight into the model
    // headless. False when it could not be delivered.
    virtual bool click(View& view) = 0;
    virtual bool pressKey(Window& window, Key key) = 0;
    // The window's close button, as a window manager reports it.
    virtual bool pressCloseButton(Window& window) = 0;
    // The window as drawn, saved as a PNG file. False headless or on failure.
    virtual bool capture(Window& window, const std::string& path) = 0;
    // Where the display server has put the view: its rectangle in its top-level window, in
    // pixels from the top left. False headless or when the view is not shown.
    virtual bool frameOnScreen(View& view, Rect& frame) = 0;
    // Whether the display server shows the view with the keyboard focus, its focus ring drawn.
    // False headless.
    virtual bool showsFocusRing(View& view) = 0;
};

}  // namespace platform::ui
