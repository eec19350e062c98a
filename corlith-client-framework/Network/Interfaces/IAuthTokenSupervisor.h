#pragma once

#include <memory>

#include "Network/Interfaces/NetworkTypes.h"

namespace network {

class IAuthTokenRequester;
using ICredential = IAuthTokenRequester;

// Hands out the token sources that replace the authentication manager's own refreshes
// while it is active. The request manager knows it as the credential broker
// (ICredentialBroker) and asks it through getCredential; an implementation overrides only
// the two operations below.
class IAuthTokenSupervisor {
public:
    virtual ~IAuthTokenSupervisor() = default;

    virtual bool isActive() = 0;
    // Null when it has no source for that kind.
    virtual std::shared_ptr<IAuthTokenRequester> getTokenRequester(RequestToken kind) = 0;

    // The credential of a request's token kind; null when the broker has none, and a request
    // of that kind then goes without.
    std::shared_ptr<ICredential> getCredential(RequestToken kind) { return getTokenRequester(kind); }
};

using ICredentialBroker = IAuthTokenSupervisor;

}  // namespace network
