#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Services/TelemetryService/TelemetryEventContext.h"
#include "Services/TelemetryService/TelemetryMetricCategory.h"

namespace model {

class TelemetryEventNode;

// The store of telemetry contexts behind the telemetry service: the live record contexts by
// record name and record id, the contexts gathered before login, and their mirror in the
// framework's data store. Any thread.
class ITelemetryModel {
public:
    using Contexts = std::vector<TelemetryEventContextWithKey>;

    virtual ~ITelemetryModel() = default;

    virtual std::shared_ptr<TelemetryEventNode> createEmptyNode() = 0;
    // The node at the dotted path below a live record's node (each segment a key whose value
    // is a single node; segments of other types are passed over); empty when there is none.
    virtual std::shared_ptr<TelemetryEventNode> getNode(const std::string& recordName, const std::string& recordId,
                                                        const std::string& path) = 0;
    // A new context with the session facts of now, category Business.
    virtual std::shared_ptr<TelemetryEventContext> createContext() = 0;
    // Keeps the context as the record's (an earlier live one stays instead) and persists it.
    virtual void addContext(const std::string& recordName, const std::string& recordId,
                            const std::shared_ptr<TelemetryEventContext>& context) = 0;
    virtual void storePreLoginContexts(const Contexts& contexts) = 0;
    virtual std::size_t getNumberOfPreloginEvents() = 0;
    // Hands the pre-login contexts over; none are kept.
    virtual Contexts fetchPreLoginContexts() = 0;
    // Queues the live context's write to the data store (see TelememtryPersistBatch).
    virtual void persistRecord(const std::string& recordName, const std::string& recordId) = 0;
    virtual std::shared_ptr<TelemetryEventContext> getContext(const std::string& recordName,
                                                              const std::string& recordId) = 0;
    // Takes a reloaded record back before unclaimed ones are deleted; empty when there is none.
    virtual std::shared_ptr<TelemetryEventContext> removeReconstitutedContext(const std::string& recordName,
                                                                              const std::string& recordId) = 0;
    // Drops the contexts and deletes the persistable ones from the data store.
    virtual void removeContexts(const Contexts& contexts) = 0;
    virtual Contexts getSubmittableContexts() = 0;
    virtual int64_t getNumberOfSubmittableEvents() = 0;
    virtual bool isUrgentEventQueued() = 0;
    // Writes what is queued for the data store now; `completion` learns whether it was written.
    virtual void flushToPersistency(bool shuttingDown, const std::function<void(bool)>& completion) = 0;
    // Reloads the stored records of this client version; `done` gets those not taken over as
    // live, once, and the ones it leaves are deleted from the store.
    virtual void populateInitialTelemetryStore(const std::function<void(const Contexts&)>& done) = 0;
    virtual void clearUrgentFlag(const Contexts& contexts) = 0;

    // "BUSINESS", "BEHAVIOURAL", "OPERATIONAL", "CALLDIAGNOSTICS", "CALLSENSITIVEINFO" for 1
    // to 5; "NONE" for every other value.
    static std::string toString(TelemetryMetricCategory category);
    // The exact (case-sensitive) texts give their category; every other text gives None.
    static TelemetryMetricCategory fromString(const std::string& text);
};

}  // namespace model
