#pragma once

#include <string>

namespace webinstaller {

// What the download manager is told about its platform.
struct DownloadManagerPlatformConfig {
    // Kept, not read.
    std::string reserved;
    // The platform's name ("osx"); kept, not read.
    std::string platform;
    // Tag of the manifest component that holds the minimal installer.
    std::string minimalInstallerTag;
    // Tag of the manifest component that holds the minimal version of the application.
    std::string minimalVersionTag;
};

}  // namespace webinstaller
