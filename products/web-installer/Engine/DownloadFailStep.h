#pragma once

#include <cstdint>

namespace webinstaller {

// Which download failed last in this run; reported with the result. The numbers leave the
// process as texts only, but keep them: the engine stores them.
enum class DownloadFailStep : int32_t {
    None = 0,              // no download has failed
    DownloadInfo = 1,      // the upgrade-manifest request
    MinimalInstaller = 2,  // the minimal installer's download
    UpgradeArchive = 3,    // the application archive's download
};

// The enumerator's name ("None", "DownloadInfo", ...); "UnknownDownloadFailStep" for any
// other value. The text lives for the whole process.
const char* getFailedDownloadStepString(DownloadFailStep step);

}  // namespace webinstaller
