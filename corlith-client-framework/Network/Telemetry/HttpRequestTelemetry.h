#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "Core/CoreFrameworkCallbackDefault.h"
#include "Core/Handle.h"
#include "Core/ITelemetryServiceCallback.h"
#include "Network/Interfaces/NetworkTypes.h"
#include "Network/Interfaces/RequestStatus.h"

class ICoreFramework;

namespace corlith {
class Result;
}

namespace network {

class HttpRequest;
class IMicroServices;
class NetworkPerformanceTimers;
struct DataTransferRequest;
struct RawHttpRequest;
struct RestRequest;

// One report of a finished request.
struct TelemetryData {
    std::string host;
    std::string action;
    std::string microservice;
    std::string requestType;
    std::string httpMethod;
    std::string telemetryEventName;
    uint64_t bytes = 0;
    RequestStatus status = RequestStatus::Sent;
};

// Per-request usage counts of the framework's HTTP traffic, in the telemetry record
// "client_networkrequest_usage": for every finished REST request, raw request and transfer it
// counts sends, bytes, retries, failures and redirects under a record id made of the method,
// the service or host, a simplified action path and the event name.
//
// Nothing is counted until init ran with the flag "measure-network-requests" on and the core
// framework announced NetworkEvent::Ready, and nothing after setShuttingDown; requests that
// ended in a client-side error are never counted. Reports come from any thread, concurrently;
// they never throw: a failing telemetry service or core framework is logged and the report
// dropped, so telemetry never changes a request's outcome.
class HttpRequestTelemetry : public ITelemetryServiceCallback,
                             public CoreFrameworkCallbackDefault,
                             public std::enable_shared_from_this<HttpRequestTelemetry> {
public:
    static constexpr const char* kRecordName = "client_networkrequest_usage";
    static constexpr const char* kRestRequestType = "rest_request_type";
    static constexpr const char* kRawRequestType = "raw_request_type";
    static constexpr const char* kDataRequestType = "data_request_type";
    static constexpr const char* kUnknownMicroservice = "unknown_microservice";
    static constexpr const char* kRedactedMicroservice = "redacted_microservice";

    // Reads whether the client is an IT client (it picks the tracking-id prefix of the request
    // records made here). Throws corlith::expired_reference_exception when the core framework
    // is gone.
    HttpRequestTelemetry(const corlith::handle<ICoreFramework>& coreFramework,
                         std::shared_ptr<IMicroServices> microServices);

    // Reads the flag "measure-network-requests" (default on; off when the flags cannot be
    // read), registers for the record with the telemetry service (when there is one) and for
    // the core framework's events. Needs a shared owner. Nothing when the core framework is
    // gone.
    void init();
    // Ends counting for good.
    void setShuttingDown();
    void onNetworkStatusChanged(NetworkEvent event) override;
    bool isReady() const;

    void onCreateEvent(std::string recordName, std::string recordId,
                       std::shared_ptr<model::TelemetryEventContext> context) override;
    void onNotSubmittableEventReconstituted(std::string recordName, std::string recordId,
                                            std::shared_ptr<model::TelemetryEventContext> context) override;

    // A finished REST request with the bytes of its body. The usage is read through the request
    // manager's request record (Record, built from the request), whose getBaseUri,
    // getActionUri, getMethod and getTelemetryEventName give the dimensions. A request whose
    // URL must not be logged (UriLogLevel::None) is counted under "redacted_microservice"
    // without host, action or bytes.
    template <typename Record = HttpRequest>
    void reportRequest(const RestRequest& request, uint64_t bytes, RequestStatus status, const corlith::Result& result);
    // A finished raw request; bytes are those of its body.
    void reportRequest(const RawHttpRequest& request, RequestStatus status, const corlith::Result& result);
    // A finished transfer; its path is never reported.
    void reportRequest(const DataTransferRequest& request, HttpMethod method, uint64_t bytes, RequestStatus status,
                       const corlith::Result& result);

    // The dimensions of a request record (see reportRequest) and the common report.
    template <typename Record>
    void reportHttpRequest(const Record& request, const std::string& serviceName, const std::string& requestType,
                           uint64_t bytes, RequestStatus status,
                           const std::shared_ptr<NetworkPerformanceTimers>& timers);
    // Writes one report into the record. Throws when the core framework or the telemetry
    // service is gone (the reportRequest forms catch it).
    void reportHttpRequestTelemetry(const TelemetryData& data, const std::shared_ptr<NetworkPerformanceTimers>& timers);

    // The action of a URL path, simplified so that ids, host names and random-looking parts
    // do not make one record per request (at most 128 characters).
    static std::string getFilteredAction(const std::string& path);
    // The record id of a report.
    static std::string getRecordId(const TelemetryData& data);

private:
    bool passesGate(const corlith::Result& result) const;
    std::shared_ptr<NetworkPerformanceTimers> timersOf(const corlith::Result& result) const;
    std::string restServiceName(const RestRequest& request) const;
    bool isRedacted(const RestRequest& request) const;
    void reportRedactedRestRequest(const RestRequest& request, RequestStatus status, const corlith::Result& result);
    void reportRecordFields(const std::string& baseUri, const std::string& actionUri, HttpMethod method,
                            const std::string& telemetryEventName, const std::string& serviceName,
                            const std::string& requestType, uint64_t bytes, RequestStatus status,
                            const std::shared_ptr<NetworkPerformanceTimers>& timers);
    // A REST request's report, going to `baseUri` and `actionUri`.
    void reportRestRequestFields(const RestRequest& request, const std::string& baseUri, const std::string& actionUri,
                                 uint64_t bytes, RequestStatus status, const corlith::Result& result);
    void logDroppedReport(const char* what) const;

    corlith::handle<ICoreFramework> mCoreFramework;
    std::shared_ptr<IMicroServices> mMicroServices;
    // Written once by init, read by every report.
    std::atomic<bool> mMeasureNetworkRequests{false};
    bool mClientVersionEmpty = false;
    std::atomic<bool> mShuttingDown{false};
    std::atomic<bool> mNetworkReady{false};
};

template <typename Record>
void HttpRequestTelemetry::reportRequest(const RestRequest& request, uint64_t bytes, RequestStatus status,
                                         const corlith::Result& result) {
    try {
        if (!passesGate(result)) return;
        if (isRedacted(request)) {
            reportRedactedRestRequest(request, status, result);
            return;
        }
        if constexpr (std::is_same_v<Record, HttpRequest>) {
            // Only where the request goes is reported: a whole record would also make the
            // ids and timers of a request of its own, for every report.
            const typename Record::Address address = Record::addressOf(request, mMicroServices);
            reportRestRequestFields(request, address.baseUri(), address.actionUri, bytes, status, result);
        } else {
            const Record record(request, mMicroServices, mClientVersionEmpty);
            reportHttpRequest(record, restServiceName(request), kRestRequestType, bytes, status, timersOf(result));
        }
    } catch (const std::exception& e) {
        logDroppedReport(e.what());
    } catch (...) {
        logDroppedReport("unknown exception");
    }
}

template <typename Record>
void HttpRequestTelemetry::reportHttpRequest(const Record& request, const std::string& serviceName,
                                             const std::string& requestType, uint64_t bytes, RequestStatus status,
                                             const std::shared_ptr<NetworkPerformanceTimers>& timers) {
    reportRecordFields(request.getBaseUri(), request.getActionUri(), request.getMethod(),
                       request.getTelemetryEventName(), serviceName, requestType, bytes, status, timers);
}

}  // namespace network
