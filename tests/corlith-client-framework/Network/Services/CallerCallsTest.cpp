// The one gate between a request and its caller's code: a call made where the manager's own
// steps run (the completion lane served first) or on a transport I/O thread waits for the
// ordinary lane; calls of one request run one at a time and in the order they were made; a
// call on a caller's own thread runs there when nothing of the request waits; none runs once
// the manager has ended.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "HttpTransport/CompletionLanes.h"
#include "Network/Interfaces/RequestContext.h"
#include "Network/Interfaces/TaskContinuations.h"
#include "Network/Services/ManagerEnd.h"
#include "tests/support/WaitUntil.h"

namespace {

using network::transport::lane;

// What the caller's callback saw of each call: its number, its lane, and whether another call
// of the request ran beside it.
struct Seen {
    std::mutex mutex;
    std::vector<int> numbers;
    std::vector<lane> lanes;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

    std::function<void(int)> callback() {
        return [this](int number) {
            if (inside.fetch_add(1) != 0) overlapped = true;
            {
                std::lock_guard<std::mutex> lock(mutex);
                numbers.push_back(number);
                lanes.push_back(network::transport::current_lane());
            }
            inside.fetch_sub(1);
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return numbers.size();
    }
};

TEST(CallerCallsTest, CallsFromTheManagersStepsRunLaterOnTheOrdinaryLaneInOrder) {
    auto end = std::make_shared<network::ManagerEnd>();
    auto calls = std::make_shared<network::CallerCalls>(end);
    Seen seen;
    const std::function<void(int)> callback =
        network::untilManagerEnds(calls, network::CallerFunction<void(int)>(seen.callback()));
    constexpr int kFromStep = 200;
    std::atomic<bool> stepDone{false};
    std::atomic<size_t> seenInStep{0};
    // As a step served first calls it (a final callback once an answer was handled).
    network::onFirstServedThread([&] {
        for (int i = 0; i < kFromStep; ++i) callback(i);
        seenInStep = seen.count();
        stepDone = true;
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return stepDone.load(); }));
    // And from the caller's own thread while those may still run: after them, never beside.
    callback(kFromStep);
    ASSERT_TRUE(testsupport::waitUntil([&] { return seen.count() == kFromStep + 1u; }));
    EXPECT_EQ(seenInStep.load(), 0u) << "a call ran inside the step served first";
    EXPECT_FALSE(seen.overlapped.load());
    std::lock_guard<std::mutex> lock(seen.mutex);
    for (int i = 0; i <= kFromStep; ++i) EXPECT_EQ(seen.numbers[i], i);
    // The one made on the caller's thread may have run there, once the queue had drained.
    for (int i = 0; i < kFromStep; ++i) EXPECT_EQ(seen.lanes[i], lane::ordinary) << i;
}

TEST(CallerCallsTest, ACallOnTheCallersThreadRunsThereWhenNothingOfTheRequestWaits) {
    auto end = std::make_shared<network::ManagerEnd>();
    Seen seen;
    const std::function<void(int)> callback = network::untilManagerEnds(
        std::make_shared<network::CallerCalls>(end), network::CallerFunction<void(int)>(seen.callback()));
    // As a request refused before it is sent is answered, before the call returns.
    callback(1);
    ASSERT_EQ(seen.count(), 1u);
    EXPECT_EQ(seen.lanes[0], lane::other);
}

TEST(CallerCallsTest, NothingStartsOnceTheManagerHasEnded) {
    auto end = std::make_shared<network::ManagerEnd>();
    Seen seen;
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};
    const std::function<void(int)> record = seen.callback();
    // The first call holds the request's calls until the manager has ended; the ones behind it
    // never start, the one already running finishes.
    const std::function<void(int)> callback = network::untilManagerEnds(
        std::make_shared<network::CallerCalls>(end), network::CallerFunction<void(int)>([&](int number) {
            record(number);
            if (number != 0) return;
            running = true;
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }));
    network::onFirstServedThread([&] {
        callback(0);
        callback(1);
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return running.load(); }));
    callback(2);
    end->end();
    release = true;
    callback(3);
    // A moment for anything that would wrongly still run.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.numbers, std::vector<int>{0});
}

// A request's calls end at its final report, and at a cancel of it answered true but for the
// final report: a progress report queued behind a held one when the cancel was answered, or made
// after the final report, never reaches the caller.
TEST(CallerCallsTest, NothingButTheFinalReportFollowsACancelAnsweredTrueAndNothingFollowsIt) {
    auto end = std::make_shared<network::ManagerEnd>();
    auto calls = std::make_shared<network::CallerCalls>(end);
    auto context = std::make_shared<network::RequestContext>(
        corlith::guid::generateGuid(), [](const corlith::guid&) {}, nullptr);
    calls->stopAtCancelOf(context);
    Seen seen;
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};
    const std::function<void(int)> record = seen.callback();
    // Negative numbers are final reports.
    const std::function<void(int)> callback = network::CallerGate::untilManagerEnds(
        calls, network::CallerFunction<void(int)>([&](int number) {
            record(number);
            if (number != 0) return;
            running = true;
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }),
        +[](const int& number) { return number < 0; });
    network::onFirstServedThread([&] {
        callback(0);
        callback(1);
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return running.load(); }));
    ASSERT_TRUE(context->markCancelled());
    callback(2);
    network::onFirstServedThread([&] { callback(-1); });
    release = true;
    ASSERT_TRUE(testsupport::waitUntil([&] { return seen.count() == 2u; }));
    callback(3);
    callback(-2);
    // A moment for anything that would wrongly still run.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.numbers, (std::vector<int>{0, -1}));
}

}  // namespace
