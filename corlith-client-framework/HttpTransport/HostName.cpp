/*
 * Strips IPv6 brackets by looking at the first and last characters alone, and recognises address
 * literals by having Asio parse the rest.
 */
#include "HttpTransport/HostName.h"

#include <boost/asio/ip/address.hpp>

namespace network {
namespace transport {

std::string bare_host(const std::string& host) {
    // "[]" stays as it is and does not become an empty host.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code error;
    boost::asio::ip::make_address(bare_host(host), error);
    return !error;
}

}  // namespace transport
}  // namespace network
