#include "products/web-installer/common/MetricsServiceAddress.h"

#include <optional>

#include "Utilities/ServiceAddressSetting.h"

namespace webinstaller {
namespace {

bool isHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '[' || c == ']';
}

}  // namespace

std::string MetricsServiceAddress::baseUrl() {
    const std::optional<std::string> origin = ServiceAddressSetting::read(kSettingKey);
    return origin ? baseUrlFor(*origin) : std::string();
}

std::string MetricsServiceAddress::baseUrlFor(const std::string& origin) {
    std::optional<std::string> authority = ServiceAddressSetting::httpsRemainder(origin);
    if (!authority) return {};
    if (authority->back() == '/') authority->pop_back();
    // Only host (name, IPv4 or bracketed IPv6) and port characters: no user information, no
    // path, query or fragment, no blanks or control characters.
    for (char c : *authority) {
        if (!isHostCharacter(c)) return {};
    }
    return "https://" + *authority + kApiPath;
}

}  // namespace webinstaller
