#pragma once

// A virtual X display for the tests that drive real GTK windows. Under ctest one server
// serves the whole run: a fixture starts it and names it in the build tree's
// CORLITH_TEST_DISPLAY_FILE, and the tests that use it take turns, since real
// input and keyboard focus belong to the whole server. A test binary run by hand starts a
// server of its own, kept for the whole process (GTK keeps the display it opened first).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The display the run's fixture started, while its server runs.
inline std::string sharedDisplay() {
#ifdef CORLITH_TEST_DISPLAY_FILE
    std::ifstream in(CORLITH_TEST_DISPLAY_FILE);
    std::string name;
    int processId = 0;
    if (!std::getline(in, name) || !(in >> processId) || name.size() < 2 || name[0] != ':') return {};
    std::ifstream command("/proc/" + std::to_string(processId) + "/comm");
    std::string program;
    std::getline(command, program);
    return program == "Xvfb" ? name : std::string();
#else
    return {};
#endif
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
    current = sharedDisplay();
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

// The GTK application on the test display. On a heavily loaded machine the shared server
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
