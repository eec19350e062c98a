#pragma once

// A desktop of the test's own, so that a URL the desktop opens starts a handler of the test's
// and never one of the real system's: XDG data and configuration folders in a fresh temporary
// folder, whose one application handles the scheme "x-corlith-probe" by running the signal
// start reporter (SignalStartProbe.h), and no system folders, desktop-specific defaults,
// session bus or virtual file systems. GLib reads the XDG folders once and GIO keeps the
// applications it found there for the whole process, whatever the environment says later, so
// there is one such desktop per process: made before the first test runs (a test binary that
// includes this gets it as a global environment), asked of GIO at once so that GIO keeps its
// folders, and left in place until the process ends. A test that made a desktop of its own
// after another had asked GIO found no handler, or a removed folder's.

#include <gio/gio.h>
#include <gtest/gtest.h>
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

    // The process's desktop, made on first use; the global environment below makes it first.
    static DesktopHandlerHome& forProcess() {
        static DesktopHandlerHome desktop;
        return desktop;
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

    // Whether GIO finds the probe as the handler of its scheme: false when something of the
    // process asked GIO for the desktop's folders before this desktop was made.
    bool ready() const { return mReady; }
    // Where the handler writes its report; none until the handler has started since the last
    // call, so that a report is the handler's of this test.
    std::string freshReport() const {
        std::error_code ignored;
        std::filesystem::remove(report(), ignored);
        return report();
    }

private:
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
        // GIO reads the folders here, and keeps what it read.
        GAppInfo* handler = g_app_info_get_default_for_uri_scheme("x-corlith-probe");
        mReady = handler != nullptr;
        if (handler) g_object_unref(handler);
    }

    std::string report() const { return mRoot + "/handler-signals"; }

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
    bool mReady = false;
    std::map<std::string, std::optional<std::string>> mSaved;
};

class DesktopHandlerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { DesktopHandlerHome::forProcess(); }
};

inline ::testing::Environment* const kDesktopHandlerEnvironment =
    ::testing::AddGlobalTestEnvironment(new DesktopHandlerEnvironment);
#endif

}  // namespace testsupport
