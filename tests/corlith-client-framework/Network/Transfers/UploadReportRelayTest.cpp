#include "Network/Transfers/UploadReportRelay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Core/Result.h"

namespace {

using network::RestResponse;
using network::UploadReportRelay;

struct Call {
    int progress;
    bool finished;
};

// A progress value's delivery that waits for a thread when the upload ends: the ending step
// delivers that value and the final report itself, and the waiting delivery, when it gets its
// thread while the caller still holds that value, delivers nothing beside it.
TEST(UploadReportRelayTest, ADeliveryStillWaitingWhenTheUploadEndsDeliversNothingOnceItRuns) {
    std::function<void()> waiting;
    std::mutex mutex;
    std::vector<Call> calls;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::future<void> late;
    auto relay = std::make_shared<UploadReportRelay>(
        [&](int progress, bool finished, const RestResponse&) {
            if (inside.fetch_add(1) != 0) overlapped = true;
            if (!finished && progress == 40) {
                // The waiting delivery gets its thread now, while this value is held.
                late = std::async(std::launch::async, std::move(waiting));
                late.wait_for(std::chrono::seconds(5));
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                calls.push_back({progress, finished});
            }
            inside.fetch_sub(1);
        },
        [&](std::function<void()> step) { waiting = std::move(step); });
    const RestResponse sent = RestResponse::buildFromResult(corlith::Result::SuccessfulResult(0));

    relay->report(40, false, sent);
    ASSERT_TRUE(waiting) << "the value was delivered at once, not on a completion thread";
    relay->report(100, true, sent);
    if (late.valid()) late.wait();

    EXPECT_FALSE(overlapped) << "the caller was called twice at once";
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].progress, 40);
    EXPECT_FALSE(calls[0].finished);
    EXPECT_EQ(calls[1].progress, 100);
    EXPECT_TRUE(calls[1].finished);
}

// Values that come while one is delivered replace each other, an equal value is dropped, and
// nothing comes after the final report.
TEST(UploadReportRelayTest, ASlowCallerGetsTheLatestValueThenTheFinalReportAndNothingAfter) {
    std::vector<std::function<void()>> steps;
    std::vector<Call> calls;
    auto relay = std::make_shared<UploadReportRelay>(
        [&](int progress, bool finished, const RestResponse&) {
            calls.push_back({progress, finished});
        },
        [&](std::function<void()> step) { steps.push_back(std::move(step)); });
    const RestResponse sent = RestResponse::buildFromResult(corlith::Result::SuccessfulResult(0));

    relay->report(10, false, sent);
    relay->report(20, false, sent);
    relay->report(30, false, sent);
    ASSERT_EQ(steps.size(), 1u) << "one delivery at a time";
    steps[0]();
    relay->report(30, false, sent);
    EXPECT_EQ(steps.size(), 1u) << "an equal value is dropped";
    relay->report(50, false, sent);
    ASSERT_EQ(steps.size(), 2u);
    steps[1]();
    relay->report(100, true, sent);
    relay->report(60, false, sent);
    relay->report(100, true, sent);

    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].progress, 30);
    EXPECT_EQ(calls[1].progress, 50);
    EXPECT_TRUE(calls[2].finished);
    EXPECT_EQ(steps.size(), 2u);
}

}  // namespace
