// Set-up, meeting data, result reporting and the launch. The steps are in
// InstallerCoreSteps.cpp.

#include "products/web-installer/Engine/InstallerCore.h"

#include <cpprest/json.h>

#include <chrono>
#include <exception>

#include "Core/Assert.h"
#include "Core/Guid.h"
#include "Core/IFileUtils.h"
#include "Core/LogMacros.h"
#include "Core/Result.h"
#include "Utilities/Base64.h"
#include "Utilities/JsonUtils.h"
#include "Utilities/UriUtils.h"
#include "products/web-installer/Engine/ICorlithSetupManager.h"
#include "products/web-installer/Engine/IDownloadManager.h"
#include "products/web-installer/Engine/IInstallerCodeTranslator.h"
#include "products/web-installer/Engine/IWebInstallerTelemetry.h"
#include "products/web-installer/Engine/InstallContext.h"

namespace webinstaller {

namespace {

// Sets the core up, prepares the meeting data for the client's launch and carries results to
// telemetry and the caller's callbacks. init splits the meeting URL into pairs and may override
// the release channel; launchHalvo works on a copy of those pairs, adds the time metrics under jt
// and passes the composed query to the setup manager. The steps write their times into the shared
// metric record, which the launch turns into JSON. init must finish before a step starts on
// another thread, because the pairs and the two service pointers it sets are not under the mutex.
constexpr const char* kReleaseChannelKey = "rc";
constexpr const char* kCorrelationIdKey = "cr";
constexpr const char* kJoinTimesKey = "jt";
constexpr int64_t kMicrosecondsPerSecond = 1000000;
constexpr const char* kMask = "********";

int64_t nowInMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string serialize(const web::json::value& value) { return value.serialize(); }

}  // namespace

// A null metricRecord is replaced by a fresh one, so the steps write their times without checking.
// codeTranslator may be null: reportTelemetry then passes codes on unchanged.
InstallerCore::InstallerCore(std::shared_ptr<IFileUtils> fileUtils,
                             std::shared_ptr<ICorlithSetupManager> corlithSetupManager,
                             std::shared_ptr<PerformanceMetricRecord> metricRecord,
                             std::shared_ptr<IInstallerCodeTranslator> codeTranslator,
                             const std::string& downloadFolder, const std::string& releaseChannel,
                             bool shouldDownloadMinimalInstaller)
    : mFileUtils(std::move(fileUtils)),
      mCorlithSetupManager(std::move(corlithSetupManager)),
      mCodeTranslator(std::move(codeTranslator)),
      mDownloadFolder(downloadFolder),
      mReleaseChannel(releaseChannel),
      mMetricRecord(metricRecord ? std::move(metricRecord) : std::make_shared<PerformanceMetricRecord>()),
      mShouldDownloadMinimalInstaller(shouldDownloadMinimalInstaller) {
    CORLITH_ASSERT(mFileUtils);
    CORLITH_ASSERT(mCorlithSetupManager);
}

// The progress thread's function uses this object through a plain pointer, so the thread must end
// before the members are destroyed.
InstallerCore::~InstallerCore() { stopProgressThread(); }

void InstallerCore::init(std::shared_ptr<IDownloadManager> downloadManager,
                         std::shared_ptr<IWebInstallerTelemetry> webInstallerTelemetry,
                         const std::string& meetingData) {
    CORLITH_ASSERT(downloadManager);
    CORLITH_ASSERT(webInstallerTelemetry);
    mDownloadManager = std::move(downloadManager);
    mWebInstallerTelemetry = std::move(webInstallerTelemetry);

    // With the prefix ending in "?", the whole meeting URL up to a "#" reads as the query:
    // its own address and "?" become the start of the first pair's name.
    UriUtils::UriDetails details;
    // When the split fails the pairs stay as they were, which on a first call means empty, and the
    // launch then goes without a query.
    if (UriUtils::decomposeUri("halvo://?" + meetingData, details)) {
        mMeetingData = details.query;
    }
    if (mWebInstallerTelemetry) mWebInstallerTelemetry->setQueryParams(mMeetingData);

    for (const auto& [key, value] : mMeetingData) {
        // The values identify the meeting and its participant, and the first pair's name
        // carries the meeting page's own address (it joins the name when the query is
        // split): they are hidden here, where they are logged. Registering them with the
        // logger instead would hide every later occurrence of their text, common words too.
        const bool keyCarriesAddress = key.find_first_of("/:") != std::string::npos;
        CORLITH_LOG_INFO("Embedded meeting data:" << (keyCarriesAddress ? kMask : key) << ": "
                                                  << (value.empty() ? "" : kMask));
    }

    // Without a usable rc the channel given to the constructor stays. The download steps read the
    // channel when they start, so this has to come before them.
    const std::string channel = getChannelMapping(mMeetingData);
    if (!channel.empty()) {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleaseChannel = channel;
    }
}

void InstallerCore::initCallbacksEx(const std::function<void(int)>& progress,
                                    const std::function<void(TelemetryResultCodes)>& error) {
    std::lock_guard<std::mutex> lock(mMutex);
    mDownloadProgressCallback = progress;
    mErrorCallback = error;
}

OperationResult InstallerCore::launchHalvo() const {
    mMetricRecord->launchTime = nowInMicroseconds();

    std::string launchQuery;
    if (!mMeetingData.empty()) {
        // The stored pairs stay as embedded, so a second launch starts from them again and not
        // from a replaced id or an extended jt.
        std::map<std::string, std::string> meetingData = mMeetingData;
        auto correlationId = meetingData.find(kCorrelationIdKey);
        // The client joins with the same correlation id as a fresh install would only when
        // this run installed it; an untouched installation gets a join of its own.
        if (mPriorInstallation == 0 && correlationId != meetingData.end()) {
            // Example: a client that was already up to date leaves mPriorInstallation at 0 and
            // gets a new id here. A new installation or a found upgrade makes it 1, an undecided
            // check leaves it at -1, and both keep the embedded id.
            correlationId->second = corlith::guid::generateGuidString();
            CORLITH_LOG_INFO(
                "Halvo already installed. Replaced embedded correlationId with: " << correlationId->second);
            if (mWebInstallerTelemetry) mWebInstallerTelemetry->setQueryParams(meetingData);
        }
        addJoinMeetingTimeMetrics(meetingData);

        UriUtils::UriDetails details;
        details.query = meetingData;
        if (!UriUtils::composeUri(details, launchQuery)) {
            CORLITH_LOG_WARN("Could not compose the launch query from the meeting data");
        }
        if (mAppBundleUnpacked) mCorlithSetupManager->finalizeInstallation();
    }

    // The running client is closed only when a bundle was unpacked and a newer version was found;
    // otherwise the short circuit leaves it open. If it cannot be closed, nothing is launched.
    if (mAppBundleUnpacked && mNewerVersionFound && !closeAlreadyRunningApp()) {
        return OperationResult(TelemetryResultCodes::HalvoLaunchFailed, "Could not close already running Halvo app", 0);
    }
    const ICorlithSetupManager::LaunchOutcome outcome = mCorlithSetupManager->launchHalvo(launchQuery);
    if (outcome.first) return OperationResult(TelemetryResultCodes::Success, std::string(), 0);
    return OperationResult(TelemetryResultCodes::HalvoLaunchFailed, "Failed to launch Halvo", outcome.second);
}

bool InstallerCore::shouldDownloadMinimalInstaller() const { return mShouldDownloadMinimalInstaller; }

bool InstallerCore::supportsMinimalInstaller() const { return mCorlithSetupManager->supportsMinimalInstaller(); }

void InstallerCore::setInstallerStartTimeMetric(const TimePoint& startTime) {
    mMetricRecord->installerStartTime = startTime.time_since_epoch().count();
}

bool InstallerCore::closeAlreadyRunningApp() const { return mCorlithSetupManager->closeAlreadyRunningApp(); }

bool InstallerCore::isOSSupported() const { return mCorlithSetupManager->isOSSupported(); }

// Without telemetry this returns at once, so the error callback is not reached either. With it,
// the context is updated first so that the result is sent with it, and only a failure goes on to
// reportError.
void InstallerCore::reportTelemetry(const OperationResult& result, const PerformanceMetricRecord&) const {
    if (!mWebInstallerTelemetry) return;
    InstallContext context;
    context.writePermissionsCheckPassed = result.writePermissionsCheckPassed;
    context.anotherInstallationWasInProgress = result.anotherInstallationInProgress;
    context.disableMSIRegKeyValue = result.firstRegistryValue;
    context.disableUserInstallsRegKeyValue = result.secondRegistryValue;
    mWebInstallerTelemetry->updateContext(context);

    if (result.succeeded()) {
        mWebInstallerTelemetry->sendResult(corlith::Result::SuccessfulResult(0), result.secondaryCode, 0);
        return;
    }
    int32_t code = result.code;
    // Telemetry and the error callback get the same translated code, so the callback can receive a
    // value other than the one in result.
    if (mCodeTranslator) code = mCodeTranslator->translate(code, result.secondaryCode);
    mWebInstallerTelemetry->sendResult(corlith::Result::FailedResult(code, result.message, std::string()),
                                       result.secondaryCode, 0);
    reportError(static_cast<TelemetryResultCodes>(code));
}

std::string InstallerCore::getChannelMapping(const std::map<std::string, std::string>& meetingData) {
    const auto found = meetingData.find(kReleaseChannelKey);
    // The value must be exactly one character: 3 gives green, while 12, an empty value or 5 gives
    // an empty string, and init then leaves the channel alone.
    if (found == meetingData.end() || found->second.size() != 1) return std::string();
    switch (found->second[0]) {
        case '0': return "blue";
        case '1':
        case '2': return "purple";
        case '3': return "green";
        case '4': return "gold";
        default: return std::string();
    }
}

web::json::value InstallerCore::getInstallerTimeMetricsJSON() const {
    const PerformanceMetricRecord& record = *mMetricRecord;
    // The two moments are divided by 1000000 and cut to whole numbers, so a launchTime of 5500000
    // gives 5; the durations go out as recorded. ft is mPriorInstallation: -1, 0 or 1.
    return JsonUtils::make_json_object(
        "dt0", static_cast<long long>(record.installerStartTime / kMicrosecondsPerSecond), "dt1",
        static_cast<long long>(record.getAppMetadataTime), "dt2", static_cast<long long>(record.downloadMsiTime), "dt3",
        static_cast<long long>(record.installAppTime), "dt4", static_cast<long long>(record.downloadTime), "dt5",
        static_cast<long long>(record.decompressTime), "dt6",
        static_cast<long long>(record.launchTime / kMicrosecondsPerSecond), "ft",
        static_cast<int>(mPriorInstallation.load()));
}

void InstallerCore::addJoinMeetingTimeMetrics(std::map<std::string, std::string>& meetingData) const {
    const web::json::value metrics = getInstallerTimeMetricsJSON();
    auto joinTimes = meetingData.find(kJoinTimesKey);
    if (joinTimes == meetingData.end()) {
        meetingData[kJoinTimesKey] = Base64::URLEncode(serialize(metrics));
        return;
    }

    web::json::value extended;
    try {
        // A decoding or parsing exception leaves extended as JSON null, so the object test below
        // catches it together with valid JSON of another kind, such as a number.
        extended = web::json::value::parse(Base64::URLDecode(joinTimes->second));
    } catch (const std::exception& e) {
        CORLITH_LOG_WARN("Join-time metrics are not JSON: " << e.what());
    }
    if (!extended.is_object()) {
        // The client still gets the installer's own metrics; the unreadable ones are lost.
        CORLITH_LOG_WARN("Join-time metrics are not a JSON object; replacing them with the installer's");
        extended = metrics;
    } else {
        // The installer's members win and foreign ones stay: a jt holding x 1 and dt1 2, met by a
        // new dt1 of 9, ends up with x 1 and dt1 9.
        for (const auto& member : metrics.as_object()) extended[member.first] = member.second;
    }
    joinTimes->second = Base64::URLEncode(serialize(extended));
}

// The callback is copied under the lock and called after its release, so it may call methods that
// take mMutex without a deadlock. It runs on the reporting thread, which during an extraction can
// be the progress thread.
void InstallerCore::reportProgress(int percent) const {
    std::function<void(int)> callback;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        callback = mDownloadProgressCallback;
    }
    if (callback) callback(percent);
}

void InstallerCore::reportError(TelemetryResultCodes code) const {
    std::function<void(TelemetryResultCodes)> callback;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        callback = mErrorCallback;
    }
    if (callback) {
        callback(code);
    } else {
        CORLITH_LOG_ERROR("No error callback to report " << toString(code));
    }
}

// The weak pointer keeps a pending download from prolonging the core's life. It is empty, and the
// callback does nothing, when no shared_ptr owns the core.
std::function<void(TelemetryResultCodes)> InstallerCore::errorCallback() const {
    return [weakSelf = weak_from_this()](TelemetryResultCodes code) {
        if (auto self = weakSelf.lock()) self->reportError(code);
    };
}

// Null until a fetch has succeeded, so callers test it. The returned pointer keeps its manifest
// alive after the lock is gone.
std::shared_ptr<AppManifestInfo> InstallerCore::heldManifest() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mUpgradeInfoPtr;
}

std::string InstallerCore::archiveFileName() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mArchiveFileName;
}

std::string InstallerCore::minimalInstallerFileName() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMinimalInstallerFileName;
}

}  // namespace webinstaller
