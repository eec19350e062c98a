#pragma once

#include <string>

namespace network {

// Where the region service places the client. Only the country code is ever filled in;
// the rest stay empty.
struct RegionInfo {
    std::string countryCode;
    std::string regionCode;
    std::string clientRegion;
    std::string clientAddress;
    std::string timezone;
    bool isDefault = false;
};

}  // namespace network
