#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/InstallerTelemetryDelegate.h"

namespace webinstaller {
class IWebInstallerTelemetry;
}

// Hands the front end's failures to the installer telemetry as failed results. Front-end
// codes are numbered from 0; telemetry receives them above the engine's own codes, as 200
// plus the code. Callable from any thread (the telemetry guards itself).
class InstallerTelemetry : public InstallerTelemetryDelegate {
public:
    explicit InstallerTelemetry(std::shared_ptr<webinstaller::IWebInstallerTelemetry> webInstallerTelemetry);

    // Records a failed result with the mapped code and the message; a telemetry that can no
    // longer send is logged, never thrown through.
    void sendTelemetryErrorCode(FrontEndFailureCode code, const std::string& message) override;
    // Goes into the telemetry's install context as "writePermissionsCheckPassed".
    void sendWritePermissionsCheck(bool passed) override;

    // How many failures were handed on so far: a step of the front end learns from it
    // whether it failed.
    uint64_t failuresSent() const { return mFailuresSent.load(); }

    // 200 + code for the codes 1 to 21; 200 for every other value.
    static int32_t mapInstallerErrorCode(int64_t code);

private:
    std::shared_ptr<webinstaller::IWebInstallerTelemetry> mWebInstallerTelemetry;
    std::atomic<uint64_t> mFailuresSent{0};
};
