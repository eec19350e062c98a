/*
 * Calls that matter to a test append to vectors under one mutex, and the read methods hand back
 * copies, so a test thread can inspect them while engine threads go on reporting. Only sendResult
 * signals the condition variable that waitForResults sleeps on; contexts, query parameters and
 * versions have no wait of their own. The overrides with empty bodies drop their input.
 */
#pragma once

// A stand-in for the installer telemetry that keeps what it is told: results, context
// updates, the meeting data and the app bundle versions. It can be made to throw on a send,
// as a telemetry whose store or network is gone does. Safe to call from several threads at
// once.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Result.h"
#include "products/web-installer/Engine/IWebInstallerTelemetry.h"

namespace engine_support {

class RecordingTelemetry : public webinstaller::IWebInstallerTelemetry {
public:
    // resultCode is the code carried inside the Result, while errorCode is the separate argument
    // given to sendResult; the two can differ. sendResult fills the fields by position, so a
    // change of their order must be made there too.
    struct SentResult {
        bool succeeded = false;
        int resultCode = 0;
        std::string message;
        std::string trackingId;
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
    void setAppBundleVersion(const std::string& version) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mVersions.push_back(version);
    }
    void setSendMode(webinstaller::TelemetrySendMode) override {}
    void sendResult(const corlith::Result& result, int errorCode, int httpStatusCode) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // This comes before the push, so a throwing send keeps no result and wakes no waiter. The
        // count drops before the throw, so the send after it is kept as usual.
        if (mThrowsLeft > 0) {
            --mThrowsLeft;
            throw std::runtime_error(mThrowMessage);
        }
        mResults.push_back({static_cast<bool>(result), result.errorCode(), result.message(), result.trackingId(),
                            errorCode, httpStatusCode});
        mChanged.notify_all();
    }
    void updateContext(const webinstaller::InstallContext& context) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mContexts.push_back(context);
    }
    // The callback is not called, so a caller that waits for it would not be released.
    void flush(const std::function<void(bool)>&) override {}
    webinstaller::TelemetryResultCodes heldResultCode() const override {
        std::lock_guard<std::mutex> lock(mMutex);
        // With nothing kept the answer is Success; otherwise the last result wins, so kept codes 0
        // then 7 give 7.
        if (mResults.empty()) return webinstaller::TelemetryResultCodes::Success;
        return static_cast<webinstaller::TelemetryResultCodes>(mResults.back().resultCode);
    }
    void doSendResult(const webinstaller::TelemetryResultCodes&, const std::string&, const int&, int,
                      const webinstaller::InstallContext&, const std::function<void(bool)>&) override {}

    // The next send throws std::runtime_error(message) instead of keeping the result.
    void throwOnNextSend(const std::string& message = "metrics store full") {
        std::lock_guard<std::mutex> lock(mMutex);
        // Set rather than added to: two calls before a send still cause one throw, with the later
        // message.
        mThrowsLeft = 1;
        mThrowMessage = message;
    }

    std::vector<SentResult> results() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mResults;
    }
    // True once `count` results have been kept; false when they did not come in time.
    bool waitForResults(size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mMutex);
        // The condition is tested before sleeping, so results kept earlier count and a count of 0
        // returns true at once. The wait releases the mutex, which lets sendResult get in.
        return mChanged.wait_for(lock, limit, [&] { return mResults.size() >= count; });
    }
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
    std::vector<std::string> versions() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mVersions;
    }

private:
    // Mutable so that the const read methods can lock it.
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    int mThrowsLeft = 0;
    std::string mThrowMessage;
    std::vector<std::string> mVersions;
    std::vector<SentResult> mResults;
    std::vector<webinstaller::InstallContext> mContexts;
    std::vector<std::map<std::string, std::string>> mQueryParams;
};

}  // namespace engine_support
