#pragma once

#include <cstdint>

// The front end's own failures while it finds, moves and launches the client, as the
// installation utilities report them to telemetry (InstallerTelemetryDelegate). Telemetry
// receives each above the engine's result codes, as 200 plus the value (0 as 200). The
// numbers leave the process: never change one, and never give a retired one a new meaning.
enum class FrontEndFailureCode : int64_t {
    DiskImagePathNotFound = 0,  // the disk image the installer runs from cannot be named
    // The architecture of the installed client's executable cannot be read. Retired: the
    // failure is only logged, as a report would replace the run's own result.
    ArchitectureNotRead = 1,
    DownloadFolderNotCreated = 2,  // the temporary download folder cannot be made
    // The system applications folder is not writable. Retired: the user's own folder is then
    // the normal place, which is logged, not reported.
    SystemApplicationsFolderNotWritable = 3,
    UserApplicationsFolderNotCreated = 4,  // ~/Applications cannot be made
    UpgradesFolderNotCreated = 5,          // the staging folder in the upgrades folder cannot be made
    UpgradeFolderNotRenamed = 6,           // a staging folder cannot be named after its version
    FinderFolderNotCreated = 7,            // the folder of the Finder launcher cannot be made
    FallbackFolderNotWritable = 8,         // ~/Applications is not writable, or others may change it
    DownloadFolderMissing = 9,             // moving into place found no download folder made
    DownloadFolderNotListed = 10,          // the download folder cannot be listed
    ApplicationNotFound = 11,              // the download folder holds no application bundle
    ApplicationNotMoved = 12,              // the application cannot be moved into place
    FinderBundleNotCopied = 13,            // the Finder launcher cannot be copied out of the client
    WhereFromNotRead = 14,                 // no meeting URL in the readable disk image's where-from
    DiskImageAccessDenied = 15,            // no meeting URL, and the disk image cannot be read
    InvalidMeetingUrl = 16,                // the meeting URL does not parse
    WhereFromNotParsed = 17,               // the where-from attribute is no property list
    AttributesNotRead = 18,                // the disk image's attributes cannot be read
    WhereFromFileMissing = 19,             // there is no file to read the where-from attribute of
    WhereFromUnexpectedType = 20,          // the where-from property list is neither text, array nor dictionary
    UnknownReleaseChannel = 21,            // the release channel's number names no channel; gold is taken
};
