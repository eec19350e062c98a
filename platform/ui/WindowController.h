#pragma once

#include <memory>

namespace platform::ui {

class Window;

// Owns one window: builds it on first use and shows it. Main thread only.
class WindowController {
public:
    WindowController() = default;
    virtual ~WindowController();
    WindowController(const WindowController&) = delete;
    WindowController& operator=(const WindowController&) = delete;

    // The window, built on first use (loadWindow, then windowDidLoad).
    Window* window();
    bool isWindowLoaded() const { return mWindow != nullptr; }
    // Builds the window if needed and brings it to the front.
    void showWindow();

protected:
    virtual std::unique_ptr<Window> loadWindow() = 0;
    virtual void windowDidLoad() {}

private:
    std::unique_ptr<Window> mWindow;
};

}  // namespace platform::ui
