#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "products/web-installer/Engine/TelemetryResultCodes.h"

namespace webinstaller {

// The installer core's result record: what a launch or a setup-manager operation ended
// with, and what the core copies into the installer telemetry's install context. A plain
// value, copied freely.
struct OperationResult {
    OperationResult() = default;
    OperationResult(int32_t resultCode, std::string resultMessage, int32_t resultSecondaryCode = 0)
        : code(resultCode), secondaryCode(resultSecondaryCode), message(std::move(resultMessage)) {}
    OperationResult(TelemetryResultCodes resultCode, std::string resultMessage, int32_t resultSecondaryCode = 0)
        : OperationResult(static_cast<int32_t>(resultCode), std::move(resultMessage), resultSecondaryCode) {}

    bool succeeded() const { return code == static_cast<int32_t>(TelemetryResultCodes::Success); }

    // A TelemetryResultCodes value; 0 is success.
    int32_t code = 0;
    // A further number for telemetry (a platform error code, for example); 0 when none.
    int32_t secondaryCode = 0;
    // The failure's text; empty on success.
    std::string message;
    // Reported as "writePermissionsCheckPassed".
    std::optional<bool> writePermissionsCheckPassed;
    // Reported as "anotherInstallationWasInProgress".
    std::optional<bool> anotherInstallationInProgress;
    // Reported as "disableMSIRegKeyValue".
    std::optional<uint64_t> firstRegistryValue;
    // Reported as "disableUserInstallsRegKeyValue".
    std::optional<uint64_t> secondRegistryValue;
};

}  // namespace webinstaller
