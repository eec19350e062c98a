#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace network {
namespace transport {

// The answer of a name resolution as the connector walks it: a shared, unchangeable list of
// entries and a position in it. Copies share the list and keep their own position, so
// advancing one copy never moves another. A list whose position has run past its last entry
// is exhausted. Any resolver (the default one or one a test installs) hands its results over
// in this form.
class EndpointList {
public:
    struct Entry {
        boost::asio::ip::tcp::endpoint endpoint;
        // The host name and service of the query that found the endpoint.
        std::string host_name;
        std::string service;
    };

    // An empty, exhausted list.
    EndpointList() = default;
    explicit EndpointList(std::vector<Entry> entries);
    // The endpoints of `results` in the resolver's order.
    static EndpointList from(const boost::asio::ip::tcp::resolver::results_type& results);
    // One entry per endpoint, all carrying `host_name` and `service`.
    static EndpointList of(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints, const std::string& host_name,
                           const std::string& service);

    bool exhausted() const { return !mEntries || mPosition >= mEntries->size(); }
    // The entry at the position; only for a list that is not exhausted.
    const Entry& current() const { return (*mEntries)[mPosition]; }
    // Moves the position one entry on (an exhausted list stays exhausted).
    void advance() {
        if (!exhausted()) ++mPosition;
    }
    // A copy moved one entry on.
    EndpointList next() const {
        EndpointList copy = *this;
        copy.advance();
        return copy;
    }
    // Entries from the position to the end.
    size_t remaining() const { return exhausted() ? 0 : mEntries->size() - mPosition; }
    size_t position() const { return mPosition; }
    // The entries from the position to the end, in order.
    std::vector<Entry> remaining_entries() const;

private:
    std::shared_ptr<const std::vector<Entry>> mEntries;
    size_t mPosition = 0;
};

// An IPv4 entry is one of family AF_INET; every other one, an IPv4-mapped IPv6 address too,
// counts as IPv6.
bool is_ipv4(const EndpointList::Entry& entry);

// The entries from the position on, reordered for a race of the first entry against the first
// IPv4 entry: when the first is not IPv4, the entries between it and the first IPv4 entry move,
// in their order, to the end (A6 B6 C4 D4 E6 becomes A6 C4 D4 E6 B6). Every entry of the result
// carries the host name and service of the first.
EndpointList createHappyEyeballsEndpointList(const EndpointList& endpoints);

// `endpoint` followed by the entries of `endpoints` from its position on, without the entries
// that equal `endpoint`, so a remembered address that the resolver also answered is tried once.
// Every entry carries the host name and service of the current entry of `endpoints`.
EndpointList insertFront(const boost::asio::ip::tcp::endpoint& endpoint, const EndpointList& endpoints);

}  // namespace transport
}  // namespace network
