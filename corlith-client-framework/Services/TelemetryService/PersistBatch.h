#pragma once

#include "Core/IDBBatchUpdate.h"
#include "Core/IDataWarehouse.h"
#include "Services/TelemetryService/PersistOperationsBatch.h"

namespace model {

// A batch of the framework's data store.
class PersistBatch : public PersistOperationsBatch<IDataWarehouse, DatabaseWrapper::IDBBatchUpdate> {
public:
    using PersistOperationsBatch::PersistOperationsBatch;
};

}  // namespace model
