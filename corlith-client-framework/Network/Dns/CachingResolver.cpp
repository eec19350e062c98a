// The static entry points of the resolver interfaces; both are inert on this platform.
#include "Network/Interfaces/IAsyncResolver.h"
#include "Network/Interfaces/ICachingResolver.h"

namespace network {

std::shared_ptr<IAsyncResolver> IAsyncResolver::create(const std::shared_ptr<IDNSCache>&) { return nullptr; }

void ICachingResolver::initialize(const std::shared_ptr<IDNSCache>&, const std::shared_ptr<corlith::ITimerManager>&,
                                  const ResolverFactory&, const HostFilter&) {}

}  // namespace network
