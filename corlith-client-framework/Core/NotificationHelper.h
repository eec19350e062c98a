#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "Core/INotificationHelper.h"

// The registry behind INotificationHelper: observers kept weakly, in registration order,
// under one mutex. Registering an observer already present, or an empty pointer, changes
// nothing; unregistering one that is absent changes nothing. Observers that are gone are
// dropped as they are found. No observer is called under the mutex.
template <typename Callback>
class NotificationHelper : public INotificationHelper<Callback> {
public:
    void registerCallback(const std::shared_ptr<Callback>& callback) override {
        if (!callback) return;
        std::lock_guard<std::mutex> lock(mMutex);
        dropExpired();
        for (const auto& weak : mCallbacks) {
            if (weak.lock() == callback) return;
        }
        mCallbacks.push_back(callback);
    }

    void unRegisterCallback(const std::shared_ptr<Callback>& callback) override {
        if (!callback) return;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            dropExpired();
            auto found = std::find_if(mCallbacks.begin(), mCallbacks.end(),
                                      [&](const std::weak_ptr<Callback>& weak) { return weak.lock() == callback; });
            if (found != mCallbacks.end()) mCallbacks.erase(found);
        }
        removeCallback(callback);
    }

    // The observers still alive, in registration order.
    std::vector<std::shared_ptr<Callback>> callbacks() const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::shared_ptr<Callback>> alive;
        for (const auto& weak : mCallbacks) {
            if (auto callback = weak.lock()) alive.push_back(std::move(callback));
        }
        return alive;
    }

protected:
    // Told, after the registry's mutex is released, of every unregistration; a registry that
    // keeps more per observer drops it here.
    virtual void removeCallback(const std::shared_ptr<Callback>& callback) {}

private:
    void dropExpired() {
        mCallbacks.erase(std::remove_if(mCallbacks.begin(), mCallbacks.end(),
                                        [](const std::weak_ptr<Callback>& weak) { return weak.expired(); }),
                         mCallbacks.end());
    }

    mutable std::mutex mMutex;
    std::vector<std::weak_ptr<Callback>> mCallbacks;
};
