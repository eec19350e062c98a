/*
 * Runs queued tasks one after another on a single worker thread, with states that hold tasks back,
 * suspend the worker or drain it. Public calls change the shared Context under mQueueMutex and
 * wake the worker, whose loop in doWork picks its next step from that state. Tasks, callbacks and
 * the loop's log lines run with the mutex released, so they may call back into the same queue.
 * Tasks made during INITIALISING or PROCESSING wait in mPendingQueue until the worker swaps the
 * queues and enters RUNNING. Stopping sets EXITING, lets mRunQueue run out, joins the worker and
 * ends in STOPPED.
 */
#include "Core/AsyncQueue.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Core/LogMacros.h"
#include "Core/ThreadUtilities.h"
#include "platform/system/JoinedThread.h"

namespace {

const char* stateName(int32_t state) {
    switch (state) {
        case INITIALISING: return "initialising";
        case PROCESSING: return "processing";
        case RUNNING: return "running";
        case EXITING: return "exiting";
        case STOPPED: return "stopped";
    }
    return "";
}

}  // namespace

std::atomic<uint64_t> AsyncQueue::sInstanceCount{0};

// Where both mutexes are held, mQueueMutex is taken first, as when the worker names a task it has
// just popped; the opposite order could deadlock. The separate mutex lets currentTask answer
// without the queue lock.
struct AsyncQueue::Context {
    std::mutex mQueueMutex;
    std::mutex mCurrentTaskMutex;
    std::string mName;
    std::string mCurrentTask;
    bool mNotifyThreadScopes = false;
    std::condition_variable mCondition;
    std::deque<model::Task> mRunQueue;
    std::deque<model::Task> mPendingQueue;
    platform::JoinedThread mThread;
    std::atomic<int32_t> mState{RUNNING};
    std::atomic<bool> mSuspended{false};
    // Written and read only on the worker (a stop from the worker itself sets it): the
    // worker then runs what is left with nobody waiting for it.
    bool mStoppedFromWorker = false;
    std::function<void()> mHasFinishedFunc;
    // Kept apart from mThread, which a stop from the worker hands over while other threads
    // may ask.
    std::thread::id mWorkerId;
    std::thread::native_handle_type mWorkerHandle{};

    // A line composed under mQueueMutex and logged after it was released: the logger may
    // be running on this very queue.
    struct LogLine {
        corlith::RootLoggerLevel::Level level;
        std::string message;
    };

    void doWork();
    // Under mQueueMutex; returns what to log once it is released.
    std::vector<LogLine> _swapQueues();
    void setCurrentTask(std::string name) {
        std::lock_guard<std::mutex> lock(mCurrentTaskMutex);
        mCurrentTask = std::move(name);
    }
    // Call under mQueueMutex: the state decides the deque, and _swapQueues changes both in one
    // step.
    std::deque<model::Task>& activeQueue() {
        const int32_t state = mState.load();
        return (state == INITIALISING || state == PROCESSING) ? mPendingQueue : mRunQueue;
    }
    // A stop lifts a suspension, so that the worker can run what is left and end.
    bool isSuspended() const { return mSuspended.load() && mState.load() < EXITING; }
    void nameStoppedFromWorker() {
        if (mStoppedFromWorker) ThreadUtilities::setThreadName("Stopped::AsyncQueue::" + mName);
    }
};

// Each pass takes one step and starts over: a suspension request first, then one task, then the
// queue swap, otherwise a wait. The exit test looks at mRunQueue alone, so tasks still in
// mPendingQueue do not run once a stop has replaced PROCESSING.
void AsyncQueue::Context::doWork() {
    setCurrentTask(std::string());
    std::unique_lock<std::mutex> lock(mQueueMutex);
    // A stop sets EXITING and, once it has joined the worker (or, on the worker, handed it
    // to the late joiner), STOPPED; a worker stopped from itself may see either and still
    // runs what is left before it ends.
    while (!(mState.load() >= EXITING && mRunQueue.empty())) {
        // A request is served between tasks, not after the last one: with A running and B and C
        // queued, the callback runs when A ends, and B and C wait for resumeProcessing.
        if (mHasFinishedFunc) {
            // Set before the callback runs, so that a resumeProcessing call made inside it takes
            // effect instead of being overwritten afterwards.
            mSuspended.store(true);
            std::function<void()> callback = std::move(mHasFinishedFunc);
            // A moved-from std::function has an unspecified value; without the reset the next pass
            // could take it for a new request.
            mHasFinishedFunc = nullptr;
            lock.unlock();
            // Logged without the lock: when this is the logger's own queue, the line is
            // queued here.
            CORLITH_LOG_INFO("mHasFinishedFunc is not nil, so we are ready to suspend and notify callback: " << mName);
            try {
                ThreadUtilities::ScopedThreadName scope("AsyncQueue::" + mName + "[Suspension]", mNotifyThreadScopes);
                callback();
            } catch (const std::exception& e) {
                CORLITH_LOG_ERROR("AsyncQueue["
                                  << mName
                                  << "] Encountered an exception while calling suspension lambda: " << e.what());
            } catch (...) {
                CORLITH_LOG_ERROR("AsyncQueue[" << mName
                                                << "]Encountered a generic exception while calling suspension lambda");
            }
            // Releases the captures while the lock is free, since their destructors may call into
            // this queue.
            callback = nullptr;
            nameStoppedFromWorker();
            lock.lock();
            continue;
        }

        if (!isSuspended() && !mRunQueue.empty()) {
            bool leave = false;
            {
                // The inner block destroys the task before the lock is taken again: its captures
                // may call create_task on destruction, which would deadlock on the non-recursive
                // mutex.
                model::Task task = std::move(mRunQueue.front());
                mRunQueue.pop_front();
                setCurrentTask(task.name);
                lock.unlock();
                try {
                    ThreadUtilities::ScopedThreadName scope("AsyncQueue::" + mName + "[" + task.name + "]",
                                                            mNotifyThreadScopes);
                    task.function();
                } catch (const AsyncQueueDestroyedException&) {
                    CORLITH_LOG_WARN("AsyncQueue[" << mName << "] Destructed running task" << task.name);
                    leave = true;
                } catch (const std::exception& e) {
                    CORLITH_LOG_ERROR("AsyncQueue[" << mName << "] Encountered an exception while running a task: "
                                                    << e.what() << " with a task name of " << task.name);
                } catch (...) {
                    CORLITH_LOG_ERROR("AsyncQueue[" << mName << "] Encountered a generic exception while running task "
                                                    << task.name);
                }
                if (!leave) nameStoppedFromWorker();
            }
            // Ends the loop without touching the state or the remaining tasks, which stay in the
            // deque; isStopped turns true only through stop.
            if (leave) {
                setCurrentTask(std::string());
                return;
            }
            lock.lock();
            setCurrentTask(std::string());
            continue;
        }

        // Reached with nothing left in mRunQueue. The swap makes the state RUNNING before its
        // lines are logged, so a line that lands on this queue goes behind the tasks that were
        // pending.
        if (!isSuspended() && mRunQueue.empty() && mState.load() == PROCESSING) {
            std::vector<LogLine> lines = _swapQueues();
            lock.unlock();
            for (const LogLine& line : lines) CORLITH_LOG(line.level, line.message);
            lock.lock();
            continue;
        }

        // Leave at once when a stop found nothing left to run.
        if (mState.load() >= EXITING && mRunQueue.empty()) break;
        // No predicate is needed: after any wake-up, spurious ones included, the loop tests every
        // condition again under the lock.
        mCondition.wait(lock);
    }
}

std::vector<AsyncQueue::Context::LogLine> AsyncQueue::Context::_swapQueues() {
    std::vector<LogLine> lines;
    const int32_t state = mState.load();
    if (state != PROCESSING) {
        lines.push_back(
            {corlith::RootLoggerLevel::Warn, "Thread pool not in processing state, cannot swap queues: " + mName});
    } else if (!mRunQueue.empty()) {
        lines.push_back({corlith::RootLoggerLevel::Warn,
                         "Initialiser task queued after setting initialised to true, delaying queue swap: " + mName});
    } else {
        // mRunQueue is empty here, so the swap moves the waiting tasks over in their order and
        // leaves mPendingQueue empty. Storing RUNNING under the same lock sends later tasks behind
        // them.
        std::swap(mRunQueue, mPendingQueue);
        mState.store(RUNNING);
    }
    lines.push_back({corlith::RootLoggerLevel::Info,
                     std::string("Threadpool state is now ") + stateName(mState.load()) + ", name: " + mName});
    return lines;
}

AsyncQueue::AsyncQueue(std::string name, bool notifyThreadScopes)
    : AsyncQueue(RUNNING, std::move(name), false, notifyThreadScopes) {}

AsyncQueue::AsyncQueue(THREAD_POOL_STATE initialState, std::string name, bool noWorker, bool notifyThreadScopes)
    : mContext(std::make_shared<Context>()) {
    ++sInstanceCount;
    mContext->mName = std::move(name);
    mContext->mNotifyThreadScopes = notifyThreadScopes;
    mContext->mState.store(initialState);
    if (!noWorker) {
        // The worker holds the context too, so a worker stopped from itself keeps it alive.
        std::lock_guard<std::mutex> lock(mContext->mQueueMutex);
        // The new thread blocks on mQueueMutex in doWork until the id and handle below are stored,
        // so no task can run before isCurrentThreadInThreadPool is able to recognise the worker.
        mContext->mThread = platform::JoinedThread(mContext->mName.empty() ? "AsyncQueue" : mContext->mName,
                                                   [context = mContext] { context->doWork(); });
        mContext->mWorkerId = mContext->mThread.id();
        mContext->mWorkerHandle = mContext->mThread.nativeHandle();
    }
}

AsyncQueue::~AsyncQueue() { stop(); }

void AsyncQueue::create_task(std::string name, std::function<void()> function, TASK_URGENCY urgency, TaskTypes type) {
    Context& c = *mContext;
    if (c.mState.load() == EXITING) return;
    std::lock_guard<std::mutex> lock(c.mQueueMutex);
    std::deque<model::Task>& queue = c.activeQueue();
    // Urgent tasks go to the front, so several of them run newest first: urgent A, then urgent B,
    // gives B, A, followed by the normal tasks.
    if (urgency == URGENT) {
        queue.emplace_front(std::move(name), std::move(function), type);
    } else {
        queue.emplace_back(std::move(name), std::move(function), type);
    }
    // While suspended the worker could not run the task anyway; resumeProcessing sends the wake-up
    // later.
    if (!c.mSuspended.load()) c.mCondition.notify_one();
}

// Filters the deque that the current state fills and keeps the order of the rest. A task already
// running has left the deque and is not affected.
void AsyncQueue::cancelAllTasks(TaskTypes type) {
    Context& c = *mContext;
    std::deque<model::Task> removed;
    {
        std::lock_guard<std::mutex> lock(c.mQueueMutex);
        std::deque<model::Task>& queue = c.activeQueue();
        std::deque<model::Task> kept;
        for (model::Task& task : queue) {
            if (task.taskType == type) {
                removed.push_back(std::move(task));
            } else {
                kept.push_back(std::move(task));
            }
        }
        queue.swap(kept);
    }
    // `removed` is destroyed here, outside the lock.
}

void AsyncQueue::cancelEveryTask() {
    Context& c = *mContext;
    // Declared outside the locked block, so the dropped tasks and their captures are destroyed
    // after the mutex is released.
    std::deque<model::Task> run;
    std::deque<model::Task> pending;
    {
        std::lock_guard<std::mutex> lock(c.mQueueMutex);
        run.swap(c.mRunQueue);
        pending.swap(c.mPendingQueue);
    }
}

bool AsyncQueue::hasTasks() {
    std::lock_guard<std::mutex> lock(mContext->mQueueMutex);
    return !mContext->mRunQueue.empty() || !mContext->mPendingQueue.empty();
}

bool AsyncQueue::suspendProcessingWhenFinished(std::function<void()> callback) {
    Context& c = *mContext;
    CORLITH_LOG_INFO("Entering, asking the threadpool to suspend: " << c.mName);
    std::lock_guard<std::mutex> lock(c.mQueueMutex);
    // A running task is no longer in the deque, so true can be returned while the last task is
    // still at work. In that case the callback is dropped uncalled and suspension starts at once.
    const bool wasEmpty = c.mRunQueue.empty();
    if (!wasEmpty && callback) {
        // There is one slot: a second request made before the worker takes the first replaces it,
        // and the first callback is not called.
        c.mHasFinishedFunc = std::move(callback);
        // A worker that is already suspended still announces the new request.
        c.mCondition.notify_one();
    } else {
        c.mSuspended.store(true);
    }
    return wasEmpty;
}

void AsyncQueue::resumeProcessing() {
    Context& c = *mContext;
    std::lock_guard<std::mutex> lock(c.mQueueMutex);
    // Lifts a suspension already in force; a callback request the worker has not yet taken stays
    // and suspends the queue later.
    if (c.mSuspended.load()) {
        c.mSuspended.store(false);
        c.mCondition.notify_one();
    }
}

unsigned int AsyncQueue::numberOfTasks() {
    std::lock_guard<std::mutex> lock(mContext->mQueueMutex);
    return static_cast<unsigned int>(mContext->mRunQueue.size() + mContext->mPendingQueue.size());
}

void AsyncQueue::stop() {
    Context& c = *mContext;
    if (isStopped()) return;
    {
        std::lock_guard<std::mutex> lock(c.mQueueMutex);
        const int32_t previous = c.mState.load();
        // A second caller returns here without waiting, possibly while the first is still joining.
        if (previous == EXITING || previous == STOPPED) return;
        c.mState.store(EXITING);
        c.mCondition.notify_all();
    }
    // On the worker itself the join hands it to the late joiner.
    if (isCurrentThreadInThreadPool()) c.mStoppedFromWorker = true;
    // Joined without mQueueMutex, which the worker needs to run the remaining tasks; holding it
    // here would deadlock.
    c.mThread.join();
    c.mState.store(STOPPED);
}

std::thread::native_handle_type AsyncQueue::getThreadId() const { return mContext->mWorkerHandle; }

bool AsyncQueue::isCurrentThreadInThreadPool() const {
    // Without a worker the stored id is the default one, which stands for no thread, so the answer
    // is false.
    return mContext->mWorkerId != std::thread::id() && mContext->mWorkerId == std::this_thread::get_id();
}

bool AsyncQueue::isStopped() const { return mContext->mState.load() == STOPPED; }

std::string AsyncQueue::currentTask() {
    std::lock_guard<std::mutex> lock(mContext->mCurrentTaskMutex);
    return mContext->mCurrentTask;
}
