#include "platform/system/Workspace.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/system/FolderListing.h"
#include "platform/system/Path.h"
#include "platform/system/Placement.h"
#include "platform/system/Process.h"
#include "platform/system/PropertyListValue.h"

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

std::mutex& processFolderMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& processFolderForTesting() {
    static std::string folder;
    return folder;
}

std::string processFolder() {
    std::lock_guard<std::mutex> lock(processFolderMutex());
    return processFolderForTesting().empty() ? std::string("/proc") : processFolderForTesting();
}

// The executable a process runs, as /proc names it, with the mark of a replaced file taken
// off; empty when the process is gone or not ours to look at.
std::string processExecutable(int processId) {
    std::string executable = readLink(processFolder() + "/" + std::to_string(processId) + "/exe");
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

std::error_code systemError(int number) { return std::error_code(number, std::system_category()); }

struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    void reset(int descriptor) {
        if (fd >= 0) close(fd);
        fd = descriptor;
    }
};

enum class Part { Folder, Program };

// Opens a part of a bundle below the folder open at `folder`, never through a link, and
// judges it as a part of a bundle must be. An errno-style number: ELOOP for a link.
int openPart(int folder, const std::string& name, Part kind, Descriptor& part) {
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (kind == Part::Folder ? O_DIRECTORY : 0);
    part.reset(openat(folder, name.c_str(), flags));
    if (part.fd < 0) return errno == ENOTDIR && kind == Part::Folder ? ENOENT : errno;
    struct stat status {};
    if (fstat(part.fd, &status) != 0) return errno;
    if (S_ISLNK(status.st_mode)) return ELOOP;
    // What execve says of a folder or a device given as a program.
    if (kind == Part::Program && !S_ISREG(status.st_mode)) return EACCES;
    return isItemPlacedByUserOrRoot(part.fd, PlacementRole::Item) ? 0 : EPERM;
}

// The "CFBundleExecutable" of the information list in the bundle's "Contents" open at
// `contents`: ENOENT when there is no list or it names none, EINVAL when the name is not a
// plain file name (it must not lead out of the bundle), EPERM when the list is not judged
// the bundle's.
int executableName(int contents, std::string& name) {
    // Not blocking: a named pipe in the list's place would hold the reader for ever.
    Descriptor list(openat(contents, "Info.plist", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (list.fd < 0) return errno == ELOOP ? ELOOP : ENOENT;
    struct stat status {};
    if (fstat(list.fd, &status) != 0 || !S_ISREG(status.st_mode)) return ENOENT;
    if (!isItemPlacedByUserOrRoot(list.fd, PlacementRole::Item)) return EPERM;
    // An information list is a few kilobytes; one this large is no bundle's.
    constexpr off_t kLargestList = 16 << 20;
    if (status.st_size > kLargestList) return ENOENT;
    std::string bytes(static_cast<size_t>(status.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t read = ::read(list.fd, &bytes[got], bytes.size() - got);
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) break;
        got += static_cast<size_t>(read);
    }
    bytes.resize(got);
    const auto parsed = PropertyListValue::parse(bytes);
    const PropertyListValue* value = parsed ? parsed->find("CFBundleExecutable") : nullptr;
    name = value && value->isString() ? value->text() : std::string();
    if (name.empty()) return ENOENT;
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." || name == "..")
        return EINVAL;
    return 0;
}

// The interpreter a script names on its first line ("#!"), empty for any other file. Read
// through the descriptor of the file judged. A file this user may not read is refused with
// EACCES: the kernel would start it all the same, and, were it a script, the interpreter its
// first line names, which nobody could have judged. An errno-style number.
int scriptInterpreter(int program, std::string& interpreter) {
    interpreter.clear();
    const std::string self = "/proc/self/fd/" + std::to_string(program);
    Descriptor file(open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd < 0) return errno;
    // As much of the first line as the kernel itself reads.
    char head[256];
    ssize_t got;
    do {
        got = ::read(file.fd, head, sizeof head);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return errno;
    if (got < 2 || head[0] != '#' || head[1] != '!') return 0;
    const std::string line(head + 2, static_cast<size_t>(got) - 2);
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) return ENOEXEC;
    const size_t end = line.find_first_of(" \t\n", start);
    interpreter = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return interpreter.empty() || interpreter[0] == '\n' ? ENOEXEC : 0;
}

// Whether the interpreter, named so on a script's first line and open at `judged`, is `env`,
// which starts the program named after it as it finds it on PATH: that program is never the
// one judged, so a script that names it is not started.
bool findsItsProgramOnPath(const std::string& interpreter, int judged) {
    const char kEnv[] = "env";
    return path::lastComponent(interpreter) == kEnv ||
           path::lastComponent(readLink("/proc/self/fd/" + std::to_string(judged))) == kEnv;
}

}  // namespace

const std::error_category& Workspace::desktopErrorCategory() {
    static const DesktopErrorCategory category;
    return category;
}

std::error_code Workspace::startBundle(const std::string& bundle, const std::vector<std::string>& arguments,
                                       int& processId) {
    int opened = -1;
    if (std::error_code error = openPlacedByUserOrRoot(bundle, PlacementRole::Item, opened)) return error;
    Descriptor bundleFolder(opened);
    Descriptor contents;
    Descriptor macOS;
    Descriptor executable;
    std::string name;
    if (int error = openPart(bundleFolder.fd, "Contents", Part::Folder, contents)) return systemError(error);
    if (int error = executableName(contents.fd, name)) return systemError(error);
    if (int error = openPart(contents.fd, "MacOS", Part::Folder, macOS)) return systemError(error);
    if (int error = openPart(macOS.fd, name, Part::Program, executable)) return systemError(error);

    const std::string executablePath = bundle + "/Contents/MacOS/" + name;
    ProcessOptions options;
    options.arguments.reserve(arguments.size() + 1);
    options.arguments.push_back(executablePath);
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    // A session of its own: the client must not go down with the installer's terminal or
    // process group.
    options.newSession = true;
    std::string interpreter;
    if (int error = scriptInterpreter(executable.fd, interpreter)) return systemError(error);
    if (interpreter.empty()) {
        options.programDescriptor = executable.fd;
    } else {
        // The kernel finds a script's interpreter by its path, and the interpreter the script
        // by its path: both must be ones only this user or root could change. The script's
        // path was walked and judged to the last name on the way here.
        int judged = -1;
        if (std::error_code error = openPlacedByUserOrRoot(interpreter, PlacementRole::Item, judged)) return error;
        Descriptor interpreterFile(judged);
        if (findsItsProgramOnPath(interpreter, interpreterFile.fd)) return systemError(EPERM);
        std::string nested;
        if (int error = scriptInterpreter(interpreterFile.fd, nested)) return systemError(error);
        if (!nested.empty()) return systemError(ENOEXEC);
    }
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

std::error_code Workspace::userProcesses(std::vector<UserProcess>& processes) {
    const std::string proc = processFolder();
    std::vector<UserProcess> found;
    const uid_t user = getuid();
    const pid_t self = getpid();
    bool listsSelf = false;
    const std::error_code listed = forEachFolderEntry(proc, [&](const ListedEntry& entry) {
        char* end = nullptr;
        const long processId = std::strtol(entry.name, &end, 10);
        if (processId <= 0 || *end != '\0') return true;
        if (processId == self) {
            listsSelf = true;
            return true;
        }
        struct stat info {};
        if (fstatat(entry.folder, entry.name, &info, 0) != 0 || info.st_uid != user) return true;
        std::string executable = processExecutable(static_cast<int>(processId));
        if (executable.empty()) return true;  // gone, a zombie, or a kernel thread
        found.push_back({static_cast<int>(processId), std::move(executable)});
        return true;
    });
    if (listed) return listed;
    // Only the system's /proc lists every process, this one among them; any other (an empty
    // file system mounted in its place) would pass for one without processes.
    if (!listsSelf) return systemError(ENOENT);
    processes = std::move(found);
    return {};
}

void Workspace::setProcessFolderForTesting(std::string folder) {
    std::lock_guard<std::mutex> lock(processFolderMutex());
    processFolderForTesting() = path::withoutTrailingSeparators(folder);
}

std::error_code Workspace::terminate(const RunningApplication& application) const {
    return signalProcessIf(application.processId, SIGTERM,
                           [&] { return processExecutable(application.processId) == application.executablePath; });
}

}  // namespace platform
