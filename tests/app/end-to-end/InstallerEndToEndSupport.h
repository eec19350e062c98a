#pragma once

// The installer binary run end to end against the local upgrade service
// (scripts/local-upgrade-service.sh): nginx with TLS from a test CA on 127.0.0.1, serving
// the manifest, the sample client's 7z archive, the region and the metrics POSTs. Each run
// has a home of its own below a temporary folder (HOME, the XDG folders, TMPDIR and the
// system applications folder all point there), so a test sees every item the run left.

#include <cpprest/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/Process.h"
#include "tests/platform/system/support/LoopMount.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/FreePort.h"
#include "tests/support/ServerProcess.h"

namespace e2e {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls `done` every 20 ms until it answers true or the time is up. Every wait here is for
// something that must come, so the limit only ends a hang: it is never less than two minutes,
// what a loaded machine running sanitizer builds may need for what takes a second when quiet.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(limit, std::chrono::minutes(2));
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Whether an archive download has begun anywhere under a run's folder (its applications
// folders, home or temporary folder): a non-empty file named after the archive. The body goes
// to a file named after the archive with a suffix of its own until the download succeeds.
inline bool archiveDownloadHasBegun(const std::string& runFolder) {
    for (const char* top : {"opt", "tmp", "home"}) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(runFolder + "/" + top, error), end; !error && it != end;
             it.increment(error)) {
            const bool archive = it->path().filename().string().find(".7z") != std::string::npos;
            std::error_code ignored;
            if (archive && it->is_regular_file(ignored) && it->file_size(ignored) > 0) return true;
        }
    }
    return false;
}

// The installer bundle on a read-only ext4 image mounted through a loop device, the image
// file's where-from attribute naming the meeting URL, the image sized for the bundle. Only a
// machine that has no loop devices or does not let this user mount gives a reason to skip
// (`skipReason`); every other step that fails is a failure of the test (`failure`).
class DiskImage {
public:
    struct Made {
        std::unique_ptr<DiskImage> image;
        std::string skipReason;
        std::string failure;
    };

    static Made make(const std::string& image, const std::string& mountPoint, const std::string& bundlePath,
                     const std::string& meetingUrl) {
        std::error_code error;
        const std::string bundle = fs::canonical(bundlePath, error).string();
        if (error) return failed("the installer bundle " + bundlePath + ": " + error.message());
        const std::string content = image + ".content";
        for (const std::string& folder : {content, mountPoint, fs::path(image).parent_path().string()}) {
            fs::create_directories(folder, error);
            if (error) return failed("making " + folder + ": " + error.message());
        }
        fs::copy(bundle, content + "/" + fs::path(bundle).filename().string(), fs::copy_options::recursive, error);
        if (error) return failed("copying the bundle into " + content + ": " + error.message());
        const uintmax_t bytes = testing_support::LoopMount::imageBytesFor(content);
        if (bytes == 0) return failed("cannot measure " + content);
        std::ofstream(image, std::ios::binary | std::ios::trunc).close();
        fs::resize_file(image, bytes, error);
        if (error) return failed("making the image " + image + ": " + error.message());
        const std::string setAttribute =
            "import os, plistlib, sys\n"
            "os.setxattr(sys.argv[1], 'user.com.apple.metadata:kMDItemWhereFroms',"
            " plistlib.dumps([sys.argv[2]], fmt=plistlib.FMT_BINARY))\n";
        platform::ProcessOptions options;
        options.arguments = {"python3", "-c", setAttribute, image, meetingUrl};
        options.error = platform::StreamTarget::pipe();
        platform::ProcessRun run;
        if (platform::Process::run(options, run, std::chrono::minutes(1)) || !run.exit.succeeded()) {
            return failed("setting the image's where-from attribute: " + run.errorOutput);
        }
        std::unique_ptr<DiskImage> made(
            new DiskImage(image, mountPoint, content, fs::path(bundle).filename().string()));
        fs::remove_all(content, error);
        if (!made->mMount.skipReason().empty()) return {nullptr, made->mMount.skipReason(), ""};
        if (!made->mMount.mounted()) return failed(made->mMount.failure());
        return {std::move(made), "", ""};
    }
    DiskImage(const DiskImage&) = delete;
    DiskImage& operator=(const DiskImage&) = delete;

    std::string executable() const { return mMountPoint + "/" + mBundleName + "/Contents/MacOS/HalvoInstaller"; }

private:
    DiskImage(const std::string& image, const std::string& mountPoint, const std::string& content,
              std::string bundleName)
        : mMount(image, mountPoint, content), mMountPoint(mountPoint), mBundleName(std::move(bundleName)) {}

    static Made failed(std::string why) { return {nullptr, "", std::move(why)}; }

    testing_support::LoopMount mMount;
    std::string mMountPoint;
    std::string mBundleName;
};

// The local upgrade service of one test, stopped by its pid when it goes.
class LocalUpgradeService {
public:
    struct Options {
        std::string checksum;
        std::string limitRate;
        int paddingMiB = 0;
        std::string version = "44.2.0";
        // Prepares everything (settings included) but serves nothing: the service is down.
        bool down = false;
    };

    LocalUpgradeService(const std::string& root, const std::string& defaultsFile, const Options& options)
        : mRoot(root), mPort(testsupport::freeLoopbackPort()) {
        platform::ProcessOptions process;
        process.arguments = {"bash",
                             CORLITH_LOCAL_SERVICE_SCRIPT,
                             "--root",
                             root,
                             "--client-executable",
                             CORLITH_SAMPLE_CLIENT,
                             "--port",
                             std::to_string(mPort),
                             "--defaults-file",
                             defaultsFile,
                             "--version",
                             options.version};
        if (!options.checksum.empty())
            process.arguments.insert(process.arguments.end(), {"--checksum", options.checksum});
        if (!options.limitRate.empty())
            process.arguments.insert(process.arguments.end(), {"--limit-rate", options.limitRate});
        if (options.paddingMiB > 0) {
            process.arguments.insert(process.arguments.end(), {"--padding-mib", std::to_string(options.paddingMiB)});
        }
        if (options.down) process.arguments.push_back("--prepare-only");
        process.output = platform::StreamTarget::file(root + "/service.out");
        process.error = platform::StreamTarget::file(root + "/service.err");
        if (options.down) {
            platform::ProcessRun run;
            const std::error_code error = platform::Process::run(process, run, std::chrono::seconds(120));
            mReady = !error && run.exit.succeeded();
            return;
        }
        startAndAwait(process);
    }
    ~LocalUpgradeService() {
        if (!mChild) return;
        platform::ProcessExit ignored;
        mChild->stop(std::chrono::seconds(5), ignored);
    }
    LocalUpgradeService(const LocalUpgradeService&) = delete;
    LocalUpgradeService& operator=(const LocalUpgradeService&) = delete;

    // Brings a service prepared down up on its port, as it was prepared.
    bool serve() {
        if (mChild) return false;
        platform::ProcessOptions process;
        process.arguments = {
            "nginx", "-p", folder() + "/", "-c", folder() + "/nginx.conf", "-e", folder() + "/logs/error.log"};
        process.output = platform::StreamTarget::file(mRoot + "/service.out");
        process.error = platform::StreamTarget::file(mRoot + "/service.err");
        startAndAwait(process);
        return mReady;
    }

    bool ready() const { return mReady; }
    std::string failure() const { return readFile(mRoot + "/service.err") + readFile(mRoot + "/service.out"); }
    uint16_t port() const { return mPort; }
    std::string folder() const { return mRoot + "/service"; }
    std::string archive(const std::string& version = "44.2.0") const {
        return folder() + "/www/packages/Halvo-" + version + ".7z";
    }

    // The metrics POST bodies received so far.
    std::vector<web::json::value> metricsBodies() const {
        std::vector<web::json::value> bodies;
        std::istringstream lines(readFile(folder() + "/logs/metrics.log"));
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) continue;
            try {
                bodies.push_back(web::json::value::parse(line));
            } catch (const web::json::json_exception&) {
                bodies.push_back(web::json::value::string(line));
            }
        }
        return bodies;
    }
    // The fields of every result event received (one per body's result metric).
    std::vector<web::json::value> resultEvents() const {
        std::vector<web::json::value> events;
        for (const auto& body : metricsBodies()) {
            if (!body.is_object() || !body.has_field("metrics")) continue;
            for (const auto& metric : body.at("metrics").as_array()) {
                if (metric.has_field("fields") && metric.at("fields").has_field("installationResult")) {
                    events.push_back(metric);
                }
            }
        }
        return events;
    }
    std::string accessLog() const { return readFile(folder() + "/logs/access.log"); }

private:
    void startAndAwait(const platform::ProcessOptions& process) {
        mReady = false;
        if (testsupport::startServer(process, mChild)) return;
        mReady = waitFor(
                     [&] {
                         platform::ProcessExit ended;
                         if (!mChild->wait(std::chrono::milliseconds(0), ended)) return true;  // ended: give up
                         return testsupport::listensOn(mChild->id(), mPort);
                     },
                     std::chrono::seconds(120)) &&
                 testsupport::listensOn(mChild->id(), mPort);
    }

    std::string mRoot;
    uint16_t mPort;
    std::unique_ptr<platform::Process> mChild;
    bool mReady = false;
};

// Whether every thread of the process `processId` holds the signals blocked (its SigBlk in
// /proc); `unheld` names the first thread that does not, with its mask.
inline bool everyThreadBlocks(int processId, const std::vector<int>& signals, std::string& unheld) {
    std::error_code error;
    int threads = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(processId) + "/task", error)) {
        std::istringstream lines(readFile(task.path() / "status"));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("SigBlk:", 0) != 0) continue;
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            for (int number : signals) {
                if (!(mask & (1ull << (number - 1)))) {
                    unheld = task.path().filename().string() + " " + line;
                    return false;
                }
            }
            ++threads;
        }
    }
    if (error || threads == 0) unheld = "no thread of " + std::to_string(processId) + " could be read";
    return !error && threads > 0;
}

// How one installer run ended.
struct InstallerOutcome {
    bool started = false;
    bool endedInTime = false;
    platform::ProcessExit exit;

    // Whether it ended by itself with the exit status a calling script is told (0 installed
    // or nothing to change, 1 failed, 2 cancelled, 3 another installation was running).
    bool exitedWith(int status) const {
        return endedInTime && exit.kind == platform::ProcessExit::Kind::Exited && exit.status == status;
    }
};

// The "CFBundleShortVersionString" of the bundle's information list; empty when it has none.
inline std::string bundleVersion(const std::string& app) {
    const std::string plist = readFile(app + "/Contents/Info.plist");
    const std::string key = "<key>CFBundleShortVersionString</key><string>";
    const size_t at = plist.find(key);
    if (at == std::string::npos) return {};
    return plist.substr(at + key.size(), plist.find('<', at + key.size()) - at - key.size());
}

// The sample client's bundle at `version`, made by the local service's own packing step in
// the scratch folder `stage` and moved to `path`; empty, or what the service said when it
// could not make one.
inline std::string makeClientBundle(const std::string& stage, const std::string& version, const std::string& path) {
    LocalUpgradeService::Options options;
    options.version = version;
    options.down = true;
    fs::create_directories(stage);
    {
        LocalUpgradeService maker(stage, stage + "/unused.plist", options);
        if (!maker.ready()) return "the service could not make the client: " + maker.failure();
    }
    fs::create_directories(fs::path(path).parent_path());
    fs::rename(stage + "/service/stage/Halvo.app", path);
    fs::remove_all(stage);
    return {};
}

// A run's own home: every location the installer and the client use lies below `root`.
class RunHome {
public:
    explicit RunHome(std::string root) : mRoot(std::move(root)) {
        for (const char* name : {"home", "tmp", "opt"}) fs::create_directories(mRoot + "/" + name);
    }

    std::string home() const { return mRoot + "/home"; }
    std::string applications() const { return mRoot + "/opt"; }
    std::string state() const { return home() + "/.local/state"; }
    std::string defaultsFile() const { return home() + "/.config/Orvan-Systems.Corlith.WebInstaller.plist"; }
    std::string launchRecord() const { return state() + "/halvo-sample-client/launch-arguments.txt"; }
    std::string logFolder() const { return state() + "/Logs/CorlithMacDesktop/web-installer"; }

    std::map<std::string, std::optional<std::string>> environment() const {
        std::map<std::string, std::optional<std::string>> variables = {
            {"HOME", home()},
            {"XDG_CONFIG_HOME", home() + "/.config"},
            {"XDG_DATA_HOME", home() + "/.local/share"},
            {"XDG_STATE_HOME", state()},
            {"XDG_CACHE_HOME", home() + "/.cache"},
            {"TMPDIR", mRoot + "/tmp"},
            {"CORLITH_SYSTEM_APPLICATIONS_DIR", applications()},
            {"APPIMAGE", std::nullopt},
            {"APPDIR", std::nullopt},
            {"HALVO_SAMPLE_CLIENT_SECONDS", std::string("0")}};
        // The installer ends with _exit once its result is reported and its log written, so
        // the threads it still holds then (a finished run's, say) are never joined: under
        // ThreadSanitizer that is a thread leak by design, not a fault of the run.
        if (const char* tsan = std::getenv("TSAN_OPTIONS"))
            variables["TSAN_OPTIONS"] = std::string(tsan) + ":report_thread_leaks=0";
        return variables;
    }

    // Runs the installer with the arguments; `whileRunning` (when given) runs once it has
    // started, with the process. Ends it by force after `limit`.
    InstallerOutcome runInstaller(const std::string& executable, const std::vector<std::string>& arguments,
                                  std::map<std::string, std::optional<std::string>> extraEnvironment = {},
                                  const std::function<void(platform::Process&)>& whileRunning = {},
                                  std::chrono::seconds limit = std::chrono::seconds(90)) const {
        InstallerOutcome outcome;
        platform::ProcessOptions options;
        options.arguments = {executable};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.environment = environment();
        for (auto& [name, value] : extraEnvironment) options.environment[name] = value;
        options.output = platform::StreamTarget::file(mRoot + "/installer.out");
        options.error = platform::StreamTarget::file(mRoot + "/installer.err");
        std::unique_ptr<platform::Process> process;
        if (platform::Process::start(options, process)) return outcome;
        outcome.started = true;
        if (whileRunning) whileRunning(*process);
        if (process->wait(std::chrono::milliseconds(limit), outcome.exit)) {
            process->stop(std::chrono::seconds(1), outcome.exit);
            return outcome;
        }
        outcome.endedInTime = true;
        return outcome;
    }

    // The installer's log: every log file of the run, concatenated.
    std::string log() const {
        std::string text;
        if (!fs::exists(logFolder())) return text;
        for (const auto& entry : fs::directory_iterator(logFolder())) {
            if (entry.path().extension() == ".txt") text += readFile(entry.path());
        }
        return text;
    }

    // Every file below the run's home, applications and temporary folders (relative to the
    // root; folders only when empty), leaving out the service's own and the test's settings.
    std::set<std::string> itemsLeft() const {
        std::set<std::string> items;
        for (const char* top : {"home", "opt", "tmp"}) {
            const fs::path base = fs::path(mRoot) / top;
            for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
                const std::string relative = it->path().string().substr(mRoot.size() + 1);
                if (it->is_directory() && !fs::is_empty(it->path())) continue;
                items.insert(relative);
            }
        }
        items.erase("home/.config/Orvan-Systems.Corlith.WebInstaller.plist");
        return items;
    }

private:
    std::string mRoot;
};

}  // namespace e2e
