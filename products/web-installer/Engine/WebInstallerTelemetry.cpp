/*
 * Collects what the installer learns during a run and posts it to the metrics service. Setters,
 * updateContext and sendResult store state under mStateMutex; in immediate mode sendResult also
 * sends, otherwise the latest result waits for flush, which sends it once. The sending paths copy
 * the state under the lock, release it, and hand the copy to sendEvents, which builds the JSON and
 * issues the requests. The region sits under a lock of its own, filled by the answer to the
 * request that init starts. The object must be owned by a shared_ptr before init or a send,
 * because callbacks reach it through weak_from_this.
 */
#include "products/web-installer/Engine/WebInstallerTelemetry.h"

#include <exception>

#include <cpprest/json.h>

#include "Core/Assert.h"
#include "Core/ICoreFramework.h"
#include "Core/ICorlithClient.h"
#include "Core/LogMacros.h"
#include "Core/Result.h"
#include "Core/SourceLocation.h"
#include "Core/TimeUtils.h"
#include "Network/Interfaces/INetworkManager.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Requests/RestRequest.h"
#include "Utilities/DomainUtils.h"
#include "Utilities/HashUtils.h"
#include "Utilities/SystemUtilsOSUtils.h"
#include "Utilities/SystemUtilsProcessorUtils.h"
#include "Utilities/UniqueHWId.h"
#include "products/web-installer/Engine/MetricsServiceAddress.h"

namespace webinstaller {
namespace {

constexpr const char* kResultMetricName = "web-installer-telemetry-V2";
// Used for the result event and the call-analyzer events alike, since both build their request in
// makeMetricsRequest.
constexpr const char* kMetricsResourcePath = "clientmetrics-prelogin";
// The framework's own test builds report this version; their results must not reach the
// service.
constexpr const char* kSuppressedClientVersion = "1.0.0.1";

// Whole seconds of a millisecond duration; a negative one (a clock stepped back) counts
// as none rather than wrapping around to a huge unsigned number.
uint64_t wholeSeconds(int64_t milliseconds) {
    // The division drops the remainder, so 1999 ms counts as 1 second and 999 ms as 0.
    return milliseconds > 0 ? static_cast<uint64_t>(milliseconds / 1000) : 0;
}

web::json::value stringValue(const std::string& text) { return web::json::value::string(text); }

}  // namespace

// A missing key and a key with an empty value look the same to callers, so a single empty() test
// covers both.
std::string WebInstallerTelemetry::ReportState::queryParam(const std::string& key) const {
    auto found = queryParams.find(key);
    return found == queryParams.end() ? std::string() : found->second;
}

// A null framework gives an empty network handle instead of a null dereference in the initializer
// list. The session id is generated once here and stays constant, so the result events of this
// object share it, both as a field and in the request header.
WebInstallerTelemetry::WebInstallerTelemetry(const std::shared_ptr<ICoreFramework>& coreFramework,
                                             const std::shared_ptr<PerformanceMetricRecord>& performanceRecord,
                                             std::string osName, std::string osVersion)
    : mDomainInfo(std::make_shared<DomainUtils::DomainInfo>()),
      mUniqueHWId(std::make_shared<UniqueHWId>()),
      mCoreFramework(coreFramework),
      mNetworkManager(coreFramework ? corlith::handle<network::INetworkManager>(coreFramework->getNetworkManager())
                                    : corlith::handle<network::INetworkManager>()),
      mSessionId(corlith::guid::generateGuid()),
      mPerformanceRecord(performanceRecord),
      mOsName(std::move(osName)),
      mOsVersion(std::move(osVersion)) {
    // These checks cover only the moment of construction; methods that need the framework or the
    // network manager lock the handle again when they use it.
    CORLITH_ASSERT_MSG(!mCoreFramework.expired(), "mCoreFramework");
    CORLITH_ASSERT_MSG(!mNetworkManager.expired(), "mNetworkManager");
    CORLITH_ASSERT_MSG(mUniqueHWId != nullptr, "mUniqueHWId");
}

WebInstallerTelemetry::~WebInstallerTelemetry() = default;

// Starts the region lookup and returns without the answer. Until the answer arrives, getRegionInfo
// gives the default-constructed region, so an event sent early carries that region's country code.
void WebInstallerTelemetry::init() {
    std::weak_ptr<WebInstallerTelemetry> weakSelf = weak_from_this();
    // The callback holds a weak pointer, so a pending lookup does not prolong this object's life,
    // and an answer that comes after its end is dropped.
    mNetworkManager.lockOrThrow()->fetchRegionInfo(
        [weakSelf](const network::RegionInfo& info, const corlith::Result& result) {
            // A failed lookup leaves the stored region untouched; nothing here tries again.
            if (!result) return;
            if (auto self = weakSelf.lock()) self->setRegionInfo(info);
        });
}

// Replaces the whole map, so a key given in an earlier call and missing from this one is gone.
// Events already being sent are unaffected because they work on a ReportState copy.
void WebInstallerTelemetry::setQueryParams(const std::map<std::string, std::string>& params) {
    std::lock_guard<std::mutex> lock(mStateMutex);
    mQueryParams = params;
}

void WebInstallerTelemetry::setGuestJoin(bool guestJoin) {
    std::lock_guard<std::mutex> lock(mStateMutex);
    mGuestJoin = guestJoin;
}

void WebInstallerTelemetry::setSilentInstallation(bool silent) {
    std::lock_guard<std::mutex> lock(mStateMutex);
    mSilentInstallation = silent;
}

void WebInstallerTelemetry::setCaller(const std::string& caller) {
    std::lock_guard<std::mutex> lock(mStateMutex);
    mCaller = caller;
}

void WebInstallerTelemetry::setRequestedInstallMode(const std::string& mode) {
    std::lock_guard<std::mutex> lock(mStateMutex);
    mRequestedInstallMode = mode;
}

// Goes out only in the call-analyzer events, as the client version and the numbers parsed from it.
void WebInstallerTelemetry::setAppBundleVersion(const std::string& version) {
    std::lock_guard<std::mutex> lock(mStateMutex);
    mAppBundleVersion = version;
}

// Affects later calls only: switching to immediate mode does not send a result that is already
// held, and flush acts only while the mode is OnFlush.
void WebInstallerTelemetry::setSendMode(TelemetrySendMode mode) {
    std::lock_guard<std::mutex> lock(mStateMutex);
    mSendMode = mode;
}

// Runs from the lookup's callback, possibly while a send is building its document, hence a lock
// separate from mStateMutex.
void WebInstallerTelemetry::setRegionInfo(const network::RegionInfo& info) {
    std::lock_guard<std::mutex> lock(mRegionMutex);
    mRegionInfo = info;
}

// Returns a copy, so the caller reads it without holding the lock.
network::RegionInfo WebInstallerTelemetry::getRegionInfo() const {
    std::lock_guard<std::mutex> lock(mRegionMutex);
    return mRegionInfo;
}

// Merges into the held context instead of replacing it, so separate steps can each contribute what
// they found. A result already sent keeps the context as it was at that time.
void WebInstallerTelemetry::updateContext(const InstallContext& context) {
    std::lock_guard<std::mutex> lock(mStateMutex);
    mContext.merge(context);
}

// The code, message and two numbers are overwritten by each result, so the latest one wins, while
// the retry count, last retried step and failed download step accumulate over the run. For
// example, two retry results followed by Success leave the code at Success, mRetryCount at 2 and
// mLastRetriedStep at the second retry's message. The caller holds mStateMutex.
void WebInstallerTelemetry::updateCachedResultDetails(const corlith::Result& result, int errorCode,
                                                      int httpStatusCode) {
    mCachedResultCode = static_cast<TelemetryResultCodes>(result.errorCode());
    mCachedMessage = result.message();
    mCachedErrorCode = errorCode;
    mCachedHttpStatusCode = httpStatusCode;
    // The download step and the retries describe the whole run, so only the results that
    // change them touch them.
    switch (mCachedResultCode) {
        // A later download failure replaces the step, but nothing sets it back to None, so a run
        // that recovers still reports where a download last failed.
        case TelemetryResultCodes::FetchDownloadInfoFailed: mFailedDownloadStep = DownloadFailStep::DownloadInfo; break;
        case TelemetryResultCodes::MinimalInstallerDownloadFailed:
            mFailedDownloadStep = DownloadFailStep::MinimalInstaller;
            break;
        case TelemetryResultCodes::HalvoDownloadFailed: mFailedDownloadStep = DownloadFailStep::UpgradeArchive; break;
        case TelemetryResultCodes::RetryingInstallationStep:
            ++mRetryCount;
            // The state machine names the state it retries in the message.
            mLastRetriedStep = mCachedMessage;
            break;
        default: break;
    }
}

WebInstallerTelemetry::CachedResult WebInstallerTelemetry::cachedResult() const {
    return CachedResult{mCachedResultCode, mCachedMessage, mCachedErrorCode, mCachedHttpStatusCode, mContext};
}

// Caches the result in both modes, so heldResultCode is up to date even when the event leaves at
// once.
void WebInstallerTelemetry::sendResult(const corlith::Result& result, int errorCode, int httpStatusCode) {
    CachedResult cached;
    ReportState state;
    bool sendNow = false;
    {
        // Updating the cache and copying it share one critical section; with two, another thread's
        // result could slip in between and be sent in place of this one. The lock ends before
        // sendEvents, which reaches network code and must not run under it.
        std::lock_guard<std::mutex> lock(mStateMutex);
        updateCachedResultDetails(result, errorCode, httpStatusCode);
        cached = cachedResult();
        state = reportState();
        sendNow = mSendMode == TelemetrySendMode::Immediate;
    }
    if (sendNow) {
        // The empty braces pass an empty callback, so the outcome of an immediate send is only
        // logged.
        sendEvents(state, cached.code, cached.message, cached.errorCode, cached.httpStatusCode, cached.context, {});
        return;
    }
    // The result now waits in the cache for flush. Another sendResult before that replaces it, so
    // only the last result of the run is sent.
    CORLITH_LOG_INFO("Delaying result: " << result.errorCode() << " message:" << cached.message
                                         << " errorCode:" << errorCode);
}

// Sends the held result once, in OnFlush mode only. In any other mode it returns without calling
// done, as results were sent when they were reported.
void WebInstallerTelemetry::flush(const std::function<void(bool)>& done) {
    CachedResult cached;
    ReportState state;
    bool alreadyFlushed = false;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (mSendMode != TelemetrySendMode::OnFlush) return;
        // Reading and setting the flag under one lock lets exactly one of several concurrent
        // flushes see false. It is set before the request is issued, so a flush whose request
        // fails is not repeated by the next one.
        alreadyFlushed = mFlushed;
        mFlushed = true;
        cached = cachedResult();
        state = reportState();
    }
    if (alreadyFlushed) {
        // Every scheduled exit flushes; the service must still count one installation once.
        CORLITH_LOG_INFO("Telemetry already flushed, not sending the result again");
        // Called after the lock is released, so the callback may call back into this object
        // without deadlocking on the non-recursive mutex.
        if (done) done(false);
        return;
    }
    CORLITH_LOG_INFO("Flushing telemetry");
    sendEvents(state, cached.code, cached.message, cached.errorCode, cached.httpStatusCode, cached.context, done);
}

// Gives Success before the first result is reported, because that is the initial value of the
// cached code.
TelemetryResultCodes WebInstallerTelemetry::heldResultCode() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mCachedResultCode;
}

// Sends a result given by the caller whatever the send mode is, without caching it or marking the
// object flushed; a later flush still sends the cached result. The optional fields of the result
// event come from the held context, while the context argument supplies only the fromVersion of
// the call-analyzer end event.
void WebInstallerTelemetry::doSendResult(const TelemetryResultCodes& code, const std::string& message,
                                         const int& errorCode, int httpStatusCode, const InstallContext& context,
                                         const std::function<void(bool)>& done) {
    ReportState state;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        state = reportState();
    }
    sendEvents(state, code, message, errorCode, httpStatusCode, context, done);
}

void WebInstallerTelemetry::sendEvents(const ReportState& state, const TelemetryResultCodes& code,
                                       const std::string& message, int errorCode, int httpStatusCode,
                                       const InstallContext& context, const std::function<void(bool)>& done) {
    // One copy of the record serves all the events of this send, so their durations and start time
    // come from the same reading.
    const PerformanceMetricRecord record = performanceRecord();
    // Only the result event gets the callback, so done says nothing about the call-analyzer events
    // that follow.
    sendReport(state, code, message, record, errorCode, httpStatusCode, done);

    if (state.queryParam("cr").empty()) return;
    // The start event is posted now but dated with the recorded start time, read as microseconds
    // since the epoch. Success, null join times and an empty version make callAnalyzerEvent leave
    // out the error and join-time sections.
    sendCallAnalyzerReport(state, "client.installer.start",
                           EventTime(std::chrono::microseconds(record.installerStartTime)),
                           TelemetryResultCodes::Success, 0, web::json::value::null(), std::string());
    // getNowUTC is read as milliseconds and widens to the microseconds of EventTime: 5 ms becomes
    // 5000.
    const EventTime now{std::chrono::milliseconds(TimeUtils::getNowUTC())};
    sendCallAnalyzerReport(state, "client.installer.end", now, code, errorCode, getCallAnalyserJoinTimesJson(record),
                           context.fromVersion.value_or(std::string()));
}

// Takes no lock itself, because mStateMutex is not recursive and the callers already hold it. A
// new value that events should report has to be added to ReportState and copied here, since the
// sending code reads only the copy.
WebInstallerTelemetry::ReportState WebInstallerTelemetry::reportState() const {
    ReportState state;
    state.guestJoin = mGuestJoin;
    state.silent = mSilentInstallation;
    state.requestedInstallMode = mRequestedInstallMode;
    state.caller = mCaller;
    state.queryParams = mQueryParams;
    state.appBundleVersion = mAppBundleVersion;
    state.context = mContext;
    state.failedDownloadStep = mFailedDownloadStep;
    state.retryCount = mRetryCount;
    state.lastRetriedStep = mLastRetriedStep;
    return state;
}

// Without a record the result is a default-constructed one, which spares the callers a null test.
PerformanceMetricRecord WebInstallerTelemetry::performanceRecord() const {
    return mPerformanceRecord ? *mPerformanceRecord : PerformanceMetricRecord{};
}

// When nothing is sent, done gets false before this method returns; otherwise it is handed to the
// response callback and runs later.
void WebInstallerTelemetry::sendReport(const ReportState& state, const TelemetryResultCodes& code,
                                       const std::string& message, const PerformanceMetricRecord& record, int errorCode,
                                       int httpStatusCode, const std::function<void(bool)>& done) const {
    // The client may be null; the event is then still sent, with empty client details in its
    // context.
    const std::shared_ptr<ICorlithClient> client = mCoreFramework.lockOrThrow()->getClient();
    if (client && client->getClientVersion() == kSuppressedClientVersion) {
        if (done) done(false);
        return;
    }
    if (code != TelemetryResultCodes::Success) {
        CORLITH_LOG_ERROR("Send report. Error code: " << toString(code) << ", with error message: " << message);
    } else {
        CORLITH_LOG_INFO("Send success report. With error message: " << message);
    }

    const web::json::value document = getTelemetryJson(state, code, message, record, errorCode, httpStatusCode, client);
    // Empty when no service address is configured. makeMetricsRequest has already logged that, so
    // only the callback is left to serve.
    std::optional<network::RestRequest> request = getMetricsRequest(document);
    if (!request) {
        if (done) done(false);
        return;
    }
    executeMetricsRestRequest(done, *request);
}

// Wraps a single metric in a "metrics" array: the context describes the machine and client, the
// fields describe the result.
web::json::value WebInstallerTelemetry::getTelemetryJson(const ReportState& state, const TelemetryResultCodes& code,
                                                         const std::string& message,
                                                         const PerformanceMetricRecord& record, int errorCode,
                                                         int httpStatusCode,
                                                         const std::shared_ptr<ICorlithClient>& client) const {
    // The time goes through its Zulu text, as every other time the service sees, so the
    // number matches the text to the millisecond.
    const int64_t timestamp = TimeUtils::toUnixEpoch(TimeUtils::getCurrentTime());

    web::json::value metric = web::json::value::object();
    metric["context"] = getTelemetryContext(client);
    metric["fields"] = getTelemetryFields(state, code, message, record, errorCode, httpStatusCode);
    metric["metricName"] = stringValue(kResultMetricName);
    // A time that is not positive is sent as 0, because casting a negative one to unsigned would
    // give a huge number.
    metric["timestamp"] = web::json::value::number(static_cast<uint64_t>(timestamp > 0 ? timestamp : 0));
    web::json::value type = web::json::value::array();
    // Indexing a cpprest array past its end grows it, so writing element 0 of an empty array adds
    // it.
    type[0] = stringValue("behavioral");
    metric["type"] = type;

    web::json::value metrics = web::json::value::array();
    metrics[0] = metric;
    web::json::value document = web::json::value::object();
    document["metrics"] = metrics;
    return document;
}

// Keys are written even when their value is unknown: without a client, the app version, OS version
// and locale go out as empty strings.
web::json::value WebInstallerTelemetry::getTelemetryContext(const std::shared_ptr<ICorlithClient>& client) const {
    std::string version;
    std::string osVersion;
    std::string locale;
    if (client) {
        version = client->getClientVersion();
        osVersion = client->getOSVersion();
        locale = client->getLocale().locale;
    }

    web::json::value app = web::json::value::object();
    app["build"] = stringValue("0");
    app["version"] = stringValue(version);
    web::json::value device = web::json::value::object();
    device["model"] = stringValue(SystemUtils::ProcessorUtils::getCPUName());
    web::json::value location = web::json::value::object();
    location["country"] = stringValue(getRegionInfo().countryCode);
    web::json::value os = web::json::value::object();
    os["name"] = stringValue(SystemUtils::OSUtils::getOS());
    os["version"] = stringValue(osVersion);

    web::json::value context = web::json::value::object();
    context["app"] = app;
    context["device"] = device;
    context["locale"] = stringValue(locale);
    context["location"] = location;
    context["os"] = os;
    return context;
}

// Fills the fields that each result event has, with an empty string where a text is unknown.
// Values that may be undetermined are left to addOptionalTelemetryFields.
web::json::value WebInstallerTelemetry::getTelemetryFields(const ReportState& state, const TelemetryResultCodes& code,
                                                           const std::string& message,
                                                           const PerformanceMetricRecord& record, int errorCode,
                                                           int httpStatusCode) const {
    web::json::value fields = web::json::value::object();
    fields["caller"] = stringValue(state.caller);
    fields["correlationId"] = stringValue(state.queryParam("cr"));
    // Only the SHA-256 hash of the domain name goes into the event; if hashing gives no value, the
    // field is empty.
    fields["domain_name"] =
        stringValue(HashUtils::sha256Strings({mDomainInfo->getDomainName()}).value_or(std::string()));
    // The two durations are added before rounding: 600 ms and 700 ms give 1 second, where rounding
    // each first would give 0.
    fields["downloadingTime"] = web::json::value::number(wholeSeconds(record.downloadTime + record.downloadMsiTime));
    // The service's schema has these two as texts.
    fields["errorCode"] = stringValue(std::to_string(errorCode));
    fields["errorMessage"] = stringValue(message);
    fields["failedDownloadStep"] = stringValue(getFailedDownloadStepString(state.failedDownloadStep));
    fields["guest_join"] = web::json::value::boolean(state.guestJoin);
    fields["httpStatusCode"] = stringValue(std::to_string(httpStatusCode));
    fields["installationResult"] = stringValue(toString(installationResult(code)));
    fields["installationTime"] = web::json::value::number(wholeSeconds(record.installAppTime));
    fields["lastRetriedStep"] = stringValue(state.lastRetriedStep);
    fields["machine_id"] = stringValue(mUniqueHWId->getMachineHash());
    fields["requestedInstallMode"] = stringValue(state.requestedInstallMode);
    fields["result"] = stringValue(toString(code));
    fields["retryCount"] = web::json::value::number(state.retryCount);
    fields["silent"] = web::json::value::boolean(state.silent);
    fields["unzippingTime"] = web::json::value::number(wholeSeconds(record.decompressTime));
    fields["web_installer_session_id"] = stringValue(mSessionId.toString());
    addOptionalTelemetryFields(state, fields);
    return fields;
}

// A value that was never determined leaves its key out, which keeps "not checked" apart from "no":
// an unset priorInstallation adds nothing, while one set to false is sent as false.
void WebInstallerTelemetry::addOptionalTelemetryFields(const ReportState& state, web::json::value& fields) const {
    const InstallContext& context = state.context;
    auto addBool = [&fields](const char* key, const std::optional<bool>& value) {
        if (value) fields[key] = web::json::value::boolean(*value);
    };
    auto addText = [&fields](const char* key, const std::optional<std::string>& value) {
        if (value) fields[key] = stringValue(*value);
    };
    auto addNumber = [&fields](const char* key, const std::optional<uint64_t>& value) {
        if (value) fields[key] = web::json::value::number(*value);
    };
    addBool("anotherInstallationWasInProgress", context.anotherInstallationWasInProgress);
    addNumber("disableMSIRegKeyValue", context.disableMSIRegKeyValue);
    addNumber("disableUserInstallsRegKeyValue", context.disableUserInstallsRegKeyValue);
    addText("fromVersion", context.fromVersion);
    addText("originalInstallationIssue", context.originalInstallationIssue);
    addBool("priorInstallation", context.priorInstallation);
    addBool("protocolHandlerNotRegistered", context.protocolHandlerNotRegistered);
    addText("toVersion", context.toVersion);
    addBool("writePermissionsCheckPassed", context.writePermissionsCheckPassed);
}

std::optional<network::RestRequest> WebInstallerTelemetry::makeMetricsRequest(
    const web::json::value& document, const std::map<std::string, std::string>& headers) {
    // Looked up for each request. Callers must be ready for an empty result, which here means that
    // nothing can be sent.
    const std::string baseUrl = MetricsServiceAddress::baseUrl();
    if (baseUrl.empty()) {
        CORLITH_LOG_ERROR("No https address of the metrics service is set (" << MetricsServiceAddress::kSettingKey
                                                                             << "); telemetry is not sent.");
        return std::nullopt;
    }
    network::RestRequest request(network::HttpMethod::Post, baseUrl, kMetricsResourcePath, document, headers, {});
    request.verifySSLCertificatePinning = false;
    request.requestToken = network::RequestToken::None;
    return request;
}

// The header carries the same session id as the web_installer_session_id field, so it is constant
// for this object. Call-analyzer events use a fixed id instead.
std::optional<network::RestRequest> WebInstallerTelemetry::getMetricsRequest(const web::json::value& document) const {
    return makeMetricsRequest(document, {{"X-Prelogin-UserId", mSessionId.toCorlithString()}});
}

// The callback is captured by copy, because the caller's reference may be gone when the response
// comes. If this object has been destroyed by then, done is not called, so whoever waits for it
// must keep the object alive.
void WebInstallerTelemetry::executeMetricsRestRequest(const std::function<void(bool)>& done,
                                                      const network::RestRequest& request) const {
    std::weak_ptr<const WebInstallerTelemetry> weakSelf = weak_from_this();
    auto onResponse = [weakSelf, done](const network::RestResponse& response) {
        // Runs on a network thread: nothing may escape it.
        try {
            // The locked pointer keeps the object alive until the handler finishes.
            const auto self = weakSelf.lock();
            if (!self) return;
            const bool failed = response.errorHappened();
            if (failed) {
                CORLITH_LOG_ERROR("Failed to report web installer telemetry.");
            } else {
                CORLITH_LOG_INFO("Successfully reported web installer telemetry.");
            }
            // Runs inside the try block, so an exception thrown by the callback itself is also
            // logged and goes no further.
            if (done) done(!failed);
        } catch (const std::exception& e) {
            CORLITH_LOG_ERROR("Exception thrown: " << e.what());
        } catch (...) {
            CORLITH_LOG_ERROR("Unknown exception thrown");
        }
    };
    // Outside the handler's try block, so a failure to lock the network manager is thrown to the
    // code that started the send.
    mNetworkManager.lockOrThrow()->httpRestRequest(request, onResponse, CORLITH_LOCATION);
}

}  // namespace webinstaller
