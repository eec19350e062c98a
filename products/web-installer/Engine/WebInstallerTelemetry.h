#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "Core/Guid.h"
#include "Core/Handle.h"
#include "Network/Interfaces/RegionInfo.h"
#include "products/web-installer/Engine/DownloadFailStep.h"
#include "products/web-installer/Engine/IWebInstallerTelemetry.h"
#include "products/web-installer/Engine/PerformanceMetricRecord.h"

class ICoreFramework;
class ICorlithClient;
class IUniqueHWId;

namespace DomainUtils {
class IDomainInfo;
}

namespace network {
class INetworkManager;
struct RestRequest;
}  // namespace network

namespace web {
namespace json {
class value;
}
}  // namespace web

namespace webinstaller {

// Reports the installer's outcome to the metrics service: one "web-installer-telemetry-V2"
// event per result, and, when the meeting data carries a correlation id ("cr"), the call
// analyzer's "client.installer.start" and "client.installer.end" events beside it.
//
// Must be owned by a std::shared_ptr: response callbacks hold it weakly and do nothing once
// it is gone. The reported state (cached result, context, flags, meeting data) sits under
// one lock that is never held while a request is issued or a callback runs, so results may
// arrive from network threads while the main thread flushes. The performance record is the
// installer core's and is read without a lock.
class WebInstallerTelemetry : public IWebInstallerTelemetry,
                              public std::enable_shared_from_this<WebInstallerTelemetry> {
public:
    using EventTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

    WebInstallerTelemetry(const std::shared_ptr<ICoreFramework>& coreFramework,
                          const std::shared_ptr<PerformanceMetricRecord>& performanceRecord, std::string osName,
                          std::string osVersion);
    WebInstallerTelemetry(const WebInstallerTelemetry&) = delete;
    WebInstallerTelemetry& operator=(const WebInstallerTelemetry&) = delete;
    ~WebInstallerTelemetry() override;

    void init() override;
    void setQueryParams(const std::map<std::string, std::string>& params) override;
    void setGuestJoin(bool guestJoin) override;
    void setSilentInstallation(bool silent) override;
    void setCaller(const std::string& caller) override;
    void setRequestedInstallMode(const std::string& mode) override;
    void setAppBundleVersion(const std::string& version) override;
    void setSendMode(TelemetrySendMode mode) override;
    void sendResult(const corlith::Result& result, int errorCode, int httpStatusCode) override;
    void updateContext(const InstallContext& context) override;
    void flush(const std::function<void(bool)>& done) override;
    TelemetryResultCodes heldResultCode() const override;
    void doSendResult(const TelemetryResultCodes& code, const std::string& message, const int& errorCode,
                      int httpStatusCode, const InstallContext& context,
                      const std::function<void(bool)>& done) override;

    // The document of one call-analyzer event (`eventName`, which happened at `eventTime`),
    // from the meeting data and versions held now and a fresh event id; sends nothing.
    // `localClientVersion` is the installed client's, empty for none; `joinTimes` an object of
    // durations, or null for none.
    web::json::value callAnalyzerDocument(const std::string& eventName, const EventTime& eventTime,
                                          const TelemetryResultCodes& code, int errorCode,
                                          const web::json::value& joinTimes,
                                          const std::string& localClientVersion) const;
    void setRegionInfo(const network::RegionInfo& info);
    network::RegionInfo getRegionInfo() const;

private:
    // A consistent copy of everything an event reports besides the code, message and
    // numbers of the result being sent.
    struct ReportState {
        bool guestJoin = false;
        bool silent = false;
        std::string requestedInstallMode;
        std::string caller;
        std::map<std::string, std::string> queryParams;
        std::string appBundleVersion;
        InstallContext context;
        DownloadFailStep failedDownloadStep = DownloadFailStep::None;
        uint32_t retryCount = 0;
        std::string lastRetriedStep;

        std::string queryParam(const std::string& key) const;
    };

    // The result being sent and what was true when it was reported.
    struct CachedResult {
        TelemetryResultCodes code = TelemetryResultCodes::Success;
        std::string message;
        int errorCode = 0;
        int httpStatusCode = 0;
        InstallContext context;
    };

    PerformanceMetricRecord performanceRecord() const;

    // The three with mStateMutex held.
    ReportState reportState() const;
    void updateCachedResultDetails(const corlith::Result& result, int errorCode, int httpStatusCode);
    CachedResult cachedResult() const;

    // doSendResult with the state taken together with the result, so the event describes
    // one moment even while other threads keep reporting.
    void sendEvents(const ReportState& state, const TelemetryResultCodes& code, const std::string& message,
                    int errorCode, int httpStatusCode, const InstallContext& context,
                    const std::function<void(bool)>& done);

    // Result event.
    void sendReport(const ReportState& state, const TelemetryResultCodes& code, const std::string& message,
                    const PerformanceMetricRecord& record, int errorCode, int httpStatusCode,
                    const std::function<void(bool)>& done) const;
    web::json::value getTelemetryJson(const ReportState& state, const TelemetryResultCodes& code,
                                      const std::string& message, const PerformanceMetricRecord& record, int errorCode,
                                      int httpStatusCode, const std::shared_ptr<ICorlithClient>& client) const;
    web::json::value getTelemetryContext(const std::shared_ptr<ICorlithClient>& client) const;
    web::json::value getTelemetryFields(const ReportState& state, const TelemetryResultCodes& code,
                                        const std::string& message, const PerformanceMetricRecord& record,
                                        int errorCode, int httpStatusCode) const;
    void addOptionalTelemetryFields(const ReportState& state, web::json::value& fields) const;
    // Empty when the metrics service's address is not configured.
    std::optional<network::RestRequest> getMetricsRequest(const web::json::value& document) const;
    // A POST of `document` to the metrics service with the headers, without an access token
    // or the pinning check; empty (with an Error line) when the address is not configured.
    static std::optional<network::RestRequest> makeMetricsRequest(const web::json::value& document,
                                                                  const std::map<std::string, std::string>& headers);
    void executeMetricsRestRequest(const std::function<void(bool)>& done, const network::RestRequest& request) const;

    // Call-analyzer events: the document built, then posted.
    void sendCallAnalyzerReport(const ReportState& state, const std::string& eventName, const EventTime& eventTime,
                                const TelemetryResultCodes& code, int errorCode, const web::json::value& joinTimes,
                                const std::string& localClientVersion) const;
    web::json::value callAnalyzerDocument(const ReportState& state, const std::string& eventName,
                                          const std::string& timeText, const TelemetryResultCodes& code, int errorCode,
                                          const web::json::value& joinTimes,
                                          const std::string& localClientVersion) const;
    web::json::value callAnalyzerEvent(const ReportState& state, const std::string& eventName,
                                       const TelemetryResultCodes& code, int errorCode,
                                       const web::json::value& joinTimes, const std::string& localClientVersion) const;
    web::json::value callAnalyzerOrigin(const ReportState& state, const std::string& localClientVersion) const;
    // With the pre-login user id and `timeText` as its date; the answer is only logged.
    void postCallAnalyzerDocument(const web::json::value& document, const std::string& timeText) const;
    web::json::value getCallAnalyserJoinTimesJson(const PerformanceMetricRecord& record) const;
    std::string getHalvoSiteName(const ReportState& state) const;
    std::pair<std::string, std::string> parseBrowserParam(const ReportState& state) const;
    std::optional<std::tuple<int, int, int>> getInfoFromClientVersion(const std::string& version) const;
    std::string parseEnParam(const ReportState& state) const;
    std::string generateTimeString(const EventTime& time) const;

    std::shared_ptr<DomainUtils::IDomainInfo> mDomainInfo;
    std::shared_ptr<IUniqueHWId> mUniqueHWId;
    corlith::handle<ICoreFramework> mCoreFramework;
    corlith::handle<network::INetworkManager> mNetworkManager;
    const corlith::guid mSessionId;
    const std::shared_ptr<PerformanceMetricRecord> mPerformanceRecord;
    const std::string mOsName;
    const std::string mOsVersion;

    // Guards everything below it but the region info.
    mutable std::mutex mStateMutex;
    bool mGuestJoin = false;
    bool mSilentInstallation = false;
    std::string mRequestedInstallMode;
    std::string mCaller;
    std::map<std::string, std::string> mQueryParams;
    std::string mAppBundleVersion;
    TelemetrySendMode mSendMode = TelemetrySendMode::Immediate;
    TelemetryResultCodes mCachedResultCode = TelemetryResultCodes::Success;
    std::string mCachedMessage;
    InstallContext mContext;
    DownloadFailStep mFailedDownloadStep = DownloadFailStep::None;
    int32_t mCachedErrorCode = 0;
    int32_t mCachedHttpStatusCode = 0;
    uint32_t mRetryCount = 0;
    std::string mLastRetriedStep;
    // Set by the first flush that sends: the result leaves the process once.
    bool mFlushed = false;

    mutable std::mutex mRegionMutex;
    network::RegionInfo mRegionInfo;
};

}  // namespace webinstaller
