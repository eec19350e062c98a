/*
 * Turns a download step into fixed text for reporting; the switch has no default, so a value
 * outside the enumerators reaches the last return.
 */
#include "products/web-installer/Engine/DownloadFailStep.h"

namespace webinstaller {

const char* getFailedDownloadStepString(DownloadFailStep step) {
    switch (step) {
        case DownloadFailStep::None: return "None";
        case DownloadFailStep::DownloadInfo: return "DownloadInfo";
        case DownloadFailStep::MinimalInstaller: return "MinimalInstaller";
        case DownloadFailStep::UpgradeArchive: return "UpgradeArchive";
    }
    return "UnknownDownloadFailStep";
}

}  // namespace webinstaller
