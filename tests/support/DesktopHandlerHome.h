#pragma once

// A desktop of the test's own, so that a URL the desktop opens starts a handler of the test's
// and never one of the real system's: XDG data and configuration folders in a fresh temporary
// folder, whose one application handles the scheme "x-corlith-probe" by running the signal
// start reporter (SignalStartProbe.h), and no system folders, desktop-specific defaults,
// session bus or virtual file systems. GIO keeps the folders it saw first, so make it before
// anything of the process asks GIO (or GTK) for them: in a test's own process, first thing.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "tests/support/SignalStartProbe.h"

namespace testsupport {

#ifdef CORLITH_SIGNAL_START_REPORTER
class DesktopHandlerHome {
public:
    static constexpr const char* kUrl = "x-corlith-probe://start";

    DesktopHandlerHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corlith-desktop-XXXXXX").string();
        if (!mkdtemp(&pattern[0])) return;
        mRoot = pattern;
        const std::string data = mRoot + "/data";
        const std::string config = mRoot + "/config";
        std::filesystem::create_directories(data + "/applications");
        std::filesystem::create_directories(config);
        std::ofstream(data + "/applications/corlith-signal-probe.desktop")
            << "[Desktop Entry]\nType=Application\nName=Signal probe\n"
            << "Exec=" << signalStartReporter() << " " << report() << " %u\n"
            << "MimeType=x-scheme-handler/x-corlith-probe;\n";
        const std::string defaults =
            "[Default Applications]\nx-scheme-handler/x-corlith-probe=corlith-signal-probe.desktop\n";
        std::ofstream(config + "/mimeapps.list") << defaults;
        std::ofstream(data + "/applications/mimeapps.list") << defaults;
        set("XDG_DATA_HOME", data);
        set("XDG_CONFIG_HOME", config);
        set("XDG_DATA_DIRS", mRoot + "/no-system-data");
        set("XDG_CONFIG_DIRS", mRoot + "/no-system-config");
        set("XDG_CURRENT_DESKTOP", std::nullopt);
        set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + mRoot + "/no-bus");
        set("GIO_USE_VFS", "local");
    }
    ~DesktopHandlerHome() {
        for (const auto& [name, value] : mSaved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::error_code ignored;
        if (!mRoot.empty()) std::filesystem::remove_all(mRoot, ignored);
    }
    DesktopHandlerHome(const DesktopHandlerHome&) = delete;
    DesktopHandlerHome& operator=(const DesktopHandlerHome&) = delete;

    bool ready() const { return !mRoot.empty(); }
    // Where the handler writes its report.
    std::string report() const { return mRoot + "/handler-signals"; }

private:
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!mSaved.count(name)) {
            const char* old = getenv(name.c_str());
            mSaved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }

    std::string mRoot;
    std::map<std::string, std::optional<std::string>> mSaved;
};
#endif

}  // namespace testsupport
