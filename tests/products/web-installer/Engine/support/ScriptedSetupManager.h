/*
 * Answers the engine's setup questions from public fields or fixed values, without installing,
 * launching or deleting anything. Launch queries and close requests are recorded under a mutex and
 * read back through launches and closeRequests. The public fields are written by the test without
 * that mutex, so set them before another thread starts using the object.
 */
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "products/web-installer/Engine/ICorlithSetupManager.h"

namespace installer_testing {

// A setup manager whose answers the test sets; it records launches and what was installed.
class ScriptedSetupManager : public webinstaller::ICorlithSetupManager {
public:
    // The install methods leave this and installedVersion as they are, so a test that expects an
    // installed state afterwards must set it itself.
    InstallationStatus status{kNotInstalled, 0};
    std::string installedVersion;
    std::string extractionDestination;
    LaunchOutcome launchOutcome{true, 0};
    bool closesRunningApp = true;

    std::vector<std::string> launches() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLaunches;
    }
    int closeRequests() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCloseRequests;
    }

    InstallationStatus getInstalledStatus() override { return status; }
    webinstaller::OperationResult installMinimalInstaller(const std::string&, const std::string&) override {
        return {};
    }
    webinstaller::OperationResult installAppBundle(const std::string&) override {
        return webinstaller::OperationResult(0, "Install successful.");
    }
    std::string getMinimalInstallerExtension() override { return std::string(); }
    std::string getArchiveExtension() override { return ".7z"; }
    std::string getExtractionDestination(const std::string&) override { return extractionDestination; }
    LaunchOutcome launchHalvo(const std::string& launchQuery) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Kept before the outcome is returned, so a launch set to fail is listed as well.
        mLaunches.push_back(launchQuery);
        return launchOutcome;
    }
    // The general and minimal installer clean-ups report false, while the app bundle pair reports
    // true; a test that needs another answer must override them.
    bool cleanUpDownloadPart(const std::string&, const std::string&, const std::string&) override { return false; }
    bool cleanUpInstallPart(const std::string&, const std::string&, const std::string&) override { return false; }
    bool finalizeInstallation() override { return true; }
    bool cleanUpMinimalInstallerDownloadPart(const std::string&, const std::string&) override { return false; }
    bool cleanUpMinimalInstallerInstallPart(const std::string&, const std::string&) override { return false; }
    bool cleanUpAppBundleDownloadPart(const std::string&, const std::string&) override { return true; }
    bool cleanUpAppBundleInstallPart(const std::string&) override { return true; }
    std::string getPlatformName() override { return "linux"; }
    std::string getInstalledVersion() override { return installedVersion; }
    std::optional<std::string> getInstalledArchitecture() override { return std::nullopt; }
    bool closeAlreadyRunningApp() override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Counts requests, not successes: with closesRunningApp false, two calls still give 2.
        ++mCloseRequests;
        return closesRunningApp;
    }
    bool supportsMinimalInstaller() override { return false; }
    bool isUpgradeDisabled() override { return false; }
    bool isOSSupported() override { return true; }
    // There is no file utility object behind this, so code under test that dereferences the result
    // without a check would crash.
    std::shared_ptr<IFileUtils> getFileUtils() override { return nullptr; }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mLaunches;
    int mCloseRequests = 0;
};

}  // namespace installer_testing
