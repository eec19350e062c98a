#pragma once

#include <memory>

#include "Network/Interfaces/NetworkTypes.h"

namespace network {

class IAuthTokenRequester;

// Hands out the token sources that replace the authentication manager's own refreshes
// while it is active.
class IAuthTokenSupervisor {
public:
    virtual ~IAuthTokenSupervisor() = default;

    virtual bool isActive() = 0;
    // Null when it has no source for that kind.
    virtual std::shared_ptr<IAuthTokenRequester> getTokenRequester(RequestToken kind) = 0;
};

}  // namespace network
