#pragma once

#include <optional>
#include <string>
#include <vector>

namespace webinstaller {

// The front end's knowledge of install and download locations, the installer's disk image
// and the client's launch URL, as the platform setup manager asks for it. The front end owns
// the implementation and hands it to the setup manager at construction.
//
// Calls come from the state machine's start thread, the extraction thread, the download
// manager's thread and the main thread, possibly at the same time: an implementation guards
// its own state. Nothing throws; a missing answer is an empty optional or an empty list.
class IInstallerUtils {
public:
    virtual ~IInstallerUtils() = default;

    // True when the application lies in the Trash or in one of the client's upgrade folders:
    // such a copy does not count as installed.
    virtual bool isExcludedInstallDirectory(const std::string& applicationPath) = 0;
    // The installed application with the identifier: the first copy, in the workspace's
    // search order, that isExcludedInstallDirectory does not rule out; empty when there is
    // none. Whether the client is installed, its version and its architecture are all
    // answered from this one copy.
    virtual std::optional<std::string> installedApplicationPath(const std::string& bundleIdentifier) = 0;
    // Whether the applications folders can be searched whole for the identifier: when they
    // cannot (a folder that cannot be read), an empty installedApplicationPath means that
    // whether a copy is installed is unknown, not that none is.
    virtual bool canSearchApplications(const std::string& bundleIdentifier) = 0;
    // The installer's download folder, made on first use on the install volume and kept for
    // the rest of the run; empty when it could not be made.
    virtual std::optional<std::string> downloadDestinationPath() = 0;
    // The application bundle this run moved into place; empty when nothing was moved (the
    // client was already installed).
    virtual std::optional<std::string> appDestinationPath() = 0;
    // The client's URL for a launch query: "halvo://meet?" followed by the query's own query
    // part; empty when the text is not a URL.
    virtual std::optional<std::string> launchQuery(const std::string& text) = 0;
    // The arguments the newly moved application is started with: the answer of launchQuery
    // for the same text, or none when that is empty. Each element is one argument.
    virtual std::vector<std::string> workspaceLaunchConfigurationArguments(const std::string& text) = 0;
    // Removes the installer's disk image when it is known; a failure is only logged.
    virtual void deleteInstallerDMG() = 0;
    // The newest version staged in the client's upgrade folder for the installed client's
    // architecture, otherwise the version of the installed bundle with that identifier;
    // empty when there is neither.
    virtual std::optional<std::string> getAlreadyInstalledClientVersion(const std::string& bundleIdentifier) = 0;
    // The processor architecture of the installed client's executable; empty when the client
    // is not found, lies in the Trash, or its executable cannot be read.
    virtual std::optional<std::string> getAlreadyInstalledClientArchitecture() = 0;
};

}  // namespace webinstaller
