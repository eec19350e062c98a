#pragma once

#include <memory>
#include <string>

#include "products/web-installer/Engine/IInstallerCore.h"
#include "products/web-installer/Engine/InstallerState.h"

class ICoreFramework;
class UpgradeAdapter;

namespace webinstaller {

class CorlithSetupManager;
class DownloadManager;
class IInstallerUtils;
class InstallerCore;
class InstallerStateMachine;
class WebInstallerTelemetry;
struct PerformanceMetricRecord;

// The installer engine wired as one: the upgrade adapter, the performance record and the
// telemetry over the core framework; the setup manager over the installation utilities; then
// the installer core, the download manager and the state machine. The front end builds it in
// three steps because what it reads between them (the meeting data, the download folder, the
// release channel) needs the telemetry and the installation utilities already in place:
//
//   InstallerEngine engine(coreFramework);       // telemetry made and its region lookup begun
//   engine.attachInstallerUtils(utils);          // the setup manager over the utilities
//   engine.assemble(settings);                   // core, download manager, idle state machine
//
// The engine reaches HTTP only through the core framework's network manager. Each step runs
// once, in this order, on one thread; the getters may then be called from any thread and
// answer null for what is not made yet. The objects live as long as the engine or whoever
// else holds them.
class InstallerEngine {
public:
    struct Settings {
        // The folder the archive is downloaded and extracted into ("/" is added).
        std::string downloadFolder;
        std::string channel;
        // The meeting URL the launch carries; empty when there is none.
        std::string meetingData;
        RequestedInstallMode installMode = RequestedInstallMode::Default;
        IInstallerCore::TimePoint startTime;
    };

    // Throws std::invalid_argument without a core framework.
    explicit InstallerEngine(std::shared_ptr<ICoreFramework> coreFramework);
    ~InstallerEngine();
    InstallerEngine(const InstallerEngine&) = delete;
    InstallerEngine& operator=(const InstallerEngine&) = delete;

    // Throws std::invalid_argument without utilities and std::logic_error on a second call.
    void attachInstallerUtils(std::shared_ptr<IInstallerUtils> installerUtils);
    // Throws std::logic_error before attachInstallerUtils or on a second call, and
    // std::invalid_argument for an empty download folder.
    void assemble(const Settings& settings);

    const std::shared_ptr<ICoreFramework>& coreFramework() const { return mCoreFramework; }
    const std::shared_ptr<UpgradeAdapter>& upgradeAdapter() const { return mUpgradeAdapter; }
    const std::shared_ptr<PerformanceMetricRecord>& performanceRecord() const { return mPerformanceRecord; }
    const std::shared_ptr<WebInstallerTelemetry>& telemetry() const { return mTelemetry; }
    const std::shared_ptr<IInstallerUtils>& installerUtils() const { return mInstallerUtils; }
    const std::shared_ptr<CorlithSetupManager>& setupManager() const { return mSetupManager; }
    const std::shared_ptr<DownloadManager>& downloadManager() const { return mDownloadManager; }
    const std::shared_ptr<InstallerCore>& installerCore() const { return mInstallerCore; }
    const std::shared_ptr<InstallerStateMachine>& stateMachine() const { return mStateMachine; }

private:
    const std::shared_ptr<ICoreFramework> mCoreFramework;
    std::shared_ptr<UpgradeAdapter> mUpgradeAdapter;
    std::shared_ptr<PerformanceMetricRecord> mPerformanceRecord;
    std::shared_ptr<WebInstallerTelemetry> mTelemetry;
    std::shared_ptr<IInstallerUtils> mInstallerUtils;
    std::shared_ptr<CorlithSetupManager> mSetupManager;
    std::shared_ptr<DownloadManager> mDownloadManager;
    std::shared_ptr<InstallerCore> mInstallerCore;
    std::shared_ptr<InstallerStateMachine> mStateMachine;
};

}  // namespace webinstaller
