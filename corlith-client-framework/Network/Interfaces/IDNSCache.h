#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "Core/Handle.h"

class IDataWarehouse;

namespace network {

// The request manager's cache of resolved host names. On this platform the cache is inert:
// every call is accepted and does nothing, and names are always resolved by the transport's
// own resolver. Callable from any thread.
class IDNSCache {
public:
    virtual ~IDNSCache() = default;

    // A new cache; the data store (where a cache would persist its entries) is not used.
    static std::shared_ptr<IDNSCache> create(const corlith::handle<IDataWarehouse>& dataWarehouse);

    virtual void init() = 0;
    // Told once, when the request manager shuts down.
    virtual void shutdown() = 0;
    // Told the host of a request that failed to connect.
    virtual void reportHostFailure(const std::string& host) = 0;
    // Told that the machine lost or regained its network, when the addresses it holds may
    // have gone stale.
    virtual void onNetworkChanged() = 0;
    virtual void setTimeToLive(std::chrono::seconds timeToLive) = 0;
    virtual void setPolicy(bool enabled, bool persistencyEnabled, bool detailedLoggingEnabled) = 0;
};

}  // namespace network
