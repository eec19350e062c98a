/*
 * Orders cache keys and turns one platform answer into a record that starts with a current proxy.
 */
#include "Network/Proxies/ProxyRecord.h"

#include <tuple>

namespace network {

bool ProbeId::operator<(const ProbeId& other) const {
    // std::cref makes the tuples hold references, so comparing copies no address.
    return std::make_tuple(static_cast<int32_t>(priority), std::cref(address)) <
           std::make_tuple(static_cast<int32_t>(other.priority), std::cref(other.address));
}

bool ProbeId::operator==(const ProbeId& other) const { return priority == other.priority && address == other.address; }

ProxyRecord::ProxyRecord(ProxyPriority priority, const std::vector<std::string>& addresses) : priority(priority) {
    for (const std::string& address : addresses) proxies.emplace_back(ProxyEntry{address, false});
    // Without this entry, current() would give null for an empty answer.
    if (proxies.empty()) proxies.emplace_back(ProxyEntry{std::string(), false});
}

ProxyEntry* ProxyRecord::current() {
    if (currentIndex >= proxies.size() || !proxies[currentIndex]) return nullptr;
    // Points into the vector, so it dangles once proxies reallocates or is destroyed.
    return &*proxies[currentIndex];
}

}  // namespace network
