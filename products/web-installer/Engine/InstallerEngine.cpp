/*
 * Builds the installer's objects in dependency order and hands them shared references to one
 * another. The constructor makes what needs only the core framework, attachInstallerUtils adds the
 * setup manager, and assemble puts the installer core, the download manager and the state machine
 * on top of both. A non-null mSetupManager or mStateMachine marks its step as done, so the
 * pointers behind the getters also enforce the order of the calls. No installation begins here:
 * starting the state machine is left to the caller.
 */
#include "products/web-installer/Engine/InstallerEngine.h"

#include <stdexcept>

#include "Adapters/UpgradeAdapter/UpgradeAdapter.h"
#include "Core/Handle.h"
#include "Core/ICoreFramework.h"
#include "Utilities/FileUtils.h"
#include "products/web-installer/Engine/CorlithSetupManager.h"
#include "products/web-installer/Engine/DownloadManager.h"
#include "products/web-installer/Engine/DownloadManagerPlatformConfig.h"
#include "products/web-installer/Engine/IInstallerUtils.h"
#include "products/web-installer/Engine/InstallerCore.h"
#include "products/web-installer/Engine/InstallerStateMachine.h"
#include "products/web-installer/Engine/PerformanceMetricRecord.h"
#include "products/web-installer/Engine/WebInstallerTelemetry.h"

namespace webinstaller {

InstallerEngine::InstallerEngine(std::shared_ptr<ICoreFramework> coreFramework)
    : mCoreFramework(std::move(coreFramework)) {
    // The parameter has been moved from by now, so the member is what must be tested.
    if (!mCoreFramework) throw std::invalid_argument("The installer engine needs a core framework");
    mUpgradeAdapter = std::make_shared<UpgradeAdapter>(corlith::handle<ICoreFramework>(mCoreFramework));
    mPerformanceRecord = std::make_shared<PerformanceMetricRecord>();
    mTelemetry =
        std::make_shared<WebInstallerTelemetry>(mCoreFramework, mPerformanceRecord, std::string(), std::string());
    mTelemetry->init();
}

InstallerEngine::~InstallerEngine() = default;

void InstallerEngine::attachInstallerUtils(std::shared_ptr<IInstallerUtils> installerUtils) {
    if (!installerUtils) throw std::invalid_argument("The installer engine needs installation utilities");
    if (mSetupManager) throw std::logic_error("The installation utilities are attached already");
    mInstallerUtils = std::move(installerUtils);
    // Assigned last: if the construction throws, mSetupManager stays null and the call can be
    // repeated.
    mSetupManager = std::make_shared<CorlithSetupManager>(mTelemetry, mInstallerUtils);
}

void InstallerEngine::assemble(const Settings& settings) {
    if (!mSetupManager) throw std::logic_error("The installation utilities must be attached first");
    if (mStateMachine) throw std::logic_error("The installer engine is assembled already");
    if (settings.downloadFolder.empty()) throw std::invalid_argument("The installer engine needs a download folder");

    // The core joins names to the folder as they are: it must end in the separator.
    std::string downloadFolder = settings.downloadFolder;
    // back() needs a non-empty string, which the check above ensures. "/tmp/a" becomes "/tmp/a/";
    // "/tmp/a/" stays as it is.
    if (downloadFolder.back() != '/') downloadFolder += '/';
    auto core = std::make_shared<InstallerCore>(std::make_shared<FileUtils>(), mSetupManager, mPerformanceRecord,
                                                nullptr, downloadFolder, settings.channel, false);
    core->setInstallerStartTimeMetric(settings.startTime);

    auto downloads = std::make_shared<DownloadManager>(
        mTelemetry, DownloadManagerPlatformConfig{"", "osx", "", "min-version"}, false);
    downloads->init(mCoreFramework, mUpgradeAdapter, mSetupManager);
    core->init(downloads, mTelemetry, settings.meetingData);

    auto machine = std::make_shared<InstallerStateMachine>(settings.installMode);
    machine->init(core, mTelemetry);

    // The members are filled only once all three objects are built and initialised, so a throw
    // above leaves mStateMachine null and assemble can be called again.
    mInstallerCore = std::move(core);
    mDownloadManager = std::move(downloads);
    mStateMachine = std::move(machine);
}

}  // namespace webinstaller
