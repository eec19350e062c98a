#pragma once

#include <cstdint>

namespace webinstaller {

// The steps of one installation. The numbers reach the front end, which maps them to its
// own view states: never change one.
enum class InstallerState : int32_t {
    Inactive = 0,                     // constructed, not started
    CheckPriorInstallation = 1,       // is a client installed, and is the manifest newer
    DownloadingMinimalInstaller = 2,  // downloading the minimal installer (never on this platform)
    InstallingMinimalInstaller = 3,   // installing the minimal installer (never on this platform)
    DownloadingAppBundle = 4,         // obtaining the manifest when needed and downloading the archive
    InstallingAppBundle = 5,          // extracting the archive
    Error = 6,                        // a step failed; the failed state is kept for a retry
    Aborting = 7,                     // stopping: the running step is being cancelled
    Final = 8,                        // the run has ended (installed, up to date or aborted)
};

// What the command line asked the installer to do.
enum class RequestedInstallMode : int32_t {
    Default = 0,      // install, or upgrade an installed client
    UpgradeOnly = 1,  // only an installed client may be upgraded
};

// The answer of the installer core's prior-installation check.
enum class PriorInstallationState : int32_t {
    NotInstalled = 0,      // no installed version was found
    UpToDate = 1,          // installed, and nothing newer (or the manifest could not be had)
    UpgradeAvailable = 2,  // installed, and the manifest offers a greater version
    Unknown = 3,           // the applications folders could not be searched: nothing is known
};

}  // namespace webinstaller
