#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace network {

// Part of the proxy cache's key: the same lookup address may be cached under several
// priorities. Only the order of the numbers matters to the cache (lower first).
enum class ProxyPriority : int32_t {
    Urgent = 0,
    // What every request of the framework asks with.
    Normal = 1,
    Background = 2,
};

// The cache key of one lookup.
struct ProbeId {
    // The normalised lookup address (normalizeLookupAddress).
    std::string address;
    ProxyPriority priority = ProxyPriority::Normal;

    // By priority first, then by address (byte order).
    bool operator<(const ProbeId& other) const;
    bool operator==(const ProbeId& other) const;
};

// One proxy of a platform answer. An empty address means a direct connection.
struct ProxyEntry {
    std::string address;
    // Handed out as the current proxy at least once; only the fail-over reads it.
    bool used = false;
};

// One platform answer, shared by every lookup whose answer was the same list of proxies.
// Guarded by the proxy manager's mutex.
struct ProxyRecord {
    // One entry per address, in the platform's order; an answer without any address gives
    // one entry with the empty address.
    ProxyRecord(ProxyPriority priority, const std::vector<std::string>& addresses);

    // The entry handed out now, or null when the index has run past the end.
    ProxyEntry* current();

    // The priority of the lookup that made the record.
    ProxyPriority priority;
    // Every stored entry is present.
    std::vector<std::optional<ProxyEntry>> proxies;
    uint64_t currentIndex = 0;
};

}  // namespace network
