/*
 * Looks a setting up in the user's defaults file first and falls back to the main bundle's
 * information list, then offers two checks for https addresses. The two readers share that order
 * and differ in how they load the files. httpsOrigin starts from what httpsRemainder returns and
 * narrows it to host and port.
 */
#include "Utilities/ServiceAddressSetting.h"

#include "Base/StringUtils.h"
#include "platform/system/Bundle.h"
#include "platform/system/PropertyList.h"
#include "platform/system/UserDefaults.h"

namespace {

// Leaves out "/", "@", "?", "#" and blanks, which is how httpsOrigin refuses paths, user
// information, queries and fragments.
bool isHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '[' || c == ']';
}

std::optional<std::string> userDefaultsString(const std::string& key) {
    const std::string path = platform::UserDefaults::filePath();
    if (path.empty()) return std::nullopt;
    auto list = platform::PropertyList::fromFile(path);
    if (!list) return std::nullopt;
    return list->string(key);
}

}  // namespace

std::optional<std::string> ServiceAddressSetting::read(const std::string& key) {
    std::optional<std::string> text = userDefaultsString(key);
    if (!text || text->empty()) text = platform::Bundle::main().infoString(key);
    return text;
}

std::optional<std::string> ServiceAddressSetting::readNoSecret(const std::string& key) {
    const std::string defaults = platform::UserDefaults::filePath();
    std::optional<std::string> text =
        defaults.empty() ? std::nullopt : platform::PropertyList::stringInFile(defaults, key);
    if (!text || text->empty())
        text = platform::PropertyList::stringInFile(platform::Bundle::main().infoListPath(), key);
    return text;
}

std::optional<std::string> ServiceAddressSetting::httpsRemainder(const std::string& text) {
    static const std::string scheme = "https://";
    if (text.size() <= scheme.size()) return std::nullopt;
    if (StringUtils::toLower(text.substr(0, scheme.size())) != scheme) return std::nullopt;
    std::string rest = text.substr(scheme.size());
    const std::string host = rest.substr(0, rest.find('/'));
    if (host.empty() || host.front() == ':') return std::nullopt;
    return rest;
}

std::optional<std::string> ServiceAddressSetting::httpsOrigin(const std::string& text) {
    std::optional<std::string> authority = httpsRemainder(text);
    if (!authority) return std::nullopt;
    // Only one slash goes: "a.example//" keeps a "/" that the loop below refuses.
    if (authority->back() == '/') authority->pop_back();
    for (char c : *authority) {
        if (!isHostCharacter(c)) return std::nullopt;
    }
    return "https://" + *authority;
}
