#pragma once

#include <cstdint>
#include <string>

#include "Core/SourceLocation.h"

// The framework's telemetry service, as far as the core uses it: integer fields of a
// record named by record type and record id. The installer registers no such service;
// callers that hold one pass it in.
class ITelemetryService {
public:
    virtual ~ITelemetryService() = default;

    // The field's value, or `defaultValue` when the record or the field does not exist.
    virtual uint64_t getRecordInteger(const std::string& recordType, const std::string& recordId,
                                      const std::string& field, uint64_t defaultValue = 0) = 0;
    virtual void setRecordInteger(const std::string& recordType, const std::string& recordId,
                                  const std::string& field, uint64_t value,
                                  const corlith::source::location& location) = 0;
};
