#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// A program of the current user that runs from an application bundle.
struct RunningApplication {
    int processId = 0;
    // The innermost ".app" folder that holds the program's executable.
    std::string bundlePath;
    // The executable the process runs, as the system names it.
    std::string executablePath;
};

// Applications in the bundle layout (Name.app/Contents/Info.plist,
// Name.app/Contents/MacOS/<CFBundleExecutable>): finding them by identifier or URL scheme,
// starting them, and finding and ending their running processes.
//
// Applications are looked for in these folders, in this order, the first match winning:
// the system's applications folder, the user's, the extra folders given at construction,
// and the user's Trash. Below each folder bundles are found up to four levels down, without
// following linked folders and without looking into a bundle. Only what this user or root
// placed counts (platform/system/Placement.h, the rule that also decides where to install): a
// folder, a bundle or the bundle's information list or executable folder that belongs to
// another user, or that another user may change, is passed over with everything in it. A
// link in place of a bundle counts as the bundle it leads to when only the user or root
// could have placed it. The standard folders are read from the environment on each call, so
// tests point them into a temporary folder.
//
// Programs are started directly, never through a shell: every argument reaches the program
// as one argument, whatever characters it holds. A started program runs in a session of its
// own with its standard streams on /dev/null and none of our other descriptors (see
// platform/Process.h); it is not waited for, and a thread of ours collects its exit status so
// that no zombie stays behind.
//
// Errors: operations that can fail return a std::error_code holding the system's error
// number (std::system_category()), except the desktop's own refusal to open a URL, which
// keeps the desktop's code in desktopErrorCategory(); their work comes back through the last
// out argument, which is defined if and only if the code is success. Nothing throws. Every
// operation may be called from any thread.
class Workspace {
public:
    // $CORLITH_SYSTEM_APPLICATIONS_DIR when it is an absolute path, otherwise /opt.
    static std::string systemApplicationsFolder();
    // <home>/Applications.
    static std::string userApplicationsFolder();
    // The freedesktop Trash's files: $XDG_DATA_HOME/Trash/files (default
    // <home>/.local/share/Trash/files).
    static std::string trashFolder();

    explicit Workspace(std::vector<std::string> extraApplicationFolders = {});

    // The folders looked in, in order, without duplicates.
    std::vector<std::string> applicationFolders() const;

    // The searches fail with the system's error when a folder searched could not be read
    // whole (one of the folders above, or a folder below it that this user may open): what it
    // holds is unknown, which is not the same as holding none. A folder that does not exist,
    // or that another user could change, holds none.
    //
    // The first bundle whose "CFBundleIdentifier" is exactly `bundleIdentifier`; empty when
    // there is none.
    std::error_code applicationForBundleIdentifier(const std::string& bundleIdentifier,
                                                   std::optional<std::string>& application) const;
    // Every such bundle, in search order.
    std::error_code applicationsForBundleIdentifier(const std::string& bundleIdentifier,
                                                    std::vector<std::string>& applications) const;
    // The first bundle outside the Trash that declares `scheme` (any letter case) among the
    // "CFBundleURLSchemes" of its "CFBundleURLTypes"; empty when there is none.
    std::error_code applicationForURLScheme(const std::string& scheme, std::optional<std::string>& application) const;

    // Starts the bundle's "CFBundleExecutable" with exactly these arguments and gives the
    // started program's process id. The bundle is opened once and judged through that
    // descriptor by the placement rule (platform/system/Placement.h: it and every folder above
    // it); its information list, executable folder and executable are reached and judged below
    // it without following links, and the program started is the file so judged, whatever
    // names change meanwhile. A script is the exception: its interpreter reads it by its path,
    // so it starts by its path, which the judgement showed only this user or root could
    // change, and its interpreter must pass the rule too (one that is a script itself is
    // refused with ENOEXEC), as must the argument of its first line where it names a file,
    // or the folder it would name one in where it names none (EPERM otherwise). The program
    // starts in `/`, so a relative name means the same to it as to the judgement, and gets
    // the PATH every started program gets (platform/system/Process.h: judged folders only),
    // so an interpreter or a script that starts a program by name (`env`, `nice`, a shell)
    // finds only programs this user or root placed. An executable this user may not read is
    // refused with EACCES: were it a script, the interpreter it names could not be judged.
    // Fails with ENOENT when there is no bundle at
    // the path or it names no executable, EINVAL when the name is not a plain file name, EPERM
    // when the bundle, a folder above it, a part of it on the way to the executable or a
    // script's interpreter is one another user could have placed or could change, ELOOP when
    // such a part is a link, or the error the system gave for starting it.
    std::error_code openApplication(const std::string& bundlePath, const std::vector<std::string>& arguments,
                                    int& processId) const;
    // A URL whose scheme an application declares (applicationForURLScheme) starts that
    // application with the URL as its one argument; any other URL goes to the desktop's
    // default handler for it, and `processId` is then 0. A text without a valid scheme
    // (urlScheme in platform/Url.h) or with a zero byte fails with EINVAL, and a search for
    // the application that failed with its error.
    std::error_code openURL(const std::string& url, int& processId) const;
    // The category of the desktop's refusals: the value is the desktop's (GIO's) error code.
    static const std::error_category& desktopErrorCategory();

    // The processes of the current user, other than this one, whose executable lies in a
    // bundle (the innermost around it) with exactly that identifier, wherever the bundle is.
    // An executable replaced since the process started still counts for its old place. Fails
    // with the system's error when the processes could not be listed whole, and with ENOENT
    // when the list lacks this very process (a /proc that is not the system's, or none).
    std::error_code runningApplications(const std::string& bundleIdentifier,
                                        std::vector<RunningApplication>& applications) const;
    // Asks the process to quit (SIGTERM) when it still runs the same executable; ESRCH when
    // it is gone or runs another program now, or the error that kept the request from being
    // delivered. Does not wait.
    std::error_code terminate(const RunningApplication& application) const;

    // Makes runningApplications (and so every search for running clients) see only bundles
    // below these folders, so tests running side by side do not see each other's programs.
    // Empty lifts the confinement. Process-wide.
    static void confineRunningApplicationsForTesting(std::vector<std::string> folders);
    // Where the processes are read from: /proc, or this folder while it is not empty.
    // Process-wide.
    static void setProcessFolderForTesting(std::string folder);

private:
    struct UserProcess {
        int processId = 0;
        std::string executablePath;
    };
    // The system's side: starting a bundle's program detached, the desktop's URL handler, and the
    // processes of the current user other than this one with the executables they run.
    static std::error_code startBundle(const std::string& bundle, const std::vector<std::string>& arguments,
                                       int& processId);
    static std::error_code openWithDesktop(const std::string& url);
    static std::error_code userProcesses(std::vector<UserProcess>& processes);

    std::vector<std::string> mExtraApplicationFolders;
};

}  // namespace platform
