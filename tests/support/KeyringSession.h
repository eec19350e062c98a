#pragma once

// A keyring of its own for a test process: a private session bus (dbus-daemon with a
// configuration that activates no services, so nothing of the user's session is reached and
// a stopped keyring is not silently restarted) and gnome-keyring-daemon on it, unlocked, with
// its files in a temporary HOME. The process's DBUS_SESSION_BUS_ADDRESS points at that bus
// from the first instance() on, so every keyring call of the test process lands there.
// Both daemons are stopped by their pids when the process ends.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>

#include "platform/system/Keychain.h"
#include "platform/system/Process.h"
#include "tests/support/ServerProcess.h"

namespace testsupport {

class KeyringSession {
public:
    // The one session of this process, started on first use.
    static KeyringSession& instance() {
        static KeyringSession session;
        return session;
    }

    const std::string& home() const { return mHome; }

    // Stops the keyring daemon at once, as a crash would; the bus stays.
    void killKeyring() {
        if (!mKeyring) return;
        mKeyring->signal(SIGKILL);
        platform::ProcessExit ignored;
        mKeyring->wait(std::chrono::seconds(10), ignored);
        mKeyring.reset();
    }
    // Starts the keyring daemon again (on the same files) unless it runs; waits until it answers.
    void startKeyring() {
        if (mKeyring && mKeyring->wait(std::chrono::milliseconds(0), mKeyringExit) == std::errc::timed_out) return;
        platform::ProcessOptions options;
        options.arguments = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
        options.environment = daemonEnvironment();
        // --unlock reads the login keyring's password from standard input.
        options.input = platform::StreamTarget::file(mHome + "/password");
        options.error = platform::StreamTarget::file(mHome + "/keyring.log", true);
        start(options, mKeyring);
        waitUntil(
            [] {
                std::vector<unsigned char> ignored;
                return platform::Keychain::lookup({"corlith.test.ready", "ready", ""}, ignored) !=
                       platform::KeychainErrc::ServiceUnavailable;
            },
            "the keyring daemon to answer");
    }

    // Locks the login collection over the Secret Service, as a screen lock or the user would;
    // it stays locked until the keyring daemon is started again (with its password).
    void lockLoginCollection() {
        platform::ProcessOptions options;
        options.arguments = {"gdbus",
                             "call",
                             "--session",
                             "--dest",
                             "org.freedesktop.secrets",
                             "--object-path",
                             "/org/freedesktop/secrets",
                             "--method",
                             "org.freedesktop.Secret.Service.Lock",
                             "['/org/freedesktop/secrets/collection/login']"};
        options.environment = daemonEnvironment();
        options.output = platform::StreamTarget::pipe();
        options.error = platform::StreamTarget::pipe();
        platform::ProcessRun run;
        const std::error_code error = platform::Process::run(options, run, std::chrono::seconds(20));
        if (error || !run.exit.succeeded()) {
            throw std::runtime_error("the login collection was not locked: " +
                                     (error ? error.message() : run.errorOutput));
        }
    }

    // Runs `secret-tool` on this session with the arguments; its standard output. Throws when
    // it fails, unless `mayFail`.
    std::string secretTool(const std::vector<std::string>& arguments, const std::string& input = "",
                           bool mayFail = false) {
        platform::ProcessOptions options;
        options.arguments = {"secret-tool"};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.environment = daemonEnvironment();
        const std::string in = mHome + "/secret-tool.in";
        std::ofstream(in, std::ios::binary) << input;
        options.input = platform::StreamTarget::file(in);
        options.output = platform::StreamTarget::pipe();
        options.error = platform::StreamTarget::pipe();
        platform::ProcessRun run;
        const std::error_code error = platform::Process::run(options, run, std::chrono::seconds(20));
        if (error) throw std::runtime_error("secret-tool did not run: " + error.message());
        if (!run.exit.succeeded() && !mayFail) throw std::runtime_error("secret-tool failed: " + run.errorOutput);
        return run.output;
    }

    ~KeyringSession() {
        platform::ProcessExit exit;
        if (mKeyring) mKeyring->stop(std::chrono::seconds(2), exit);
        if (mBus) mBus->stop(std::chrono::seconds(2), exit);
        std::error_code ignored;
        std::filesystem::remove_all(mHome, ignored);
    }
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

private:
    KeyringSession() {
        char pattern[] = "/tmp/corlith-keyring-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("no temporary folder");
        mHome = pattern;
        for (const char* folder : {"/data", "/config", "/cache", "/state"}) {
            std::filesystem::create_directories(mHome + folder);
        }
        ::mkdir((mHome + "/run").c_str(), 0700);
        std::ofstream(mHome + "/password") << "corlith-test";
        std::ofstream(mHome + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path="
            << mHome
            << "/bus</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
        mAddress = "unix:path=" + mHome + "/bus";

        platform::ProcessOptions bus;
        bus.arguments = {"dbus-daemon", "--config-file=" + mHome + "/bus.conf", "--nofork", "--nopidfile"};
        bus.error = platform::StreamTarget::file(mHome + "/bus.log");
        start(bus, mBus);
        const std::string socket = mHome + "/bus";
        waitUntil([&] { return std::filesystem::exists(socket); }, "the session bus");
        // Before any keyring call of this process: the bus connection is made once.
        setenv("DBUS_SESSION_BUS_ADDRESS", mAddress.c_str(), 1);
        startKeyring();
    }

    std::map<std::string, std::optional<std::string>> daemonEnvironment() const {
        return {{"HOME", mHome},
                {"XDG_DATA_HOME", mHome + "/data"},
                {"XDG_CONFIG_HOME", mHome + "/config"},
                {"XDG_CACHE_HOME", mHome + "/cache"},
                {"XDG_STATE_HOME", mHome + "/state"},
                {"XDG_RUNTIME_DIR", mHome + "/run"},
                {"DBUS_SESSION_BUS_ADDRESS", mAddress},
                {"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt}};
    }

    static void start(const platform::ProcessOptions& options, std::unique_ptr<platform::Process>& process) {
        if (const std::error_code error = testsupport::startServer(options, process)) {
            throw std::runtime_error(options.arguments.front() + " did not start: " + error.message());
        }
    }

    template <typename Condition>
    static void waitUntil(Condition condition, const std::string& what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("timed out waiting for " + what);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string mHome;
    std::string mAddress;
    std::unique_ptr<platform::Process> mBus;
    std::unique_ptr<platform::Process> mKeyring;
    platform::ProcessExit mKeyringExit;
};

}  // namespace testsupport
