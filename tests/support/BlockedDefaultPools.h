#pragma once

// Holds, each in a wait, as many threads as the process's default task pool makes at once and
// the HTTP library's own pool's one thread: for tests showing that some work needs neither
// (code elsewhere in a process may wait in tasks that name no scheduler). Copies share one
// state, so a copy handed to a callback blocks the pools that the test's own copy releases; the
// blocked threads keep that state alive, as they may look at it after the test has ended.

#include <chrono>

#include <pplx/pplxtasks.h>
#include <pplx/threadpool.h>
#include <boost/asio/post.hpp>

#include "tests/support/ThreadGate.h"

namespace testsupport {

class BlockedDefaultPools {
public:
    // What the task pool makes at once before it adds threads for work that waits.
    static constexpr int kTaskPoolThreads = 40;
    static constexpr int kThreads = kTaskPoolThreads + 1;

    // Hands the pools their waits; callable from any thread.
    void block() const {
        for (int i = 0; i < kTaskPoolThreads; ++i) pplx::create_task(mGate.piece());
        boost::asio::post(crossplat::threadpool::shared_instance().service(), mGate.piece());
    }

    // Whether every thread was waiting within `timeout`.
    bool allBlocked(std::chrono::milliseconds timeout) const { return mGate.runningWithin(kThreads, timeout); }

    void release() const { mGate.open(); }

private:
    ThreadGate mGate;
};

}  // namespace testsupport
