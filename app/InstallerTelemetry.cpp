/*
 * Passes the front end's failures and its write check to the engine's telemetry without letting a
 * telemetry exception reach the installation. A failure is counted, given a code from 200 upwards
 * and sent as a failed result; the write check travels in an install context instead.
 */
#include "app/InstallerTelemetry.h"

#include <exception>

#include "Core/LogMacros.h"
#include "Core/Result.h"
#include "products/web-installer/Engine/IWebInstallerTelemetry.h"
#include "products/web-installer/Engine/InstallContext.h"

namespace {
constexpr int32_t kFrontEndCodeBase = 200;
// Must name the last enumerator: a code added after it would be reported as plain 200.
constexpr int64_t kHighestFrontEndCode = static_cast<int64_t>(FrontEndFailureCode::UnknownReleaseChannel);
}  // namespace

InstallerTelemetry::InstallerTelemetry(std::shared_ptr<webinstaller::IWebInstallerTelemetry> webInstallerTelemetry)
    : mWebInstallerTelemetry(std::move(webInstallerTelemetry)) {}

int32_t InstallerTelemetry::mapInstallerErrorCode(int64_t code) {
    // The range is checked in 64 bits before narrowing, so a huge value cannot wrap into it. 21
    // gives 221, while 0, 22 and -1 give 200.
    if (code >= 1 && code <= kHighestFrontEndCode) return kFrontEndCodeBase + static_cast<int32_t>(code);
    return kFrontEndCodeBase;
}

void InstallerTelemetry::sendWritePermissionsCheck(bool passed) {
    if (!mWebInstallerTelemetry) return;
    webinstaller::InstallContext context;
    context.writePermissionsCheckPassed = passed;
    try {
        mWebInstallerTelemetry->updateContext(context);
    } catch (const std::exception& exception) {
        CORLITH_LOG_ERROR("Exception thrown: " << exception.what());
    } catch (...) {
        CORLITH_LOG_ERROR("Unknown exception thrown");
    }
}

void InstallerTelemetry::sendTelemetryErrorCode(FrontEndFailureCode code, const std::string& message) {
    // Counted before the null check, so a step that compares counts sees its failure even with no
    // telemetry attached.
    ++mFailuresSent;
    if (!mWebInstallerTelemetry) return;
    const int32_t telemetryCode = mapInstallerErrorCode(static_cast<int64_t>(code));
    try {
        const corlith::Result result = corlith::Result::FailedResult(telemetryCode, message, std::string());
        mWebInstallerTelemetry->sendResult(result, telemetryCode, 0);
    } catch (const std::exception& exception) {
        CORLITH_LOG_ERROR("Exception thrown: " << exception.what());
    } catch (...) {
        CORLITH_LOG_ERROR("Unknown exception thrown");
    }
}
