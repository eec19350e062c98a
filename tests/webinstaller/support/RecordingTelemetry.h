/*
 * Appends incoming telemetry reports to in-memory vectors and hands them back as copies, so a
 * caller can check what was reported and in which order. One mutex guards all three vectors, and
 * both the recording overrides and the getters take it. The remaining overrides do nothing, so
 * calls to them leave no trace.
 */
#pragma once

// A stand-in for the installer telemetry that keeps what the engine reports: results,
// context updates and the meeting data. Safe to call from several threads at once.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Core/Result.h"
#include "products/web-installer/common/IWebInstallerTelemetry.h"

namespace engine_support {

class RecordingTelemetry : public webinstaller::IWebInstallerTelemetry {
public:
    struct SentResult {
        bool succeeded = false;
        // Taken from the Result object's own errorCode(), whereas errorCode below is the separate
        // argument passed to sendResult.
        int resultCode = 0;
        std::string message;
        int errorCode = 0;
        int httpStatusCode = 0;
    };

    void init() override {}
    void setQueryParams(const std::map<std::string, std::string>& params) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueryParams.push_back(params);
    }
    void setGuestJoin(bool) override {}
    void setSilentInstallation(bool) override {}
    void setCaller(const std::string&) override {}
    void setRequestedInstallMode(const std::string&) override {}
    void setAppBundleVersion(const std::string&) override {}
    void setSendMode(webinstaller::TelemetrySendMode) override {}
    void sendResult(const corlith::Result& result, int errorCode, int httpStatusCode) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // The values fill SentResult by position, so their order must match the field order;
        // swapping two of the ints would still compile.
        mResults.push_back({static_cast<bool>(result), result.errorCode(), result.message(), errorCode, httpStatusCode});
    }
    void updateContext(const webinstaller::InstallContext& context) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mContexts.push_back(context);
    }
    // The callback is dropped without being called, so code that waits for it gets no completion.
    void flush(const std::function<void(bool)>&) override {}
    // Results sent this way are not recorded and do not show up in results().
    void doSendResult(const webinstaller::TelemetryResultCodes&, const std::string&, const int&, int,
                      const webinstaller::InstallContext&, const std::function<void(bool)>&) override {}

    std::vector<SentResult> results() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mResults;
    }
    // Keeps call order and duplicates: results with codes 0, 5, 5 give {0, 5, 5}.
    std::vector<int> resultCodes() const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<int> codes;
        for (const auto& result : mResults) codes.push_back(result.resultCode);
        return codes;
    }
    std::vector<webinstaller::InstallContext> contexts() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mContexts;
    }
    std::vector<std::map<std::string, std::string>> queryParams() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mQueryParams;
    }

private:
    // Mutable so that the const getters can lock it.
    mutable std::mutex mMutex;
    std::vector<SentResult> mResults;
    std::vector<webinstaller::InstallContext> mContexts;
    std::vector<std::map<std::string, std::string>> mQueryParams;
};

}  // namespace engine_support
