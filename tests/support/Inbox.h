#pragma once

// Collects values handed over from other threads (a network's, a worker's) and lets the test
// wait for them. Safe to use from several threads at once.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace testsupport {

template <typename T>
class Inbox {
public:
    void put(T value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mValues.push_back(std::move(value));
        mChanged.notify_all();
    }
    // True once `count` values came; false when they did not come within `limit`.
    bool waitFor(size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, limit, [&] { return mValues.size() >= count; });
    }
    std::vector<T> values() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mValues;
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<T> mValues;
};

}  // namespace testsupport
