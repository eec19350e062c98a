#pragma once

// Holds, each in a wait, as many threads as the process's default task pool makes at once and
// the HTTP library's own pool's one thread: for tests showing that some work needs neither
// (code elsewhere in a process may wait in tasks that name no scheduler). Copies share one
// state, so a copy handed to a callback blocks the pools that the test's own copy releases; the
// blocked threads keep that state alive, as they may look at it after the test has ended.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <pplx/pplxtasks.h>
#include <pplx/threadpool.h>
#include <boost/asio/post.hpp>

namespace testsupport {

class BlockedDefaultPools {
public:
    // What the task pool makes at once before it adds threads for work that waits.
    static constexpr int kTaskPoolThreads = 40;
    static constexpr int kThreads = kTaskPoolThreads + 1;

    // Hands the pools their waits; callable from any thread.
    void block() const {
        auto wait = [state = mState] {
            std::unique_lock<std::mutex> lock(state->mutex);
            ++state->blocked;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
        };
        for (int i = 0; i < kTaskPoolThreads; ++i) pplx::create_task(wait);
        boost::asio::post(crossplat::threadpool::shared_instance().service(), wait);
    }

    // Whether every thread was waiting within `timeout`.
    bool allBlocked(std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mState->mutex);
        return mState->changed.wait_for(lock, timeout, [&] { return mState->blocked == kThreads; });
    }

    void release() const {
        std::lock_guard<std::mutex> lock(mState->mutex);
        mState->released = true;
        mState->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int blocked = 0;
        bool released = false;
    };
    std::shared_ptr<State> mState = std::make_shared<State>();
};

}  // namespace testsupport
