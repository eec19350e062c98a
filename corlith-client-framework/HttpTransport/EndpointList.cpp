#include "HttpTransport/EndpointList.h"

namespace network {
namespace transport {

EndpointList::EndpointList(std::vector<Entry> entries)
    : mEntries(std::make_shared<const std::vector<Entry>>(std::move(entries))) {}

EndpointList EndpointList::from(const boost::asio::ip::tcp::resolver::results_type& results) {
    std::vector<Entry> entries;
    entries.reserve(results.size());
    for (const auto& result : results) entries.push_back({result.endpoint(), result.host_name(), result.service_name()});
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
    if (exhausted()) return {};
    return std::vector<Entry>(mEntries->begin() + static_cast<std::ptrdiff_t>(mPosition), mEntries->end());
}

}  // namespace transport
}  // namespace network
