#pragma once

#include <string>

// The question the installer asks the upgrade service. A plain, copyable value.
struct UpgradeCheckParams {
    // Lower-cased into the request path.
    std::string productId;
    // The release channel's name, in any letter case.
    std::string channel;
    // The model the archive must be built for.
    std::string model;
    std::string osVersion;
    // Sent as "myVersion".
    std::string clientVersion;
    // Sent as "myCompatibilityVersion".
    std::string compatibilityVersion;
    std::string partnerOrgId;
    // An opaque value sent as "r"; left out of the request when empty.
    std::string r;
    // True: the service's absolute base URL; false: the micro-service endpoint.
    bool useFullUrl = true;
};
