// The one part of the request timers that needs the event node; it lives with the node so
// that the core does not depend on the telemetry service's library.
#include "Core/NetworkPerformanceTimers.h"

#include "Services/TelemetryService/TelemetryEventNode.h"

namespace network {

void NetworkPerformanceTimers::attachEventNode(const std::shared_ptr<model::TelemetryEventNode>& node) {
    if (!node) return;
    for (const auto& [phase, name] : reportedPhases()) node->attachInteger(name, 0);
    node->attachString("connectivity_status", "");
}

}  // namespace network
