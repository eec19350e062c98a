#include "HttpTransport/CompletionScheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Pieces of work handed to the completion threads, each recording where it ran.
class Runs {
public:
    static void record(void* param) { static_cast<Runs*>(param)->ran(); }

    void ran() {
        std::lock_guard<std::mutex> lock(mMutex);
        mThreads.insert(std::this_thread::get_id());
        ++mCount;
        mChanged.notify_all();
    }
    // False when `count` pieces have not all run within `most`.
    bool waitFor(int count, std::chrono::seconds most) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, most, [&] { return mCount >= count; });
    }
    std::set<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mThreads;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::set<std::thread::id> mThreads;
    int mCount = 0;
};

}  // namespace

// A run of pieces one after another (as the answers of requests made one after another) and
// bursts from several threads at once: every piece runs, whether it finds a thread idle, about to
// go idle or busy, and none on the thread that handed it over.
TEST(CompletionSchedulerTest, EveryPieceRunsOnACompletionThread) {
    std::shared_ptr<pplx::scheduler_interface> scheduler = network::transport::completion_scheduler();
    Runs oneAfterAnother;
    for (int i = 0; i < 300; ++i) {
        scheduler->schedule(&Runs::record, &oneAfterAnother);
        // A piece runs within microseconds; one handed to an idle thread that is never woken
        // would wait for the thread's idle life (30 s) to end.
        ASSERT_TRUE(oneAfterAnother.waitFor(i + 1, std::chrono::seconds(10))) << "piece " << i << " was not run";
        // Now and then the next piece comes once the thread is asleep rather than still busy.
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(oneAfterAnother.threads().count(std::this_thread::get_id()), 0u);

    Runs bursts;
    std::vector<std::thread> handing;
    for (int t = 0; t < 4; ++t) {
        handing.emplace_back([&] {
            for (int i = 0; i < 250; ++i) scheduler->schedule(&Runs::record, &bursts);
        });
    }
    for (std::thread& thread : handing) thread.join();
    EXPECT_TRUE(bursts.waitFor(1000, std::chrono::seconds(60)));
}
