#pragma once

// A task scheduler of a test's own: each piece of work runs on a thread it starts for it, and
// it counts the pieces and keeps their threads' ids, so a test can tell that work was handed to
// it rather than to the default task pool. Joins its threads when it goes.

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <pplx/pplx.h>

namespace testsupport {

class OwnThreadScheduler final : public pplx::scheduler_interface {
public:
    ~OwnThreadScheduler() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            threads.swap(mThreads);
        }
        for (std::thread& thread : threads) {
            // The task library holds the scheduler, so its last holder may be a task that ran on
            // one of these threads; that thread only returns once this ends, and cannot join itself.
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }
    void schedule(pplx::TaskProc_t proc, void* param) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mThreads.emplace_back([this, proc, param] {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mIds.insert(std::this_thread::get_id());
            }
            proc(param);
        });
    }
    // Whether the calling thread is one of this scheduler's.
    bool owns(std::thread::id id) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mIds.count(id) != 0;
    }
    size_t scheduled() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mThreads.size();
    }

private:
    std::mutex mMutex;
    std::vector<std::thread> mThreads;
    std::set<std::thread::id> mIds;
};

}  // namespace testsupport
