/*
 * Reports network trouble and sign-in results to the telemetry service. Failed requests, PKCE data
 * and certificate pinning go out as single events, while token successes and failures gather in
 * one stored record that onCreateEvent sets up. The pinning reports are posted to the task manager
 * and hold this object weakly; the others run on the caller's thread. init must run on a shared
 * owner: it stores the service handle that the token and PKCE reports use, whereas the failure and
 * pinning reports look the service up anew. Exceptions derived from std::exception are logged in
 * the reports, not passed on.
 */
#include "Network/Telemetry/NetworkTelemetry.h"

#include <algorithm>
#include <typeindex>
#include <utility>
#include <vector>

#include "Base/StringUtils.h"
#include "Certificates/CertificateContext.h"
#include "Core/Assert.h"
#include "Core/ICoreFramework.h"
#include "Core/ILifecycleManager.h"
#include "Core/ISettingsProvider.h"
#include "Core/ITelemetryService.h"
#include "Core/LogMacros.h"
#include "Core/NetworkPerformanceTimers.h"
#include "Core/TimeUtils.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Tasks/TaskManager.h"
#include "Network/Telemetry/HttpRequestTelemetry.h"
#include "Services/TelemetryService/TelemetryEventContext.h"
#include "Services/TelemetryService/TelemetryEventNode.h"
#include "Services/TelemetryService/TelemetryMetricCategory.h"
#include "Utilities/EmailUtils.h"

namespace network {

namespace {

constexpr const char* kFailuresEvent = "Failures";
constexpr const char* kMitmAllowedEvent = "CertPinningMITMAllowed";

// What every event of this reporter passes besides its node, name and category.
void send(ITelemetryService& service, const std::shared_ptr<model::TelemetryEventNode>& node,
          const std::string& eventName, model::TelemetryMetricCategory category) {
    service.sendEvent(node, eventName, category, false, true, 1, 0);
}

// Reuses the context's node when there is one, so fields already attached to it survive; otherwise
// the new node is handed to the context before it is filled.
std::shared_ptr<model::TelemetryEventNode> nodeOf(const std::shared_ptr<model::TelemetryEventContext>& context) {
    std::shared_ptr<model::TelemetryEventNode> node = context->getNode();
    if (!node) {
        node = std::make_shared<model::TelemetryEventNode>();
        context->setNode(node);
    }
    return node;
}

}  // namespace

// Members are initialised in the order of their declaration, not of this list.
// mHttpRequestTelemetry copies microServices and mMicroServices moves it, so the former must be
// declared first or it would receive an empty pointer. HttpRequestTelemetry is made with
// make_shared because its init calls shared_from_this. Without a task manager, the reporter makes
// one of its own.
NetworkTelemetry::NetworkTelemetry(const corlith::handle<ICoreFramework>& coreFramework,
                                   std::shared_ptr<IMicroServices> microServices,
                                   std::shared_ptr<TaskManager> taskManager)
    : mCoreFramework(coreFramework),
      mHttpRequestTelemetry(std::make_shared<HttpRequestTelemetry>(coreFramework, microServices)),
      mMicroServices(std::move(microServices)),
      mTaskManager(taskManager ? std::move(taskManager) : std::make_shared<TaskManager>("NetworkTelemetry")) {}

NetworkTelemetry::NetworkTelemetry(const corlith::handle<ICoreFramework>& coreFramework,
                                   std::shared_ptr<IMicroServices> microServices)
    : NetworkTelemetry(coreFramework, std::move(microServices), nullptr) {}

// Gives null for a missing core framework, a missing service or one of another type. Callers
// either test for null or wrap the result in a handle, whose lockOrThrow then reports the absence.
std::shared_ptr<ITelemetryService> NetworkTelemetry::lookUpTelemetryService(
    const std::shared_ptr<ICoreFramework>& core) {
    if (!core) return nullptr;
    return std::dynamic_pointer_cast<ITelemetryService>(core->getService(std::type_index(typeid(ITelemetryService))));
}

corlith::handle<ITelemetryService> NetworkTelemetry::getTelemetryService() {
    return corlith::handle<ITelemetryService>(lookUpTelemetryService(mCoreFramework.lockOrThrow()));
}

// Returns a copy, so the mutex is held only while copying and never during a call into the
// service.
corlith::handle<ITelemetryService> NetworkTelemetry::telemetryServiceHandle() {
    std::lock_guard<std::mutex> lock(mServiceMutex);
    return mTelemetryService;
}

// Unlike the reports, this lets exceptions out: if the core framework or the service is gone, the
// caller sees it and the request telemetry is not initialised.
void NetworkTelemetry::init() {
    corlith::handle<ITelemetryService> service = getTelemetryService();
    {
        // The handle is stored before the callback is registered, since
        // onNotSubmittableEventReconstituted reads it. The block ends the lock first: a callback
        // arriving on this thread during addCallback would otherwise lock the same non-recursive
        // mutex twice.
        std::lock_guard<std::mutex> lock(mServiceMutex);
        mTelemetryService = service;
    }
    service.lockOrThrow()->addCallback(shared_from_this(), {kNetworkUpdatesRecord, kAuthenticationRecord}, 0);
    mHttpRequestTelemetry->init();
}

std::shared_ptr<HttpRequestTelemetry> NetworkTelemetry::getHttpRequestTelemetry() { return mHttpRequestTelemetry; }

// Prepares the two records this class registered for in init. Zero counters and empty lists are
// attached up front, so a record that saw no event of some kind still shows the field. Other
// record names pass through unchanged.
void NetworkTelemetry::onCreateEvent(std::string recordName, std::string recordId,
                                     std::shared_ptr<model::TelemetryEventContext> context) {
    if (!context) return;
    if (recordName == kNetworkUpdatesRecord) {
        std::shared_ptr<model::TelemetryEventNode> node = nodeOf(context);
        for (const char* counter : {"networkLostCount", "networkRestoredCount", "networkProxySettingChangedCount",
                                    "networkProxyAuthRequiredCount"}) {
            node->attachInteger(counter, 0);
        }
        context->setSubmittable(false);
        context->setEventName("networkUpdatesMetric");
    } else if (recordName == kAuthenticationRecord) {
        std::shared_ptr<model::TelemetryEventNode> node = nodeOf(context);
        node->attachInteger("success_count", 0);
        node->attachInteger("failure_count", 0);
        // reportTokenSuccess and reportTokenFailure append their nodes to these two lists, so the
        // field names must match theirs.
        node->attachNodes("successes", {});
        node->attachNodes("failures", {});
        context->setSubmittable(false);
        context->setEventName(kAuthenticationRecord);
    }
}

void NetworkTelemetry::onNotSubmittableEventReconstituted(std::string recordName, std::string recordId,
                                                          std::shared_ptr<model::TelemetryEventContext>) {
    // Submits just the two records registered in init; their contexts were marked not submittable
    // in onCreateEvent.
    if (recordName != kNetworkUpdatesRecord && recordName != kAuthenticationRecord) return;
    try {
        telemetryServiceHandle().lockOrThrow()->submitStoredRecord(recordName, recordId, false, true, false);
    } catch (const std::exception& e) {
        logDroppedReport(e.what());
    }
}

// Sends one failure event unless a filter drops it. `force` lifts the demand for a service name
// and an event name, but neither the endpoint filter nor the 401 rule: a first 401 is dropped even
// when forced.
void NetworkTelemetry::reportFailedRequest(const FailedRequest& request, int errorCode, bool force,
                                           const std::string& errorText, int endpointErrorCode,
                                           const std::string& proxyAuthenticate) {
    try {
        if (static_cast<int32_t>(request.endpoint) == kUnreportedMicroService) return;
        // Locks without throwing, so that a core framework already gone at shutdown is logged as
        // such and ends the report early.
        std::shared_ptr<ICoreFramework> core = mCoreFramework.weak().lock();
        if (!core) {
            CORLITH_LOG_INFO("CoreFramework no longer exists.");
            return;
        }
        std::shared_ptr<ITelemetryService> service = lookUpTelemetryService(core);
        if (!service) {
            CORLITH_LOG_INFO("TelemetryService no longer exists.");
            return;
        }
        std::string errorName = request.telemetryEventName;
        // Only the 401 that survived a token refresh says something.
        if (errorCode == 401 && !request.is401Retry) return;
        if (request.serviceName.empty() && !force) return;
        // A proxy challenge replaces the request's own event name. This has to happen before the
        // next check, which lets a challenged request through even if it had no event name.
        std::string proxyAuthType;
        if (!proxyAuthenticate.empty()) {
            proxyAuthType = parseProxyAuthenticateHeader(proxyAuthenticate);
            errorName = "authenticateProxy";
        }
        if (errorName.empty() && !force) return;

        std::shared_ptr<model::TelemetryEventNode> node = service->createEventNode();
        node->attachString("error_name", errorName);
        node->attachInteger("error_code", errorCode);
        node->attachString("error_text", errorText);
        node->attachString("tracking_id", request.trackingId);
        node->attachString("service", request.serviceName);
        node->attachInteger("retry_count", request.retryCount);
        node->attachInteger("endpoint_error_code", endpointErrorCode);
        node->attachString("proxyAuthType", proxyAuthType);
        node->attachBoolean("isFederated", request.isFederated);
        const std::pair<const char*, Phase> phases[] = {
            {"dnsLookup", Phase::DnsLookup},     {"connect", Phase::Connect},
            {"sendRequest", Phase::SendRequest}, {"receiveResponse", Phase::ReceiveResponse},
            {"extractJson", Phase::ExtractJson},
        };
        for (const auto& [field, phase] : phases) {
            // A request without timers reports 0 for each phase, so the five fields are present in
            // every event.
            node->attachTime(field, request.timers ? request.timers->getTimeForPhase(phase) : 0);
        }
        send(*service, node, kFailuresEvent, model::TelemetryMetricCategory::Business);
    } catch (const std::exception& e) {
        logDroppedReport(e.what());
    } catch (...) {
        logDroppedReport("unknown exception");
    }
}

// The counterpart for transfers, with stricter needs: both service and action must be named, and
// nothing can override that. There is no 401 rule here, so each such error is sent.
void NetworkTelemetry::reportError(const DataTransferRequest& request, int errorCode, bool, const std::string&) {
    try {
        const std::string& serviceName = request.telemetry.service;
        const std::string& actionName = request.telemetry.action;
        if (serviceName.empty() || actionName.empty()) return;
        // A core framework that is gone gives a null pointer, which lookUpTelemetryService accepts
        // and answers with null.
        std::shared_ptr<ITelemetryService> service = lookUpTelemetryService(mCoreFramework.weak().lock());
        if (!service) return;
        std::shared_ptr<model::TelemetryEventNode> node = service->createEventNode();
        node->attachString("error_name", actionName);
        node->attachInteger("error_code", errorCode);
        node->attachString("service", serviceName);
        send(*service, node, kFailuresEvent, model::TelemetryMetricCategory::Business);
    } catch (const std::exception& e) {
        logDroppedReport(e.what());
    } catch (...) {
        logDroppedReport("unknown exception");
    }
}

// Adds to the shared authentication record, which has an empty id and so is a single one for all
// token types. The type is kept in the appended node, while the counter covers them together.
void NetworkTelemetry::reportTokenSuccess(const std::string& tokenType) {
    try {
        const corlith::handle<ITelemetryService> service = telemetryServiceHandle();
        // The counter is raised before the node is built. If the service disappears in between,
        // the success is counted without an entry in the list.
        service.lockOrThrow()->incrementRecordCounter(kAuthenticationRecord, "", "success_count", false,
                                                      CORLITH_LOCATION);
        std::shared_ptr<model::TelemetryEventNode> node = service.lockOrThrow()->createEventNode();
        node->attachString("token_type", tokenType);
        node->attachTime("when", TimeUtils::getNowUTC());
        service.lockOrThrow()->appendRecordNode(kAuthenticationRecord, "", "successes", node, nullptr,
                                                CORLITH_LOCATION);
    } catch (const std::exception& e) {
        logDroppedReport(e.what());
    }
}

// Works like reportTokenSuccess on the failure fields, and adds what is needed to trace the
// request: its tracking id, HTTP status and message.
void NetworkTelemetry::reportTokenFailure(const std::string& tokenType, const std::string& trackingId,
                                          int httpStatusCode, const std::string& errorMessage) {
    try {
        const corlith::handle<ITelemetryService> service = telemetryServiceHandle();
        service.lockOrThrow()->incrementRecordCounter(kAuthenticationRecord, "", "failure_count", false,
                                                      CORLITH_LOCATION);
        std::shared_ptr<model::TelemetryEventNode> node = service.lockOrThrow()->createEventNode();
        node->attachString("token_type", tokenType);
        node->attachString("trackingId", trackingId);
        node->attachInteger("http_status_code", httpStatusCode);
        node->attachString("error_message", errorMessage);
        // The time of this report, not of the failed request itself.
        node->attachTime("when", TimeUtils::getNowUTC());
        service.lockOrThrow()->appendRecordNode(kAuthenticationRecord, "", "failures", node, nullptr, CORLITH_LOCATION);
    } catch (const std::exception& e) {
        logDroppedReport(e.what());
    }
}

// Sends whether the challenge and the verifier were available, not their values. The event goes
// out at once under the caller's name and is not gathered in the authentication record.
void NetworkTelemetry::sendAuthenticationPkceTelemetry(const AuthenticationPkceTelemetry& pkce, std::string eventName) {
    try {
        std::shared_ptr<ITelemetryService> service = telemetryServiceHandle().lockOrThrow();
        std::shared_ptr<model::TelemetryEventNode> node = service->createEventNode();
        node->attachBoolean("isCodeChallengeAvailable", pkce.codeChallengeAvailable);
        node->attachBoolean("isCodeVerifierAvailable", pkce.codeVerifierAvailable);
        send(*service, node, eventName, model::TelemetryMetricCategory::Operational);
    } catch (const std::exception& e) {
        logDroppedReport(e.what());
    }
}

void NetworkTelemetry::reportCertPinningTelemetry(const std::shared_ptr<cert::CertificateContext>& context) {
    if (!context) return;
    // An invalid chain is tested first and wins: a certificate that is both invalid and marked as
    // MITM is reported as a failure, without the daily limit. A valid chain without that mark is a
    // call made by mistake and raises the assertion.
    if (!context->isCertificateChainValid()) {
        reportCertPinningFailure(context);
    } else if (context->isMITMCertificate()) {
        reportCertPinningAllowedMITM(context);
    } else {
        corlith::assertImpl(__FILE__, __LINE__, __func__, "false",
                            "Report cert-pinning telemetry called but no failure happend.");
    }
}

void NetworkTelemetry::reportCertPinningFailure(const std::shared_ptr<cert::CertificateContext>& context) {
    // The task holds a weak pointer, so a queued report does not keep this object alive; if the
    // object is gone when the task runs, nothing is sent. The context is held strongly, as the
    // task still needs its URL and text.
    std::weak_ptr<NetworkTelemetry> weak = weak_from_this();
    mTaskManager->postOwnStep(
        "NetworkTelemetry pinning failure",
        [weak, context] {
            std::shared_ptr<NetworkTelemetry> self = weak.lock();
            if (!self) return;
            // The caller has long returned when this runs, so a missing core framework or service
            // is caught and logged inside the task.
            try {
                std::shared_ptr<ITelemetryService> service =
                    corlith::handle<ITelemetryService>(lookUpTelemetryService(self->mCoreFramework.lockOrThrow()))
                        .lockOrThrow();
                service->sendCertPinningFailure(StringUtils::toCorlithString(context->getUrl()), context->toString());
            } catch (const std::exception& e) {
                self->logDroppedReport(e.what());
            }
        },
        nullptr, CORLITH_LOCATION);
}

void NetworkTelemetry::reportCertPinningAllowedMITM(const std::shared_ptr<cert::CertificateContext>& context) {
    const int64_t now = TimeUtils::getNowUTC();
    int64_t last = mLastMitmReportTime.load();
    // A stored time of 0 means that no report was made yet. When the exchange fails, `last`
    // receives the current value and the check runs again: of two threads arriving together, one
    // stores its time, and the other then finds 0 days between the times and returns. A spurious
    // failure of the weak exchange only costs another round.
    do {
        // At most one report a day; an exchange lost to another thread re-reads its time.
        if (last != 0 && TimeUtils::getDeltaBetweenTimes(now, last).days == 0) return;
    } while (!mLastMitmReportTime.compare_exchange_weak(last, now));

    // The time is already stored at this point, so a report that fails inside the task still uses
    // up the day.
    std::weak_ptr<NetworkTelemetry> weak = weak_from_this();
    mTaskManager->postOwnStep(
        "NetworkTelemetry MITM report",
        [weak, context] {
            std::shared_ptr<NetworkTelemetry> self = weak.lock();
            if (!self) return;
            try {
                std::shared_ptr<ICoreFramework> core = self->mCoreFramework.lockOrThrow();
                const corlith::handle<ITelemetryService> service(lookUpTelemetryService(core));
                CORLITH_LOG_INFO("Reporting the cert pinning allowed for MITM.");
                const std::string email = core->getFeatureToggles()->getStringValue("user-email");
                std::shared_ptr<model::TelemetryEventNode> node = service.lockOrThrow()->createEventNode();
                // The event carries the host part of the user's address rather than the address
                // itself.
                node->attachString("domainName", corlith::EmailUtils::getHostOfEmail(email));
                node->attachString("endpoint", context->getUrl());
                node->attachBoolean("isLoggedIn", core->getLifecycleManager().lockOrThrow()->isLoggedIn());
                node->attachJson("certificateInfo", context->toString());
                send(*service.lockOrThrow(), node, kMitmAllowedEvent, model::TelemetryMetricCategory::Business);
            } catch (const std::exception& e) {
                self->logDroppedReport(e.what());
            }
        },
        nullptr, CORLITH_LOCATION);
}

// Reduces a Proxy-Authenticate header to its sorted, comma-separated schemes without the realm.
// For example, NTLM, Basic realm="a" loses the realm part, is split and trimmed into "NTLM" and
// "Basic", and gives "Basic,NTLM".
std::string NetworkTelemetry::parseProxyAuthenticateHeader(const std::string& header) {
    if (header.empty()) return std::string();
    std::string rest = header;
    // "realm" has five letters, so a shorter header cannot contain it.
    if (rest.size() > 4) {
        const size_t realm = rest.find("realm");
        if (realm != std::string::npos) {
            const size_t lastQuote = rest.rfind('"');
            // Without a quote after "realm" its end is unknown, and everything from there on is
            // removed. Otherwise the cut runs from the first "realm" through the last quote of the
            // header.
            if (lastQuote == std::string::npos || lastQuote < realm) {
                rest.erase(realm);
            } else {
                rest.erase(realm, lastQuote - realm + 1);
            }
        }
    }
    // A header that held nothing but a realm is empty by now.
    if (rest.empty()) return std::string();

    std::vector<std::string> parts = StringUtils::split(rest, ',', false);
    for (std::string& part : parts) part = StringUtils::trim(part);
    // Sorting makes the result independent of the order in which the proxy lists its schemes. The
    // order is by character code, so "NTLM" comes before "Negotiate". Empty parts move to the
    // front, where the loop skips them.
    std::sort(parts.begin(), parts.end());
    std::string result;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!parts[i].empty()) result += parts[i] + ",";
    }
    // The last part is added without a comma, so the result never ends in one.
    if (!parts.empty()) result += parts.back();
    return result;
}

void NetworkTelemetry::logDroppedReport(const char* what) const {
    CORLITH_LOG_DEBUG("Network telemetry not reported: " << what);
}

}  // namespace network
