#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Core/Result.h"
#include "Network/Interfaces/NetworkCallbacks.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Interfaces/RestResponse.h"

namespace network {

// Delivers an upload's reports to the caller's callback away from the transport's threads,
// where a callback that waited (for a request of its own whose client shares the upload's I/O
// thread, say) would stop every exchange on that thread, time-outs included. Progress goes to
// a completion thread, one delivery at a time and in order; a value that comes while
// one is delivered replaces any still waiting, so a caller slower than the body sees fewer
// values, never an older one after a newer, and a value equal to the last is dropped. The
// final report comes after every value kept before it: from the step that ends the upload
// (through the caller's gate, which runs it on the ordinary lane), with the value of a delivery
// that still waits for a thread, so that the final report does not wait behind callers' held
// callbacks; or, when a delivery is running, from that delivery once it is done. Nothing is
// delivered after the final report.
class UploadReportRelay : public std::enable_shared_from_this<UploadReportRelay> {
public:
    // `runStep` runs a delivery later on a completion thread (the ordinary lane).
    using StepRunner = std::function<void(std::function<void()>)>;

    UploadReportRelay(UploadFunction callback, StepRunner runStep)
        : mCallback(std::move(callback)), mRunStep(std::move(runStep)) {}

    void report(int progress, bool finished, const RestResponse& response) {
        uint64_t delivery = 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mFinished) return;
            if (finished) {
                mFinished = true;
                mFinal = Final{progress, response};
                if (mDelivering && !mDeliveryStarted) {
                    // A delivery still waits for a thread (behind callers' held callbacks, say):
                    // the step that ended the upload hands its progress and the final report on
                    // now, and the waiting delivery, once it runs, finds it was replaced. Had it
                    // merely found nothing left, it could start while this one calls the caller
                    // and take the final report past the progress being delivered.
                    mDelivering = false;
                }
            } else {
                // The same value again tells the caller nothing (the transport reports each
                // step of the body, a percent holds many).
                if (progress == mLastTaken) return;
                mLastTaken = progress;
                mProgress = progress;
            }
            if (mDelivering) return;
            mDelivering = true;
            delivery = ++mDelivery;
        }
        if (finished) {
            deliver(delivery);
            return;
        }
        std::shared_ptr<UploadReportRelay> self = shared_from_this();
        mRunStep([self, delivery] { self->deliver(delivery); });
    }

private:
    struct Final {
        int progress;
        RestResponse response;
    };

    // `delivery`: the one begun with it, which delivers only while no other replaced it.
    void deliver(uint64_t delivery) {
        static const RestResponse kSent = RestResponse::buildFromResult(corlith::Result::SuccessfulResult(0));
        for (;;) {
            std::optional<int> progress;
            std::optional<Final> final;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                if (delivery != mDelivery) return;
                mDeliveryStarted = true;
                if (mProgress) {
                    progress.swap(mProgress);
                } else if (mFinal) {
                    final.swap(mFinal);
                } else {
                    mDelivering = false;
                    mDeliveryStarted = false;
                    return;
                }
            }
            if (!mCallback) continue;
            if (progress) {
                callLoggingExceptions([&] { mCallback(*progress, false, kSent); });
            } else {
                callLoggingExceptions([&] { mCallback(final->progress, true, final->response); });
            }
        }
    }

    const UploadFunction mCallback;
    const StepRunner mRunStep;
    std::mutex mMutex;
    std::optional<int> mProgress;
    int mLastTaken = -1;
    std::optional<Final> mFinal;
    bool mFinished = false;
    bool mDelivering = false;
    // A delivery has begun taking reports (not merely been queued).
    bool mDeliveryStarted = false;
    // Counts the deliveries begun: the latest is the one that may deliver.
    uint64_t mDelivery = 0;
};

}  // namespace network
