#pragma once

namespace network {

// Notices from the token supervisor to the authentication manager.
class IAuthTokenSupervisorCallbacks {
public:
    virtual ~IAuthTokenSupervisorCallbacks() = default;
};

}  // namespace network
