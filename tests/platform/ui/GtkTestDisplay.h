#pragma once

// A virtual X display for the tests that drive real GTK windows. One server serves the whole
// test process (GTK keeps the display it opened first) and is stopped when the tests end.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "platform/ui/VirtualDisplay.h"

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

    static std::unique_ptr<platform::ui::VirtualDisplay>& display() {
        static std::unique_ptr<platform::ui::VirtualDisplay> instance;
        return instance;
    }
    static void stopDisplay() { display().reset(); }
};

// Points everything GTK might write or ask for at a private folder, away from the user's.
inline void isolateDesktopEnvironment() {
    std::string& home = privateHome();
    if (!home.empty()) return;
    home = (std::filesystem::temp_directory_path() / ("corlith-gtk-test-" + std::to_string(std::random_device{}()))).string();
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

// Starts the test display once per process; false, with the reason, when no X server can be
// started here.
inline bool ensureDisplay(std::string& reason) {
    auto& display = DisplayEnvironment::display();
    if (display) return true;
    static bool registered = false;
    if (!registered) {
        registered = true;
        ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);
    }
    isolateDesktopEnvironment();
    display = platform::ui::VirtualDisplay::start(reason);
    if (!display) return false;
    display->makeCurrent();
    return true;
}

}  // namespace gtk_test
