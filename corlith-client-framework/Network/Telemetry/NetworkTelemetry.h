#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "Core/Handle.h"
#include "Core/ITelemetryServiceCallback.h"
#include "Network/Interfaces/NetworkTypes.h"

class ICoreFramework;
class ITelemetryService;

namespace cert {
class CertificateContext;
}

namespace network {

class HttpRequestTelemetry;
class IMicroServices;
class TaskManager;
class NetworkPerformanceTimers;
struct DataTransferRequest;

// Whether the two halves of a PKCE pair were available for an authorisation request.
struct AuthenticationPkceTelemetry {
    bool codeChallengeAvailable = false;
    bool codeVerifierAvailable = false;
};

// The network services' reporter to the framework's telemetry service: the long-lived records
// "network_updates_record" and "AuthenticationRecord", one-off events for failed requests and
// transfers, allowed man-in-the-middle chains and PKCE availability, and certificate-pinning
// failures. It owns the per-request usage telemetry (getHttpRequestTelemetry).
//
// The telemetry service is optional (the installer has none). No report ever throws or
// changes what the caller does: when the core framework or the service is missing, or the
// service fails, the report is dropped with a log line. Reports may come from any thread;
// certificate reports run later as tasks of the task manager, holding this object weakly.
class NetworkTelemetry : public ITelemetryServiceCallback, public std::enable_shared_from_this<NetworkTelemetry> {
public:
    static constexpr const char* kNetworkUpdatesRecord = "network_updates_record";
    static constexpr const char* kAuthenticationRecord = "AuthenticationRecord";
    // Requests to this service are never reported.
    static constexpr int32_t kUnreportedMicroService = 17;

    // The fields of a failed request, as the request manager's record gives them.
    struct FailedRequest {
        MicroService endpoint = MicroService::None;
        std::string serviceName;
        std::string telemetryEventName;
        std::string trackingId;
        int64_t retryCount = 0;
        bool isFederated = false;
        bool is401Retry = false;
        std::shared_ptr<NetworkPerformanceTimers> timers;
    };

    // Without a task manager the telemetry makes its own, named "NetworkTelemetry".
    NetworkTelemetry(const corlith::handle<ICoreFramework>& coreFramework,
                     std::shared_ptr<IMicroServices> microServices, std::shared_ptr<TaskManager> taskManager);
    NetworkTelemetry(const corlith::handle<ICoreFramework>& coreFramework,
                     std::shared_ptr<IMicroServices> microServices);

    // Looks the telemetry service up, registers for the two records and initialises the
    // request telemetry. Needs a shared owner. Throws corlith::expired_reference_exception
    // when the core framework or the telemetry service is gone.
    void init();
    // The registered telemetry service; an empty handle when there is none. Throws
    // corlith::expired_reference_exception when the core framework is gone.
    corlith::handle<ITelemetryService> getTelemetryService();
    // The telemetry service registered with the core framework, or null (also for a null
    // framework). Exceptions of the framework's lookup reach the caller.
    static std::shared_ptr<ITelemetryService> lookUpTelemetryService(const std::shared_ptr<ICoreFramework>& core);
    std::shared_ptr<HttpRequestTelemetry> getHttpRequestTelemetry();

    void onCreateEvent(std::string recordName, std::string recordId,
                       std::shared_ptr<model::TelemetryEventContext> context) override;
    void onNotSubmittableEventReconstituted(std::string recordName, std::string recordId,
                                            std::shared_ptr<model::TelemetryEventContext> context) override;

    // A failed request of the request manager: sends a "Failures" event. Request is the request
    // manager's record; its getEndpoint, getServiceName, getTelemetryEventName, getTrackingId,
    // getRetryCount, isFederated, is401Retry and getNetworkPerformanceTimers are read. A 401 is
    // reported only for a request that was already retried after a 401; without a service name
    // or an event name only when `force` is set. A Proxy-Authenticate value makes the event's
    // name "authenticateProxy".
    template <typename Request>
    void reportError(const Request& request, int errorCode, bool force, const std::string& errorText,
                     int endpointErrorCode, const std::string& proxyAuthenticate);
    void reportFailedRequest(const FailedRequest& request, int errorCode, bool force, const std::string& errorText,
                             int endpointErrorCode, const std::string& proxyAuthenticate);
    // A failed transfer; reported only when its telemetry names both a service and an action.
    void reportError(const DataTransferRequest& request, int errorCode, bool force, const std::string& errorText);

    // Token results, counted and listed in "AuthenticationRecord".
    void reportTokenSuccess(const std::string& tokenType);
    void reportTokenFailure(const std::string& tokenType, const std::string& trackingId, int httpStatusCode,
                            const std::string& errorMessage);
    void sendAuthenticationPkceTelemetry(const AuthenticationPkceTelemetry& pkce, std::string eventName);

    // A chain the pinning policy refused, or accepted only as a man-in-the-middle chain.
    void reportCertPinningTelemetry(const std::shared_ptr<cert::CertificateContext>& context);
    // Forwards every refused chain to the service, from a task.
    void reportCertPinningFailure(const std::shared_ptr<cert::CertificateContext>& context);
    // Sends "CertPinningMITMAllowed" from a task, at most once per 24 hours.
    void reportCertPinningAllowedMITM(const std::shared_ptr<cert::CertificateContext>& context);

    // The schemes a Proxy-Authenticate value offers, sorted and joined by "," (a realm
    // parameter and everything up to the value's last double quote dropped).
    static std::string parseProxyAuthenticateHeader(const std::string& header);

private:
    // The service found by init; an empty handle before.
    corlith::handle<ITelemetryService> telemetryServiceHandle();
    void logDroppedReport(const char* what) const;

    corlith::handle<ICoreFramework> mCoreFramework;
    // Written by init while reports may already run.
    std::mutex mServiceMutex;
    corlith::handle<ITelemetryService> mTelemetryService;
    std::shared_ptr<HttpRequestTelemetry> mHttpRequestTelemetry;
    std::atomic<int64_t> mLastMitmReportTime{0};
    std::shared_ptr<IMicroServices> mMicroServices;
    std::shared_ptr<TaskManager> mTaskManager;
};

template <typename Request>
void NetworkTelemetry::reportError(const Request& request, int errorCode, bool force, const std::string& errorText,
                                   int endpointErrorCode, const std::string& proxyAuthenticate) {
    try {
        FailedRequest failed;
        failed.endpoint = request.getEndpoint();
        failed.serviceName = request.getServiceName();
        failed.telemetryEventName = request.getTelemetryEventName();
        failed.trackingId = request.getTrackingId();
        failed.retryCount = static_cast<int64_t>(request.getRetryCount());
        failed.isFederated = request.isFederated();
        failed.is401Retry = request.is401Retry();
        failed.timers = request.getNetworkPerformanceTimers();
        reportFailedRequest(failed, errorCode, force, errorText, endpointErrorCode, proxyAuthenticate);
    } catch (const std::exception& e) {
        logDroppedReport(e.what());
    } catch (...) {
        logDroppedReport("unknown exception");
    }
}

}  // namespace network
