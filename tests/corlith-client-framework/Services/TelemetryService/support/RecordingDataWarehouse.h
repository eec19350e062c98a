#pragma once

// A data store for the telemetry model's tests: the interface is the framework's own, and no
// store of this system implements it. It runs each batch at once on the calling thread and
// records every write, deletion and load. It leaves the list it is given as it was, so the
// batch itself must see to it that no operation is handed over twice.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/IDBBatchUpdate.h"
#include "Core/IDataWarehouse.h"
#include "Services/TelemetryService/TelemetryEventContext.h"

namespace telemetry_testing {

class RecordingDataWarehouse : public IDataWarehouse, public std::enable_shared_from_this<RecordingDataWarehouse> {
public:
    // One call of the store. `batch` is the number of the batch it ran in (1 for the first),
    // 0 outside any batch.
    struct Event {
        std::string what;  // "store" or "remove"
        std::vector<RecordKey> keys;
        std::shared_ptr<model::TelemetryEventContext> context;
        int batch = 0;
    };
    struct Batch {
        std::string name;
        std::size_t operations = 0;
        bool completed = false;
    };

    // What loadTelemetryRecords hands over.
    void setStoredRecords(std::vector<model::TelemetryEventContextWithKey> records) {
        std::lock_guard<std::mutex> lock(mMutex);
        mStoredRecords = std::move(records);
    }

    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    std::vector<Batch> batches() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mBatches;
    }
    std::vector<std::string> loadedVersions() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLoadedVersions;
    }

    void storeTelemetryRecord(const std::string& recordName, const std::string& recordId,
                              const std::shared_ptr<model::TelemetryEventContext>& context,
                              const std::shared_ptr<DatabaseWrapper::IDBBatchUpdate>& batch) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back({"store", {{recordName, recordId}}, context, batchNumber(batch)});
    }
    void removeTelemetryRecords(const std::vector<RecordKey>& keys,
                                const std::shared_ptr<DatabaseWrapper::IDBBatchUpdate>& batch) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back({"remove", keys, nullptr, batchNumber(batch)});
    }
    void loadTelemetryRecords(
        const std::function<void(const std::vector<model::TelemetryEventContextWithKey>&)>& loader,
        const std::string& clientVersion) override {
        std::vector<model::TelemetryEventContextWithKey> records;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mLoadedVersions.push_back(clientVersion);
            records = mStoredRecords;
        }
        loader(records);
    }
    void executeBatch(const std::string& batchName, std::vector<PersistOperation>& operations,
                      const std::function<void(bool)>& completion) override {
        const std::vector<PersistOperation> taken = operations;
        std::shared_ptr<Update> update;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mBatches.push_back({batchName, taken.size(), false});
            update = std::make_shared<Update>(static_cast<int>(mBatches.size()));
        }
        for (const auto& operation : taken) operation(shared_from_this(), update);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mBatches[update->number - 1].completed = true;
        }
        if (completion) completion(true);
    }

    bool initialize() override { return true; }
    void start() override {}
    bool shutdown(const std::function<void()>&) override { return true; }
    bool isInitialized() const override { return true; }
    void suspend() override {}
    std::string_view getComponentName() const override { return "RecordingDataWarehouse"; }
    void resume() override {}

private:
    struct Update : DatabaseWrapper::IDBBatchUpdate {
        explicit Update(int batchNumber) : number(batchNumber) {}
        int number;
    };
    static int batchNumber(const std::shared_ptr<DatabaseWrapper::IDBBatchUpdate>& batch) {
        const auto* update = dynamic_cast<const Update*>(batch.get());
        return update ? update->number : 0;
    }

    mutable std::mutex mMutex;
    std::vector<model::TelemetryEventContextWithKey> mStoredRecords;
    std::vector<Event> mEvents;
    std::vector<Batch> mBatches;
    std::vector<std::string> mLoadedVersions;
};

}  // namespace telemetry_testing
