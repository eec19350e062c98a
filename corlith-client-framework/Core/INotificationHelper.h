#pragma once

#include <memory>

// A registry of observers of type Callback. Implementations keep observers weakly, so a
// registered observer is never kept alive by the registry; registering twice has no
// further effect. Safe to call from any thread.
template <typename Callback>
class INotificationHelper {
public:
    virtual ~INotificationHelper() = default;

    virtual void registerCallback(const std::shared_ptr<Callback>& callback) = 0;
    virtual void unRegisterCallback(const std::shared_ptr<Callback>& callback) = 0;
};
