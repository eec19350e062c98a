#pragma once

// A stand-in for the engine bridge: records what the front end asks of it and reports
// states and progress from a thread of its own, as the engine does.

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/WebInstallerProxyDelegate.h"

class FakeWebInstallerProxy : public WebInstallerProxyDelegate {
public:
    void launchHalvo() override { calls.push_back("launchHalvo"); }
    void moveToInstallDirectory() override {
        calls.push_back("moveToInstallDirectory");
        if (duringTheMove) duringTheMove();
    }
    void downloadAndInstallHalvo(InstallerStateCallback state, InstallerProgressCallback progress) override {
        calls.push_back("downloadAndInstallHalvo");
        stateCallback = std::move(state);
        progressCallback = std::move(progress);
    }
    void didFailWithError(const FailureReason& reason) override {
        calls.push_back("didFailWithError");
        failures.push_back(reason);
    }
    void retryAfterFailure() override { calls.push_back("retryAfterFailure"); }
    void stopInstaller() override { calls.push_back("stopInstaller"); }
    void closeAfterShortDelay() override { calls.push_back("closeAfterShortDelay"); }
    bool isSilentInstall() override { return silent; }
    bool isSkipClientLaunch() override { return skipClientLaunch; }
    std::optional<FailureReason> startUpFailure() override { return failureAtStart; }

    // Engine side: each report comes from another thread.
    void reportState(WebInstallerState from, WebInstallerState to, FailureReason reason = {}) {
        auto callback = stateCallback;
        std::thread([=] { callback(from, to, reason); }).join();
    }
    void reportProgress(int32_t progress, WebInstallerState state) {
        auto callback = progressCallback;
        std::thread([=] { callback(progress, state); }).join();
    }

    int count(const std::string& call) const { return int(std::count(calls.begin(), calls.end(), call)); }

    bool silent = false;

    // Runs inside moveToInstallDirectory, as what the move itself hears would.

    std::function<void()> duringTheMove;
    bool skipClientLaunch = false;
    std::optional<FailureReason> failureAtStart;
    std::vector<std::string> calls;
    std::vector<FailureReason> failures;
    InstallerStateCallback stateCallback;
    InstallerProgressCallback progressCallback;
};
