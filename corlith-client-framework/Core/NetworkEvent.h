#pragma once

#include <cstdint>

// A change of the machine's connectivity as the framework announces it to its services.
enum class NetworkEvent : int32_t {
    // No event yet; ignored by every listener.
    Unknown = 0,
    // The network went away; requests sent before now may have been cut off.
    Disconnected = 1,
    // The network came (back); the reconnection time starts here.
    Connected = 2,
    // The framework's network side is set up and may carry telemetry.
    Ready = 3,
};
