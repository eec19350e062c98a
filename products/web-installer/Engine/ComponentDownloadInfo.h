#pragma once

#include <string>

namespace webinstaller {

// What the download manager takes from one manifest component.
struct ComponentDownloadInfo {
    std::string version;
    std::string location;
    std::string checksum;
};

}  // namespace webinstaller
