#pragma once

#include <string>

#include "Services/TelemetryService/TelemetryMetricCategory.h"

namespace model {

// The store of telemetry contexts behind the telemetry service. For now only the texts of the
// categories live here; the store's operations join them with the model itself.
class ITelemetryModel {
public:
    virtual ~ITelemetryModel() = default;

    // "BUSINESS", "BEHAVIOURAL", "OPERATIONAL", "CALLDIAGNOSTICS", "CALLSENSITIVEINFO" for 1
    // to 5; "NONE" for every other value.
    static std::string toString(TelemetryMetricCategory category);
    // The exact (case-sensitive) texts give their category; every other text gives None.
    static TelemetryMetricCategory fromString(const std::string& text);
};

}  // namespace model
