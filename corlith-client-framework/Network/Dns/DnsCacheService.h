#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "Network/Interfaces/ILogContext.h"

class ICoreFramework;

namespace corlith {
class ITimerManager;
}

namespace network {

class IDNSCache;

// The request manager's DNS cache: made with the core framework's data store, wired to the
// caching resolver, and told of the hosts that failed and of the policy the client sets. Every
// call is best effort: a cache that fails never changes a request's outcome. Callable from any
// thread.
class DnsCacheService : public ILogContext {
public:
    DnsCacheService(std::string logContext, const std::weak_ptr<ICoreFramework>& coreFramework,
                    const std::shared_ptr<corlith::ITimerManager>& timerManager);
    // Over a cache of the caller's (null for none).
    DnsCacheService(std::string logContext, std::shared_ptr<IDNSCache> cache,
                    const std::shared_ptr<corlith::ITimerManager>& timerManager);
    DnsCacheService(const DnsCacheService&) = delete;
    DnsCacheService& operator=(const DnsCacheService&) = delete;

    void init();
    void shutdown();
    void reportHostFailure(const std::string& hostName);
    void applyPolicy(bool enabled, std::chrono::seconds timeToLive, bool persistencyEnabled,
                     bool detailedLoggingEnabled);
    void onNetworkChange();

private:
    std::shared_ptr<IDNSCache> mCache;
};

}  // namespace network
