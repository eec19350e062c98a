#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <system_error>

namespace platform {

class Process;

// An X server of our own with no screen behind it (Xvfb), for driving real windows in tests.
// It takes a free display number and answers before start returns.
//
// Errors: the operations return a std::error_code holding the system's error number
// (std::system_category()): ENOENT when Xvfb is not installed, ETIMEDOUT when it did not
// answer in time, EIO when it ended without naming its display. Their work comes back
// through the last out argument, which is defined if and only if the code is success.
class VirtualDisplay {
public:
    // A 1280x1024, 24-bit server, stopped when the object goes, and sent SIGTERM when the
    // calling process ends without stopping it (a test killed at its time-out, say).
    static std::error_code start(std::chrono::milliseconds timeout, std::unique_ptr<VirtualDisplay>& display);

    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":<number>"
    const std::string& name() const { return mName; }
    // Points this process's display variables at the display named (DISPLAY, and GDK at X11).
    static void makeCurrent(const std::string& name);
    void makeCurrent() const { makeCurrent(mName); }
    // Stops the server and waits for it to end.
    void stop();

private:
    VirtualDisplay(std::unique_ptr<Process> server, std::string name);

    std::unique_ptr<Process> mServer;
    std::string mName;
};

}  // namespace platform
