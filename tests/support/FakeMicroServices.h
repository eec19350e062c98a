#pragma once

// A service catalogue for tests. By default it answers as the installer's catalogue does: it
// knows no service, so a request goes to its explicit URL unchanged and no URL is a service
// URL. A test may give services telemetry names (also their service names), name service URLs
// (which then get the product's token) and a device URL, and look at the endpoint failures it
// was told of. Safe from any thread.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Network/Interfaces/IMicroServices.h"

namespace testsupport {

class FakeMicroServices : public network::IMicroServices {
public:
    void setTelemetryName(network::MicroService service, std::string name) {
        std::lock_guard<std::mutex> lock(mMutex);
        mTelemetryNames[service] = std::move(name);
    }
    void addServiceUrl(const std::string& url) {
        std::lock_guard<std::mutex> lock(mMutex);
        mServiceUrls.insert(url);
    }
    void setDeviceUrl(std::string url) {
        std::lock_guard<std::mutex> lock(mMutex);
        mDeviceUrl = std::move(url);
    }
    std::vector<std::string> endpointFailures() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEndpointFailures;
    }

    bool isServiceUrl(const std::string& baseUri) override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mServiceUrls.count(baseUri) != 0;
    }
    std::string getServiceUrl(network::MicroService, const std::string&) override { return std::string(); }
    std::string getCurrentServiceUrl(const std::string& url, const std::vector<std::string>&) override { return url; }
    std::string getServiceName(network::MicroService service) override { return getTelemetryName(service); }
    std::string getTelemetryName(network::MicroService service) override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mTelemetryNames.find(service);
        return found == mTelemetryNames.end() ? std::string() : found->second;
    }
    void reportEndpointFailure(network::MicroService, const std::string& baseUri) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mEndpointFailures.push_back(baseUri);
    }
    std::string getDeviceUrl() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDeviceUrl;
    }
    std::string resolveUrl(const std::string& url) override { return url; }

private:
    mutable std::mutex mMutex;
    std::map<network::MicroService, std::string> mTelemetryNames;
    std::set<std::string> mServiceUrls;
    std::string mDeviceUrl;
    std::vector<std::string> mEndpointFailures;
};

}  // namespace testsupport
