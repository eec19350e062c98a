#pragma once

// A virtual X display for the tests that drive real GTK windows, one server per test process
// since real input and keyboard focus belong to the whole server: under ctest the test's
// launcher starts it (tests/support/isolation) and names it in CORLITH_TEST_DISPLAY; a test
// binary run by hand starts one of its own, kept for the whole process (GTK keeps the display
// it opened first).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "platform/testing/VirtualDisplay.h"
#include "platform/ui/Application.h"

namespace gtk_test {

inline std::string& privateHome() {
    static std::string home;
    return home;
}

class DisplayEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        stopDisplay();
        std::error_code ignored;
        if (!privateHome().empty()) std::filesystem::remove_all(privateHome(), ignored);
    }

    static std::unique_ptr<platform::VirtualDisplay>& display() {
        static std::unique_ptr<platform::VirtualDisplay> instance;
        return instance;
    }
    static void stopDisplay() { display().reset(); }
};

// Points everything GTK might write or ask for at a private folder, away from the user's.
inline void isolateDesktopEnvironment() {
    std::string& home = privateHome();
    if (!home.empty()) return;
    home = (std::filesystem::temp_directory_path() / ("corlith-gtk-test-" + std::to_string(std::random_device{}())))
               .string();
    std::filesystem::create_directories(home + "/config");
    std::filesystem::create_directories(home + "/cache");
    std::filesystem::create_directories(home + "/data");
    std::filesystem::create_directories(home + "/runtime");
    std::filesystem::permissions(home + "/runtime", std::filesystem::perms::owner_all);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// The display the test's launcher started for this test alone (tests/support/isolation).
inline std::string launcherDisplay() {
    const char* name = std::getenv("CORLITH_TEST_DISPLAY");
    return name != nullptr && name[0] == ':' ? std::string(name) : std::string();
}

// Points the process at the test display, starting one of its own when the run has none;
// false, with the reason, when no X server can be started here.
inline bool ensureDisplay(std::string& reason) {
    static std::string current;
    if (!current.empty()) return true;
    static bool registered = false;
    if (!registered) {
        registered = true;
        ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);
    }
    isolateDesktopEnvironment();
    current = launcherDisplay();
    if (!current.empty()) {
        platform::VirtualDisplay::makeCurrent(current);
        return true;
    }
    auto& display = DisplayEnvironment::display();
    const std::error_code error = platform::VirtualDisplay::start(std::chrono::seconds(15), display);
    if (error) {
        reason = "Xvfb did not start (is the xvfb package installed?): " + error.message();
        return false;
    }
    current = display->name();
    display->makeCurrent();
    return true;
}

// The GTK application on the test display. On a heavily loaded machine the server
// can turn a connection away for a moment; GTK may open its display again after a failed
// attempt, so a few tries tell that from a display that is really gone.
inline std::shared_ptr<platform::ui::Application> createApplication(const platform::ui::Application::Options& options) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (auto app = platform::ui::Application::create(options)) return app;
        std::this_thread::sleep_for(std::chrono::milliseconds(200 * (attempt + 1)));
    }
    return nullptr;
}

}  // namespace gtk_test
