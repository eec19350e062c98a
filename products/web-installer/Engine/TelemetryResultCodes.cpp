/*
 * Turns a numeric result code into what telemetry reports about it: a text, a three-way verdict, a
 * call analyzer category and a description. The functions share no state and depend only on their
 * arguments, so they can be called in any order. The verdict and the category test the raw number,
 * not the enumerators, so renumbering a code changes their answers without a compile error.
 */
#include "products/web-installer/Engine/TelemetryResultCodes.h"

namespace webinstaller {

const char* toString(TelemetryResultCodes code) {
    switch (code) {
        case TelemetryResultCodes::Success: return "Success";
        case TelemetryResultCodes::InvalidSha256: return "Invalid SHA256";
        case TelemetryResultCodes::Sha256Failed: return "SHA256 Failed";
        case TelemetryResultCodes::FetchDownloadInfoFailed: return "Fetch Download Info Failed";
        case TelemetryResultCodes::MinimalInstallerDownloadFailed: return "Minimal Installer Download Failed";
        case TelemetryResultCodes::HalvoDownloadFailed: return "Halvo Download Failed";
        case TelemetryResultCodes::TemporaryDirectoryCreationFailed: return "Temporary Directory Creation Failed";
        case TelemetryResultCodes::HalvoInstallFailed: return "Halvo Install Failed";
        case TelemetryResultCodes::HalvoLaunchFailed: return "Halvo Launch Failed";
        case TelemetryResultCodes::RetryingInstallationStep: return "Retrying installation step";
        case TelemetryResultCodes::MissingMinimalVersionComponent:
            return "Missing minimal version component in the upgrade manifest";
        case TelemetryResultCodes::SkippingFreshInstallInUpgradeOnlyMode:
            return "Skipping fresh install in UpgradeOnly mode";
        case TelemetryResultCodes::AlreadyUserInstalledApplication: return "Already User Installed Application";
        case TelemetryResultCodes::UnzipFailed: return "Unzip Failed";
        case TelemetryResultCodes::CopyBinariesAllocationFailed:
            return "Could not allocate memory for copying binaries";
        case TelemetryResultCodes::CopyBinariesToCommonFolderFailed: return "Copy Binaries To Common Folder Failed";
        case TelemetryResultCodes::CopyingEmbeddedMsiFailed: return "Copying Embedded MSI Failed";
        case TelemetryResultCodes::EmbeddedMsiNotFound: return "Could not find embedded MSI";
        case TelemetryResultCodes::GetLauncherLinkFailed: return "Get Launcher Link Failed";
        case TelemetryResultCodes::InstallationCancelled: return "Installation Cancelled";
        case TelemetryResultCodes::AlreadyAdminInstalledApplication: return "Already Admin Installed Application";
        case TelemetryResultCodes::MissingStubMsiComponent: return "Missing StubMSI component in the upgrade manifest";
        // Codes 7, 109 and 112 give the same text, so a text cannot be mapped back to its code.
        case TelemetryResultCodes::HalvoInstallFailed109: return "Halvo Install Failed";
        case TelemetryResultCodes::AnotherInstallationInProgress: return "Another installation already in progress";
        case TelemetryResultCodes::InstallLocationPermissionDenied:
            return "Permission denied for the installation location";
        case TelemetryResultCodes::HalvoInstallFailed112: return "Halvo Install Failed";
        case TelemetryResultCodes::AccessDenied: return "Access denied, not enough permissions";
        case TelemetryResultCodes::FileExistsCannotOverwrite:
            return "File or folder already exists and could not be overwritten";
        case TelemetryResultCodes::UnknownError:
        case TelemetryResultCodes::OperatingSystemNotSupported: break;
    }
    // Reached by the two codes that break and by values matching no case. Without a default label,
    // a compiler can warn when a new enumerator has no case.
    return "Unknown Error";
}

InstallationResult installationResult(TelemetryResultCodes code) {
    // In signed arithmetic 5 - 12 = -7 would pass the "less than 3" test and count code 5 as
    // NoChange. For 107, 107 - 12 = 95 misses the first range, but 107 - 106 = 1 falls in the
    // second.
    const uint32_t value = static_cast<uint32_t>(code);
    // Unsigned differences, so values below the ranges wrap around and fall out.
    if (value - 12u < 3u || value - 106u < 2u) return InstallationResult::NoChange;
    return value == 0 ? InstallationResult::Succeeded : InstallationResult::Failed;
}

const char* toString(InstallationResult result) {
    switch (result) {
        case InstallationResult::Succeeded: return "Succeeded";
        case InstallationResult::NoChange: return "NoChange";
        case InstallationResult::Failed: break;
    }
    // Also the answer for a value outside the enumeration, so the result is never null.
    return "Failed";
}

// The range test must come before the shift: it keeps the shift count within 0 to 4, and shifting
// a 32-bit value by 32 or more is undefined. For 110 the count is 4 and 19 >> 4 = 1, so
// "expected"; for 108 it is 2 and 19 >> 2 = 4, whose low bit is 0, so "other".
std::string callAnalyzerCategory(TelemetryResultCodes code) {
    const uint32_t value = static_cast<uint32_t>(code);
    if (value == 0) return std::string();
    if (value == 10 || value == 13) return "expected";
    // Within 106..110 the bits of 19 (0b10011) mark 106, 107 and 110.
    if (value - 106u <= 4u && ((19u >> (value - 106u)) & 1u)) return "expected";
    return "other";
}

std::string errorDescription(TelemetryResultCodes code, const std::string& installedVersion) {
    std::string description = toString(code);
    const bool alreadyInstalled = code == TelemetryResultCodes::AlreadyUserInstalledApplication ||
                                  code == TelemetryResultCodes::AlreadyAdminInstalledApplication;
    // Without a known version the plain text stands, so it never ends in a dangling " version ".
    // Code 13 with "2.5" gives "Already User Installed Application version 2.5".
    if (alreadyInstalled && !installedVersion.empty()) description += " version " + installedVersion;
    return description;
}

}  // namespace webinstaller
