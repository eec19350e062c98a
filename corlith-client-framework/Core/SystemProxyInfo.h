#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Proxy {

// The operating system's proxy settings for one lookup address, as the host application
// reports them (ICorlithClient::getSystemProxyInfo). The framework reads only the proxy
// addresses; it keeps and copies the rest unchanged for the host's own use. A value
// without a proxy has one empty address and everything else zero or empty.
struct SystemProxyInfo {
    // Platform flags saying where the settings came from (automatic detection, a
    // configuration script, manual entries); 0 when nothing is known.
    uint64_t sourceFlags = 0;
    // The proxy port when the platform gives it apart from the addresses; 0 otherwise.
    uint16_t port = 0;
    // Proxy address texts, in the order the platform prefers them.
    std::vector<std::string> proxyAddresses;
    // Hosts and patterns the platform says to reach without a proxy.
    std::vector<std::string> bypassList;

    // A copy of the proxy addresses, in the platform's order.
    std::vector<std::string> getSystemProxyAddresses() const { return proxyAddresses; }
};

}  // namespace Proxy
