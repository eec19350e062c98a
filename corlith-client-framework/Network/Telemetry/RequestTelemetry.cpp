/*
 * Forwards what requests report to the network telemetry, and failed endpoints to the service
 * catalogue. The two targets are independent: a method tests the pointer it needs and does nothing
 * when that is null, so one can be missing while the other still works. Exchanges take one more
 * step, through the HttpRequestTelemetry that the network telemetry hands out, whereas failures,
 * counters and pinning reports go to the network telemetry or its service directly. Calls into
 * either target run inside HRM_BEST_EFFORT, so that reporting does not decide the outcome of a
 * request.
 */
#include "Network/Telemetry/RequestTelemetry.h"

#include <exception>

#include "Certificates/CertificateContext.h"
#include "Core/ITelemetryService.h"
#include "Core/Result.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/IMicroServices.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/HttpRequest.h"
#include "Network/Requests/RawHttpRequest.h"
#include "Network/Requests/RestRequest.h"
#include "Network/Telemetry/FileTransferUtils.h"
#include "Network/Telemetry/HttpRequestTelemetry.h"
#include "Network/Telemetry/NetworkTelemetry.h"

namespace network {

// Either pointer may be null. Both are kept in const members, so a null test made at the start of
// a method still holds at its later uses, on whichever thread it runs.
RequestTelemetry::RequestTelemetry(std::string logContext, std::shared_ptr<NetworkTelemetry> networkTelemetry,
                                   std::shared_ptr<IMicroServices> microServices)
    : ILogContext(std::move(logContext)),
      mNetworkTelemetry(std::move(networkTelemetry)),
      mMicroServices(std::move(microServices)) {}

void RequestTelemetry::reportRequest(const RestRequest& request, uint64_t bytes, RequestStatus status,
                                     const corlith::Result& result) {
    if (!mNetworkTelemetry) return;
    // The request telemetry is fetched anew for each report and held by a local shared_ptr until
    // the call returns. A null result drops the report, which covers calls made before
    // NetworkTelemetry::init has set it up.
    HRM_BEST_EFFORT("Request telemetry", {
        if (std::shared_ptr<HttpRequestTelemetry> telemetry = mNetworkTelemetry->getHttpRequestTelemetry()) {
            telemetry->reportRequest(request, bytes, status, result);
        }
    });
}

void RequestTelemetry::reportRequest(const DataTransferRequest& request, uint64_t bytes, RequestStatus status,
                                     const corlith::Result& result, HttpMethod method) {
    // The timers belong to the request and the result arrives as a const reference, so they are
    // attached to a local copy, and that copy is what gets reported.
    corlith::Result reported = result;
    reported.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers());
    if (!mNetworkTelemetry) return;
    HRM_BEST_EFFORT("Request telemetry", {
        if (std::shared_ptr<HttpRequestTelemetry> telemetry = mNetworkTelemetry->getHttpRequestTelemetry()) {
            // Here the method comes before the byte count, unlike this function's own parameter
            // order.
            telemetry->reportRequest(request, method, bytes, status, reported);
        }
    });
}

void RequestTelemetry::reportRequest(const RawHttpRequest& request, RequestStatus status,
                                     const corlith::Result& result) {
    if (!mNetworkTelemetry) return;
    HRM_BEST_EFFORT("Request telemetry", {
        if (std::shared_ptr<HttpRequestTelemetry> telemetry = mNetworkTelemetry->getHttpRequestTelemetry()) {
            telemetry->reportRequest(request, status, result);
        }
    });
}

void RequestTelemetry::reportFailure(const HttpRequest& request, int errorCode, bool force,
                                     const std::string& errorText, int endpointErrorCode,
                                     const std::string& proxyAuthenticate) {
    if (mNetworkTelemetry) {
        // With an HttpRequest this picks the template overload of reportError, which copies the
        // request's fields into a FailedRequest before reporting. That overload also catches and
        // logs what the getters throw.
        HRM_BEST_EFFORT("Failure report", mNetworkTelemetry->reportError(request, errorCode, force, errorText,
                                                                         endpointErrorCode, proxyAuthenticate));
    }
}

void RequestTelemetry::reportFailure(const DataTransferRequest& request, int errorCode, bool force,
                                     const std::string& errorText) {
    if (mNetworkTelemetry) {
        // Four arguments select the non-template overload, which takes no endpoint error code or
        // proxy header.
        HRM_BEST_EFFORT("Failure report", mNetworkTelemetry->reportError(request, errorCode, force, errorText));
    }
}

void RequestTelemetry::recordStorageTrackingId(const corlith::guid& recordGuid, const std::string& trackingSummary) {
    // A null guid names no record, so it is turned away before the telemetry service is looked up.
    if (recordGuid.isNull() || !mNetworkTelemetry) return;
    // Telemetry never decides a transfer: without a service (the installer registers none) the
    // field is simply not written.
    HRM_BEST_EFFORT("Storage tracking id record", {
        const corlith::handle<ITelemetryService> service = mNetworkTelemetry->getTelemetryService();
        if (service.expired()) return;
        service.lockOrThrow()->updateRecordField(FileTransferUtils::kRecordName, recordGuid.toString(),
                                                 "storage_tracking_id", trackingSummary, 0, CORLITH_LOCATION);
    });
}

// Needs only the catalogue, so an endpoint failure is passed on even when there is no network
// telemetry.
void RequestTelemetry::notifyEndpointFailure(const HttpRequest& request) {
    if (mMicroServices) {
        HRM_BEST_EFFORT("Endpoint failure notice",
                        mMicroServices->reportEndpointFailure(request.getEndpoint(), request.getBaseUri()));
    }
}

// The count carries the location the caller passes in, so it points to where the 407 was met and
// not to this method.
void RequestTelemetry::countProxyAuthenticationRequired(const corlith::source::location& location) {
    if (!mNetworkTelemetry) return;
    // No telemetry service (the installer has none) ends in the handle's exception: the count
    // is dropped, the 407 handled all the same.
    HRM_BEST_EFFORT(
        "Proxy authentication count",
        mNetworkTelemetry->getTelemetryService().lockOrThrow()->incrementCounter(
            NetworkTelemetry::kNetworkUpdatesRecord, std::string(), "networkProxyAuthRequiredCount", 0, location));
}

void RequestTelemetry::reportCertificatePinning(const std::shared_ptr<cert::CertificateContext>& context) {
    // The guard covers only the handover, because certificate reports run later as tasks of the
    // task manager.
    if (mNetworkTelemetry) HRM_BEST_EFFORT("Pinning report", mNetworkTelemetry->reportCertPinningTelemetry(context));
}

// Keeps no stopped flag here: the shutdown mark is set on the HttpRequestTelemetry that the
// reportRequest overloads fetch, and the other methods do not consult it in this class.
void RequestTelemetry::stop() {
    if (!mNetworkTelemetry) return;
    HRM_BEST_EFFORT("Request telemetry stop", {
        if (std::shared_ptr<HttpRequestTelemetry> telemetry = mNetworkTelemetry->getHttpRequestTelemetry()) {
            telemetry->setShuttingDown();
        }
    });
}

}  // namespace network
