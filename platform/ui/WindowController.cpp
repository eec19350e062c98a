/*
 * Builds the window on first demand, and tries again on the next call if loadWindow gave null.
 */
#include "platform/ui/WindowController.h"

#include "platform/ui/Window.h"

namespace platform::ui {

// Defined here because unique_ptr needs the complete Window type to delete it.
WindowController::~WindowController() = default;

Window* WindowController::window() {
    if (!mWindow) {
        mWindow = loadWindow();
        if (mWindow) windowDidLoad();
    }
    return mWindow.get();
}

void WindowController::showWindow() {
    if (Window* w = window()) w->makeKeyAndOrderFront();
}

}  // namespace platform::ui
