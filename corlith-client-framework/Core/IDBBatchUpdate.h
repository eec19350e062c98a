#pragma once

namespace DatabaseWrapper {

// One batch of writes of the data store, handed to each operation of the batch. What it
// records and how it commits belong to the store.
class IDBBatchUpdate {
public:
    virtual ~IDBBatchUpdate() = default;
};

}  // namespace DatabaseWrapper
