#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "Network/Interfaces/ITaskManager.h"

namespace network {

// The task manager's state, shared by every TaskManager handle made from it.
class TaskManagerImpl : public ITaskManager {
public:
    explicit TaskManagerImpl(const std::string& name);
    TaskManagerImpl(const TaskManagerImpl&) = delete;
    TaskManagerImpl& operator=(const TaskManagerImpl&) = delete;

    void stop() override;
    void cancelAll() override;
    bool post(Function body, Function onCancelled, const corlith::source::location& location) override;
    bool post(const std::string& name, Function body, Function onCancelled,
              const corlith::source::location& location) override;
    // The network services' own work (proxy lookups, network telemetry), which calls no caller
    // code: served first, not behind callers' tasks or callbacks that hold the threads, since a
    // request waits for it. Otherwise as post.
    bool postOwnStep(const std::string& name, std::function<void()> body, std::function<void()> onCancelled,
                     const corlith::source::location& location);
    pplx::cancellation_token_source getCancellationTokenSource() override;
    pplx::cancellation_token getCancellationToken() override;

    const std::string& name() const { return mName; }

private:
    bool postOn(const std::string& name, std::function<void()> body, std::function<void()> onCancelled,
                const corlith::source::location& location, std::shared_ptr<pplx::scheduler_interface> threads);

    std::atomic<bool> mStopped{false};
    // Guards the token source and the creation of tasks, so that no task is created under a
    // source that cancelAll has already replaced.
    std::mutex mMutex;
    pplx::cancellation_token_source mTokenSource;
    const std::string mName;
};

}  // namespace network
