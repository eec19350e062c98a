/*
 * Finds application bundles by walking folders, starts their executables, and finds and signals
 * processes that run from them. Lookups take the list from applicationFolders and walk each folder
 * with forEachBundle, whose visitor tests a bundle and answers false to end the walk. openURL
 * joins lookup and launch: a scheme that a bundle declares leads through openApplication to spawn,
 * any other goes to the desktop through GIO. runningApplications works the other way round, from a
 * process's executable up to its bundle, and terminate checks that executable again before it
 * signals.
 */
#include "platform/Workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <plist/plist.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include "platform/Bundle.h"
#include "platform/Folders.h"
#include "platform/Path.h"
#include "platform/Url.h"

extern char** environ;

namespace platform {
namespace {

// Counts the levels at which a bundle may lie: /opt/a/b/c/X.app is found, /opt/a/b/c/d/X.app is
// not.
const int kSearchDepth = 4;
// The kernel adds this to the /proc link of an executable that was unlinked. It must stay an
// array, because processExecutable takes its length with sizeof: 11 with the closing zero, so 10
// characters are cut.
const char kDeletedSuffix[] = " (deleted)";

// Changes ASCII letters only, whatever the locale; the bytes of other characters pass through
// untouched.
std::string lowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// stat follows links, so a link to a regular file counts as one.
bool isRegularFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A bundle folder with a readable information list. The list must be a plain file: a named
// pipe in its place would block the reader for ever.
bool isBundle(const std::string& path) { return isRegularFile(path + "/Contents/Info.plist"); }

// Answers an empty string when the link cannot be read.
std::string readLink(const std::string& path) {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) return {};
        // readlink cuts a long target without an error, so a result that fills the buffer may be
        // incomplete. Only a shorter one is accepted; otherwise the buffer doubles and the link is
        // read again.
        if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

// Calls `visit` for every bundle below `folder`, in name order, until it answers false.
// Answers false when the walk was stopped.
bool forEachBundle(const std::string& folder, int depth, const std::function<bool(const std::string&)>& visit) {
    // A folder that is missing or unreadable counts as walked to its end, so the caller goes on to
    // its next folder.
    DIR* directory = opendir(folder.c_str());
    if (!directory) return true;
    // Reading all names first lets the directory be closed before the recursion, so only one is
    // open at a time, and sorting makes the first match independent of readdir's order.
    std::vector<std::string> names;
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') continue;  // ".", ".." and hidden items
        names.emplace_back(entry->d_name);
    }
    closedir(directory);
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        // A name ending in ".app" is never descended into, even when it is no bundle. This test
        // comes before the link check, so a link to a bundle is still visited.
        if (path::endsWith(name, ".app")) {
            if (isBundle(path) && !visit(path)) return false;
            continue;
        }
        // The top call has depth 4 and looks at level one; the call with depth 1 looks at level
        // four and goes no deeper.
        if (depth <= 1) continue;
        struct stat info {};
        // Linked folders are not followed, so a link back up the tree cannot loop.
        if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        // A stop from the visitor has to pass up through every level, or the parent folders would
        // carry on with their remaining names.
        if (!forEachBundle(path, depth - 1, visit)) return false;
    }
    return true;
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Answers an empty string for a missing node or one of another type. libplist hands out an
// allocated copy of the text, which is released here.
std::string plistString(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::string result = text ? text : "";
    std::free(text);
    return result;
}

// Whether the bundle's "CFBundleURLTypes" name `scheme` (already in lower case).
bool declaresScheme(const std::string& bundlePath, const std::string& scheme) {
    auto bytes = readFile(bundlePath + "/Contents/Info.plist");
    // The parser takes a 32-bit length; a larger size would wrap in the cast below and only part
    // of the file would be parsed.
    if (!bytes || bytes->empty() || bytes->size() > UINT32_MAX) return false;
    plist_t root = nullptr;
    // The root stays null when the bytes do not parse, and that is what is tested.
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    if (!root) return false;
    bool found = false;
    plist_t types = plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, "CFBundleURLTypes") : nullptr;
    if (types && plist_get_node_type(types) == PLIST_ARRAY) {
        // Entries of an unexpected type are skipped rather than ending the search, so one
        // malformed entry does not hide the schemes declared after it.
        for (uint32_t i = 0; !found && i < plist_array_get_size(types); ++i) {
            plist_t type = plist_array_get_item(types, i);
            if (!type || plist_get_node_type(type) != PLIST_DICT) continue;
            plist_t schemes = plist_dict_get_item(type, "CFBundleURLSchemes");
            if (!schemes || plist_get_node_type(schemes) != PLIST_ARRAY) continue;
            for (uint32_t j = 0; !found && j < plist_array_get_size(schemes); ++j) {
                // An entry that is not a string reads as empty and cannot match, since
                // applicationForURLScheme rejects an empty scheme beforehand.
                found = lowerCase(plistString(plist_array_get_item(schemes, j))) == scheme;
            }
        }
    }
    // The nodes used above belong to the root and go with it. The loops therefore end through
    // `found` and not by returning, so that this line is reached.
    plist_free(root);
    return found;
}

// The executable a process runs, as /proc names it, with the mark of a replaced file taken
// off; empty when the process is gone or not ours to look at.
std::string processExecutable(int processId) {
    std::string path = readLink("/proc/" + std::to_string(processId) + "/exe");
    // "/opt/A.app/Contents/MacOS/a (deleted)" becomes "/opt/A.app/Contents/MacOS/a", from which
    // enclosingBundle can still find the bundle.
    if (path::endsWith(path, kDeletedSuffix)) path.resize(path.size() - (sizeof kDeletedSuffix - 1));
    return path;
}

// The innermost ".app" folder around `executable` that is a bundle; empty when none is.
std::string enclosingBundle(const std::string& executable) {
    std::string path = executable;
    // Cuts one component per pass, from the end, so the innermost bundle is met first:
    // /opt/A.app/Contents/B.app/Contents/MacOS/b gives B.app before A.app is reached. The loop
    // ends at the root or when no slash is left.
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/')) {
        path.resize(slash);
        if (path::endsWith(path, ".app") && isBundle(path)) return path;
    }
    return {};
}

// Takes errno values only, because the reason comes from strerror. openWithDesktop fills in its
// own outcome, as GError codes are numbered differently.
LaunchOutcome failure(int errorCode, std::string description) {
    LaunchOutcome outcome;
    outcome.errorCode = errorCode;
    outcome.description = std::move(description);
    outcome.reason = std::strerror(errorCode);
    return outcome;
}

// Collects the program's exit status whenever it ends, so it does not linger as a zombie.
void reapLater(pid_t processId) {
    // The program already runs at this point, so a failure to create the thread must not turn the
    // launch into an error.
    try {
        // The process number is captured by value because the detached thread outlives this call.
        std::thread([processId] {
            while (waitpid(processId, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::exception&) {
        // Without a thread the status is collected when this process ends.
    }
}

LaunchOutcome spawn(const std::string& executable, const std::vector<std::string>& arguments) {
    std::vector<std::string> strings;
    strings.reserve(arguments.size() + 1);
    strings.push_back(executable);
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    // These pointers lead into `strings`, which must stay unchanged until posix_spawn returns. The
    // executable's path comes first and a null ends the list: one URL argument gives path, URL,
    // null.
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(&s[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The actions run in the child in the order they are added: the three standard streams are
    // replaced first, then everything above them is closed where the C library offers that.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Our sockets and files are none of the client's business.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    // A new session, no blocked signals and default dispositions: nothing of the installer's
    // signal set-up (an ignored SIGPIPE, say) carries over into the client.
    sigset_t noSignals;
    sigset_t allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    posix_spawnattr_setsigdefault(&attributes, &allSignals);
    // The mask and the default set have an effect only when their flags are named here.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t processId = 0;
    // posix_spawn returns the error number instead of setting errno. The path is used as given,
    // without a search through PATH, and the program inherits our environment.
    const int error = posix_spawn(&processId, executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return failure(error, "The application's executable could not be started");

    reapLater(processId);
    LaunchOutcome outcome;
    outcome.launched = true;
    outcome.processId = processId;
    return outcome;
}

// The error code on failure belongs to GLib's error domains and is not an errno value. On success
// the process number stays 0, as the handler's is not reported here.
LaunchOutcome openWithDesktop(const std::string& url) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        LaunchOutcome outcome;
        outcome.launched = true;
        return outcome;
    }
    LaunchOutcome outcome;
    outcome.errorCode = error ? error->code : 0;
    outcome.description = "The desktop could not open the URL";
    outcome.reason = error && error->message ? error->message : "";
    if (error) g_error_free(error);
    return outcome;
}

// Answers -1 with errno set. ENOSYS stands both for a kernel without the call and for headers that
// do not define it, so terminate treats the two alike.
int pidfdOpen(int processId) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, processId, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Without signal details (the null argument) the signal arrives as if sent by kill.
bool pidfdSignal(int pidfd, int signalNumber) {
#ifdef SYS_pidfd_send_signal
    return syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0) == 0;
#else
    errno = ENOSYS;
    return false;
#endif
}

}  // namespace

std::string Workspace::systemApplicationsFolder() {
    const char* overridden = std::getenv("CORLITH_SYSTEM_APPLICATIONS_DIR");
    // A relative or empty value is ignored, so the search never depends on the current folder.
    if (overridden && overridden[0] == '/') return path::withoutTrailingSeparators(overridden);
    return "/opt";
}

std::string Workspace::userApplicationsFolder() {
    const std::string home = homeFolder();
    // An unknown home gives an empty string and not "/Applications"; applicationFolders drops
    // empty entries.
    return home.empty() ? std::string() : path::withoutTrailingSeparators(home) + "/Applications";
}

std::string Workspace::trashFolder() {
    const std::string data = applicationSupportFolder();
    return data.empty() ? std::string() : path::withoutTrailingSeparators(data) + "/Trash/files";
}

Workspace::Workspace(std::vector<std::string> extraApplicationFolders)
    : mExtraApplicationFolders(std::move(extraApplicationFolders)) {}

std::vector<std::string> Workspace::applicationFolders() const {
    std::vector<std::string> candidates{systemApplicationsFolder(), userApplicationsFolder()};
    candidates.insert(candidates.end(), mExtraApplicationFolders.begin(), mExtraApplicationFolders.end());
    candidates.push_back(trashFolder());
    std::vector<std::string> folders;
    for (std::string& folder : candidates) {
        // Trimming comes before the comparison so that two spellings of a folder count as one. The
        // earliest place is kept, because the order decides which bundle wins.
        folder = path::withoutTrailingSeparators(folder);
        if (folder.empty() || std::find(folders.begin(), folders.end(), folder) != folders.end()) continue;
        folders.push_back(folder);
    }
    return folders;
}

std::optional<std::string> Workspace::applicationForBundleIdentifier(const std::string& bundleIdentifier) const {
    if (bundleIdentifier.empty()) return std::nullopt;
    std::optional<std::string> found;
    for (const std::string& folder : applicationFolders()) {
        forEachBundle(folder, kSearchDepth, [&](const std::string& bundle) {
            if (Bundle(bundle).identifier() == bundleIdentifier) found = bundle;
            // Answering false ends the walk of this folder only; the check after it ends the
            // search across folders.
            return !found;
        });
        if (found) break;
    }
    return found;
}

std::vector<std::string> Workspace::applicationsForBundleIdentifier(const std::string& bundleIdentifier) const {
    std::vector<std::string> found;
    if (bundleIdentifier.empty()) return found;
    for (const std::string& folder : applicationFolders()) {
        forEachBundle(folder, kSearchDepth, [&](const std::string& bundle) {
            if (Bundle(bundle).identifier() == bundleIdentifier) found.push_back(bundle);
            // The walk is never stopped, so copies in later folders are collected too. A bundle
            // that can be reached from two of the folders is listed once for each.
            return true;
        });
    }
    return found;
}

std::optional<std::string> Workspace::applicationForURLScheme(const std::string& scheme) const {
    const std::string wanted = lowerCase(scheme);
    if (wanted.empty()) return std::nullopt;
    // A program in the Trash is on its way out and is never started for a link.
    const std::string trash = path::withoutTrailingSeparators(trashFolder());
    std::optional<std::string> found;
    for (const std::string& folder : applicationFolders()) {
        // Both paths were trimmed the same way, so this also skips an extra folder that names the
        // Trash.
        if (folder == trash) continue;
        forEachBundle(folder, kSearchDepth, [&](const std::string& bundle) {
            if (declaresScheme(bundle, wanted)) found = bundle;
            return !found;
        });
        if (found) break;
    }
    return found;
}

LaunchOutcome Workspace::openApplication(const std::string& bundlePath,
                                         const std::vector<std::string>& arguments) const {
    const std::string bundle = path::withoutTrailingSeparators(bundlePath);
    if (bundle.empty() || !isBundle(bundle)) return failure(ENOENT, "No application bundle at the given path");
    const std::string name = Bundle(bundle).infoString("CFBundleExecutable").value_or(std::string());
    if (name.empty()) return failure(ENOENT, "The application names no executable");
    // The name comes from a file anyone could have edited: it must not lead out of the bundle.
    if (name.find('/') != std::string::npos || name == "." || name == "..")
        return failure(EINVAL, "The application's executable name is not a file name");
    // Whether the executable exists is not tested here; spawn reports it with the system's own
    // error.
    return spawn(bundle + "/Contents/MacOS/" + name, arguments);
}

LaunchOutcome Workspace::openURL(const std::string& url) const {
    const std::string scheme = urlScheme(url);
    // C strings end at a zero byte, so the program or the desktop would receive only the part
    // before it.
    if (scheme.empty() || url.find('\0') != std::string::npos) return failure(EINVAL, "The text is not a URL");
    // Once an application declares the scheme its outcome is final: a failed start is returned and
    // the desktop is not tried.
    if (auto handler = applicationForURLScheme(scheme)) return openApplication(*handler, {url});
    return openWithDesktop(url);
}

std::vector<RunningApplication> Workspace::runningApplications(const std::string& bundleIdentifier) const {
    std::vector<RunningApplication> running;
    if (bundleIdentifier.empty()) return running;
    DIR* proc = opendir("/proc");
    if (!proc) return running;
    const uid_t user = getuid();
    const pid_t self = getpid();
    // Remembers the answer per bundle for this call, so ten processes from one bundle need its
    // identifier only once.
    std::map<std::string, bool> bundleMatches;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long processId = std::strtol(entry->d_name, &end, 10);
        // Keeps entries that are numbers throughout: "1234" passes, while "self" gives 0 and is
        // skipped.
        if (processId <= 0 || *end != '\0' || processId == self) continue;
        struct stat info {};
        const std::string folder = std::string("/proc/") + entry->d_name;
        // A process may end at any moment during the listing; a failed stat here or an empty path
        // below just skips it.
        if (stat(folder.c_str(), &info) != 0 || info.st_uid != user) continue;
        const std::string executable = processExecutable(static_cast<int>(processId));
        if (executable.empty()) continue;  // gone, a zombie, or a kernel thread
        const std::string bundle = enclosingBundle(executable);
        if (bundle.empty()) continue;
        auto known = bundleMatches.find(bundle);
        if (known == bundleMatches.end())
            known = bundleMatches.emplace(bundle, Bundle(bundle).identifier() == bundleIdentifier).first;
        if (known->second) running.push_back({static_cast<int>(processId), bundle, executable});
    }
    closedir(proc);
    std::sort(running.begin(), running.end(),
              [](const RunningApplication& a, const RunningApplication& b) { return a.processId < b.processId; });
    return running;
}

bool Workspace::terminate(const RunningApplication& application) const {
    // For kill, zero and negative numbers address process groups, so they must not get through.
    if (application.processId <= 0 || application.processId == getpid()) return false;
    // Holding the process by descriptor before checking what it runs means the signal cannot
    // reach another program that took over a recycled process number.
    const int pidfd = pidfdOpen(application.processId);
    // ENOSYS only means that descriptors are unavailable, and the number is used instead. Any
    // other error, such as ESRCH for a process that has ended, is final.
    if (pidfd < 0 && errno != ENOSYS) return false;
    // Both paths had the deleted mark taken off, so a program replaced while running still
    // matches.
    if (processExecutable(application.processId) != application.executablePath) {
        if (pidfd >= 0) close(pidfd);
        return false;
    }
    if (pidfd < 0) return kill(application.processId, SIGTERM) == 0;
    bool sent = pidfdSignal(pidfd, SIGTERM);
    // Opening and signalling are separate system calls, so the second can be missing where the
    // first works. Other errors do not fall back to the number, which may belong to another
    // process once this one has ended.
    if (!sent && errno == ENOSYS) sent = kill(application.processId, SIGTERM) == 0;
    close(pidfd);
    return sent;
}

}  // namespace platform
