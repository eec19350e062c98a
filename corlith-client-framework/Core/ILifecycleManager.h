#pragma once

// The sign-in life cycle of the host application.
class ILifecycleManager {
public:
    virtual ~ILifecycleManager() = default;

    virtual bool isLoggedIn() const = 0;
};
