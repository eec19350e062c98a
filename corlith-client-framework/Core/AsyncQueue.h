#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "Core/IAsyncQueue.h"

namespace model {

// One queued piece of work; moved in and out of the deques, never copied.
struct Task {
    Task(std::string taskName, std::function<void()> taskFunction, TaskTypes type)
        : function(std::move(taskFunction)), taskType(type), name(std::move(taskName)) {}
    Task(Task&&) = default;
    Task& operator=(Task&&) = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    std::function<void()> function;
    TaskTypes taskType;
    std::string name;
};

}  // namespace model

// Thrown by a task to end its queue's worker loop; later tasks are not run.
class AsyncQueueDestroyedException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    AsyncQueueDestroyedException() : std::runtime_error("AsyncQueue destroyed") {}
};

// The framework's serial executor (see IAsyncQueue). The worker shares the queue's
// state, so a worker detached by a stop from inside a task outlives the queue object
// safely and ends by itself after running what is left.
class AsyncQueue : public IAsyncQueue {
public:
    struct Context;

    // State RUNNING, worker started.
    AsyncQueue(std::string name, bool notifyThreadScopes);
    // The general form; with `noWorker` set the queue only stores tasks.
    AsyncQueue(THREAD_POOL_STATE initialState, std::string name, bool noWorker, bool notifyThreadScopes);
    ~AsyncQueue() override;

    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;

    void create_task(std::string name, std::function<void()> function, TASK_URGENCY urgency, TaskTypes type) override;
    void cancelAllTasks(TaskTypes type) override;
    void cancelEveryTask() override;
    bool hasTasks() override;
    bool suspendProcessingWhenFinished(std::function<void()> callback) override;
    void resumeProcessing() override;
    unsigned int numberOfTasks() override;
    void stop() override;
    std::thread::native_handle_type getThreadId() const override;
    bool isCurrentThreadInThreadPool() const override;
    bool isStopped() const override;
    std::string currentTask() override;

    // Queues ever constructed in this process; never decremented.
    static std::atomic<uint64_t> sInstanceCount;

private:
    std::shared_ptr<Context> mContext;
};
