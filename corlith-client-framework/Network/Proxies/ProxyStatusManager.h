#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/Guid.h"
#include "Network/Proxies/ProxyRecord.h"

namespace network {

// The proxy cache: which record answers which lookup, and the records, keyed by the hash of
// their address list (so lookups with the same answer share one record and one current
// proxy). The proxy manager derives from it and guards all of its own state with the same
// mutex.
class ProxyStatusManager {
public:
    using ProbeMap = std::map<ProbeId, corlith::guid>;
    using RecordMap = std::map<corlith::guid, std::shared_ptr<ProxyRecord>>;

    ProxyStatusManager() = default;
    ProxyStatusManager(const ProxyStatusManager&) = delete;
    ProxyStatusManager& operator=(const ProxyStatusManager&) = delete;

    // getOrCreateProxyStatus with a Debug line "Found default proxy:<address>".
    std::optional<ProxyEntry> getStatusForProxy(const std::string& normalisedAddress,
                                                const std::vector<std::string>& addresses, ProxyPriority priority);
    // Under the mutex: points the lookup at the record of `addresses` (made when there is none;
    // an existing one keeps its current proxy), marks the current entry used and returns a
    // copy of it; none when the record has run past its last proxy.
    std::optional<ProxyEntry> getOrCreateProxyStatus(const std::string& normalisedAddress,
                                                     const std::vector<std::string>& addresses, ProxyPriority priority);

protected:
    // Non-recursive; never held across a call out of the manager.
    std::mutex mMutex;
    ProbeMap mProbeIds;
    RecordMap mRecords;
};

}  // namespace network
