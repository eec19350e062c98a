// A program with a thread handed to the late joiner that never ends, for JoinedThreadTest:
// once the thread has handed itself over, writes a line to its standard output without
// flushing it and exits with 3.
//   exit-with-busy-handed-thread

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/system/JoinedThread.h"

int main() {
    // The thread holds its own owner and lets it go, so the owner ends on the thread itself.
    static std::atomic<bool> released{false};
    static std::atomic<bool> handed{false};
    auto owner = std::make_shared<platform::JoinedThread>();
    *owner = platform::JoinedThread("never-ends", [held = owner]() mutable {
        while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        held.reset();
        handed = true;
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    });
    owner.reset();
    released = true;
    while (!handed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("exiting");
    std::exit(3);
}
