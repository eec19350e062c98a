#pragma once

#include <string>

#include "Network/NetworkTypes.h"

namespace network {

// The method's name for logs and telemetry: "GET", "POST", "HEAD", "PUT", "DEL" (three
// letters), "PATCH", "OPTIONS"; "UNKNOWN" for any other value.
std::string httpMethodToString(HttpMethod method);

}  // namespace network
