#pragma once

// Application bundles for tests that find, start and stop applications: an information list
// and, as the executable, a shell script that records its arguments. The bundle carries its
// own copy of the shell and the script names it as its interpreter, so the running process's
// executable lies inside the bundle as a real application's does. A running client waits
// with the shell's own timed read, never forking: a forked shell, until it runs its command,
// would count as a second process of the bundle.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/Workspace.h"

namespace testsupport {

// What the fake client does once it has recorded its arguments.
enum class ClientBehaviour {
    Exit,             // ends at once
    QuitOnTerminate,  // runs until SIGTERM, then quits a moment later
    IgnoreTerminate,  // runs and ignores SIGTERM (the test ends it with SIGKILL)
};

struct AppBundleContents {
    std::string identifier;
    std::string version = "1.0.0";
    std::vector<std::string> urlSchemes;
    ClientBehaviour behaviour = ClientBehaviour::Exit;
    // "CFBundleExecutable"; empty leaves the key out.
    std::string executableName = "client";
    // Whether the script may be executed.
    bool executable = true;
    // Shell lines run before the arguments are recorded; "$FACTS" names a file they may
    // write, which is complete once the arguments are.
    std::string extraScript;
};

class AppBundleFixture {
public:
    AppBundleFixture(std::string bundlePath, const AppBundleContents& contents) : mPath(std::move(bundlePath)) {
        namespace fs = std::filesystem;
        fs::create_directories(mPath + "/Contents/MacOS");
        std::ofstream(mPath + "/Contents/Info.plist") << infoList(contents);
        const std::string shell = mPath + "/Contents/MacOS/sh";
        fs::copy_file(fs::canonical("/bin/bash"), shell, fs::copy_options::overwrite_existing);
        fs::permissions(shell, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        if (contents.executableName.empty() || contents.executableName.find('/') != std::string::npos) return;
        const std::string script = mPath + "/Contents/MacOS/" + contents.executableName;
        std::ofstream(script) << scriptText(shell, contents);
        ::unlink(idlePath().c_str());
        ::mkfifo(idlePath().c_str(), 0600);
        fs::permissions(script,
                        contents.executable ? fs::perms::owner_all : (fs::perms::owner_read | fs::perms::owner_write));
    }

    const std::string& path() const { return mPath; }
    std::string argumentsPath() const { return mPath + ".args"; }
    std::string factsPath() const { return mPath + ".facts"; }
    std::string readyPath() const { return mPath + ".ready"; }
    // The pipe a running client waits on.
    std::string idlePath() const { return mPath + ".idle"; }

    void clearRecords() const {
        std::error_code ignored;
        std::filesystem::remove(argumentsPath(), ignored);
        std::filesystem::remove(factsPath(), ignored);
        std::filesystem::remove(readyPath(), ignored);
    }

    // The arguments of the latest run, once it recorded them; empty when none came in time.
    std::optional<std::vector<std::string>> waitForArguments(
        std::chrono::seconds limit = std::chrono::seconds(20)) const {
        if (!waitForFile(argumentsPath(), limit)) return std::nullopt;
        std::ifstream in(argumentsPath(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> arguments;
        size_t start = 0;
        for (size_t end = bytes.find('\0'); end != std::string::npos; end = bytes.find('\0', start)) {
            arguments.push_back(bytes.substr(start, end - start));
            start = end + 1;
        }
        return arguments;
    }
    // The lines the extra script wrote.
    std::vector<std::string> facts() const {
        std::ifstream in(factsPath());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // True once a running fake client has set up its signal handling.
    bool waitUntilReady(std::chrono::seconds limit = std::chrono::seconds(20)) const {
        return waitForFile(readyPath(), limit);
    }

    static bool waitForFile(const std::string& path, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!std::filesystem::exists(path)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    static std::string xmlEscaped(const std::string& text) {
        std::string escaped;
        for (char c : text) {
            if (c == '&')
                escaped += "&amp;";
            else if (c == '<')
                escaped += "&lt;";
            else if (c == '>')
                escaped += "&gt;";
            else
                escaped += c;
        }
        return escaped;
    }

    static std::string infoList(const AppBundleContents& contents) {
        std::ostringstream out;
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
        out << "  <key>CFBundleIdentifier</key><string>" << xmlEscaped(contents.identifier) << "</string>\n";
        out << "  <key>CFBundleShortVersionString</key><string>" << xmlEscaped(contents.version) << "</string>\n";
        if (!contents.executableName.empty())
            out << "  <key>CFBundleExecutable</key><string>" << xmlEscaped(contents.executableName) << "</string>\n";
        if (!contents.urlSchemes.empty()) {
            out << "  <key>CFBundleURLTypes</key>\n  <array>\n    <dict>\n"
                << "      <key>CFBundleURLName</key><string>links</string>\n"
                << "      <key>CFBundleURLSchemes</key>\n      <array>\n";
            for (const auto& scheme : contents.urlSchemes)
                out << "        <string>" << xmlEscaped(scheme) << "</string>\n";
            out << "      </array>\n    </dict>\n  </array>\n";
        }
        out << "</dict>\n</plist>\n";
        return out.str();
    }

    std::string scriptText(const std::string& shell, const AppBundleContents& contents) const {
        std::ostringstream out;
        out << "#!" << shell << "\n";
        if (contents.behaviour == ClientBehaviour::QuitOnTerminate) out << "trap 'sleep 0.3; exit 0' TERM\n";
        if (contents.behaviour == ClientBehaviour::IgnoreTerminate) out << "trap '' TERM\n";
        out << "FACTS='" << factsPath() << "'\n";
        out << contents.extraScript << "\n";
        out << "for argument in \"$@\"; do printf '%s\\000' \"$argument\"; done > '" << argumentsPath() << ".part'\n";
        out << "mv '" << argumentsPath() << ".part' '" << argumentsPath() << "'\n";
        if (contents.behaviour == ClientBehaviour::Exit) {
            out << "exit 0\n";
            return out.str();
        }
        out << ": > '" << readyPath() << "'\n";
        // Never outlives a test that forgot it by more than a minute. The pipe is opened for
        // reading and writing, so the open does not wait and nobody ever writes to it.
        out << "idle='" << idlePath() << "'\n";
        out << "[ -p \"$idle\" ] || exit 1\n";
        out << "i=0\nwhile [ \"$i\" -lt 600 ]; do read -r -t 0.1 _ <> \"$idle\"; i=$((i + 1)); done\n";
        return out.str();
    }

    std::string mPath;
};

// Ends every process of the current user that runs from a bundle with the identifier, and
// waits until they are gone.
inline void killApplications(const std::string& identifier) {
    platform::Workspace workspace;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        std::vector<platform::RunningApplication> running;
        const bool listed = !workspace.runningApplications(identifier, running);
        if ((listed && running.empty()) || std::chrono::steady_clock::now() > deadline) return;
        for (const auto& application : running) kill(application.processId, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Waits until no process runs from a bundle with the identifier.
inline bool waitUntilNoneRuns(const std::string& identifier, std::chrono::seconds limit = std::chrono::seconds(20)) {
    platform::Workspace workspace;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<platform::RunningApplication> running;
        if (!workspace.runningApplications(identifier, running) && running.empty()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Confines the search for running applications (and so the setup manager's search for
// running clients) to one folder for the life of the object: tests that run clients with
// the same identifier side by side, each below its own temporary folder, never see or stop
// each other's.
class RunningApplicationsConfinement {
public:
    RunningApplicationsConfinement() = default;
    ~RunningApplicationsConfinement() { platform::Workspace::confineRunningApplicationsForTesting({}); }
    RunningApplicationsConfinement(const RunningApplicationsConfinement&) = delete;
    RunningApplicationsConfinement& operator=(const RunningApplicationsConfinement&) = delete;

    void confineTo(const std::string& folder) { platform::Workspace::confineRunningApplicationsForTesting({folder}); }
};

}  // namespace testsupport
