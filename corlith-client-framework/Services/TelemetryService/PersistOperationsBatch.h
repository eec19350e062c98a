#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Core/LogMacros.h"
#include "Services/TelemetryService/Lockable.h"

namespace model {

// Operations for one write of a store, collected from any thread and written together: by
// write(), and by the destructor for whatever came after the last write. Each operation is
// handed to the store once: a write takes the operations out of the list. A store that is gone
// by then drops them (Warn line; the completion learns false).
template <typename Store, typename BatchUpdate>
class PersistOperationsBatch {
public:
    using Operation = std::function<void(const std::shared_ptr<Store>&, const std::shared_ptr<BatchUpdate>&)>;
    using Completion = std::function<void(bool)>;

    PersistOperationsBatch(std::weak_ptr<Store> store, std::string name)
        : mDataWarehouse(std::move(store)), mName(std::move(name)) {}
    virtual ~PersistOperationsBatch() { write(nullptr); }
    PersistOperationsBatch(const PersistOperationsBatch&) = delete;
    PersistOperationsBatch& operator=(const PersistOperationsBatch&) = delete;

    void add(Operation operation) { mOperations.lock()->push_back(std::move(operation)); }

    // Hands the operations to the store's executeBatch with the completion, which the store
    // calls (on a thread of its choice). With no operations and no completion there is
    // nothing to write. Never throws: a store that throws is logged and, like a gone store,
    // completes false.
    void write(const Completion& completion) {
        std::vector<Operation> taken;
        {
            auto operations = mOperations.lock();
            taken.swap(*operations);
        }
        const std::shared_ptr<Store> store = mDataWarehouse.lock();
        if (!store) {
            if (!taken.empty()) {
                CORLITH_LOG_WARN("The data store is gone: " << taken.size() << " operations of " << mName
                                                            << " are not written");
            }
            if (completion) completion(false);
            return;
        }
        if (taken.empty() && !completion) return;
        try {
            store->executeBatch(mName, taken, completion);
        } catch (const std::exception& e) {
            CORLITH_LOG_ERROR("Writing the batch " << mName << " failed: " << e.what());
            if (completion) completion(false);
        } catch (...) {
            CORLITH_LOG_ERROR("Writing the batch " << mName << " failed");
            if (completion) completion(false);
        }
    }

    const std::string& name() const { return mName; }

private:
    std::weak_ptr<Store> mDataWarehouse;
    std::string mName;
    Lockable<std::vector<Operation>, std::recursive_mutex> mOperations;
};

}  // namespace model
