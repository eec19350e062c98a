#pragma once

#include <memory>
#include <string>

namespace platform::ui {

// An X server of our own with no screen behind it (Xvfb), for driving real windows in tests.
// It takes a free display number, answers before start() returns, and is stopped when the
// object goes. Main thread.
class VirtualDisplay {
public:
    // A 1280x1024, 24-bit server; null with the reason in `error` when none could be started
    // (Xvfb missing or failing) within `timeoutSeconds`.
    static std::unique_ptr<VirtualDisplay> start(std::string& error, double timeoutSeconds = 15);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":<number>"
    const std::string& name() const { return mName; }
    // Points this process's display variables at the server (DISPLAY, and GDK at X11).
    void makeCurrent() const;
    // Stops the server and waits for it to end.
    void stop();

private:
    VirtualDisplay(int pid, std::string name) : mPid(pid), mName(std::move(name)) {}

    int mPid;
    std::string mName;
};

}  // namespace platform::ui
