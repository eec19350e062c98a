/*
 * Supplies a DNS cache whose operations do nothing; create() ignores the data store it is given
 * and never returns null.
 */
#include "Network/Dns/DNSCache.h"

namespace network {

std::shared_ptr<IDNSCache> IDNSCache::create(const corlith::handle<IDataWarehouse>&) {
    return std::make_shared<DNSCache>();
}

void DNSCache::init() {}

void DNSCache::shutdown() {}

void DNSCache::reportHostFailure(const std::string&) {}

void DNSCache::onNetworkChanged() {}

void DNSCache::setTimeToLive(std::chrono::seconds) {}

void DNSCache::setPolicy(bool, bool, bool) {}

}  // namespace network
