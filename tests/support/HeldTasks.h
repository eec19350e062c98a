#pragma once

// Holds back every cancellable framework task created while the object lives, so that a test
// decides when pending work starts: release() hands the held tasks, in creation order, to the
// default task creator, which then applies their cancellation tokens as usual. The hook is
// replaced without a lock: make the object while no other thread creates tasks, and release
// (or let it release) before it goes. Tasks still held at destruction are released then, so
// no body or cancellation handler is lost.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Core/Task.h"

namespace testsupport {

class HeldTasks {
public:
    struct Task {
        std::string taskName;
        corlith::task::Function body;
        corlith::task::Function onCancelled;
        pplx::cancellation_token token = pplx::cancellation_token::none();
        corlith::source::location location;
        std::string ownerName;
        corlith::task::Scheduler scheduler;
    };

    HeldTasks() : mPrevious(corlith::task::overrideable::g_createTaskWithCancellation) {
        corlith::task::overrideable::g_createTaskWithCancellation =
            [this](const std::string& taskName, corlith::task::Function&& body, corlith::task::Function&& onCancelled,
                   pplx::cancellation_token token, const corlith::source::location& location,
                   const std::string& ownerName, const corlith::task::Scheduler& scheduler) {
                std::lock_guard<std::mutex> lock(mMutex);
                mHeld.push_back(Task{taskName, std::move(body), std::move(onCancelled), std::move(token), location,
                                     ownerName, scheduler});
                mCreated.push_back(mHeld.back().taskName + " " + ownerName);
            };
    }
    ~HeldTasks() {
        corlith::task::overrideable::g_createTaskWithCancellation = mPrevious;
        release();
    }
    HeldTasks(const HeldTasks&) = delete;
    HeldTasks& operator=(const HeldTasks&) = delete;

    // "<task name> <owner name>" of every task created so far.
    std::vector<std::string> created() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCreated;
    }
    size_t heldCount() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHeld.size();
    }
    // Whether the tokens of the held tasks are cancelled, in creation order.
    std::vector<bool> cancelled() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<bool> states;
        for (const Task& task : mHeld) states.push_back(task.token.is_canceled());
        return states;
    }
    void release() {
        std::vector<Task> tasks;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            tasks.swap(mHeld);
        }
        for (Task& task : tasks) {
            corlith::task::defaultCreateWithCancellation(task.taskName, std::move(task.body),
                                                         std::move(task.onCancelled), task.token, task.location,
                                                         task.ownerName, task.scheduler);
        }
    }

private:
    corlith::task::CreateTaskWithCancellationFunc mPrevious;
    std::mutex mMutex;
    std::vector<Task> mHeld;
    std::vector<std::string> mCreated;
};

}  // namespace testsupport
