#pragma once

#include <string>

namespace network {
namespace transport {

// The host of a URI as the resolver, the server-name extension and the certificate checks take
// it: an IPv6 literal loses its brackets ("[::1]" gives "::1"); anything else is unchanged.
std::string bare_host(const std::string& host);
// Whether the host (with or without brackets) is an IPv4 or IPv6 address literal.
bool is_ip_literal(const std::string& host);

}  // namespace transport
}  // namespace network
