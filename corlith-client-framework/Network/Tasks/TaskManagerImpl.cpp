#include "Network/Tasks/TaskManagerImpl.h"

#include <cstdint>
#include <utility>

#include "Core/LogMacros.h"
#include "Core/Task.h"
#include "Network/Interfaces/TaskContinuations.h"

namespace network {

TaskManagerImpl::TaskManagerImpl(const std::string& name) : mName(name) {}

void TaskManagerImpl::stop() {
    mStopped.exchange(true);
    CORLITH_LOG_DEBUG("TaskManager: 0x" << std::hex << reinterpret_cast<uintptr_t>(this));
    std::lock_guard<std::mutex> lock(mMutex);
    // The source is not renewed: every token of it, later ones included, stays cancelled.
    mTokenSource.cancel();
}

void TaskManagerImpl::cancelAll() {
    std::lock_guard<std::mutex> lock(mMutex);
    mTokenSource.cancel();
    if (!mStopped.load()) mTokenSource = pplx::cancellation_token_source();
}

bool TaskManagerImpl::post(Function body, Function onCancelled, const corlith::source::location& location) {
    return post(std::string(), std::move(body), std::move(onCancelled), location);
}

bool TaskManagerImpl::post(const std::string& name, Function body, Function onCancelled,
                           const corlith::source::location& location) {
    // A caller's task, on the ordinary lane: it may hold its thread as long as it likes.
    return postOn(name, CallerLane::asTask(std::move(body)), CallerLane::asTask(std::move(onCancelled)), location,
                  completionThreads());
}

bool TaskManagerImpl::postOwnStep(const std::string& name, std::function<void()> body,
                                  std::function<void()> onCancelled, const corlith::source::location& location) {
    return postOn(name, std::move(body), std::move(onCancelled), location, firstServedThreads());
}

bool TaskManagerImpl::postOn(const std::string& name, std::function<void()> body, std::function<void()> onCancelled,
                             const corlith::source::location& location,
                             std::shared_ptr<pplx::scheduler_interface> threads) {
    if (mStopped.load()) return false;
    const std::string taskName = name.empty() ? std::string("<UNKNOWN>") : name;
    std::lock_guard<std::mutex> lock(mMutex);
    // Checked again under the lock: a stop that came between the first check and here has
    // cancelled the source, and a task tied to it would only report its cancellation.
    if (mStopped.load()) return false;
    corlith::task::create(taskName, std::move(body), std::move(onCancelled), mTokenSource.get_token(), location,
                          "TaskManager", std::move(threads));
    return true;
}

pplx::cancellation_token_source TaskManagerImpl::getCancellationTokenSource() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTokenSource;
}

pplx::cancellation_token TaskManagerImpl::getCancellationToken() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTokenSource.get_token();
}

}  // namespace network
