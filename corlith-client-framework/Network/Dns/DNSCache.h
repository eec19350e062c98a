#pragma once

#include "Network/Interfaces/IDNSCache.h"

namespace network {

// The inert cache (see IDNSCache): no state, every operation does nothing.
class DNSCache : public IDNSCache {
public:
    void init() override;
    void shutdown() override;
    void reportHostFailure(const std::string& host) override;
    void onNetworkChanged() override;
    void setTimeToLive(std::chrono::seconds timeToLive) override;
    void setPolicy(bool enabled, bool persistencyEnabled, bool detailedLoggingEnabled) override;
};

}  // namespace network
