#pragma once

// The user signed in to the host application.
class IAppLoginUser {
public:
    virtual ~IAppLoginUser() = default;

    virtual bool isGuest() const = 0;
};
