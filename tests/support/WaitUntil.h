#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace testsupport {

// Polls until the predicate holds or the bound passes; the bound is generous so a slow
// machine never fails a test, while a real hang still ends. The first looks come quickly (50 us
// apart, doubling to 1 ms): what is awaited is usually a moment away, and a benchmark's program
// that waits here as it ends (the request manager's test bed) would otherwise count a whole
// millisecond of sleep as the request manager's.
template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::chrono::microseconds pause(50);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testsupport
