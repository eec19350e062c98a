// The call analyzer's view of an installation: two diagnostic events tagged with the
// meeting's correlation id, posted beside the result event.

#include <exception>
#include <mutex>

#include <cpprest/json.h>

#include "Base/StringUtils.h"
#include "Core/Guid.h"
#include "Core/LogMacros.h"
#include "Core/SourceLocation.h"
#include "Core/TimeUtils.h"
#include "Network/Interfaces/INetworkManager.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Requests/RestRequest.h"
#include "Utilities/UniqueHWId.h"
#include "products/web-installer/Engine/WebInstallerTelemetry.h"

namespace webinstaller {
namespace {

// A fixed text, independent of setAppBundleVersion, whose value is sent separately as
// clientVersion.
constexpr const char* kUserAgent = "halvo-web-installer/4.0.0.28993";
// The service files pre-login events under this user id.
constexpr const char* kPreLoginUserId = "PreLoginId";

web::json::value stringValue(const std::string& text) { return web::json::value::string(text); }

// Translates the number from the "bt" parameter, for example 12 to "chrome". An unlisted number
// such as 11 gives an empty name, and parseBrowserParam still reports the version beside it.
std::string browserName(int browserType) {
    switch (browserType) {
        case 0: return "ie";
        case 9: return "firefox";
        case 10: return "safari";
        case 12: return "chrome";
        case 15: return "edge";
        default: return std::string();
    }
}

}  // namespace

// Takes mStateMutex itself, so it must not be called with that lock held. The lock covers only the
// copy; the document is built from the copy by the private overload.
web::json::value WebInstallerTelemetry::callAnalyzerDocument(const std::string& eventName, const EventTime& eventTime,
                                                             const TelemetryResultCodes& code, int errorCode,
                                                             const web::json::value& joinTimes,
                                                             const std::string& localClientVersion) const {
    ReportState state;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        state = reportState();
    }
    return callAnalyzerDocument(state, eventName, generateTimeString(eventTime), code, errorCode, joinTimes,
                                localClientVersion);
}

// The time is formatted once and passed on as text, so the times inside the document and the Date
// header of its request are identical.
void WebInstallerTelemetry::sendCallAnalyzerReport(const ReportState& state, const std::string& eventName,
                                                   const EventTime& eventTime, const TelemetryResultCodes& code,
                                                   int errorCode, const web::json::value& joinTimes,
                                                   const std::string& localClientVersion) const {
    const std::string timeText = generateTimeString(eventTime);
    postCallAnalyzerDocument(
        callAnalyzerDocument(state, eventName, timeText, code, errorCode, joinTimes, localClientVersion), timeText);
}

// Works only from its arguments and members fixed at construction, so it needs no lock. The event
// id is generated on each call: building the same event twice gives two documents with different
// ids.
web::json::value WebInstallerTelemetry::callAnalyzerDocument(const ReportState& state, const std::string& eventName,
                                                             const std::string& timeText,
                                                             const TelemetryResultCodes& code, int errorCode,
                                                             const web::json::value& joinTimes,
                                                             const std::string& localClientVersion) const {
    web::json::value originTime = web::json::value::object();
    // Both times are the moment the event describes. For the start event that is the installer's
    // start, not the time of posting.
    originTime["sent"] = stringValue(timeText);
    originTime["triggered"] = stringValue(timeText);

    web::json::value payload = web::json::value::object();
    payload["event"] = callAnalyzerEvent(state, eventName, code, errorCode, joinTimes, localClientVersion);
    payload["eventId"] = stringValue(corlith::guid::generateGuidString());
    payload["origin"] = callAnalyzerOrigin(state, localClientVersion);
    payload["originTime"] = originTime;

    web::json::value item = web::json::value::object();
    item["eventPayload"] = payload;
    item["type"] = stringValue("diagnostic-event");
    web::json::value metrics = web::json::value::array();
    metrics[0] = item;
    web::json::value document = web::json::value::object();
    document["metrics"] = metrics;
    return document;
}

// Builds the part that says what happened. The errors, eventData and joinTimes sections appear
// only when there is something to put in them.
web::json::value WebInstallerTelemetry::callAnalyzerEvent(const ReportState& state, const std::string& eventName,
                                                          const TelemetryResultCodes& code, int errorCode,
                                                          const web::json::value& joinTimes,
                                                          const std::string& localClientVersion) const {
    web::json::value identifiers = web::json::value::object();
    // Written even when empty: sendEvents requires a "cr" value before it gets here, but the
    // public callAnalyzerDocument does not.
    identifiers["correlationId"] = stringValue(state.queryParam("cr"));
    const std::string siteName = getHalvoSiteName(state);
    if (!siteName.empty()) identifiers["halvoSiteName"] = stringValue(siteName);
    identifiers["machineId"] = stringValue(mUniqueHWId->getMachineHash());

    web::json::value event = web::json::value::object();
    // The service reads these flags as integers.
    event["canProceed"] = web::json::value::number(1);
    // The start event passes Success, so it has no errors section even when the installation
    // failed; the failure goes into the end event.
    if (code != TelemetryResultCodes::Success) {
        web::json::value errors = web::json::value::object();
        errors["category"] = stringValue(callAnalyzerCategory(code));
        // A number here, while the result event sends the same code as text.
        errors["errorCode"] = web::json::value::number(errorCode);
        errors["errorDescription"] = stringValue(errorDescription(code, localClientVersion));
        errors["fatal"] = web::json::value::number(1);
        errors["name"] = stringValue("other");
        errors["shownToUser"] = web::json::value::number(0);
        event["errors"] = errors;
    }
    // Without a retry the whole section is left out, including a failed download step. For
    // example, a run with two retries and a failed MinimalInstaller download reports retryCount 2,
    // the step named by the second retry, and that download step as the previous failure.
    if (state.retryCount != 0) {
        web::json::value retries = web::json::value::object();
        if (!state.lastRetriedStep.empty()) retries["lastRetriedStep"] = stringValue(state.lastRetriedStep);
        if (state.failedDownloadStep != DownloadFailStep::None) {
            retries["previousFailedDownloadStep"] = stringValue(getFailedDownloadStepString(state.failedDownloadStep));
        }
        retries["retryCount"] = web::json::value::number(state.retryCount);
        event["eventData"] = retries;
    }
    event["identifiers"] = identifiers;
    // An empty version means that no installed client is known, which is reported as a first-time
    // user.
    event["isFirstTimeUser"] = web::json::value::number(localClientVersion.empty() ? 1 : 0);
    // Null and an empty object both leave the key out, so callers may pass either when nothing was
    // measured.
    if (joinTimes.is_object() && joinTimes.size() > 0) event["joinTimes"] = joinTimes;
    event["name"] = stringValue(eventName);
    return event;
}

// Describes where the event comes from: browser, client version, operating system and environment.
// The browser keys are written even when empty, while the installed client's version, the version
// numbers and the OS pair are left out when unknown.
web::json::value WebInstallerTelemetry::callAnalyzerOrigin(const ReportState& state,
                                                           const std::string& localClientVersion) const {
    const auto browser = parseBrowserParam(state);
    web::json::value clientInfo = web::json::value::object();
    clientInfo["browser"] = stringValue(browser.first);
    clientInfo["browserLaunchMethod"] = stringValue("tfs");
    clientInfo["browserVersion"] = stringValue(browser.second);
    clientInfo["clientType"] = stringValue("BRUMO_CLIENT");
    clientInfo["clientVersion"] = stringValue(state.appBundleVersion);
    if (!localClientVersion.empty()) clientInfo["localClientVersion"] = stringValue(localClientVersion);
    // Missing unless the bundle version has four parts, so a malformed version still goes out as
    // clientVersion but without numbers derived from it.
    if (const auto version = getInfoFromClientVersion(state.appBundleVersion)) {
        clientInfo["majorVersion"] = web::json::value::number(std::get<0>(*version));
        clientInfo["minorVersion"] = web::json::value::number(std::get<1>(*version));
        clientInfo["revision"] = web::json::value::number(std::get<2>(*version));
    }
    // Name and version go out together or not at all; one alone is dropped.
    if (!mOsName.empty() && !mOsVersion.empty()) {
        clientInfo["os"] = stringValue(mOsName);
        clientInfo["osVersion"] = stringValue(mOsVersion);
    }

    web::json::value origin = web::json::value::object();
    origin["clientInfo"] = clientInfo;
    origin["environment"] = stringValue(parseEnParam(state));
    origin["name"] = stringValue("endpoint");
    origin["networkType"] = stringValue("unknown");
    origin["userAgent"] = stringValue(kUserAgent);
    return origin;
}

// Sends a finished document without a completion callback, so callers cannot learn the outcome.
void WebInstallerTelemetry::postCallAnalyzerDocument(const web::json::value& document,
                                                     const std::string& timeText) const {
    std::optional<network::RestRequest> request =
        makeMetricsRequest(document, {{"X-Prelogin-UserId", kPreLoginUserId}, {"Date", timeText}});
    // makeMetricsRequest has already logged the missing address, so the event is simply dropped.
    if (!request) return;

    std::weak_ptr<const WebInstallerTelemetry> weakSelf = weak_from_this();
    // Holds the object weakly, so a late response does not prolong its life and is ignored once
    // the object is gone. As with the result event, the try block keeps exceptions from leaving
    // the handler.
    auto onResponse = [weakSelf](const network::RestResponse& response) {
        try {
            const auto self = weakSelf.lock();
            if (!self) return;
            if (response.errorHappened()) {
                CORLITH_LOG_ERROR("Failed to report web installer call analyzer telemetry.");
            } else {
                CORLITH_LOG_INFO("Successfully reported web installer call analyzer telemetry.");
            }
        } catch (const std::exception& e) {
            CORLITH_LOG_ERROR("Exception thrown: " << e.what());
        } catch (...) {
            CORLITH_LOG_ERROR("Unknown exception thrown");
        }
    };
    mNetworkManager.lockOrThrow()->httpRestRequest(*request, onResponse, CORLITH_LOCATION);
}

// Sends raw milliseconds, unlike the whole seconds of the result event: an installAppTime of 1500
// is 1500 here and 1 in installationTime there.
web::json::value WebInstallerTelemetry::getCallAnalyserJoinTimesJson(const PerformanceMetricRecord& record) const {
    web::json::value times = web::json::value::object();
    auto add = [&times](const char* key, int64_t milliseconds) {
        // Zero counts as not measured, and a negative duration is dropped too, so every value that
        // goes out is positive.
        if (milliseconds > 0) times[key] = web::json::value::number(milliseconds);
    };
    add("getAppMetadataTime", record.getAppMetadataTime);
    add("downloadMsiTime", record.downloadMsiTime);
    add("installAppTime", record.installAppTime);
    add("downloadTime", record.downloadTime);
    add("decompressTime", record.decompressTime);
    // The service tells "nothing measured" by a missing key, not by an empty object.
    return times.size() == 0 ? web::json::value::null() : times;
}

std::string WebInstallerTelemetry::getHalvoSiteName(const ReportState& state) const {
    // Only a three-part host ("site.domain.tld") names a site.
    const std::vector<std::string> parts = StringUtils::split(state.queryParam("dns"), '.');
    // A host with two or four parts gives an empty name, and so does a missing "dns" parameter;
    // callAnalyzerEvent then omits the site key.
    return parts.size() == 3 ? parts[0] : std::string();
}

// Returns the browser's name and version, or two empty strings when either parameter is missing or
// the type is not a number.
std::pair<std::string, std::string> WebInstallerTelemetry::parseBrowserParam(const ReportState& state) const {
    const std::string type = state.queryParam("bt");
    const std::string version = state.queryParam("bv");
    int browserType = 0;
    // The number is parsed last, and a failure returns at once; otherwise the initial 0 would be
    // reported as "ie".
    if (type.empty() || version.empty() || !StringUtils::toInteger(type, browserType)) return {};
    return {browserName(browserType), version};
}

std::optional<std::tuple<int, int, int>> WebInstallerTelemetry::getInfoFromClientVersion(
    const std::string& version) const {
    const std::vector<std::string> parts = StringUtils::split(version, '.');
    if (parts.size() != 4) return std::nullopt;
    auto number = [](const std::string& text) {
        int value = 0;
        // A part that is not a number counts as 0 instead of rejecting the whole version, so
        // "4.x.22.305" becomes 4, 0 and 305.
        return StringUtils::toInteger(text, value) ? value : 0;
    };
    // The third part is the build branch, which the service does not track.
    return std::make_tuple(number(parts[0]), number(parts[1]), number(parts[3]));
}

// A missing or empty "en" parameter means production; any other value is passed on unchecked.
std::string WebInstallerTelemetry::parseEnParam(const ReportState& state) const {
    const std::string environment = state.queryParam("en");
    return environment.empty() ? "prod" : environment;
}

std::string WebInstallerTelemetry::generateTimeString(const EventTime& time) const {
    // EventTime counts microseconds, so dividing by 1000 gives the milliseconds the formatter
    // takes: 1234567 becomes 1234, and the rest is dropped.
    const int64_t milliseconds = time.time_since_epoch().count() / 1000;
    return TimeUtils::fromUnixEpochToZulu(milliseconds);
}

}  // namespace webinstaller
