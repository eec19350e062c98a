#pragma once

// Pieces of work that each hold the thread they run on until the gate opens: a test fills a
// pool's threads with them to see what else still runs, and counts how many got a thread.
// Copies share one state, which the pieces keep alive: a piece may still be waking after the
// test that opened the gate has ended.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace testsupport {

class ThreadGate {
public:
    // A piece to hand to a pool: counted running once it has a thread, then held until open().
    std::function<void()> piece() const {
        // The held pieces wait on a signal of their own, which only open() gives: a count's
        // change wakes only the test that waits for it, not the thousands held, each of which
        // would wake at every other's start.
        return [state = mState] {
            std::unique_lock<std::mutex> lock(state->mutex);
            ++state->running;
            state->changed.notify_all();
            state->opened.wait(lock, [&] { return state->open; });
            ++state->finished;
            state->changed.notify_all();
        };
    }

    // How many pieces have had a thread so far.
    int running() const {
        std::lock_guard<std::mutex> lock(mState->mutex);
        return mState->running;
    }
    bool runningWithin(int count, std::chrono::milliseconds most) const {
        std::unique_lock<std::mutex> lock(mState->mutex);
        return mState->changed.wait_for(lock, most, [&] { return mState->running >= count; });
    }
    void open() const {
        std::lock_guard<std::mutex> lock(mState->mutex);
        mState->open = true;
        mState->opened.notify_all();
    }
    // Whether `count` pieces ran past the open gate within `most`.
    bool finishedWithin(int count, std::chrono::milliseconds most) const {
        std::unique_lock<std::mutex> lock(mState->mutex);
        return mState->changed.wait_for(lock, most, [&] { return mState->finished >= count; });
    }

private:
    struct State {
        std::mutex mutex;
        // A count changed: for the test's waits.
        std::condition_variable changed;
        // The gate opened: for the held pieces.
        std::condition_variable opened;
        int running = 0;
        int finished = 0;
        bool open = false;
    };
    std::shared_ptr<State> mState = std::make_shared<State>();
};

}  // namespace testsupport
