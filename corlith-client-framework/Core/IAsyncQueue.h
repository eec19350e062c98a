#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

// State of a serial queue; the names in comments are those used in log lines.
enum THREAD_POOL_STATE : int32_t {
    INITIALISING = 0,  // "initialising": new tasks are held back in the pending deque
    PROCESSING = 1,    // "processing": held tasks move to the run deque once it is empty
    RUNNING = 2,       // "running": normal operation
    EXITING = 3,       // "exiting": a stop is under way, new tasks are refused
    STOPPED = 4,       // "stopped": the stop has completed
};

enum TASK_URGENCY : int32_t {
    NORMAL = 0,  // back of the deque
    URGENT = 1,  // front of the deque; any value but 1 counts as NORMAL
};

// Category of a queued task; the queue only compares it (cancellation by type).
// Other values may be used freely by casting.
enum TaskTypes : int32_t {
    DEFAULT_TASK_TYPE = 0,
};

// A serial executor: named pieces of work run one after another on one worker thread.
// Every operation may be called from any thread, the worker included. No exception
// leaves the worker; tasks' exceptions are logged.
class IAsyncQueue {
public:
    virtual ~IAsyncQueue() = default;

    // Queues `function`; URGENT puts it at the front. Dropped while the queue is stopping.
    virtual void create_task(std::string name, std::function<void()> function, TASK_URGENCY urgency,
                             TaskTypes type) = 0;
    // Removes every queued task of `type` without running it.
    virtual void cancelAllTasks(TaskTypes type) = 0;
    // Removes every queued task without running it.
    virtual void cancelEveryTask() = 0;
    // Whether tasks are queued; the running task does not count.
    virtual bool hasTasks() = 0;
    // Asks the worker to suspend once the task in hand is done and then to call
    // `callback` once on the worker. When nothing is queued the queue suspends at once,
    // the callback is never called and the result is true.
    virtual bool suspendProcessingWhenFinished(std::function<void()> callback) = 0;
    virtual void resumeProcessing() = 0;
    // Queued tasks; the running task does not count.
    virtual unsigned int numberOfTasks() = 0;
    // Ends the worker after what is queued has run; joins it, or detaches it when
    // called from the worker itself. Idempotent; never throws.
    virtual void stop() = 0;
    // The worker's native handle; a default-constructed handle when there is no worker.
    virtual std::thread::native_handle_type getThreadId() const = 0;
    virtual bool isCurrentThreadInThreadPool() const = 0;
    virtual bool isStopped() const = 0;
    // Name of the task being run; empty between tasks. Never waits for a running task.
    virtual std::string currentTask() = 0;
};
