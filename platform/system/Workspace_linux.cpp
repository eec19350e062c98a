#include "platform/system/Workspace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/system/DesktopHandler.h"
#include "platform/system/FolderListing.h"
#include "platform/system/Path.h"
#include "platform/system/Placement.h"
#include "platform/system/Process.h"
#include "platform/system/PropertyListValue.h"
#include "platform/system/ScriptFirstLine.h"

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

// Where a started program finds what it names by a relative path: its working folder is `/`,
// which only root may change, whatever folder the installer runs in.
const char kStartedProgramsFolder[] = "/";

std::string fromStartedProgramsFolder(const std::string& name) {
    return name.empty() || name[0] == '/' ? name : kStartedProgramsFolder + name;
}

// Whether the argument of a script's first line may be handed to its interpreter: an
// interpreter takes it for an option, a program to find (on its PATH, which is judged) or a
// file to read or run (a script of its own, or the program to start). Read as a file, it
// must pass as the interpreter does; naming nothing, it must lie in a folder that passes, so
// nobody else can make it name something later. An errno-style number: EPERM when refused.
int judgeInterpreterArgument(const std::string& argument) {
    if (argument.empty()) return 0;
    const std::string path = fromStartedProgramsFolder(argument);
    int judged = -1;
    std::error_code error = openPlacedByUserOrRoot(path, PlacementRole::Item, judged);
    if (!error) {
        close(judged);
        return 0;
    }
    if (error != std::errc::no_such_file_or_directory) return EPERM;
    error = openPlacedByUserOrRoot(path::parentOf(path), PlacementRole::Item, judged);
    if (error) return EPERM;
    close(judged);
    return 0;
}

// The path as the installer names it, from its own working folder.
std::string fromInstallersFolder(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    std::vector<char> here(4096);
    while (!getcwd(here.data(), here.size())) {
        if (errno != ERANGE) return path;
        here.resize(here.size() * 2);
    }
    return std::string(here.data()) + "/" + path;
}

}  // namespace

const std::error_category& Workspace::desktopErrorCategory() { return platform::desktopErrorCategory(); }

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

    const std::string executablePath = fromInstallersFolder(bundle) + "/Contents/MacOS/" + name;
    ProcessOptions options;
    options.arguments.reserve(arguments.size() + 1);
    options.arguments.push_back(executablePath);
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    // A session of its own: the client must not go down with the installer's terminal or
    // process group.
    options.newSession = true;
    options.workingFolder = kStartedProgramsFolder;
    // A file this user may not read is refused (EACCES): the kernel would start it all the
    // same, and, were it a script, the interpreter its first line names, which nobody could
    // have judged.
    ScriptFirstLine script;
    if (int error = readScriptFirstLine(executable.fd, script)) return systemError(error);
    if (script.interpreter.empty()) {
        options.programDescriptor = executable.fd;
    } else {
        // The kernel finds a script's interpreter by its path, and the interpreter the script
        // and the argument of its first line by their paths: each must be one only this user
        // or root could change. The script's path was walked and judged to the last name on
        // the way here. Whatever they start by name is found on the PATH every started
        // program gets (platform/system/Process.h), which holds only judged folders.
        int judged = -1;
        if (std::error_code error =
                openPlacedByUserOrRoot(fromStartedProgramsFolder(script.interpreter), PlacementRole::Item, judged))
            return error;
        Descriptor interpreterFile(judged);
        ScriptFirstLine nested;
        if (int error = readScriptFirstLine(interpreterFile.fd, nested)) return systemError(error);
        if (!nested.interpreter.empty()) return systemError(ENOEXEC);
        if (script.hasArgument) {
            if (int error = judgeInterpreterArgument(script.argument)) return systemError(error);
        }
    }
    std::unique_ptr<Process> process;
    if (std::error_code error = Process::start(options, process)) return error;
    processId = process->id();
    process->detach();
    return {};
}

std::error_code Workspace::openWithDesktop(const std::string& url) {
    std::string reason;
    return openWithDesktopHandler(url, nullptr, reason);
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
