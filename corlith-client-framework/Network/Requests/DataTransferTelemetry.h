#pragma once

#include <string>

#include "Core/Guid.h"

namespace network {

// What a transfer reports to telemetry: the service and action names of its failure
// reports, and the storage record that its exchanges update when the id is set.
struct DataTransferTelemetry {
    DataTransferTelemetry() = default;
    DataTransferTelemetry(const std::string& service, const std::string& action) : service(service), action(action) {}

    // Null unless the caller sets it.
    corlith::guid storageTrackingId;
    std::string service;
    std::string action;
};

}  // namespace network
