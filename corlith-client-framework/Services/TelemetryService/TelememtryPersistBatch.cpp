#include "Services/TelemetryService/TelememtryPersistBatch.h"

#include "Core/ITimerManager.h"
#include "Core/LogMacros.h"
#include "Core/SourceLocation.h"
#include "Services/TelemetryService/PersistBatch.h"

namespace model {

TelememtryPersistBatch::TelememtryPersistBatch(corlith::handle<ICoreFramework> coreFramework)
    : mCoreFramework(std::move(coreFramework)) {}

TelememtryPersistBatch::~TelememtryPersistBatch() {
    mTimer.reset();
    // The open batch writes itself as it goes.
    mCurrentBatch.reset();
}

void TelememtryPersistBatch::enqueOperation(IDataWarehouse::PersistOperation operation) {
    std::shared_ptr<PersistBatch> batch;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopped) return;
        if (!mCurrentBatch) {
            mCurrentBatch =
                std::make_shared<PersistBatch>(mCoreFramework.lockOrThrow()->getDataWarehouse(), kBatchName);
            std::weak_ptr<TelememtryPersistBatch> self = weak_from_this();
            std::weak_ptr<PersistBatch> opened = mCurrentBatch;
            mTimer = mCoreFramework.lockOrThrow()->getTimerManager()->createOneShotTimer(
                kBatchDelayMs,
                [self, opened] {
                    if (auto alive = self.lock()) alive->onTimer(opened);
                },
                CORLITH_LOCATION);
        }
        batch = mCurrentBatch;
    }
    // Outside the queue's lock: the batch has a lock of its own, and a batch taken meanwhile is
    // written only when this last reference goes, with this operation in it.
    batch->add(std::move(operation));
}

void TelememtryPersistBatch::onTimer(const std::weak_ptr<PersistBatch>& opened) {
    std::shared_ptr<PersistBatch> batch;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A timer whose batch a flush took already leaves the next batch to its own timer.
        if (!mCurrentBatch || mCurrentBatch != opened.lock()) return;
        batch = std::move(mCurrentBatch);
    }
    // Written here, unless an enqueuing thread still holds it: then when that one lets it go.
    batch.reset();
}

void TelememtryPersistBatch::flushToPersistency(bool shuttingDown, const std::function<void(bool)>& completion) {
    std::shared_ptr<PersistBatch> batch;
    corlith::Timer timer;
    bool stoppedBefore = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        stoppedBefore = mStopped;
        if (!stoppedBefore) {
            if (shuttingDown) {
                CORLITH_LOG_DEBUG("Shutting down ");
                mStopped = true;
            }
            timer = std::move(mTimer);
            batch = std::move(mCurrentBatch);
        }
    }
    if (stoppedBefore) {
        if (completion) completion(false);
        return;
    }
    timer.reset();
    if (batch) {
        batch->write(completion);
    } else if (completion) {
        completion(true);
    }
    // Operations added after the write above go with the batch's last reference.
}

}  // namespace model
