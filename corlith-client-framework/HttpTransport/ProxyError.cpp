/*
 * Wraps the HTTP status of a refusing proxy in a Boost error code whose category supplies the
 * message text.
 */
#include "HttpTransport/ProxyError.h"

#include <string>

namespace network {
namespace transport {
namespace {

class ProxyErrorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "proxy"; }
    std::string message(int status) const override {
        return "The proxy refused the tunnel with status " + std::to_string(status);
    }
};

}  // namespace

const boost::system::error_category& proxy_error_category() {
    // One instance for the process: Boost tells such categories apart by address, so equal codes
    // must share it.
    static const ProxyErrorCategory category;
    return category;
}

boost::system::error_code make_proxy_error(uint16_t status) {
    return boost::system::error_code(static_cast<int>(status), proxy_error_category());
}

}  // namespace transport
}  // namespace network
