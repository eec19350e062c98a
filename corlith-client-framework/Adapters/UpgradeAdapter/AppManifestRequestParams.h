#pragma once

#include <string>

namespace transport {

// What the manifest request is built from. Empty optional values leave their query key out
// (see AppManifestRequestBuilder).
struct AppManifestRequestParams {
    std::string productId;
    std::string channel;
    std::string model;
    std::string osVersion;
    std::string myVersion;
    std::string myCompatibilityVersion;
    std::string partnerOrgId;
    std::string r;
    std::string preferredChannel;
    // The user path segment ("@me").
    std::string userId;
    // The request's telemetry event name; used only for the micro-service endpoint.
    std::string telemetryEventName;
    bool useFullUrl = true;
};

}  // namespace transport
