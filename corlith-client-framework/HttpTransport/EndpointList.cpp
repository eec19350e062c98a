/*
 * Builds endpoint lists from resolver answers or plain endpoints, and derives the reordered lists
 * a connect walks. Each function fills a fresh vector and hands it to a new list, so a list passed
 * in keeps its entries and position. The derived lists start from remaining_entries(), so entries
 * already walked past do not come back, and their own position starts at 0.
 */
#include "HttpTransport/EndpointList.h"

#include <algorithm>

namespace network {
namespace transport {

EndpointList::EndpointList(std::vector<Entry> entries)
    : mEntries(std::make_shared<const std::vector<Entry>>(std::move(entries))) {}

EndpointList EndpointList::from(const boost::asio::ip::tcp::resolver::results_type& results) {
    std::vector<Entry> entries;
    entries.reserve(results.size());
    for (const auto& result : results)
        entries.push_back({result.endpoint(), result.host_name(), result.service_name()});
    return EndpointList(std::move(entries));
}

EndpointList EndpointList::of(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                              const std::string& host_name, const std::string& service) {
    std::vector<Entry> entries;
    entries.reserve(endpoints.size());
    for (const auto& endpoint : endpoints) entries.push_back({endpoint, host_name, service});
    return EndpointList(std::move(entries));
}

std::vector<EndpointList::Entry> EndpointList::remaining_entries() const {
    // Also covers a default-made list, whose null mEntries must not be dereferenced below.
    if (exhausted()) return {};
    return std::vector<Entry>(mEntries->begin() + static_cast<std::ptrdiff_t>(mPosition), mEntries->end());
}

bool is_ipv4(const EndpointList::Entry& entry) { return entry.endpoint.address().is_v4(); }

namespace {

// The list of `entries`, each carrying the given host name and service.
EndpointList relabelled(std::vector<EndpointList::Entry> entries, const std::string& host_name,
                        const std::string& service) {
    for (auto& entry : entries) {
        entry.host_name = host_name;
        entry.service = service;
    }
    return EndpointList(std::move(entries));
}

}  // namespace

EndpointList createHappyEyeballsEndpointList(const EndpointList& endpoints) {
    std::vector<EndpointList::Entry> entries = endpoints.remaining_entries();
    if (entries.empty()) return EndpointList();
    if (!is_ipv4(entries.front())) {
        // With a single entry the search range is empty and nothing moves.
        auto firstIpv4 = std::find_if(entries.begin() + 1, entries.end(), is_ipv4);
        if (firstIpv4 != entries.end()) std::rotate(entries.begin() + 1, firstIpv4, entries.end());
    }
    // Copied out first, because the vector that holds them is moved into the same call.
    const std::string host_name = entries.front().host_name;
    const std::string service = entries.front().service;
    return relabelled(std::move(entries), host_name, service);
}

EndpointList insertFront(const boost::asio::ip::tcp::endpoint& endpoint, const EndpointList& endpoints) {
    std::vector<EndpointList::Entry> entries;
    entries.reserve(endpoints.remaining() + 1);
    entries.push_back({endpoint, std::string(), std::string()});
    for (auto& entry : endpoints.remaining_entries()) {
        // Endpoints are equal when address and port both match, so the same address on another
        // port stays.
        if (entry.endpoint != endpoint) entries.push_back(std::move(entry));
    }
    // current() needs an entry at the position; without one the result is `endpoint` alone, with
    // empty names.
    if (endpoints.exhausted()) return relabelled(std::move(entries), std::string(), std::string());
    return relabelled(std::move(entries), endpoints.current().host_name, endpoints.current().service);
}

}  // namespace transport
}  // namespace network
