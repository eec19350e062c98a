#pragma once

#include <string>
#include <vector>

#include "Network/Interfaces/IMicroServices.h"

namespace webinstaller {

// The installer's service catalogue: it knows no service, so requests go only to the URLs
// they name, unchanged, and no device URL header is sent. Holds no state; any thread.
class MicroServices : public network::IMicroServices {
public:
    bool isServiceUrl(const std::string& baseUri) override;
    std::string getServiceUrl(network::MicroService service, const std::string& defaultUrl) override;
    std::string getCurrentServiceUrl(const std::string& url, const std::vector<std::string>& visitedUrls) override;
    std::string getServiceName(network::MicroService service) override;
    std::string getTelemetryName(network::MicroService service) override;
    void reportEndpointFailure(network::MicroService service, const std::string& baseUri) override;
    std::string getDeviceUrl() override;
    std::string resolveUrl(const std::string& url) override;
};

}  // namespace webinstaller
