#include "HttpTransport/CompletionLanes.h"
#include "HttpTransport/CompletionScheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <pplx/pplxtasks.h>

#include "HttpTransport/Transport.h"
#include "platform/system/JoinedThread.h"
#include "platform/system/Process.h"
#include "platform/system/Thread.h"
#include "tests/support/ThreadGate.h"
#include "tests/support/WaitUntil.h"

namespace {

// Pieces of work handed to the completion threads, each recording where it ran.
class Runs {
public:
    static void record(void* param) { static_cast<Runs*>(param)->ran(); }
    // A piece that takes a moment, as a callback that handles an answer does.
    static void recordAfterAMoment(void* param) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        static_cast<Runs*>(param)->ran();
    }

    void ran() {
        const int kernelId = platform::thread::currentId();
        std::lock_guard<std::mutex> lock(mMutex);
        mThreads.insert(std::this_thread::get_id());
        mKernelIds.insert(kernelId);
        ++mCount;
        mChanged.notify_all();
    }
    // False when `count` pieces have not all run within `most`.
    bool waitFor(int count, std::chrono::seconds most) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, most, [&] { return mCount >= count; });
    }
    std::set<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mThreads;
    }
    // The kernel's ids of the threads the pieces ran on.
    std::set<int> kernelIds() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mKernelIds;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::set<std::thread::id> mThreads;
    std::set<int> mKernelIds;
    int mCount = 0;
};

}  // namespace

// A run of pieces one after another (as the answers of requests made one after another) and
// bursts from several threads at once: every piece runs, whether it finds a thread idle, about to
// go idle or busy, and none on the thread that handed it over.
TEST(CompletionSchedulerTest, EveryPieceRunsOnACompletionThread) {
    std::shared_ptr<pplx::scheduler_interface> scheduler = network::transport::completion_scheduler();
    Runs oneAfterAnother;
    for (int i = 0; i < 300; ++i) {
        scheduler->schedule(&Runs::record, &oneAfterAnother);
        // A piece runs within microseconds; one handed to an idle thread that is never woken
        // would wait for the thread's idle life (30 s) to end.
        ASSERT_TRUE(oneAfterAnother.waitFor(i + 1, std::chrono::seconds(10))) << "piece " << i << " was not run";
        // Now and then the next piece comes once the thread is asleep rather than still busy.
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(oneAfterAnother.threads().count(std::this_thread::get_id()), 0u);

    Runs bursts;
    std::vector<std::thread> handing;
    for (int t = 0; t < 4; ++t) {
        handing.emplace_back([&] {
            for (int i = 0; i < 250; ++i) scheduler->schedule(&Runs::record, &bursts);
        });
    }
    for (std::thread& thread : handing) thread.join();
    EXPECT_TRUE(bursts.waitFor(1000, std::chrono::seconds(60)));
}

namespace {

// A thread idle for `life` ends, for as long as the object lives.
class IdleLife {
public:
    explicit IdleLife(std::chrono::steady_clock::duration life) { network::transport::set_idle_life(life); }
    ~IdleLife() { network::transport::set_idle_life(std::chrono::seconds(30)); }
    IdleLife(const IdleLife&) = delete;
    IdleLife& operator=(const IdleLife&) = delete;
};

void countOne(void* param) { static_cast<std::atomic<int>*>(param)->fetch_add(1); }

}  // namespace

// Threads that end as soon as they go idle, handed work all the time from several threads:
// a hander takes a thread off the idle stack and signals it after letting the lock go, while
// the thread may take the work without the signal, run it, go idle and end, its record freed.
// Every piece runs, and no hander signals a thread that has ended (the sanitizers see the
// use after free, or the race with the free).
TEST(CompletionSchedulerTest, WorkHandedToThreadsAsTheyEndRunsAndTouchesNoEndedThread) {
    IdleLife ending(std::chrono::steady_clock::duration::zero());
    std::shared_ptr<pplx::scheduler_interface> scheduler = network::transport::completion_scheduler();
    constexpr int kHanders = 4;
    constexpr int kPieces = 500;
    std::atomic<int> ran{0};
    std::vector<std::thread> handing;
    for (int t = 0; t < kHanders; ++t) {
        handing.emplace_back([&, t] {
            for (int i = 0; i < kPieces; ++i) {
                scheduler->schedule(&countOne, &ran);
                // Pauses of varied length, 0 to 48 us, so threads are found idle, ending, and
                // busy. Measured by the clock: a count of yields beside busy processes is a
                // count of their time slices.
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::nanoseconds(500) * ((i * 7 + t * 13) % 97);
                while (std::chrono::steady_clock::now() < until) {
                }
            }
        });
    }
    for (std::thread& thread : handing) thread.join();
    const auto start = std::chrono::steady_clock::now();
    while (ran.load() < kHanders * kPieces && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ran.load(), kHanders * kPieces);
}

namespace {

// Hands `piece` to `scheduler`, which takes plain function pointers.
void schedulePiece(pplx::scheduler_interface& scheduler, std::function<void()> piece) {
    scheduler.schedule(
        [](void* param) {
            std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(param));
            (*owned)();
        },
        new std::function<void()>(std::move(piece)));
}

// Hands `scheduler` more held pieces than the process has threads, so that every thread it has
// or adds is held up for a while; how many, or 0 when the threads could not be listed.
int holdMoreThanEveryThread(pplx::scheduler_interface& scheduler, testsupport::ThreadGate& holding) {
    std::vector<int> ids;
    if (platform::thread::listIds(ids)) return 0;
    const int held = static_cast<int>(ids.size()) + 140;
    for (int i = 0; i < held; ++i) schedulePiece(scheduler, holding.piece());
    return held;
}

}  // namespace

// Work served first goes ahead of every piece that waits for a thread, and the pool adds a
// thread for it at once rather than one each stall delay: with every thread held and a hundred
// pieces waiting, it runs while a piece handed over just before it still waits.
TEST(CompletionSchedulerTest, WorkServedFirstRunsBeforeWorkWaitingBehindHeldThreads) {
    std::shared_ptr<pplx::scheduler_interface> scheduler = network::transport::completion_scheduler();
    testsupport::ThreadGate holding;
    // Idle threads left by earlier work take pieces at once: a hundred more than there are
    // threads now wait whatever earlier tests left.
    std::vector<int> ids;
    ASSERT_FALSE(platform::thread::listIds(ids));
    int threads = 0;
    for (int id : ids) {
        std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "transport-done") ++threads;
    }
    const int kHeld = std::max(threads, 40) + 100;
    for (int i = 0; i < kHeld; ++i) schedulePiece(*scheduler, holding.piece());
    ASSERT_TRUE(holding.runningWithin(1, std::chrono::seconds(30)));
    std::atomic<int> later{0};
    std::atomic<int> first{0};
    scheduler->schedule(&countOne, &later);
    network::transport::completion_scheduler_first()->schedule(&countOne, &first);
    const auto start = std::chrono::steady_clock::now();
    while (first.load() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(later.load(), 0) << "the piece served first waited behind those waiting before it";
    holding.open();
    // The pieces still waiting for a thread run after the release.
    EXPECT_TRUE(holding.finishedWithin(kHeld, std::chrono::seconds(120)));
    // And the piece that counts into this scope, before the scope goes.
    EXPECT_TRUE(testsupport::waitUntil([&] { return later.load() == 1; }));
}

// What a step served first hands to the ordinary lane (its caller's callback, once a request's
// answer or time-out was handled) runs next on the step's own thread, as ordinary work: ahead of
// ordinary pieces that wait behind held threads, with no hand-over, and never as work served
// first. The step's piece says it came by the lane served first, the follow-up the ordinary
// lane, a thread of no pool neither.
TEST(CompletionSchedulerTest, WhatAStepServedFirstHandsOnRunsNextOnItsThreadOnTheOrdinaryLane) {
    using network::transport::lane;
    EXPECT_EQ(network::transport::current_lane(), lane::other);
    std::shared_ptr<pplx::scheduler_interface> scheduler = network::transport::completion_scheduler();
    testsupport::ThreadGate holding;
    const int kHeld = holdMoreThanEveryThread(*scheduler, holding);
    ASSERT_GT(kHeld, 0);
    ASSERT_TRUE(holding.runningWithin(1, std::chrono::seconds(30)));
    std::atomic<int> later{0};
    scheduler->schedule(&countOne, &later);
    struct Seen {
        std::atomic<int> stepThread{0};
        std::atomic<int> followThread{0};
        std::atomic<lane> stepLane{lane::other};
        std::atomic<lane> followLane{lane::other};
        std::atomic<bool> done{false};
    };
    auto seen = std::make_shared<Seen>();
    schedulePiece(*network::transport::completion_scheduler_first(), [seen, scheduler] {
        seen->stepThread = platform::thread::currentId();
        seen->stepLane = network::transport::current_lane();
        schedulePiece(*scheduler, [seen] {
            seen->followThread = platform::thread::currentId();
            seen->followLane = network::transport::current_lane();
            seen->done = true;
        });
    });
    const auto start = std::chrono::steady_clock::now();
    while (!seen->done.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(seen->done.load());
    EXPECT_EQ(later.load(), 0) << "the follow-up waited behind ordinary work that waited before it";
    EXPECT_EQ(seen->followThread.load(), seen->stepThread.load());
    EXPECT_EQ(seen->stepLane.load(), lane::first);
    EXPECT_EQ(seen->followLane.load(), lane::ordinary);
    holding.open();
    EXPECT_TRUE(holding.finishedWithin(kHeld, std::chrono::seconds(120)));
    // The piece that counts into this scope runs before the scope goes.
    EXPECT_TRUE(testsupport::waitUntil([&] { return later.load() == 1; }));
}

// The same while work served first waits, so the step's thread goes on with that: the follow-up
// then waits for a thread, but ahead of the ordinary pieces that waited before it, as it would
// have run ahead of them, and so does what the step hands on after it. A caller's final report
// so never waits behind held callbacks.
TEST(CompletionSchedulerTest, WhatAStepServedFirstHandsOnKeepsItsPlaceWhileWorkServedFirstWaits) {
    std::shared_ptr<pplx::scheduler_interface> scheduler = network::transport::completion_scheduler();
    std::shared_ptr<pplx::scheduler_interface> first = network::transport::completion_scheduler_first();
    testsupport::ThreadGate holding;
    const int kHeld = holdMoreThanEveryThread(*scheduler, holding);
    ASSERT_GT(kHeld, 0);
    ASSERT_TRUE(holding.runningWithin(1, std::chrono::seconds(30)));
    auto later = std::make_shared<std::atomic<int>>(0);
    scheduler->schedule(&countOne, later.get());
    struct Seen {
        std::atomic<bool> done{false};
        std::atomic<int> laterBefore{-1};
    };
    auto seen = std::make_shared<Seen>();
    // The step hands on two pieces: the first is its follow-up, the second waits ahead as well.
    schedulePiece(*first, [seen, later, scheduler] {
        schedulePiece(*scheduler, [] {});
        schedulePiece(*scheduler, [seen, later] {
            seen->laterBefore = later->load();
            seen->done = true;
        });
    });
    // Steps served first behind it, each a moment long: the pool adds a thread for each, and the
    // step's thread, once free, takes the next of them rather than its follow-up.
    for (int i = 0; i < 40; ++i) {
        schedulePiece(*first, [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    }
    const auto start = std::chrono::steady_clock::now();
    while (!seen->done.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(seen->done.load());
    EXPECT_EQ(seen->laterBefore.load(), 0) << "the follow-up waited behind ordinary work that waited before it";
    holding.open();
    EXPECT_TRUE(holding.finishedWithin(kHeld, std::chrono::seconds(120)));
    EXPECT_TRUE(testsupport::waitUntil([&] { return later->load() == 1; }));
}

// A burst of short pieces keeps every thread busy for a while, but each thread comes free again
// within a moment and takes the next: none is held up, so the pool makes hardly any beyond the
// forty it starts at once (40 on a loaded 2-core machine too). Adding a thread whenever work
// waited, without waiting for a stall first, made thousands for this burst.
TEST(CompletionSchedulerTest, ABurstOfShortPiecesMakesFewThreadsBeyondTheFirstForty) {
    std::vector<int> before;
    ASSERT_FALSE(platform::thread::listIds(before));
    std::shared_ptr<pplx::scheduler_interface> scheduler = network::transport::completion_scheduler();
    constexpr int kPieces = 5000;
    Runs burst;
    for (int i = 0; i < kPieces; ++i) scheduler->schedule(&Runs::recordAfterAMoment, &burst);
    ASSERT_TRUE(burst.waitFor(kPieces, std::chrono::seconds(60)));
    // Threads made for the burst: those that ran a piece and did not exist before it (idle
    // threads of earlier work run pieces too, and are not counted).
    const std::set<int> existing(before.begin(), before.end());
    const std::set<int> ran = burst.kernelIds();
    std::vector<int> made;
    std::set_difference(ran.begin(), ran.end(), existing.begin(), existing.end(), std::back_inserter(made));
    // Room for 60 stalls of 20 ms in which no thread of forty took any work.
    EXPECT_LE(made.size(), 100u) << "threads made for " << kPieces << " short pieces";
}

namespace {

// Pieces that each hand the pool an answer and wait for it, as a caller's callback that sends
// a request and waits: the answer can only run on a thread of the same pool.
class Waiters {
public:
    struct Piece {
        Waiters* owner;
        bool answered = false;
    };

    explicit Waiters(int count) : mPieces(count) {
        for (Piece& piece : mPieces) piece.owner = this;
    }
    ~Waiters() { release(); }

    static void wait(void* param) {
        Piece& piece = *static_cast<Piece*>(param);
        Waiters& owner = *piece.owner;
        owner.mScheduler->schedule(&Waiters::answer, param);
        std::unique_lock<std::mutex> lock(owner.mMutex);
        owner.mChanged.wait(lock, [&] { return piece.answered || owner.mReleased; });
        if (piece.answered) ++owner.mAnswered;
        ++owner.mDone;
        owner.mChanged.notify_all();
    }
    static void answer(void* param) {
        Piece& piece = *static_cast<Piece*>(param);
        std::lock_guard<std::mutex> lock(piece.owner->mMutex);
        piece.answered = true;
        piece.owner->mChanged.notify_all();
    }

    void start(const std::shared_ptr<pplx::scheduler_interface>& scheduler) {
        mScheduler = scheduler;
        for (Piece& piece : mPieces) scheduler->schedule(&Waiters::wait, &piece);
    }
    // The number of pieces whose answer came within `most`.
    int answeredWithin(std::chrono::seconds most) {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, most, [&] { return mAnswered == static_cast<int>(mPieces.size()); });
        return mAnswered;
    }
    // Lets every piece still waiting go, and waits for all to have returned (they use *this).
    void release() {
        std::unique_lock<std::mutex> lock(mMutex);
        mReleased = true;
        mChanged.notify_all();
        mChanged.wait(lock, [&] { return mDone == static_cast<int>(mPieces.size()); });
    }

private:
    std::shared_ptr<pplx::scheduler_interface> mScheduler;
    std::vector<Piece> mPieces;
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mAnswered = 0;
    int mDone = 0;
    bool mReleased = false;
};

}  // namespace

// Many more pieces wait for work handed to the pool after them than the pool makes threads for
// at once (forty): each still gets its answer, as the pool adds a thread while all of its threads
// are held up. With a fixed forty, 22 of 150 got theirs and the rest waited for good.
TEST(CompletionSchedulerTest, PiecesThatWaitForLaterWorkAllGetIt) {
    constexpr int kPieces = 150;
    Waiters waiters(kPieces);
    waiters.start(network::transport::completion_scheduler());
    // A hang detector: added threads come a few tens of milliseconds apart.
    EXPECT_EQ(waiters.answeredWithin(std::chrono::seconds(90)), kPieces);
    waiters.release();
}

namespace {

// The process's threads, counted by the name the kernel holds for each.
std::map<std::string, int> threadsByName() {
    std::vector<int> ids;
    std::map<std::string, int> names;
    if (platform::thread::listIds(ids)) return names;
    for (int id : ids) {
        std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
        std::string name;
        if (std::getline(comm, name)) ++names[name];
    }
    return names;
}

// Pieces of work that each hold their thread until all of them have arrived.
class Gathering {
public:
    explicit Gathering(int count) : mCount(count) {}
    static void arrive(void* param) {
        Gathering& gathering = *static_cast<Gathering*>(param);
        std::unique_lock<std::mutex> lock(gathering.mMutex);
        ++gathering.mArrived;
        gathering.mChanged.notify_all();
        // Held until all have arrived: each piece needs a thread of its own.
        gathering.mChanged.wait_for(lock, std::chrono::seconds(30),
                                    [&] { return gathering.mArrived >= gathering.mCount; });
    }
    bool allArrivedWithin(std::chrono::seconds most) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, most, [&] { return mArrived >= mCount; });
    }

private:
    const int mCount;
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mArrived = 0;
};

// Runs in a process of its own, from its start; ends it with 0 when all went as it should.
void workFromManyThreadsAtOnceThenExit() {
    std::vector<int> ids;
    if (platform::thread::listIds(ids)) std::exit(4);
    const size_t before = ids.size();
    auto client = network::transport::make_http_client("https://127.0.0.1:1", {});
    // The transport's two I/O threads may start with its first client; nothing else.
    if (platform::thread::listIds(ids) || ids.size() > before + 2) {
        std::fprintf(stderr, "threads before making a client: %zu, after: %zu\n", before, ids.size());
        std::exit(1);
    }
    constexpr int kAtOnce = 16;
    Gathering gathering(kAtOnce);
    std::vector<std::thread> handing;
    for (int i = 0; i < kAtOnce; ++i) {
        handing.emplace_back(
            [&] { network::transport::task_pool_scheduler()->schedule(&Gathering::arrive, &gathering); });
    }
    for (std::thread& thread : handing) thread.join();
    if (!gathering.allArrivedWithin(std::chrono::seconds(30))) std::exit(2);
    std::map<std::string, int> names = threadsByName();
    if (names["task-pool"] != kAtOnce) {
        std::fprintf(stderr, "task-pool threads: %d\n", names["task-pool"]);
        std::exit(3);
    }
    std::exit(0);
}

// Set by a process of its own that, once its exit handlers and static destructors have all
// run, ends with 5 when a thread of ours is still unjoined, and else says so on standard error
// (an exit that gave up waiting for a thread never gets that far).
std::atomic<bool> gCheckJoinedAtTheEnd{false};
constexpr char kAllJoined[] = "every thread of ours joined";

// The program's own finalizer: it runs after every exit handler (the C library runs those of
// the program's objects after the handlers registered while it ran).
__attribute__((destructor)) void failWhenAThreadIsLeftUnjoined() {
    if (!gCheckJoinedAtTheEnd.load()) return;
    const size_t left = platform::JoinedThread::unjoined();
    if (left != 0) {
        std::fprintf(stderr, "threads of ours left unjoined at the end: %zu\n", left);
        std::fflush(stderr);
        _exit(5);
    }
    std::fprintf(stderr, "%s\n", kAllJoined);
}

// A piece of work still busy when the process exits, and long after (but well within
// platform::kExitWaitBound): a callback handling an answer, say. Its start is marked in the int
// behind `param`.
void busyWellPastTheExit(void* param) {
    static_cast<std::atomic<int>*>(param)->fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
}

// Runs in a process of its own: exits while a piece of the completion pool and one of the
// task pool are busy, the latter letting a thread hand itself to the late joiner as it ends.
void exitWhileThreadsOfOursAreBusy() {
    gCheckJoinedAtTheEnd = true;
    std::atomic<int> started{0};
    network::transport::completion_scheduler()->schedule(&busyWellPastTheExit, &started);

    // A thread that owns itself lets its owner go once the task pool's piece asks it to, while
    // that piece still runs: it is handed to the late joiner during the task pool's stop.
    struct HandOver {
        std::atomic<bool> asked{false};
        std::atomic<bool> handed{false};
    };
    static HandOver handOver;
    auto owner = std::make_shared<platform::JoinedThread>();
    *owner = platform::JoinedThread("hands-over", [held = owner]() mutable {
        while (!handOver.asked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        held.reset();
        handOver.handed = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    owner.reset();
    network::transport::task_pool_scheduler()->schedule(
        [](void* param) {
            busyWellPastTheExit(param);
            handOver.asked = true;
            while (!handOver.handed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        &started);
    while (started.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::exit(0);
}

}  // namespace

// A task that names no scheduler, as the HTTP library's own continuations are, runs on the
// task pool, made for the process before main.
TEST(TaskPoolTest, TasksThatNameNoSchedulerRunOnTheTaskPool) {
    ASSERT_TRUE(network::transport::task_pool_is_default());
    EXPECT_EQ(pplx::get_ambient_scheduler(), network::transport::task_pool_scheduler());
    const std::string name = pplx::create_task([] {
                                 char buffer[16] = {};
                                 pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                                 return std::string(buffer);
                             }).get();
    EXPECT_EQ(name, "task-pool");
}

// In a process of its own, from its start: making an HTTP client starts no pool of threads (the
// HTTP library's pool made forty for the first one), work handed to the task pool from many
// threads at once gets a thread each, made then, and the process ends promptly, both after such
// work and without any.
TEST(TaskPoolTest, ThreadsAreMadeForWorkOnlyAndTheProcessEndsWithOrWithoutAny) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(workFromManyThreadsAtOnceThenExit(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            if (threadsByName().count("task-pool") != 0) std::exit(1);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Every thread of ours is joined by the time the process ends, also those still busy with work
// when it exits and one handed to the late joiner while the pools stop: none ends unjoined as
// the process ends (ThreadSanitizer reports such a thread as leaked).
TEST(TaskPoolTest, TheProcessEndsWithEveryThreadOfOursJoined) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWhileThreadsOfOursAreBusy(), ::testing::ExitedWithCode(0), kAllJoined);
}

// A program whose callback or task never returns, on either lane of the completion pool or on
// the task pool, still ends: its exit waits for the busy thread for platform::kExitWaitBound,
// then ends the process with the status exit() was given and its standard output written out.
// Each row is the program helpers/ExitWithHeldWork.cpp.
TEST(TaskPoolTest, AProgramWhoseWorkNeverReturnsEndsOnceTheExitStopsWaiting) {
    for (const char* where : {"ordinary", "first", "task-pool"}) {
        platform::ProcessOptions options;
        options.arguments = {CORLITH_EXIT_WITH_HELD_WORK, where};
        options.output = platform::StreamTarget::pipe();
        options.error = platform::StreamTarget::pipe();
        platform::ProcessRun run;
        // Only a bound on a hang, far beyond the exit's own: the program is killed past it.
        const std::error_code error =
            platform::Process::run(options, run, platform::kExitWaitBound + std::chrono::seconds(60));
        ASSERT_FALSE(error) << where << ": " << error.message();
        EXPECT_EQ(run.exit.kind, platform::ProcessExit::Kind::Exited) << where << ": signal " << run.exit.status;
        EXPECT_EQ(run.exit.status, 3) << where;
        EXPECT_EQ(run.output, "exiting") << where;
        EXPECT_NE(run.errorOutput.find("still busy"), std::string::npos) << where << ": " << run.errorOutput;
        EXPECT_GE(run.exit.wallTime.count(), std::chrono::duration<double>(platform::kExitWaitBound).count())
            << where << ": the exit did not wait for the busy thread";
    }
}
