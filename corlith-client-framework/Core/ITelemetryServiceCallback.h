#pragma once

#include <memory>
#include <string>

namespace model {
class TelemetryEventContext;
}

// An owner of telemetry records, registered with ITelemetryService::addCallback for the record
// names it owns. The service calls it on its own threads; an owner must not block them and
// must not throw.
class ITelemetryServiceCallback {
public:
    virtual ~ITelemetryServiceCallback() = default;

    // The service made a new record of one of the owner's names: the owner declares the
    // record's fields on the context's node and sets its event name and flags.
    virtual void onCreateEvent(std::string recordName, std::string recordId,
                               std::shared_ptr<model::TelemetryEventContext> context) = 0;
    // A record of one of the owner's names came back from storage without being submittable:
    // the owner decides whether it goes out now.
    virtual void onNotSubmittableEventReconstituted(std::string recordName, std::string recordId,
                                                    std::shared_ptr<model::TelemetryEventContext> context) = 0;
};
