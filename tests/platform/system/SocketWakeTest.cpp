#include "platform/system/SocketWake.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Two connected stream sockets, closed with the test.
struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
    ~SocketPair() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    int ends[2] = {-1, -1};
};

// Signals are counted and kept for a wait that comes later, sockets or none; a wait without one
// ends when its time is up, a time not above zero included.
TEST(SocketWakeTest, SignalsAreCountedAndWaitsEndWithoutOne) {
    platform::SocketWake wake;
    SocketPair quiet;
    bool readable = true;
    EXPECT_FALSE(wake.waitFor(0s));
    EXPECT_FALSE(wake.waitFor(-5s, &quiet.ends[0], 1, &readable));
    EXPECT_FALSE(readable);
    EXPECT_FALSE(wake.waitFor(20ms, &quiet.ends[0], 1, &readable));
    EXPECT_FALSE(readable);
    wake.signal();
    wake.signal();
    EXPECT_TRUE(wake.waitFor(0s, &quiet.ends[0], 1, &readable));
    EXPECT_TRUE(wake.waitFor(-1s));
    EXPECT_FALSE(wake.waitFor(0s));
}

// One sleep ends at whichever comes first, and says which: another thread's signal, bytes on one
// of its sockets, or that socket's shutdown by another thread (as a time-out closes a
// connection); it sees what was written before the signal.
TEST(SocketWakeTest, ASignalOrAReadableSocketWakesTheSleeper) {
    enum class By { Signal, Bytes, Shutdown };
    for (const By by : {By::Signal, By::Bytes, By::Shutdown}) {
        SCOPED_TRACE(static_cast<int>(by));
        platform::SocketWake wake;
        SocketPair first;
        SocketPair second;
        const int sockets[] = {first.ends[0], second.ends[0]};
        bool readable[] = {true, true};
        std::atomic<bool> waiting{false};
        int handed = 0;
        bool signalled = false;
        int seen = 0;
        std::thread sleeper([&] {
            waiting = true;
            signalled = wake.waitFor(30s, sockets, 2, readable);
            if (signalled) seen = handed;
        });
        while (!waiting) std::this_thread::yield();
        std::this_thread::sleep_for(20ms);  // most likely asleep by now; either way it counts
        handed = 42;
        switch (by) {
            case By::Signal: wake.signal(); break;
            case By::Bytes: ASSERT_EQ(::write(second.ends[1], "x", 1), 1); break;
            case By::Shutdown: ::shutdown(second.ends[0], SHUT_RDWR); break;
        }
        sleeper.join();
        EXPECT_EQ(signalled, by == By::Signal);
        EXPECT_FALSE(readable[0]);
        EXPECT_EQ(readable[1], by != By::Signal);
        if (by == By::Signal) {
            EXPECT_EQ(seen, 42);
        }
        // A signal woke it through its descriptor, which is drained: the next sleep waits.
        EXPECT_FALSE(wake.waitFor(10ms));
    }
}

}  // namespace
