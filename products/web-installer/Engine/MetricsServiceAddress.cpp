/*
 * Builds the metrics base URL in two steps, reading the configured origin and then checking it,
 * and gives an empty string as soon as either yields nothing.
 */
#include "products/web-installer/Engine/MetricsServiceAddress.h"

#include <optional>

#include "Utilities/ServiceAddressSetting.h"

namespace webinstaller {

std::string MetricsServiceAddress::baseUrl() {
    const std::optional<std::string> origin = ServiceAddressSetting::read(kSettingKey);
    return origin ? baseUrlFor(*origin) : std::string();
}

std::string MetricsServiceAddress::baseUrlFor(const std::string& origin) {
    const std::optional<std::string> checked = ServiceAddressSetting::httpsOrigin(origin);
    return checked ? *checked + kApiPath : std::string();
}

}  // namespace webinstaller
