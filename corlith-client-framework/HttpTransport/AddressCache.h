#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "HttpTransport/TimeoutTimer.h"

namespace network {
namespace transport {

// Remembers, per host name and service, the endpoint that last won a race between two
// connection attempts, so the next connection to that server tries it first. The whole cache
// is emptied at every clearing interval (10 minutes), so an endpoint cannot outlive a change
// of network for long; entries are never dropped one by one.
//
// Every operation may be called from any thread. The cache's lock guards only its map; the
// connector calls `add` and `get` while holding its own lock, never the other way round.
class AddressCache : public std::enable_shared_from_this<AddressCache> {
public:
    // Host name and service, kept apart: "a1" with service "23" and "a12" with "3" are two keys.
    class Key {
    public:
        Key() = default;
        Key(std::string host, std::string service) : mHost(std::move(host)), mService(std::move(service)) {}
        bool isEmpty() const { return mHost.empty() && mService.empty(); }
        const std::string& host() const { return mHost; }
        const std::string& service() const { return mService; }
        bool operator<(const Key& other) const {
            return mHost != other.mHost ? mHost < other.mHost : mService < other.mService;
        }
        bool operator==(const Key& other) const { return mHost == other.mHost && mService == other.mService; }

    private:
        std::string mHost;
        std::string mService;
    };

    static constexpr std::chrono::minutes kClearInterval{10};

    // A cache whose clearing timer runs on `io` and is already started.
    static std::shared_ptr<AddressCache> create(boost::asio::io_context& io,
                                                std::chrono::microseconds clearInterval = kClearInterval);
    ~AddressCache();
    AddressCache(const AddressCache&) = delete;
    AddressCache& operator=(const AddressCache&) = delete;

    // Stores the endpoint for the key, replacing an earlier one.
    void add(const Key& key, const boost::asio::ip::tcp::endpoint& endpoint);
    // The stored endpoint, or IPv4 0.0.0.0 port 0 (which callers take as "none") when there is
    // none.
    boost::asio::ip::tcp::endpoint get(const Key& key) const;
    // Forgets the key's endpoint when it is still `endpoint`: an endpoint that failed is not
    // tried first again, while one that a later race put there stays.
    void remove(const Key& key, const boost::asio::ip::tcp::endpoint& endpoint);
    // Forgets every endpoint, as each clearing interval does.
    void clear();
    static boost::asio::ip::tcp::endpoint absent();

private:
    AddressCache(boost::asio::io_context& io, std::chrono::microseconds clearInterval);

    mutable std::mutex mMutex;
    // Started again by each clearing, on the I/O thread.
    utils::timeout_timer mClearTimer;
    std::map<Key, boost::asio::ip::tcp::endpoint> mEntries;
};

}  // namespace transport
}  // namespace network
