#pragma once

#include <memory>

namespace network {

class IDNSCache;

// A resolver that answers from the DNS cache. There is none on this platform.
class IAsyncResolver {
public:
    virtual ~IAsyncResolver() = default;

    // Always null: callers test the result before use.
    static std::shared_ptr<IAsyncResolver> create(const std::shared_ptr<IDNSCache>& cache);
};

}  // namespace network
