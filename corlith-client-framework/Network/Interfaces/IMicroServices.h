#pragma once

#include <string>
#include <vector>

#include "Network/Interfaces/NetworkTypes.h"

namespace network {

// The catalogue of the framework's services: their URLs and names. Asked by the request
// manager and the telemetry from any thread; answers at once. The installer's catalogue
// knows no service, so requests go only to explicit URLs, unchanged.
class IMicroServices {
public:
    virtual ~IMicroServices() = default;

    // Whether the base URL belongs to one of the catalogue's services (the product token
    // goes only there).
    virtual bool isServiceUrl(const std::string& baseUri) = 0;
    // The base URL of a service; empty when the catalogue has none.
    virtual std::string getServiceUrl(MicroService service, const std::string& defaultUrl) = 0;
    // The base URL to send to now, given those already tried; empty when none is left.
    virtual std::string getCurrentServiceUrl(const std::string& url, const std::vector<std::string>& visitedUrls) = 0;
    // The service's name for logs and telemetry.
    virtual std::string getServiceName(MicroService service) = 0;
    virtual std::string getTelemetryName(MicroService service) = 0;
    // Told of an endpoint that answered 502, 504, or 503 without a usable Retry-After, or
    // failed in the transport.
    virtual void reportEndpointFailure(MicroService service, const std::string& baseUri) = 0;
    // The device URL sent as "Orvan-Device-URL"; empty sends none.
    virtual std::string getDeviceUrl() = 0;
    // The URL to use for a transfer's URL.
    virtual std::string resolveUrl(const std::string& url) = 0;
};

}  // namespace network
