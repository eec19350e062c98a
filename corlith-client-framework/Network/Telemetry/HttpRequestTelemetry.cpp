/*
 * Turns finished HTTP requests into counts in a telemetry record. A reportRequest form first asks
 * passesGate, then fills a TelemetryData, leaving host, action and bytes out when the request's
 * address must not be logged. reportHttpRequestTelemetry derives the record id from that data and
 * writes counters, dimensions, timings and queue length into the record of that id. The gate rests
 * on three atomics: the flag read by init, the Ready event and the shutdown mark, so reports
 * before init or before Ready are dropped. The helpers at the top shorten URL paths so that
 * similar requests share one record.
 */
#include "Network/Telemetry/HttpRequestTelemetry.h"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "Base/StringUtils.h"
#include "Core/Guid.h"
#include "Core/ICoreFramework.h"
#include "Core/ICorlithClient.h"
#include "Core/ISettingsProvider.h"
#include "Core/ITelemetryService.h"
#include "Core/LogMacros.h"
#include "Core/NetworkPerformanceTimers.h"
#include "Core/Result.h"
#include "Network/Interfaces/IMicroServices.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/RawHttpRequest.h"
#include "Network/Requests/RestRequest.h"
#include "Network/Telemetry/NetworkTelemetry.h"
#include "Services/TelemetryService/TelemetryEventContext.h"
#include "Services/TelemetryService/TelemetryEventNode.h"
#include "Services/TelemetryService/TelemetryMetricCategory.h"
#include "Utilities/UriUtils.h"

namespace network {

namespace helpers {
namespace {

constexpr size_t kSegmentLength = 16;
constexpr size_t kActionLength = 128;

bool isEmpty(const std::string& segment) { return segment.empty(); }

// Compared in lower case, so "API" and "V1.0" are excluded as well; the set must therefore hold
// lower-case words only.
bool isExcludedWord(const std::string& segment) {
    static const std::set<std::string> kExcluded = {"api", "_api", "v1", "v1.0", "v2", "v2.0", "v3", "v3.0", ".."};
    return kExcluded.count(StringUtils::toLower(segment)) > 0;
}

bool isGuid(const std::string& segment) { return !corlith::guid(segment).isNull(); }

// At least two dots, neither at an end.
bool isHostname(const std::string& segment) {
    // The shortest name that passes is five characters long, such as "a.b.c"; "a.b" has a single
    // dot and is no host name here.
    if (segment.size() < 5 || segment.front() == '.' || segment.back() == '.') return false;
    const size_t first = segment.find('.');
    return first != std::string::npos && first != segment.rfind('.');
}

// Long enough, and more than a fifth of it is not lower-case letters. The ratio is taken in
// single precision, so that exactly one fifth already counts.
bool isRandomString(const std::string& segment) {
    // Up to eight characters are kept whatever they hold. From nine on, capitals, digits and
    // punctuation count against the segment: "MessageList" has 2 of 11 (0.18) and stays,
    // "user-12345" has 6 of 10 and goes.
    if (segment.size() < 9) return false;
    const auto others = std::count_if(segment.begin(), segment.end(), [](char c) { return c < 'a' || c > 'z'; });
    const float ratio = static_cast<float>(others) / static_cast<float>(segment.size());
    return static_cast<double>(ratio) > 0.2;
}

bool isIgnored(const std::string& segment) {
    return isEmpty(segment) || isExcludedWord(segment) || isGuid(segment) || isHostname(segment) ||
           isRandomString(segment);
}

// Without a '?' find gives npos, and substr then returns the whole segment.
std::string stripParameters(const std::string& segment) { return segment.substr(0, segment.find('?')); }

// Takes the segments that passed isIgnored. A repeated segment is dropped wherever it occurs, not
// just next to its twin, and the first occurrence keeps its place: a/b/a becomes a/b. The special
// cases below look at positions in this reduced list, so they must come after it.
std::vector<std::string> simplify(const std::vector<std::string>& segments) {
    std::vector<std::string> unique;
    for (const std::string& segment : segments) {
        if (std::find(unique.begin(), unique.end(), segment) == unique.end()) unique.push_back(segment);
    }
    if (!unique.empty() && unique.front() == "vesk") {
        // Cuts from "schema" to the end. If it is absent, find returns end() and the erase removes
        // nothing.
        auto schema = std::find(unique.begin() + 1, unique.end(), "schema");
        unique.erase(schema, unique.end());
    } else if (unique.size() >= 4 && unique.front() == "personal" && unique[2] == "web") {
        // Drops the second segment, which differs from one owner to the next:
        // personal/smith/web/lists becomes personal/web/lists.
        unique.erase(unique.begin() + 1);
    } else if (!unique.empty() && unique.front() == "ncsi.txt") {
        unique.resize(1);
    }
    // Shortening comes last because the comparisons above need whole segments. Two segments that
    // share their first 16 characters therefore both remain.
    for (std::string& segment : unique) {
        if (segment.size() > kSegmentLength) segment.resize(kSegmentLength);
    }
    return unique;
}

}  // namespace
}  // namespace helpers

HttpRequestTelemetry::HttpRequestTelemetry(const corlith::handle<ICoreFramework>& coreFramework,
                                           std::shared_ptr<IMicroServices> microServices)
    : mCoreFramework(coreFramework), mMicroServices(std::move(microServices)) {
    mClientVersionEmpty = mCoreFramework.lockOrThrow()->isClientVersionEmpty();
}

void HttpRequestTelemetry::init() {
    // Locks without throwing, unlike the constructor, so that a core framework that is already
    // gone leaves counting switched off.
    std::shared_ptr<ICoreFramework> core = mCoreFramework.weak().lock();
    if (!core) return;
    try {
        std::shared_ptr<ISettingsProvider> flags = core->getFeatureToggles();
        // A missing settings provider stores false; the default of true applies only when a
        // provider exists.
        mMeasureNetworkRequests.store(flags && flags->isEnabled("measure-network-requests", true));
    } catch (const std::exception& e) {
        CORLITH_LOG_INFO("Feature flags cannot be read, request telemetry stays off: " << e.what());
        mMeasureNetworkRequests.store(false);
    }
    // A missing telemetry service skips just this registration. The core callback below is still
    // registered, since it delivers the Ready event that passesGate waits for.
    if (std::shared_ptr<ITelemetryService> service = NetworkTelemetry::lookUpTelemetryService(core)) {
        service->addCallback(shared_from_this(), {kRecordName}, 0);
    }
    core->registerCallback(shared_from_this());
}

// No code here sets the mark back to false, so the end of counting is final for this object.
void HttpRequestTelemetry::setShuttingDown() { mShuttingDown.exchange(true); }

void HttpRequestTelemetry::onNetworkStatusChanged(NetworkEvent event) {
    // Other events leave the mark alone: once Ready was seen, a later loss of the network does not
    // stop the counting.
    if (event == NetworkEvent::Ready) mNetworkReady.exchange(true);
}

// Looks at network and shutdown only. It can be true while passesGate still refuses, because the
// measuring flag is off or the result is a client error.
bool HttpRequestTelemetry::isReady() const { return mNetworkReady.load() && !mShuttingDown.load(); }

// Gives a new usage record its starting fields, so that a record which sees only failures still
// carries zero for sends, bytes and the rest. Records of other names are left untouched.
void HttpRequestTelemetry::onCreateEvent(std::string recordName, std::string recordId,
                                         std::shared_ptr<model::TelemetryEventContext> context) {
    if (recordName != kRecordName || !context) return;
    std::shared_ptr<model::TelemetryEventNode> node = context->getNode();
    if (!node) {
        node = std::make_shared<model::TelemetryEventNode>();
        context->setNode(node);
    }
    for (const char* counter : {"count_sendhttprequest", "count_sendbytes", "count_retriedRequests",
                                "count_failedRequests", "count_redirectedRequests"}) {
        node->attachInteger(counter, 0);
    }
    for (const char* dimension : {"host", "action", "microservice", "http_request_type", "http_method"}) {
        node->attachString(dimension, "");
    }
    // The start value matters, as reportHttpRequestTelemetry writes this field only when the
    // option is on.
    node->attachBoolean("http2_option_enabled", false);
    node->attachString("telemetry_event_name", "");
    NetworkPerformanceTimers::attachEventNode(node);
    context->setCategory(model::TelemetryMetricCategory::Operational);
    // Marks the record as not submittable by itself; onNotSubmittableEventReconstituted is where
    // this class has the stored record submitted.
    context->setSubmittable(false);
    context->setEventName(kRecordName);
}

void HttpRequestTelemetry::onNotSubmittableEventReconstituted(std::string recordName, std::string recordId,
                                                              std::shared_ptr<model::TelemetryEventContext>) {
    if (recordName != kRecordName) return;
    // lockOrThrow throws when the core framework is gone; the catch keeps that from reaching the
    // telemetry service that made the callback.
    try {
        std::shared_ptr<ITelemetryService> service =
            NetworkTelemetry::lookUpTelemetryService(mCoreFramework.lockOrThrow());
        if (service) service->submitStoredRecord(recordName, recordId, false, true, false);
    } catch (const std::exception& e) {
        logDroppedReport(e.what());
    }
}

// The common entry check of the reportRequest forms. The three marks are read one after the other,
// so a report that passed just before setShuttingDown may still be written.
bool HttpRequestTelemetry::passesGate(const corlith::Result& result) const {
    return mMeasureNetworkRequests.load() && mNetworkReady.load() && !mShuttingDown.load() && !result.isClientError();
}

std::shared_ptr<NetworkPerformanceTimers> HttpRequestTelemetry::timersOf(const corlith::Result& result) const {
    return result.networkPerformanceTimers();
}

// Falls back to the unknown name both without a service list and for a service without a telemetry
// name. getRecordId then uses the host in place of the service.
std::string HttpRequestTelemetry::restServiceName(const RestRequest& request) const {
    const std::string name = mMicroServices ? mMicroServices->getTelemetryName(request.service) : std::string();
    return name.empty() ? std::string(kUnknownMicroservice) : name;
}

bool HttpRequestTelemetry::isRedacted(const RestRequest& request) const {
    return request.uriLogLevel == UriLogLevel::None;
}

// Leaves host, action and bytes at their defaults, so a sent request raises the send count and
// adds 0 bytes. The method and event name are still written as dimensions.
void HttpRequestTelemetry::reportRedactedRestRequest(const RestRequest& request, RequestStatus status,
                                                     const corlith::Result& result) {
    TelemetryData data;
    data.microservice = kRedactedMicroservice;
    data.requestType = kRestRequestType;
    data.httpMethod = httpMethodToString(request.method);
    data.telemetryEventName = request.telemetryEventName;
    data.status = status;
    reportHttpRequestTelemetry(data, timersOf(result));
}

// The action is filtered before it enters the data, because getRecordId builds the id from it; a
// raw path there would give nearly each request its own record.
void HttpRequestTelemetry::reportRecordFields(const std::string& baseUri, const std::string& actionUri,
                                              HttpMethod method, const std::string& telemetryEventName,
                                              const std::string& serviceName, const std::string& requestType,
                                              uint64_t bytes, RequestStatus status,
                                              const std::shared_ptr<NetworkPerformanceTimers>& timers) {
    TelemetryData data;
    UriUtils::getHost(baseUri, data.host);
    data.action = getFilteredAction(actionUri);
    data.microservice = serviceName;
    data.requestType = requestType;
    data.httpMethod = httpMethodToString(method);
    data.telemetryEventName = telemetryEventName;
    data.bytes = bytes;
    data.status = status;
    reportHttpRequestTelemetry(data, timers);
}

void HttpRequestTelemetry::reportRestRequestFields(const RestRequest& request, const std::string& baseUri,
                                                   const std::string& actionUri, uint64_t bytes, RequestStatus status,
                                                   const corlith::Result& result) {
    reportRecordFields(baseUri, actionUri, request.method, request.telemetryEventName, restServiceName(request),
                       kRestRequestType, bytes, status, timersOf(result));
}

void HttpRequestTelemetry::reportRequest(const RawHttpRequest& request, RequestStatus status,
                                         const corlith::Result& result) {
    try {
        if (!passesGate(result)) return;
        TelemetryData data;
        data.requestType = kRawRequestType;
        data.httpMethod = httpMethodToString(request.method);
        data.status = status;
        // At level 2 the URI is not even parsed, and the body size is left out too.
        if (request.urlLoggingLevel == 2) {
            data.microservice = kRedactedMicroservice;
        } else {
            UriUtils::UriDetails details;
            // A URI that cannot be taken apart gives no host for the id, so the request is not
            // counted at all.
            if (!UriUtils::decomposeUri(request.uri, details)) return;
            data.host = details.host;
            data.action = getFilteredAction(UriUtils::composeUriPath(details.path, details.query));
            data.microservice = kUnknownMicroservice;
            data.bytes = request.body.size();
        }
        reportHttpRequestTelemetry(data, timersOf(result));
    } catch (const std::exception& e) {
        logDroppedReport(e.what());
    } catch (...) {
        logDroppedReport("unknown exception");
    }
}

// The action stays empty, so transfers of one method to one host meet in a single record, for
// example "GET/host1". The method and byte count come from the caller, not from the request.
void HttpRequestTelemetry::reportRequest(const DataTransferRequest& request, HttpMethod method, uint64_t bytes,
                                         RequestStatus status, const corlith::Result& result) {
    try {
        if (!passesGate(result)) return;
        TelemetryData data;
        data.requestType = kDataRequestType;
        data.httpMethod = httpMethodToString(method);
        data.status = status;
        if (!request.logRemoteUri) {
            data.microservice = kRedactedMicroservice;
        } else {
            UriUtils::UriDetails details;
            if (!UriUtils::decomposeUri(request.remoteUri, details)) return;
            data.host = details.host;
            data.microservice = kUnknownMicroservice;
            data.bytes = bytes;
        }
        reportHttpRequestTelemetry(data, timersOf(result));
    } catch (const std::exception& e) {
        logDroppedReport(e.what());
    } catch (...) {
        logDroppedReport("unknown exception");
    }
}

// Writes in steps, locking the service handle again for most of them. If the service goes away
// midway, the exception leaves the record with what was written so far, and the calling
// reportRequest logs it.
void HttpRequestTelemetry::reportHttpRequestTelemetry(const TelemetryData& data,
                                                      const std::shared_ptr<NetworkPerformanceTimers>& timers) {
    std::shared_ptr<ICoreFramework> core = mCoreFramework.lockOrThrow();
    const corlith::handle<ITelemetryService> serviceHandle(NetworkTelemetry::lookUpTelemetryService(core));
    // The status is not part of the id, so sends, retries, failures and redirects of the same kind
    // of request add up in one record.
    const std::string id = getRecordId(data);
    const auto location = CORLITH_LOCATION;

    switch (data.status) {
        case RequestStatus::Sent: {
            serviceHandle.lockOrThrow()->incrementRecordCounter(kRecordName, id, "count_sendhttprequest", false,
                                                                location);
            // The service counts in signed 64-bit numbers. Larger sizes are capped at the signed
            // maximum; the plain cast would turn them negative.
            const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
            serviceHandle.lockOrThrow()->addToRecordCounter(
                kRecordName, id, "count_sendbytes", static_cast<int64_t>(std::min(data.bytes, limit)), false, location);
            break;
        }
        case RequestStatus::Retried:
            serviceHandle.lockOrThrow()->incrementRecordCounter(kRecordName, id, "count_retriedRequests", false,
                                                                location);
            break;
        case RequestStatus::Failed:
            serviceHandle.lockOrThrow()->incrementRecordCounter(kRecordName, id, "count_failedRequests", false,
                                                                location);
            break;
        case RequestStatus::Redirected:
            serviceHandle.lockOrThrow()->incrementRecordCounter(kRecordName, id, "count_redirectedRequests", false,
                                                                location);
            break;
    }

    // The pairs hold references into `data`, which outlives the loop. Empty values are written as
    // well.
    const std::pair<const char*, const std::string&> dimensions[] = {
        {"host", data.host},
        {"action", data.action},
        {"microservice", data.microservice},
        {"http_request_type", data.requestType},
        {"http_method", data.httpMethod},
        {"telemetry_event_name", data.telemetryEventName},
    };
    for (const auto& [field, value] : dimensions) {
        serviceHandle.lockOrThrow()->setRecordString(kRecordName, id, field, value, false, location);
    }

    if (std::shared_ptr<ICorlithClient> client = core->getClient()) {
        if (StringUtils::toBool(client->getClientSetting("win32-http2-enabled"))) {
            serviceHandle.lockOrThrow()->setRecordBoolean(kRecordName, id, "http2_option_enabled", true, false,
                                                          location);
        }
    }

    // Failed requests add no timings; sent, retried and redirected ones do when their result
    // carried timers.
    if (timers && data.status != RequestStatus::Failed) {
        timers->appendOutliersToTelemetryRecord(serviceHandle.lockOrThrow(), kRecordName, id, std::string());
    }

    std::shared_ptr<ITelemetryService> service = serviceHandle.lockOrThrow();
    if (std::shared_ptr<ITelemetryService::ITaskQueue> queue = service->getTaskQueue()) {
        // Keeps the longest queue seen: with 7 recorded, a queue of 3 leaves 7 and a queue of 12
        // makes it 12.
        const uint64_t recorded = service->getRecordInteger(kRecordName, id, "queued_tasks");
        service->setRecordInteger(kRecordName, id, "queued_tasks", std::max(recorded, queue->getQueuedTaskCount()),
                                  location);
    }
}

// Joins method, service or host, action and event name with '/', skipping an empty action or event
// name: POST, service "conv" and action "messages" give "POST/conv/messages". An unknown service
// is replaced by the host. Redacted requests of every kind and method share one fixed id.
std::string HttpRequestTelemetry::getRecordId(const TelemetryData& data) {
    if (data.microservice == kRedactedMicroservice) return kRedactedMicroservice;
    const bool knownService = !data.microservice.empty() && data.microservice != kUnknownMicroservice;
    std::string id = data.httpMethod + "/" + (knownService ? data.microservice : data.host);
    if (!data.action.empty()) id += "/" + data.action;
    if (!data.telemetryEventName.empty()) id += "/" + data.telemetryEventName;
    return id;
}

std::string HttpRequestTelemetry::getFilteredAction(const std::string& path) {
    std::vector<std::string> kept;
    for (const std::string& segment : StringUtils::split(path, '/', false)) {
        // Parameters must go before the checks: "messages?max=5" has 3 of 14 characters outside a
        // to z (0.21) and would be dropped as random, while "messages" stays. So
        // "/v1/conversations/messages?max=5" becomes "conversations/messages".
        std::string stripped = helpers::stripParameters(segment);
        if (!helpers::isIgnored(stripped)) kept.push_back(std::move(stripped));
    }
    std::string action;
    for (const std::string& segment : helpers::simplify(kept)) {
        if (!action.empty()) action += '/';
        action += segment;
    }
    // Eight full segments with their slashes take 135 characters, so the cut can fall inside a
    // segment.
    if (action.size() > helpers::kActionLength) action.resize(helpers::kActionLength);
    return action;
}

void HttpRequestTelemetry::logDroppedReport(const char* what) const {
    CORLITH_LOG_DEBUG("Request telemetry not recorded: " << what);
}

}  // namespace network
