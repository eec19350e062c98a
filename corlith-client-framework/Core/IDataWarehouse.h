#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Core/IComponent.h"

namespace model {
class TelemetryEventContext;
struct TelemetryEventContextWithKey;
}  // namespace model

namespace DatabaseWrapper {
class IDBBatchUpdate;
}

// The framework's local data store, as far as the telemetry model persists its records
// through it. The installer's store implements none of it: every operation here throws
// std::logic_error. A full store may run the operations on its own thread; completions and
// loaders are then called there.
class IDataWarehouse : public IComponent {
public:
    // One step of a batch, run by the store with itself and the batch's update object.
    using PersistOperation = std::function<void(const std::shared_ptr<IDataWarehouse>&,
                                                const std::shared_ptr<DatabaseWrapper::IDBBatchUpdate>&)>;
    // (record name, record id)
    using RecordKey = std::pair<std::string, std::string>;

    // Writes the context under its key within the batch.
    virtual void storeTelemetryRecord(const std::string& recordName, const std::string& recordId,
                                      const std::shared_ptr<model::TelemetryEventContext>& context,
                                      const std::shared_ptr<DatabaseWrapper::IDBBatchUpdate>& batch) = 0;
    // Deletes the records of those keys within the batch, or at once when `batch` is empty.
    virtual void removeTelemetryRecords(const std::vector<RecordKey>& keys,
                                        const std::shared_ptr<DatabaseWrapper::IDBBatchUpdate>& batch) = 0;
    // Hands the stored records of that client version to `loader`, once.
    virtual void loadTelemetryRecords(
        const std::function<void(const std::vector<model::TelemetryEventContextWithKey>&)>& loader,
        const std::string& clientVersion) = 0;
    // Runs the operations against the store in one batch and tells `completion` (when set)
    // whether it was written. The store takes the operations out of the list (it is empty
    // afterwards), so that none of them ever runs twice.
    virtual void executeBatch(const std::string& batchName, std::vector<PersistOperation>& operations,
                              const std::function<void(bool)>& completion) = 0;
};
