/*
 * Answers a proxy look-up from the cached record of its address list, making that record at first
 * sight, and hands out a copy of its current entry.
 */
#include "Network/Proxies/ProxyStatusManager.h"

#include "Core/LogMacros.h"
#include "Utilities/HashUtils.h"

namespace network {

std::optional<ProxyEntry> ProxyStatusManager::getStatusForProxy(const std::string& normalisedAddress,
                                                                const std::vector<std::string>& addresses,
                                                                ProxyPriority priority) {
    std::optional<ProxyEntry> entry = getOrCreateProxyStatus(normalisedAddress, addresses, priority);
    CORLITH_LOG_DEBUG("Found default proxy:" << (entry ? entry->address : std::string()));
    return entry;
}

std::optional<ProxyEntry> ProxyStatusManager::getOrCreateProxyStatus(const std::string& normalisedAddress,
                                                                     const std::vector<std::string>& addresses,
                                                                     ProxyPriority priority) {
    const corlith::guid id = HashUtils::hashStringsToGuid(addresses);
    AnswersChange lock(*this);
    // Overwrites any earlier id, so a look-up whose address list has changed moves to the new
    // list's record.
    mProbeIds[ProbeId{normalisedAddress, priority}] = id;
    std::shared_ptr<ProxyRecord>& record = mRecords[id];
    // `record` refers to the map's own slot, so the assignment stores it. `priority` counts only
    // here: the same addresses asked for later with another priority get the record as first made.
    if (!record) record = std::make_shared<ProxyRecord>(priority, addresses);
    ProxyEntry* current = record->current();
    if (!current) return std::nullopt;
    // Set before the copy, so the caller's entry carries the mark too.
    current->used = true;
    return *current;
}

}  // namespace network
