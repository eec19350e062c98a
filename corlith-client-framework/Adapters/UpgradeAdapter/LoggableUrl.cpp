/*
 * Shortens a URL for logging by plain text search, without parsing or validating it.
 */
#include "Adapters/UpgradeAdapter/LoggableUrl.h"

namespace transport {

std::string LoggableUrl::of(const std::string& url) {
    std::string shown = url.substr(0, url.find_first_of("?#"));
    const size_t schemeEnd = shown.find("://");
    const size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const size_t authorityEnd = shown.find('/', authorityStart);
    const size_t at = shown.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (at != std::string::npos && at >= authorityStart) shown.erase(authorityStart, at + 1 - authorityStart);
    return shown;
}

}  // namespace transport
