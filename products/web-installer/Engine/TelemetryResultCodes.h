#pragma once

#include <cstdint>
#include <string>

namespace webinstaller {

// The outcome of every installer step, reported to telemetry and handed to the front end,
// which picks its failure view by it. The numbers leave the process: never change one.
// Values outside the list (the front end's own failures are reported as 200 plus their
// code) are still carried; every function below treats them as unknown failures.
enum class TelemetryResultCodes : int32_t {
    Success = 0,                                 // the step succeeded
    InvalidSha256 = 1,                           // the archive's SHA-256 differs from the manifest's
    Sha256Failed = 2,                            // the archive's SHA-256 could not be computed
    FetchDownloadInfoFailed = 3,                 // the upgrade-manifest request failed
    MinimalInstallerDownloadFailed = 4,          // the minimal installer's download failed
    HalvoDownloadFailed = 5,                     // the application archive's download failed
    TemporaryDirectoryCreationFailed = 6,        // a temporary folder could not be made
    HalvoInstallFailed = 7,                      // installing the application failed
    HalvoLaunchFailed = 8,                       // launching the client failed
    UnknownError = 9,                            // illegal transition, retry without failure, other download
    RetryingInstallationStep = 10,               // a retry of the failed state begins
    MissingMinimalVersionComponent = 11,         // the manifest lacks a required minimal-version component
    SkippingFreshInstallInUpgradeOnlyMode = 12,  // nothing installed and only upgrades were asked for
    AlreadyUserInstalledApplication = 13,        // the client is installed as a user installation
    OperatingSystemNotSupported = 14,            // the operating system is not supported (text "Unknown Error")
    UnzipFailed = 100,                           // the archive could not be extracted
    CopyBinariesAllocationFailed = 101,          // no memory for copying binaries
    CopyBinariesToCommonFolderFailed = 102,      // copying binaries to the common folder failed
    CopyingEmbeddedMsiFailed = 103,              // copying the embedded installer package failed
    EmbeddedMsiNotFound = 104,                   // the embedded installer package is missing
    GetLauncherLinkFailed = 105,                 // the launcher link could not be obtained
    InstallationCancelled = 106,                 // the download or the extraction was cancelled
    AlreadyAdminInstalledApplication = 107,      // the client is installed as an administrator installation
    MissingStubMsiComponent = 108,               // the manifest lacks a required minimal-installer component
    HalvoInstallFailed109 = 109,                 // installing failed (shares its text with 7 and 112)
    AnotherInstallationInProgress = 110,         // another installation is already running
    InstallLocationPermissionDenied = 111,       // the installation location may not be written
    HalvoInstallFailed112 = 112,                 // installing failed (shares its text with 7 and 109)
    AccessDenied = 113,                          // not enough permissions
    FileExistsCannotOverwrite = 114,             // an item in the way could not be overwritten
};

// The telemetry's three-way verdict on a code ("installationResult" of the result event).
enum class InstallationResult {
    Succeeded,  // code 0
    Failed,     // every other code, unknown values included
    NoChange,   // 12, 13, 14, 106 and 107: nothing was installed, on purpose or by circumstance
};

// The code's constant text; "Unknown Error" for 9, 14 and every value outside the list.
// Never fails, never allocates; the text lives for the whole process.
const char* toString(TelemetryResultCodes code);

InstallationResult installationResult(TelemetryResultCodes code);
// "Succeeded", "Failed" or "NoChange".
const char* toString(InstallationResult result);

// The call analyzer's category of a non-zero code: "expected" for 10, 13, 106, 107 and 110,
// "other" for every other value. Code 0 is never reported as an error, so it has none: the
// answer for it is empty.
std::string callAnalyzerCategory(TelemetryResultCodes code);

// The call analyzer's error description: the code's text, and for 13 and 107 with a known
// installed version, " version " and that version.
std::string errorDescription(TelemetryResultCodes code, const std::string& installedVersion);

}  // namespace webinstaller
