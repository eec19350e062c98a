#pragma once

#include <string>

#include "Network/Interfaces/NetworkTypes.h"

namespace network {

// Where a REST request goes: an explicit base URL, or a micro-service whose URL the
// catalogue supplies, with an action path either way.
struct RestRequestEndpoint {
    RestRequestEndpoint(MicroService service, const std::string& baseUrl, const std::string& path)
        : service(service),
          baseUrl(baseUrl),
          path(path),
          isFederated(service != MicroService::None && !baseUrl.empty()) {}
    RestRequestEndpoint(const std::string& baseUrl, const std::string& path)
        : service(MicroService::None), baseUrl(baseUrl), path(path), isFederated(false) {}

    MicroService service;
    // Empty when the service supplies the URL.
    std::string baseUrl;
    std::string path;
    // A named service reached at an explicit URL: its name still comes from the catalogue.
    bool isFederated;
};

}  // namespace network
