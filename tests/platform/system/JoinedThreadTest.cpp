#include "platform/system/JoinedThread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/system/Process.h"
#include "platform/system/Thread.h"

namespace {

using namespace std::chrono_literals;
using platform::JoinedThread;

// What the kernel calls a thread of this process; empty once it is gone.
std::string kernelName(int id) {
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

bool threadExists(int id) { return access(("/proc/self/task/" + std::to_string(id)).c_str(), F_OK) == 0; }

TEST(JoinedThreadTest, NamesTheThreadAndJoinsItWhenTheOwnerGoesOrAnotherIsAssigned) {
    std::atomic<int> id{0};
    std::string seen;
    std::atomic<bool> ended{false};
    {
        JoinedThread thread("a-rather-long-worker-name", [&] {
            id = platform::thread::currentId();
            seen = kernelName(id);
            std::this_thread::sleep_for(50ms);
            ended = true;
        });
        EXPECT_TRUE(thread.joinable());
        EXPECT_FALSE(thread.isCurrent());
    }
    EXPECT_TRUE(ended.load()) << "the owner's end waited for the thread";
    EXPECT_EQ(seen, "a-rather-long-w") << "the kernel keeps 15 bytes";
    EXPECT_FALSE(threadExists(id));

    std::atomic<bool> firstEnded{false};
    std::atomic<bool> secondRan{false};
    JoinedThread slot("first", [&] {
        std::this_thread::sleep_for(50ms);
        firstEnded = true;
    });
    slot = JoinedThread("second", [&] { secondRan = true; });
    EXPECT_TRUE(firstEnded.load()) << "the assignment joined the thread held before";
    slot.join();
    EXPECT_TRUE(secondRan.load());
    EXPECT_FALSE(slot.joinable());
    slot.join();
}

TEST(JoinedThreadTest, AnOwnerReleasedOnItsOwnThreadHandsItToTheLateJoiner) {
    // The work holds its own owner and lets it go: the owner's end runs on the very thread it
    // owns, which must neither wait for itself nor end the process.
    auto owner = std::make_shared<JoinedThread>();
    auto started = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> id{0};
    *owner = JoinedThread("self-owned", [&id, started, held = owner]() mutable {
        while (!started->load()) std::this_thread::yield();
        id = platform::thread::currentId();
        EXPECT_TRUE(held->isCurrent());
        held.reset();
    });
    owner.reset();
    started->store(true);
    for (int i = 0; i < 2000 && id.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_NE(id.load(), 0);
    // The next join elsewhere joins it once its work has returned.
    for (int i = 0; i < 2000 && threadExists(id); ++i) JoinedThread("nudge", [] {}).join();
    EXPECT_FALSE(threadExists(id)) << "the handed thread was joined";
}

TEST(JoinedThreadTest, AHandedOverThreadIsJoinedSoonAfterItEndsWithNoOtherThreadStarting) {
    // Pool threads that end after idling hand themselves over, and a pool may start none for a
    // long time after: each ended thread's stack stays mapped until it is joined.
    constexpr int kThreads = 8;
    auto go = std::make_shared<std::atomic<bool>>(false);
    auto end = std::make_shared<std::atomic<bool>>(false);
    auto handed = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kThreads; ++i) {
        auto owner = std::make_shared<JoinedThread>();
        *owner = JoinedThread("hands-itself", [go, end, handed, held = owner]() mutable {
            while (!go->load()) std::this_thread::yield();
            held.reset();
            handed->fetch_add(1);
            while (!end->load()) std::this_thread::sleep_for(1ms);
        });
    }
    go->store(true);
    while (handed->load() < kThreads) std::this_thread::sleep_for(1ms);
    // Handed over while busy, and ended a while later: their ends, not the hand-overs, are
    // what must bring the join.
    std::this_thread::sleep_for(100ms);
    EXPECT_GE(JoinedThread::awaitingJoin(), static_cast<std::size_t>(kThreads));
    end->store(true);
    // Nothing here starts or joins a thread, which would join the handed ones on its way.
    // Within moments of their end; the bound is generous for a loaded machine.
    const auto start = std::chrono::steady_clock::now();
    while (JoinedThread::awaitingJoin() != 0 && std::chrono::steady_clock::now() - start < 5s)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(JoinedThread::awaitingJoin(), 0u) << "ended threads left unjoined";
}

TEST(JoinedThreadTest, AThreadStillBusyAtExitIsWaitedFor) {
    // Named alike in this process and in the death test's own, which runs this test anew.
    const std::string marker = testing::TempDir() + "joined-thread-busy-at-exit";
    std::remove(marker.c_str());
    // A fork of this process would hold the other tests' threads without their threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The thread lets its owner go after the process let go of it, so the owner ends
            // on the thread and hands it over; the process then exits while it is busy.
            auto owner = std::make_shared<JoinedThread>();
            auto released = std::make_shared<std::atomic<bool>>(false);
            auto handed = std::make_shared<std::atomic<bool>>(false);
            *owner = JoinedThread("busy-at-exit", [marker, released, handed, held = owner]() mutable {
                while (!released->load()) std::this_thread::yield();
                held.reset();
                handed->store(true);
                std::this_thread::sleep_for(200ms);
                std::ofstream(marker) << "ended";
            });
            owner.reset();
            released->store(true);
            while (!handed->load()) std::this_thread::yield();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::ifstream in(marker);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "ended") << "the process ended before the thread it had handed over";
    std::remove(marker.c_str());
}

// A thread handed over that never ends keeps the process from ending no longer than
// kExitWaitBound: the exit then ends it with the status exit() was given and its standard output
// written out. The program is helpers/ExitWithBusyHandedThread.cpp.
TEST(JoinedThreadTest, AThreadThatNeverEndsHoldsTheExitOnlyForTheBound) {
    platform::ProcessOptions options;
    options.arguments = {CORLITH_EXIT_WITH_BUSY_HANDED_THREAD};
    options.output = platform::StreamTarget::pipe();
    options.error = platform::StreamTarget::pipe();
    platform::ProcessRun run;
    // Only a bound on a hang, far beyond the exit's own: the program is killed past it.
    const std::error_code error = platform::Process::run(options, run, platform::kExitWaitBound + 60s);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(run.exit.kind, platform::ProcessExit::Kind::Exited) << "signal " << run.exit.status;
    EXPECT_EQ(run.exit.status, 3);
    EXPECT_EQ(run.output, "exiting");
    EXPECT_NE(run.errorOutput.find("still busy"), std::string::npos) << run.errorOutput;
    EXPECT_GE(run.exit.wallTime.count(), std::chrono::duration<double>(platform::kExitWaitBound).count())
        << "the exit did not wait for the busy thread";
}

}  // namespace
