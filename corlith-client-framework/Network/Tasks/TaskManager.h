#pragma once

#include <memory>
#include <string>

#include "Network/Interfaces/ITaskManager.h"

namespace network {

class TaskManagerImpl;

// The network services' task manager (see ITaskManager). Copies of the shared pointer share
// one queue; destroying the manager cancels nothing by itself, so work already posted still
// runs unless the manager was stopped or cancelled first.
class TaskManager : public ITaskManager {
public:
    // Running, with a fresh cancellation token source. The name is kept for the logs.
    explicit TaskManager(const std::string& name);
    ~TaskManager() override;
    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

    void stop() override;
    void cancelAll() override;
    bool post(Function body, Function onCancelled, const corlith::source::location& location) override;
    bool post(const std::string& name, Function body, Function onCancelled,
              const corlith::source::location& location) override;
    // The network services' own work, served first (TaskManagerImpl::postOwnStep).
    bool postOwnStep(const std::string& name, std::function<void()> body, std::function<void()> onCancelled,
                     const corlith::source::location& location);
    pplx::cancellation_token_source getCancellationTokenSource() override;
    pplx::cancellation_token getCancellationToken() override;

private:
    std::shared_ptr<TaskManagerImpl> mImpl;
};

}  // namespace network
