#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Core/SourceLocation.h"
#include "Network/Interfaces/ILogContext.h"
#include "Network/Interfaces/NetworkTypes.h"
#include "Network/Interfaces/RequestStatus.h"

namespace cert {
class CertificateContext;
}

namespace corlith {
class Result;
class guid;
}  // namespace corlith

namespace network {

class HttpRequest;
class IMicroServices;
class NetworkTelemetry;
class RestRequest;
struct DataTransferRequest;
struct RawHttpRequest;

// What requests report: each exchange and each failure to the network telemetry, a transfer's
// storage tracking id to its record, a failed endpoint to the catalogue, a 407 and a pinning
// failure to their counters. Best effort: telemetry that is missing or throws never decides a
// request (the installer registers no telemetry service). Callable from any thread.
class RequestTelemetry : public ILogContext {
public:
    RequestTelemetry(std::string logContext, std::shared_ptr<NetworkTelemetry> networkTelemetry,
                     std::shared_ptr<IMicroServices> microServices);
    RequestTelemetry(const RequestTelemetry&) = delete;
    RequestTelemetry& operator=(const RequestTelemetry&) = delete;

    void reportRequest(const RestRequest& request, uint64_t bytes, RequestStatus status, const corlith::Result& result);
    // A transfer exchange (a GET unless `method` says otherwise), with the request's timers
    // attached to the result.
    void reportRequest(const DataTransferRequest& request, uint64_t bytes, RequestStatus status,
                       const corlith::Result& result, HttpMethod method = HttpMethod::Get);
    void reportRequest(const RawHttpRequest& request, RequestStatus status, const corlith::Result& result);
    void reportFailure(const HttpRequest& request, int errorCode, bool force, const std::string& errorText,
                       int endpointErrorCode = 0, const std::string& proxyAuthenticate = std::string());
    void reportFailure(const DataTransferRequest& request, int errorCode, bool force, const std::string& errorText);
    // Writes "storage_tracking_id" into the transfer record `recordGuid` names, unless null.
    void recordStorageTrackingId(const corlith::guid& recordGuid, const std::string& trackingSummary);
    // Tells the catalogue that the request's endpoint failed.
    void notifyEndpointFailure(const HttpRequest& request);
    // Counts a 407 that may lead to a credential prompt in "network_updates_record".
    void countProxyAuthenticationRequired(const corlith::source::location& location);
    void reportCertificatePinning(const std::shared_ptr<cert::CertificateContext>& context);
    // No request is reported after this (at shutdown).
    void stop();

private:
    const std::shared_ptr<NetworkTelemetry> mNetworkTelemetry;
    const std::shared_ptr<IMicroServices> mMicroServices;
};

}  // namespace network
