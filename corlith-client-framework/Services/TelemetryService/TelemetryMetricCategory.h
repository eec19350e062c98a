#pragma once

#include <cstdint>

namespace model {

// The category an event or record is sent under. The numbers are part of what is sent and
// never change; ITelemetryModel::toString gives the texts.
enum class TelemetryMetricCategory : int32_t {
    None = 0,               // "NONE"
    Business = 1,           // "BUSINESS"
    Behavioural = 2,        // "BEHAVIOURAL"
    Operational = 3,        // "OPERATIONAL"
    CallDiagnostics = 4,    // "CALLDIAGNOSTICS"
    CallSensitiveInfo = 5,  // "CALLSENSITIVEINFO"
};

}  // namespace model
