#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// What came of opening an application or a URL.
struct LaunchOutcome {
    bool launched = false;
    // The system's error number, or the desktop's error code for a URL handed to the
    // desktop; 0 when launched.
    int errorCode = 0;
    // What could not be done; empty when launched. Never holds the arguments or the URL,
    // which may carry meeting data.
    std::string description;
    // The system's text for the error; empty when launched.
    std::string reason;
    // The started program; 0 when the desktop's own handler took a URL.
    int processId = 0;
};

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
// following linked folders and without looking into a bundle. The standard folders are read
// from the environment on each call, so tests point them into a temporary folder.
//
// Programs are started directly, never through a shell: every argument reaches the program
// as one argument, whatever characters it holds. A started program runs in a session of its
// own with its standard streams on /dev/null and none of our other descriptors; it is not
// waited for, and a thread of ours collects its exit status so that no zombie stays behind.
//
// Nothing throws. Every operation may be called from any thread.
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

    // The first bundle whose "CFBundleIdentifier" is exactly `bundleIdentifier`.
    std::optional<std::string> applicationForBundleIdentifier(const std::string& bundleIdentifier) const;
    // Every such bundle, in search order.
    std::vector<std::string> applicationsForBundleIdentifier(const std::string& bundleIdentifier) const;
    // The first bundle outside the Trash that declares `scheme` (any letter case) among the
    // "CFBundleURLSchemes" of its "CFBundleURLTypes".
    std::optional<std::string> applicationForURLScheme(const std::string& scheme) const;

    // Starts the bundle's "CFBundleExecutable" with exactly these arguments. Fails with
    // ENOENT when the bundle names no executable, EINVAL when the name is not a plain file
    // name, or the error the system gave for starting it.
    LaunchOutcome openApplication(const std::string& bundlePath, const std::vector<std::string>& arguments) const;
    // A URL whose scheme an application declares (applicationForURLScheme) starts that
    // application with the URL as its one argument; any other URL goes to the desktop's
    // default handler for it. A text without a valid scheme (urlScheme in platform/Url.h)
    // or with a zero byte fails with EINVAL.
    LaunchOutcome openURL(const std::string& url) const;

    // The processes of the current user, other than this one, whose executable lies in a
    // bundle (the innermost around it) with exactly that identifier, wherever the bundle is.
    // An executable replaced since the process started still counts for its old place.
    std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier) const;
    // Asks the process to quit (SIGTERM) when it still runs the same executable; false when
    // it is gone or the request could not be delivered. Does not wait.
    bool terminate(const RunningApplication& application) const;

private:
    std::vector<std::string> mExtraApplicationFolders;
};

}  // namespace platform
