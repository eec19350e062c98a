#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls until the predicate holds or the bound passes; the bound is generous so a slow
// machine never fails a test, while a real hang still ends.
template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testsupport
