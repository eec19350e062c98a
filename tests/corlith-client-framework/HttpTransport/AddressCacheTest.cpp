/*
 * Checks that the address cache keeps one endpoint for each pair of host and service, and that a
 * repeating timer empties it. Caches are created on the shared thread pool's I/O service, so
 * clearing goes on in the background while the test thread adds, reads and polls. A lookup that
 * finds nothing gives a marker endpoint rather than an error.
 */
#include "HttpTransport/AddressCache.h"

#include <gtest/gtest.h>

#include <chrono>

#include <pplx/threadpool.h>

#include "HttpTransport/FastIpv4FallbackConnector.h"
#include "tests/support/WaitUntil.h"

namespace {

using network::transport::AddressCache;
using Endpoint = boost::asio::ip::tcp::endpoint;

// make_address throws on text that is not an IP address, so a mistyped literal fails the test.
Endpoint endpoint(const char* address, unsigned short port) { return {boost::asio::ip::make_address(address), port}; }

std::shared_ptr<AddressCache> makeCache(std::chrono::microseconds interval = AddressCache::kClearInterval) {
    return AddressCache::create(crossplat::threadpool::shared_instance().service(), interval);
}

TEST(AddressCacheTest, RemembersOneEndpointPerHostAndService) {
    auto cache = makeCache();
    EXPECT_EQ(cache->get({"a.test", "443"}), endpoint("0.0.0.0", 0)) << "nothing remembered";
    EXPECT_TRUE(AddressCache::Key().isEmpty());
    EXPECT_FALSE(AddressCache::Key("a.test", "443").isEmpty());

    cache->add({"a.test", "443"}, endpoint("::1", 443));
    cache->add({"a.test", "443"}, endpoint("127.0.0.1", 443));
    EXPECT_EQ(cache->get({"a.test", "443"}), endpoint("127.0.0.1", 443)) << "the later endpoint";
    EXPECT_EQ(cache->get({"a.test", "80"}), AddressCache::absent());

    // Host and service are not run together: these are two servers.
    cache->add({"a1", "23"}, endpoint("127.0.0.1", 23));
    // Joined without a separator, both keys would read a123 and this add would overwrite the
    // first.
    cache->add({"a12", "3"}, endpoint("127.0.0.1", 3));
    EXPECT_EQ(cache->get({"a1", "23"}), endpoint("127.0.0.1", 23));
    EXPECT_EQ(cache->get({"a12", "3"}), endpoint("127.0.0.1", 3));
}

TEST(AddressCacheTest, EmptiedAtEveryInterval) {
    auto cache = makeCache(std::chrono::milliseconds(100));
    cache->add({"a.test", "443"}, endpoint("::1", 443));
    ASSERT_TRUE(testsupport::waitUntil([&] { return cache->get({"a.test", "443"}) == AddressCache::absent(); }));
    // The clearing goes on after the first one.
    cache->add({"b.test", "443"}, endpoint("::1", 443));
    // Has to run before the next clearing, which the 100 ms interval leaves time for.
    EXPECT_EQ(cache->get({"b.test", "443"}), endpoint("::1", 443));
    ASSERT_TRUE(testsupport::waitUntil([&] { return cache->get({"b.test", "443"}) == AddressCache::absent(); }));
}

TEST(AddressCacheTest, TheProcessWideCacheIsOne) {
    EXPECT_EQ(network::transport::asio_connection_fast_ipv4_fallback::get_address_cache(),
              network::transport::asio_connection_fast_ipv4_fallback::get_address_cache());
}

}  // namespace
