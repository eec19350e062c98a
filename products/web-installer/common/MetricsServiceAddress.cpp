#include "products/web-installer/common/MetricsServiceAddress.h"

#include <optional>

#include "platform/Bundle.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"

namespace webinstaller {
namespace {

std::optional<std::string> userDefaultsString(const std::string& key) {
    const std::string path = platform::UserDefaults::filePath();
    if (path.empty()) return std::nullopt;
    auto list = platform::PropertyList::fromFile(path);
    if (!list) return std::nullopt;
    return list->string(key);
}

bool isHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '[' || c == ']';
}

}  // namespace

std::string MetricsServiceAddress::baseUrl() {
    std::optional<std::string> origin = userDefaultsString(kSettingKey);
    if (!origin || origin->empty()) origin = platform::Bundle::main().infoString(kSettingKey);
    return origin ? baseUrlFor(*origin) : std::string();
}

std::string MetricsServiceAddress::baseUrlFor(const std::string& origin) {
    static const std::string scheme = "https://";
    if (origin.size() <= scheme.size()) return {};
    for (size_t i = 0; i < scheme.size(); ++i) {
        char c = origin[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return {};
    }
    std::string authority = origin.substr(scheme.size());
    if (!authority.empty() && authority.back() == '/') authority.pop_back();
    if (authority.empty() || authority.front() == ':') return {};
    // Only host (name, IPv4 or bracketed IPv6) and port characters: no user information, no
    // path, query or fragment, no blanks or control characters.
    for (char c : authority) {
        if (!isHostCharacter(c)) return {};
    }
    return "https://" + authority + kApiPath;
}

}  // namespace webinstaller
