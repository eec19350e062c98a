#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/IService.h"
#include "Core/SourceLocation.h"

class ITelemetryServiceCallback;

namespace model {
class TelemetryEventContext;
class TelemetryEventNode;
enum class TelemetryMetricCategory : int32_t;
}  // namespace model

// The framework's telemetry service. It keeps long-lived records, each addressed by a record
// name and a record id and written field by field, and sends one-off events built as node
// trees. A host registers one through its services factory; the framework finds it with
// IServicesAccessor::getService(typeid(ITelemetryService)). The installer registers none, so
// every caller must cope with its absence.
//
// Every operation may be called from any thread, concurrently, and returns without waiting for
// the network. A field operation on a record that does not exist yet makes the record (and
// tells the owner registered for its name, see addCallback). The `urgent` flags ask for the
// record to be sent early; callers in the framework pass false.
class ITelemetryService : public IService {
public:
    // The service's queue of pending work, as far as callers look at it.
    class ITaskQueue {
    public:
        virtual ~ITaskQueue() = default;
        virtual uint64_t getQueuedTaskCount() const = 0;
    };

    // Registers `callback` (kept weakly) as the owner of the records named in `recordNames`,
    // replacing the names given before for it. `options` is the service's own (0: none).
    virtual void addCallback(const std::shared_ptr<ITelemetryServiceCallback>& callback,
                             const std::vector<std::string>& recordNames, int32_t options) = 0;
    virtual void removeCallback(const std::shared_ptr<ITelemetryServiceCallback>& callback) = 0;

    // Events.
    // A new empty node, never null.
    virtual std::shared_ptr<model::TelemetryEventNode> createEventNode() = 0;
    // Sends the node once under the event name. `samplingRate` 1 sends every event; `priority`
    // 0 is the normal one.
    virtual void sendEvent(const std::shared_ptr<model::TelemetryEventNode>& node, const std::string& eventName,
                           model::TelemetryMetricCategory category, bool urgent, bool persist, uint32_t samplingRate,
                           int32_t priority) = 0;
    // Tells the certificate-pinning service about a refused server chain: the request's URL and
    // the chain's report (JSON text).
    virtual void sendCertPinningFailure(const std::string& url, const std::string& certificateReport) = 0;

    // Records made and closed by their users.
    // Opens a record whose fields are the node's attributes. `dataType` and `options` are
    // handed to the service unchanged.
    virtual void initiateRecord(const std::string& recordName, const std::string& recordId,
                                const std::shared_ptr<model::TelemetryEventNode>& node, const std::string& dataType,
                                int32_t options) = 0;
    // Set one field of an open record; `options` is the service's own (0: none).
    virtual void updateRecordField(const std::string& recordName, const std::string& recordId, const std::string& field,
                                   int64_t value, int32_t options, const corlith::source::location& location) = 0;
    virtual void updateRecordField(const std::string& recordName, const std::string& recordId, const std::string& field,
                                   const std::string& value, int32_t options,
                                   const corlith::source::location& location) = 0;
    virtual void updateRecordField(const std::string& recordName, const std::string& recordId, const std::string& field,
                                   double value, int32_t options, const corlith::source::location& location) = 0;
    // Closes the record and sends it.
    virtual void finishRecord(const std::string& recordName, const std::string& recordId, int32_t options, bool success,
                              bool clientError) = 0;

    // Records owned by a registered callback (see addCallback).
    // Submits a record that waits in storage; `keepRecord` leaves it in place afterwards.
    virtual void submitStoredRecord(const std::string& recordName, const std::string& recordId, bool urgent,
                                    bool persist, bool keepRecord) = 0;
    // Counts one occurrence of the counter; `options` is the service's own (0: none).
    virtual void incrementCounter(const std::string& recordName, const std::string& recordId,
                                  const std::string& counter, int32_t options,
                                  const corlith::source::location& location) = 0;
    virtual void incrementRecordCounter(const std::string& recordName, const std::string& recordId,
                                        const std::string& field, bool urgent,
                                        const corlith::source::location& location) = 0;
    // Adds `amount` to an integer field. 64 bits wide so that the byte count of a large
    // transfer is never cut.
    virtual void addToRecordCounter(const std::string& recordName, const std::string& recordId,
                                    const std::string& field, int64_t amount, bool urgent,
                                    const corlith::source::location& location) = 0;
    virtual void setRecordString(const std::string& recordName, const std::string& recordId, const std::string& field,
                                 const std::string& value, bool urgent, const corlith::source::location& location) = 0;
    virtual void setRecordBoolean(const std::string& recordName, const std::string& recordId, const std::string& field,
                                  bool value, bool urgent, const corlith::source::location& location) = 0;
    // The field's value, or `defaultValue` when the record or the field does not exist.
    virtual uint64_t getRecordInteger(const std::string& recordName, const std::string& recordId,
                                      const std::string& field, uint64_t defaultValue = 0) = 0;
    virtual void setRecordInteger(const std::string& recordName, const std::string& recordId, const std::string& field,
                                  uint64_t value, const corlith::source::location& location) = 0;
    // Appends the node to a node-list field. `recordTemplate` is the context a record that does not
    // exist yet is made from; null lets the service make it (and tell the owner).
    virtual void appendRecordNode(const std::string& recordName, const std::string& recordId, const std::string& field,
                                  const std::shared_ptr<model::TelemetryEventNode>& node,
                                  const std::shared_ptr<model::TelemetryEventContext>& recordTemplate,
                                  const corlith::source::location& location) = 0;

    // The service's work queue; null when it has none.
    virtual std::shared_ptr<ITaskQueue> getTaskQueue() = 0;
};
