#include "platform/system/JoinedThread.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/system/Thread.h"

namespace platform {
namespace {

// Threads started by JoinedThread and not joined yet.
std::atomic<std::size_t> gUnjoined{0};

// The status exit() was given, kept by every exit handler of ours as it starts.
std::atomic<int> gExitStatus{EXIT_SUCCESS};
// exitWaitDeadline() in the steady clock's ticks; 0 until the first call.
std::atomic<std::chrono::steady_clock::rep> gExitWaitEnds{0};

void runExitHandler(int status, void* handler) {
    gExitStatus.store(status);
    reinterpret_cast<void (*)()>(handler)();
}

// Registered with on_exit rather than atexit (both run in one order, the reverse of their
// registration), so that a handler that has to end the exit early knows the status to end with.
void registerExitHandler(void (*handler)()) {
    if (on_exit(&runExitHandler, reinterpret_cast<void*>(handler)) != 0) std::atexit(handler);
}

// Joins `thread`, counting it as joined; throws as std::thread::join does.
void joinCounted(std::thread& thread) {
    thread.join();
    gUnjoined.fetch_sub(1);
}

// Threads whose owners went on the threads themselves, joined from another thread: by the
// reaper ("thread-reaper") as soon as each has ended, as a thread's last act wakes it, so an
// ended thread's stack goes within moments, not at the next start of some other thread.
class LateJoiner {
public:
    static LateJoiner& instance() {
        // Never destroyed: a thread still running at exit (the one that called exit(), say)
        // stays here unjoined rather than ending the process from a std::thread destructor.
        static LateJoiner* const joiner = [] {
            auto* made = new LateJoiner();
            // Made by the first thread start or exit handler of ours (atExit), so it runs
            // after every exit handler of ours: threads they hand over are still joined.
            registerExitHandler([] { instance().stop(); });
            return made;
        }();
        return *joiner;
    }

    void take(std::thread thread, std::shared_ptr<std::atomic<bool>> finished) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHanded.push_back({std::move(thread), std::move(finished)});
        mCount.store(mHanded.size());
        if (!mReaper.joinable() && !mStopped) {
            try {
                mReaper = std::thread([this] {
                    (void)thread::setCurrentName("thread-reaper");
                    reap();
                });
            } catch (const std::system_error&) {
                // No thread to spare: the handed threads are joined at the next start or
                // join of a thread, and at exit.
            }
        }
        mEnded.notify_one();
    }

    // A thread's last act, once its work has returned: wakes the reaper when it may be one
    // of those handed over.
    void ended() {
        if (mCount.load() == 0) return;
        std::lock_guard<std::mutex> lock(mMutex);
        mEnded.notify_one();
    }

    // Joins the handed threads other than the caller: with `onlyFinished` those whose work
    // has returned (they end at once), else every one of them (at exit).
    void joinAll(bool onlyFinished) {
        if (mCount.load() == 0) return;
        std::vector<std::thread> joining;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            takeJoinable(onlyFinished, joining);
        }
        for (std::thread& thread : joining) joinOrKeep(thread);
    }

    std::size_t count() const { return mCount.load(); }

private:
    struct Handed {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    // Under the lock.
    void takeJoinable(bool onlyFinished, std::vector<std::thread>& joining) {
        for (auto it = mHanded.begin(); it != mHanded.end();) {
            const bool current = it->thread.get_id() == std::this_thread::get_id();
            if (current || (onlyFinished && !it->finished->load())) {
                ++it;
                continue;
            }
            joining.push_back(std::move(it->thread));
            it = mHanded.erase(it);
        }
        mCount.store(mHanded.size());
    }

    bool anyFinished() const {
        for (const Handed& each : mHanded)
            if (each.finished->load()) return true;
        return false;
    }

    void reap() {
        std::unique_lock<std::mutex> lock(mMutex);
        while (!mStopped) {
            // A thread marks itself finished before it takes the lock to wake the reaper, so
            // no end is missed between this look and the wait.
            if (!anyFinished()) {
                mEnded.wait(lock);
                continue;
            }
            std::vector<std::thread> joining;
            takeJoinable(true, joining);
            lock.unlock();
            for (std::thread& thread : joining) joinOrKeep(thread);
            lock.lock();
        }
    }

    // At exit: the reaper ends, and every handed thread is waited for until exitWaitDeadline().
    void stop() {
        const std::chrono::steady_clock::time_point deadline = exitWaitDeadline();
        std::thread reaper;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopped = true;
            mEnded.notify_one();
            reaper = std::move(mReaper);
        }
        if (reaper.joinable() && reaper.get_id() != std::this_thread::get_id()) reaper.join();
        {
            // A thread's last act (ended()) wakes this wait once it counts as finished.
            std::unique_lock<std::mutex> lock(mMutex);
            if (!mEnded.wait_until(lock, deadline, [this] { return busy() == 0; })) {
                const std::size_t left = busy();
                lock.unlock();
                endExitLeavingBusyThreads("thread-reaper", left);
            }
        }
        joinAll(false);
    }

    // Under the lock: handed threads still running their work, the calling one aside.
    std::size_t busy() const {
        std::size_t count = 0;
        for (const Handed& each : mHanded) {
            if (!each.finished->load() && each.thread.get_id() != std::this_thread::get_id()) ++count;
        }
        return count;
    }

    void joinOrKeep(std::thread& thread) {
        try {
            joinCounted(thread);
        } catch (const std::system_error&) {
            // Only a thread that is not joinable fails here, and none is.
            take(std::move(thread), std::make_shared<std::atomic<bool>>(false));
        }
    }

    std::mutex mMutex;
    std::condition_variable mEnded;
    std::vector<Handed> mHanded;
    std::atomic<std::size_t> mCount{0};
    std::thread mReaper;
    bool mStopped = false;
};

}  // namespace

JoinedThread::JoinedThread(const std::string& name, std::function<void()> work) {
    LateJoiner& joiner = LateJoiner::instance();
    joiner.joinAll(true);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    mThread = std::thread([name, work = std::move(work), finished]() mutable {
        // A name the kernel refuses leaves the thread unnamed; its work runs all the same.
        (void)thread::setCurrentName(name);
        work();
        // The captures go before the thread counts as finished: they may hold its owner,
        // which then hands the thread over from here.
        work = nullptr;
        finished->store(true);
        LateJoiner::instance().ended();
    });
    gUnjoined.fetch_add(1);
    mFinished = std::move(finished);
}

JoinedThread::JoinedThread(JoinedThread&& other) noexcept
    : mThread(std::move(other.mThread)), mFinished(std::move(other.mFinished)) {}

JoinedThread& JoinedThread::operator=(JoinedThread&& other) noexcept {
    if (this != &other) {
        join();
        mThread = std::move(other.mThread);
        mFinished = std::move(other.mFinished);
    }
    return *this;
}

JoinedThread::~JoinedThread() { join(); }

bool JoinedThread::isCurrent() const noexcept {
    return mThread.joinable() && mThread.get_id() == std::this_thread::get_id();
}

void JoinedThread::join() noexcept {
    if (!mThread.joinable()) return;
    LateJoiner& joiner = LateJoiner::instance();
    if (isCurrent()) {
        joiner.take(std::move(mThread), std::move(mFinished));
        return;
    }
    try {
        joinCounted(mThread);
    } catch (const std::system_error&) {
        // Not expected of a joinable thread of another: kept for a later join rather than
        // ending the process from the destructor.
        joiner.take(std::move(mThread), std::make_shared<std::atomic<bool>>(false));
    }
    mFinished.reset();
    joiner.joinAll(true);
}

std::size_t JoinedThread::awaitingJoin() noexcept { return LateJoiner::instance().count(); }

std::size_t JoinedThread::unjoined() noexcept { return gUnjoined.load(); }

void atExit(void (*handler)()) {
    // The late joiner's own handler is registered first, so it runs after this one.
    (void)LateJoiner::instance();
    registerExitHandler(handler);
}

std::chrono::steady_clock::time_point exitWaitDeadline() noexcept {
    using clock = std::chrono::steady_clock;
    clock::rep ends = gExitWaitEnds.load();
    if (ends == 0) {
        const clock::rep from = (clock::now() + kExitWaitBound).time_since_epoch().count();
        // Only the first caller's moment counts; a later one finds it in `ends`.
        if (gExitWaitEnds.compare_exchange_strong(ends, from)) ends = from;
    }
    return clock::time_point(clock::duration(ends));
}

void endExitLeavingBusyThreads(const char* owner, std::size_t busy) noexcept {
    // Straight to the stream: the logger's own exit handler may have run, or be the one that
    // would never get to run.
    std::fprintf(stderr, "exit: %zu %s thread(s) still busy after %lld s; the process ends without them\n", busy, owner,
                 static_cast<long long>(kExitWaitBound.count()));
    // What exit() itself would do next for the standard streams, and no more: the handlers
    // left and the static destructors would pull their objects away from under those threads.
    std::fflush(nullptr);
    std::_Exit(gExitStatus.load());
}

}  // namespace platform
