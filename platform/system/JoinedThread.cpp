#include "platform/system/JoinedThread.h"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/system/Thread.h"

namespace platform {
namespace {

// Threads whose owners went on the threads themselves, joined from other threads later.
class LateJoiner {
public:
    static LateJoiner& instance() {
        // Never destroyed: a thread still running at exit (the one that called exit(), say)
        // stays here unjoined rather than ending the process from a std::thread destructor.
        static LateJoiner* const joiner = [] {
            auto* made = new LateJoiner();
            // Made by the first thread start, so it runs after the exit handlers of every
            // owner that registers one after starting its threads (they may hand over).
            std::atexit([] { instance().joinAll(false); });
            return made;
        }();
        return *joiner;
    }

    void take(std::thread thread, std::shared_ptr<std::atomic<bool>> finished) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHanded.push_back({std::move(thread), std::move(finished)});
        mCount.store(mHanded.size());
    }

    // Joins the handed threads other than the caller: with `onlyFinished` those whose work
    // has returned (they end at once), else every one of them (at exit).
    void joinAll(bool onlyFinished) {
        if (mCount.load() == 0) return;
        std::vector<std::thread> joining;
        {
            std::lock_guard<std::mutex> lock(mMutex);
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
        for (std::thread& thread : joining) joinOrKeep(thread);
    }

private:
    struct Handed {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    void joinOrKeep(std::thread& thread) {
        try {
            thread.join();
        } catch (const std::system_error&) {
            // Only a thread that is not joinable fails here, and none is.
            take(std::move(thread), std::make_shared<std::atomic<bool>>(false));
        }
    }

    std::mutex mMutex;
    std::vector<Handed> mHanded;
    std::atomic<std::size_t> mCount{0};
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
    });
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
        mThread.join();
    } catch (const std::system_error&) {
        // Not expected of a joinable thread of another: kept for a later join rather than
        // ending the process from the destructor.
        joiner.take(std::move(mThread), std::make_shared<std::atomic<bool>>(false));
    }
    mFinished.reset();
    joiner.joinAll(true);
}

}  // namespace platform
