/*
 * Keeps one endpoint per key in a map that a repeating timer empties, each clearing starting the
 * timer for the next. The map is read and changed under the mutex, and get returns a copy, so no
 * caller holds a reference into it.
 */
#include "HttpTransport/AddressCache.h"

namespace network {
namespace transport {

std::shared_ptr<AddressCache> AddressCache::create(boost::asio::io_context& io,
                                                   std::chrono::microseconds clearInterval) {
    std::shared_ptr<AddressCache> cache(new AddressCache(io, clearInterval));
    // The owner can be set only once a shared_ptr holds the cache, so this happens here rather
    // than in the constructor, and before the first start.
    cache->mClearTimer.set_owner(cache, [](const std::shared_ptr<void>& owner) {
        auto* self = static_cast<AddressCache*>(owner.get());
        self->clear();
        // clear has released the mutex by now, so the timer is started without it.
        self->mClearTimer.start();
    });
    cache->mClearTimer.start();
    return cache;
}

AddressCache::AddressCache(boost::asio::io_context& io, std::chrono::microseconds clearInterval)
    : mClearTimer(io, clearInterval) {}

AddressCache::~AddressCache() = default;

void AddressCache::add(const Key& key, const boost::asio::ip::tcp::endpoint& endpoint) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries[key] = endpoint;
}

boost::asio::ip::tcp::endpoint AddressCache::get(const Key& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mEntries.find(key);
    return found == mEntries.end() ? absent() : found->second;
}

void AddressCache::remove(const Key& key, const boost::asio::ip::tcp::endpoint& endpoint) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mEntries.find(key);
    if (found != mEntries.end() && found->second == endpoint) mEntries.erase(found);
}

void AddressCache::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.clear();
}

boost::asio::ip::tcp::endpoint AddressCache::absent() {
    return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0);
}

}  // namespace transport
}  // namespace network
