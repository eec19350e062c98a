#pragma once

#include <functional>
#include <memory>
#include <string>

namespace corlith {
class ITimerManager;
}

namespace web {
namespace http {
namespace details {
class TCPResolver;
}
}  // namespace http
}  // namespace web

namespace network {

class IDNSCache;

// The hook that would put the DNS cache under the transport's resolvers. Inert on this
// platform: the transport keeps its own resolver.
class ICachingResolver {
public:
    using ResolverFactory = std::function<std::shared_ptr<web::http::details::TCPResolver>()>;
    // Whether a host (and whether it is a proxy) may be cached.
    using HostFilter = std::function<bool(const std::string& host, bool isProxy)>;

    virtual ~ICachingResolver() = default;

    // Does nothing; the factory and the filter are never called.
    static void initialize(const std::shared_ptr<IDNSCache>& cache,
                           const std::shared_ptr<corlith::ITimerManager>& timerManager,
                           const ResolverFactory& resolverFactory, const HostFilter& hostFilter);
};

}  // namespace network
