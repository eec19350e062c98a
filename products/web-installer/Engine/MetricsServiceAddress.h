#pragma once

#include <string>

namespace webinstaller {

// Where the installer's metrics service lives. Its origin ("https://host" or
// "https://host:port") is a setting under kSettingKey: the user's defaults win over the
// installer bundle's information list, so a machine can be pointed at another service
// without rebuilding. Read afresh on every call; callable from any thread.
class MetricsServiceAddress {
public:
    MetricsServiceAddress() = delete;

    static constexpr const char* kSettingKey = "MetricsServiceOrigin";
    // The path of the metrics API below the origin.
    static constexpr const char* kApiPath = "/metrics/api/v1";

    // The origin followed by kApiPath. Empty when the setting is missing or is not a plain
    // https origin (no user information, path, query or fragment; one trailing "/" is
    // allowed): metrics never travel unencrypted, and nothing else rides on the address.
    static std::string baseUrl();
    // The same check on a given origin text.
    static std::string baseUrlFor(const std::string& origin);
};

}  // namespace webinstaller
