/*
 * Forwards every call to one TaskManagerImpl, made in the constructor, which keeps the stopped
 * flag, the lock and the token source. Nothing is checked or locked at this level, so a post
 * returns false exactly when the implementation refuses it, as it does once stopped.
 */
#include "Network/Tasks/TaskManager.h"

#include <utility>

#include "Network/Tasks/TaskManagerImpl.h"

namespace network {

TaskManager::TaskManager(const std::string& name) : mImpl(std::make_shared<TaskManagerImpl>(name)) {}

TaskManager::~TaskManager() = default;

void TaskManager::stop() { mImpl->stop(); }

void TaskManager::cancelAll() { mImpl->cancelAll(); }

bool TaskManager::post(Function body, Function onCancelled, const corlith::source::location& location) {
    return mImpl->post(std::move(body), std::move(onCancelled), location);
}

bool TaskManager::post(const std::string& name, Function body, Function onCancelled,
                       const corlith::source::location& location) {
    return mImpl->post(name, std::move(body), std::move(onCancelled), location);
}

bool TaskManager::postOwnStep(const std::string& name, std::function<void()> body, std::function<void()> onCancelled,
                              const corlith::source::location& location) {
    return mImpl->postOwnStep(name, std::move(body), std::move(onCancelled), location);
}

// The source in use at the time of the call. After a cancelAll, a source fetched earlier is
// already cancelled and no longer governs tasks posted later.
pplx::cancellation_token_source TaskManager::getCancellationTokenSource() {
    return mImpl->getCancellationTokenSource();
}

pplx::cancellation_token TaskManager::getCancellationToken() { return mImpl->getCancellationToken(); }

}  // namespace network
