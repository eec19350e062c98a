#include "platform/system/Workspace.h"

#include <dirent.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/system/Path.h"
#include "platform/system/Process.h"

namespace platform {
namespace {

const char kDeletedSuffix[] = " (deleted)";

std::string readLink(const std::string& path) {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) return {};
        if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

// The executable a process runs, as /proc names it, with the mark of a replaced file taken
// off; empty when the process is gone or not ours to look at.
std::string processExecutable(int processId) {
    std::string executable = readLink("/proc/" + std::to_string(processId) + "/exe");
    if (path::endsWith(executable, kDeletedSuffix)) executable.resize(executable.size() - (sizeof kDeletedSuffix - 1));
    return executable;
}

// The desktop's (GIO's) error codes, kept as they are so that the number reported for a
// refused URL is the desktop's own.
class DesktopErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "desktop"; }
    std::string message(int code) const override {
        return "The desktop could not open the URL (GIO error " + std::to_string(code) + ")";
    }
};

}  // namespace

const std::error_category& Workspace::desktopErrorCategory() {
    static const DesktopErrorCategory category;
    return category;
}

std::error_code Workspace::startExecutable(const std::string& executable, const std::vector<std::string>& arguments,
                                           int& processId) {
    ProcessOptions options;
    options.arguments.reserve(arguments.size() + 1);
    options.arguments.push_back(executable);
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    // A session of its own: the client must not go down with the installer's terminal or
    // process group.
    options.newSession = true;
    std::unique_ptr<Process> process;
    if (std::error_code error = Process::start(options, process)) return error;
    processId = process->id();
    process->detach();
    return {};
}

std::error_code Workspace::openWithDesktop(const std::string& url) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    const int code = error ? error->code : 0;
    if (error) g_error_free(error);
    return std::error_code(code, desktopErrorCategory());
}

std::vector<Workspace::UserProcess> Workspace::userProcesses() {
    std::vector<UserProcess> processes;
    DIR* proc = opendir("/proc");
    if (!proc) return processes;
    const uid_t user = getuid();
    const pid_t self = getpid();
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long processId = std::strtol(entry->d_name, &end, 10);
        if (processId <= 0 || *end != '\0' || processId == self) continue;
        struct stat info {};
        const std::string folder = std::string("/proc/") + entry->d_name;
        if (stat(folder.c_str(), &info) != 0 || info.st_uid != user) continue;
        std::string executable = processExecutable(static_cast<int>(processId));
        if (executable.empty()) continue;  // gone, a zombie, or a kernel thread
        processes.push_back({static_cast<int>(processId), std::move(executable)});
    }
    closedir(proc);
    return processes;
}

std::error_code Workspace::terminate(const RunningApplication& application) const {
    return signalProcessIf(application.processId, SIGTERM,
                           [&] { return processExecutable(application.processId) == application.executablePath; });
}

}  // namespace platform
