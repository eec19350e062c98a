#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "Core/Handle.h"
#include "Core/ICoreFramework.h"
#include "Core/IDataWarehouse.h"
#include "Core/Timer.h"

namespace model {

class PersistBatch;

// The queue of the telemetry model's store operations. The first operation opens a batch of
// the data store ("TelemetryModel") and starts a 500 ms timer; every operation queued until
// the timer fires or a flush comes lands in that batch, and the batch is written when the
// last of them is in. Made shared; any thread.
//
// No operation is lost while the data store lives: a batch taken by the timer or a flush is
// written, also when this queue goes first, and destroying the queue writes its open batch.
// After a flush that is shutting down, the queue is stopped: later operations are dropped and
// later flushes complete false.
class TelememtryPersistBatch : public std::enable_shared_from_this<TelememtryPersistBatch> {
public:
    static constexpr const char* kBatchName = "TelemetryModel";
    static constexpr uint64_t kBatchDelayMs = 500;

    explicit TelememtryPersistBatch(corlith::handle<ICoreFramework> coreFramework);
    ~TelememtryPersistBatch();
    TelememtryPersistBatch(const TelememtryPersistBatch&) = delete;
    TelememtryPersistBatch& operator=(const TelememtryPersistBatch&) = delete;

    // Adds the operation to the open batch, opening one when there is none. Throws
    // corlith::expired_reference_exception when a batch must be opened and the core framework
    // is gone.
    void enqueOperation(IDataWarehouse::PersistOperation operation);
    // Writes the open batch now; `completion` (when set) learns whether it was written: true at
    // once when no batch was open, false when the queue was stopped before.
    void flushToPersistency(bool shuttingDown, const std::function<void(bool)>& completion);

private:
    void onTimer(const std::weak_ptr<PersistBatch>& batch);

    std::mutex mMutex;
    corlith::handle<ICoreFramework> mCoreFramework;
    corlith::Timer mTimer;
    bool mStopped = false;
    std::shared_ptr<PersistBatch> mCurrentBatch;
};

}  // namespace model
