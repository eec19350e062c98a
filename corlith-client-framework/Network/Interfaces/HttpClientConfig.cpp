/*
 * Sets the time-out and redirect limit a configuration starts with.
 */
#include "Network/Interfaces/HttpClientConfig.h"

#include "Network/Interfaces/NetworkTypes.h"

namespace network {

// The transport's constructor has already run, so these values replace its own.
HttpClientConfig::HttpClientConfig() {
    set_timeout(std::chrono::duration_cast<std::chrono::microseconds>(DEFAULT_NETWORK_TIMEOUT));
    set_max_redirects(0);
}

}  // namespace network
