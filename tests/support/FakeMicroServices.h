#pragma once

// A service catalogue for tests: it knows the telemetry names the test gives it and no URLs,
// like the installer's catalogue. Safe from any thread.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Network/IMicroServices.h"

namespace testsupport {

class FakeMicroServices : public network::IMicroServices {
public:
    void setTelemetryName(network::MicroService service, std::string name) {
        std::lock_guard<std::mutex> lock(mMutex);
        mTelemetryNames[service] = std::move(name);
    }

    bool isServiceUrl(const std::string&) override { return false; }
    std::string getServiceUrl(network::MicroService, const std::string&) override { return std::string(); }
    std::string getCurrentServiceUrl(const std::string& url, const std::vector<std::string>&) override { return url; }
    std::string getServiceName(network::MicroService service) override { return getTelemetryName(service); }
    std::string getTelemetryName(network::MicroService service) override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mTelemetryNames.find(service);
        return found == mTelemetryNames.end() ? std::string() : found->second;
    }
    void reportEndpointFailure(network::MicroService, const std::string&) override {}
    std::string getDeviceUrl() override { return std::string(); }
    std::string resolveUrl(const std::string& url) override { return url; }

private:
    std::mutex mMutex;
    std::map<network::MicroService, std::string> mTelemetryNames;
};

}  // namespace testsupport
