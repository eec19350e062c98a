#pragma once

#include <cstdint>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace network {
namespace transport {

// The errors of a proxy that refused to open a tunnel: the value is the HTTP status the proxy
// answered the CONNECT request with. Outside the system's error numbers, so a caller can tell a
// refusing proxy from a failing network.
const boost::system::error_category& proxy_error_category();
boost::system::error_code make_proxy_error(uint16_t status);

}  // namespace transport
}  // namespace network
