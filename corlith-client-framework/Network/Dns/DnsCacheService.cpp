/*
 * Owns the DNS cache and passes lifecycle calls, failure notices and policy on to it. Construction
 * takes the caller's cache or creates one, then registers it with the caching resolver. The
 * pointer is set only there, so a service built over a null cache ignores each later call.
 */
#include "Network/Dns/DnsCacheService.h"

#include <exception>
#include <utility>

#include <cpprest/http_client.h>

#include "Core/ICoreFramework.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/IAsyncResolver.h"
#include "Network/Interfaces/ICachingResolver.h"
#include "Network/Interfaces/IDNSCache.h"

namespace network {

namespace {

// Gives an empty handle both when the core framework is already gone and when it throws a standard
// exception, so the service can still be constructed. The locked pointer keeps the framework alive
// during the call.
corlith::handle<IDataWarehouse> dataWarehouseOf(const std::weak_ptr<ICoreFramework>& coreFramework) {
    if (std::shared_ptr<ICoreFramework> core = coreFramework.lock()) {
        try {
            return corlith::handle<IDataWarehouse>(core->getDataWarehouse());
        } catch (const std::exception&) {
        }
    }
    return corlith::handle<IDataWarehouse>();
}

}  // namespace

DnsCacheService::DnsCacheService(std::string logContext, const std::weak_ptr<ICoreFramework>& coreFramework,
                                 const std::shared_ptr<corlith::ITimerManager>& timerManager)
    : DnsCacheService(std::move(logContext), IDNSCache::create(dataWarehouseOf(coreFramework)), timerManager) {}

DnsCacheService::DnsCacheService(std::string logContext, std::shared_ptr<IDNSCache> cache,
                                 const std::shared_ptr<corlith::ITimerManager>& timerManager)
    : ILogContext(std::move(logContext)), mCache(std::move(cache)) {
    // No asynchronous resolver exists on this platform (it is created null), so the factory
    // leaves every name to the transport's own resolver, whatever "async-dns-enabled" says.
    const std::shared_ptr<IAsyncResolver> asyncResolver = IAsyncResolver::create(mCache);
    // This factory and the filter below capture nothing, so they stay valid even if they are kept
    // longer than this service.
    const ICachingResolver::ResolverFactory resolverFactory = []() {
        return std::shared_ptr<web::http::details::TCPResolver>();
    };
    const ICachingResolver::HostFilter cacheEveryHost = [](const std::string&, bool) { return true; };
    ICachingResolver::initialize(mCache, timerManager, resolverFactory, cacheEveryHost);
}

void DnsCacheService::init() {
    if (mCache) HRM_BEST_EFFORT("DNS cache initialisation", mCache->init());
}

void DnsCacheService::shutdown() {
    if (mCache) HRM_BEST_EFFORT("DNS cache shutdown", mCache->shutdown());
}

void DnsCacheService::reportHostFailure(const std::string& hostName) {
    if (mCache) HRM_BEST_EFFORT("Host failure notice", mCache->reportHostFailure(hostName));
}

void DnsCacheService::onNetworkChange() {
    if (mCache) HRM_BEST_EFFORT("Network change notice", mCache->onNetworkChanged());
}

void DnsCacheService::applyPolicy(bool enabled, std::chrono::seconds timeToLive, bool persistencyEnabled,
                                  bool detailedLoggingEnabled) {
    if (!mCache) return;
    // The flags are all bool, so swapping two of them would still compile: enabled comes first,
    // then persistency, then detailed logging. The time-to-live is a separate step with its own
    // guard.
    HRM_BEST_EFFORT("DNS cache policy", mCache->setPolicy(enabled, persistencyEnabled, detailedLoggingEnabled));
    HRM_BEST_EFFORT("DNS cache time-to-live", mCache->setTimeToLive(timeToLive));
}

}  // namespace network
