#include "products/web-installer/Engine/CorlithSetupManager.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "Core/LogMacros.h"
#include "Utilities/FileUtils.h"
#include "platform/system/FileManager.h"
#include "platform/system/HeldLock.h"
#include "platform/system/Path.h"
#include "platform/system/Url.h"
#include "products/web-installer/Engine/IInstallerUtils.h"

namespace webinstaller {
namespace {

const char kInstallSuccessful[] = "Install successful.";
const char kDefaultClientUrl[] = "halvo://";
const char kMask[] = "********";
const int kRunningChecks = 3;

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The first pair's name carries the meeting page's own address (the core splits the whole
// meeting URL into pairs, so its host, path and meeting id join that name), escaped in the
// launch query: a name that, unescaped, holds any part of an address is hidden like a value.
bool nameCarriesAddress(const std::string& name) {
    std::string unescaped;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%' && i + 2 < name.size() && isHexDigit(name[i + 1]) && isHexDigit(name[i + 2])) {
            unescaped += static_cast<char>(std::stoi(name.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            unescaped += name[i];
        }
    }
    return unescaped.find_first_of("/:?#@%") != std::string::npos;
}

// The launch query carries the meeting data and the join token ("jt"): a log line keeps the
// names of its pairs and hides every value. A piece without "=" may itself be a value and is
// hidden whole; so is a text without a query, which is then taken as pairs throughout.
std::string maskedQuery(const std::string& text) {
    const size_t question = text.find('?');
    const size_t start = question == std::string::npos ? 0 : question + 1;
    // Whatever comes before the query is an address too.
    std::string masked = text.substr(0, start);
    if (start > 0 && nameCarriesAddress(text.substr(0, start - 1))) masked = std::string(kMask) + "?";
    size_t position = start;
    for (;;) {
        size_t end = text.find('&', position);
        if (end == std::string::npos) end = text.size();
        const std::string piece = text.substr(position, end - position);
        const size_t equals = piece.find('=');
        if (equals == std::string::npos) {
            if (!piece.empty()) masked += kMask;
        } else {
            const std::string name = piece.substr(0, equals);
            masked += (nameCarriesAddress(name) ? std::string(kMask) : name) + "=";
            if (equals + 1 < piece.size()) masked += kMask;
        }
        if (end >= text.size()) break;
        masked += '&';
        position = end + 1;
    }
    return masked;
}

std::string orUnknown(const std::string& text) { return text.empty() ? std::string("unknown") : text; }

// A name that stays inside the folder it is joined to.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

CorlithSetupManager::CorlithSetupManager(std::shared_ptr<IWebInstallerTelemetry> telemetry,
                                         std::shared_ptr<IInstallerUtils> installerUtils)
    : mInstallerUtils(std::move(installerUtils)),
      mFileUtils(std::make_shared<FileUtils>()),
      mTelemetry(std::move(telemetry)),
      mPause([] { std::this_thread::sleep_for(std::chrono::seconds(1)); }) {}

CorlithSetupManager::~CorlithSetupManager() = default;

void CorlithSetupManager::setPauseForTesting(std::function<void()> pause) { mPause = std::move(pause); }

ICorlithSetupManager::InstallationStatus CorlithSetupManager::getInstalledStatus() {
    const auto application =
        mInstallerUtils ? mInstallerUtils->installedApplicationPath(kClientBundleIdentifier) : std::nullopt;
    if (!application) {
        // An applications folder that could not be read may hold the client.
        if (mInstallerUtils && !mInstallerUtils->canSearchApplications(kClientBundleIdentifier)) {
            CORLITH_LOG_ERROR("Could not search the applications folders for an installed client");
            return {kInstallationUnknown, 0};
        }
        return {kNotInstalled, 0};
    }
    CORLITH_LOG_INFO("Found Halvo is already installed at: " << *application);
    return {kInstalledByUser, 0};
}

OperationResult CorlithSetupManager::installMinimalInstaller(const std::string&, const std::string&) {
    return OperationResult(TelemetryResultCodes::Success, kInstallSuccessful, 0);
}

OperationResult CorlithSetupManager::installAppBundle(const std::string&) {
    return OperationResult(TelemetryResultCodes::Success, kInstallSuccessful, 0);
}

std::string CorlithSetupManager::getMinimalInstallerExtension() { return {}; }

std::string CorlithSetupManager::getArchiveExtension() { return ".7z"; }

std::string CorlithSetupManager::getExtractionDestination(const std::string&) {
    const auto destination = mInstallerUtils ? mInstallerUtils->downloadDestinationPath() : std::nullopt;
    if (destination && !destination->empty()) return *destination;
    CORLITH_LOG_ERROR("Failed to locate a valid extraction destination");
    return {};
}

ICorlithSetupManager::LaunchOutcome CorlithSetupManager::launchHalvo(const std::string& launchQuery) {
    // The query reaches the client as one C-string argument, so it ends at a zero byte.
    const std::string arguments = launchQuery.substr(0, launchQuery.find('\0'));

    std::error_code error;
    std::string attempt;
    int processId = 0;
    const auto application = mInstallerUtils ? mInstallerUtils->appDestinationPath() : std::nullopt;
    if (application) {
        CORLITH_LOG_INFO("Launch app: " << *application << " with args: " << maskedQuery(arguments));
        attempt = "The application could not be started";
        error = mWorkspace.openApplication(
            *application, mInstallerUtils->workspaceLaunchConfigurationArguments(arguments), processId);
    } else {
        CORLITH_LOG_INFO("Launch already installed app with args: " << maskedQuery(arguments));
        auto url = mInstallerUtils ? mInstallerUtils->launchQuery(arguments) : std::nullopt;
        if (!url || !platform::isOpenableUrl(*url)) url = kDefaultClientUrl;
        // The client found and checked as installed is the one started, by its path: whatever
        // else declares the scheme (a program another user placed) never gets the meeting.
        const auto installed =
            mInstallerUtils ? mInstallerUtils->installedApplicationPath(kClientBundleIdentifier) : std::nullopt;
        if (installed) {
            attempt = "The application could not be started";
            error = mWorkspace.openApplication(*installed, {*url}, processId);
        } else {
            attempt = "No installed application was found";
            error = std::make_error_code(std::errc::no_such_file_or_directory);
        }
    }

    if (mInstallerUtils) mInstallerUtils->deleteInstallerDMG();

    if (!error) return {true, 0};
    CORLITH_LOG_ERROR("Failed to launch the app - error: " << attempt << ", reason: " << orUnknown(error.message()));
    return {false, error.value()};
}

bool CorlithSetupManager::cleanUpDownloadPart(const std::string&, const std::string&, const std::string&) {
    return false;
}

bool CorlithSetupManager::cleanUpInstallPart(const std::string&, const std::string&, const std::string&) {
    return false;
}

bool CorlithSetupManager::finalizeInstallation() { return true; }

bool CorlithSetupManager::cleanUpMinimalInstallerDownloadPart(const std::string& downloadFolder,
                                                              const std::string& minimalInstallerFileName) {
    return removeDownloadedFile(downloadFolder, minimalInstallerFileName);
}

// No minimal installer is ever installed here: there is never anything of one to clean.
bool CorlithSetupManager::cleanUpMinimalInstallerInstallPart(const std::string&, const std::string&) { return true; }

std::string CorlithSetupManager::ownDownloadFolder(const std::string& folder) const {
    const auto own = mInstallerUtils ? mInstallerUtils->downloadDestinationPath() : std::nullopt;
    if (!own || own->empty() ||
        platform::path::withoutTrailingSeparators(folder) != platform::path::withoutTrailingSeparators(*own)) {
        CORLITH_LOG_ERROR("Refusing to clean up a folder that is not the installer's download folder");
        return {};
    }
    return platform::path::withoutTrailingSeparators(*own);
}

bool CorlithSetupManager::removeDownloadedFile(const std::string& downloadFolder, const std::string& fileName) const {
    if (fileName.empty()) return true;  // nothing was downloaded
    const std::string folder = ownDownloadFolder(downloadFolder);
    if (folder.empty() || !isPlainName(fileName)) return false;
    const std::string file = platform::path::join(folder, fileName);
    // Only nothing there is nothing to remove: a file that cannot be examined may be there.
    if (platform::FileManager::ownerOf(file) == platform::ItemOwner::NoItem) return true;
    const std::error_code removed = platform::FileManager::removeItem(file);
    if (removed) CORLITH_LOG_WARN("Could not remove the downloaded file " << fileName << ": " << removed.message());
    return !removed;
}

bool CorlithSetupManager::cleanUpAppBundleDownloadPart(const std::string& downloadFolder,
                                                       const std::string& archiveFileName) {
    return removeDownloadedFile(downloadFolder, archiveFileName);
}

bool CorlithSetupManager::cleanUpAppBundleInstallPart(const std::string& extractionDestination) {
    const std::string folder = ownDownloadFolder(extractionDestination);
    if (folder.empty()) return false;
    const auto entries = platform::FileManager::listFolder(folder);
    if (!entries) return false;
    // The archive beside the extraction stays: a retried extraction takes it again.
    const std::string extension = getArchiveExtension();
    bool cleaned = true;
    for (const platform::FolderEntry& entry : *entries) {
        if (!entry.isFolder && platform::path::endsWith(entry.name, extension)) continue;
        // The mark that tells the folder from one the user made stays while the folder does.
        if (platform::isHeldFolderMark(entry.name)) continue;
        const std::error_code removed = platform::FileManager::removeItem(platform::path::join(folder, entry.name));
        if (removed) {
            CORLITH_LOG_WARN("Could not remove what an extraction left: " << removed.message());
            cleaned = false;
        }
    }
    return cleaned;
}

std::string CorlithSetupManager::getPlatformName() { return "mac"; }

std::string CorlithSetupManager::getInstalledVersion() {
    const auto version =
        mInstallerUtils ? mInstallerUtils->getAlreadyInstalledClientVersion(kClientBundleIdentifier) : std::nullopt;
    if (!version) {
        CORLITH_LOG_ERROR("Unable to find an installed version of the client");
        return {};
    }
    CORLITH_LOG_INFO("Found Halvo client version [" << *version << "] already installed");
    return *version;
}

std::optional<std::string> CorlithSetupManager::getInstalledArchitecture() {
    auto architecture = mInstallerUtils ? mInstallerUtils->getAlreadyInstalledClientArchitecture() : std::nullopt;
    if (architecture) CORLITH_LOG_INFO("Found architecture [" << *architecture << "] for installed client");
    return architecture;
}

bool CorlithSetupManager::closeAlreadyRunningApp() {
    // Processes that could not be listed may include a running client: nothing is known to
    // have ended.
    const auto listRunning = [&](std::vector<platform::RunningApplication>& running) {
        const std::error_code error = mWorkspace.runningApplications(kClientBundleIdentifier, running);
        if (error) CORLITH_LOG_ERROR("Could not list the running processes: " << error.message());
        return !error;
    };
    std::vector<platform::RunningApplication> running;
    if (!listRunning(running)) return false;
    if (running.empty()) return true;
    for (const auto& application : running) {
        CORLITH_LOG_INFO("Termiante running client: '" << application.bundlePath << "'");
        mWorkspace.terminate(application);
    }
    for (int check = 0; check < kRunningChecks; ++check) {
        mPause();
        if (listRunning(running) && running.empty()) return true;
    }
    return false;
}

bool CorlithSetupManager::supportsMinimalInstaller() { return false; }

bool CorlithSetupManager::isUpgradeDisabled() { return false; }

bool CorlithSetupManager::isOSSupported() { return true; }

std::shared_ptr<IFileUtils> CorlithSetupManager::getFileUtils() { return mFileUtils; }

}  // namespace webinstaller
