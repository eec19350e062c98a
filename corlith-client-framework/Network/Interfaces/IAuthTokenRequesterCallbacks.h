#pragma once

namespace network {

// Notices from token sources to the authentication manager.
class IAuthTokenRequesterCallbacks {
public:
    virtual ~IAuthTokenRequesterCallbacks() = default;
};

}  // namespace network
