#pragma once

namespace network {

// An observer of the network manager, registered with the texts it is interested in
// (StringAssociativeNotificationHelper::addCallback). The installer's network manager sends
// no notices, so nothing here is called in it.
class INetworkManagerCallback {
public:
    virtual ~INetworkManagerCallback() = default;
};

}  // namespace network
