#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace network {

// The server chain the TLS transport hands to the certificate-chain callback, always through a
// shared pointer (the callback may keep it). Plain data: no lock, not changed once handed over.
struct certificate_info {
    certificate_info(std::string hostName, std::vector<std::vector<unsigned char>> chain, int64_t error = 0)
        : certificate_chain(std::move(chain)), host_name(std::move(hostName)), verification_error(error) {}

    // DER certificates, the server's own first, then its issuers in the order the TLS library
    // built the chain.
    std::vector<std::vector<unsigned char>> certificate_chain;
    // The host of the client's base URI.
    std::string host_name;
    // 0 from the TLS library's path; the platform trust result when the platform evaluated.
    int64_t verification_error = 0;
    // Set by the transport once its own verification (or the platform's) accepted the chain.
    bool verified = false;
};

}  // namespace network
