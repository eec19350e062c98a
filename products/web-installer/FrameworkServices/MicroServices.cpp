/*
 * Gives fixed answers about services: addresses passed in come back unchanged, lookups by
 * MicroService yield empty text, and reported endpoint failures are dropped.
 */
#include "products/web-installer/FrameworkServices/MicroServices.h"

namespace webinstaller {

bool MicroServices::isServiceUrl(const std::string&) { return false; }

// The default address is not returned, so callers must handle the empty text themselves.
std::string MicroServices::getServiceUrl(network::MicroService, const std::string&) { return std::string(); }

std::string MicroServices::getCurrentServiceUrl(const std::string& url, const std::vector<std::string>&) { return url; }

std::string MicroServices::getServiceName(network::MicroService) { return std::string(); }

std::string MicroServices::getTelemetryName(network::MicroService) { return std::string(); }

void MicroServices::reportEndpointFailure(network::MicroService, const std::string&) {}

std::string MicroServices::getDeviceUrl() { return std::string(); }

std::string MicroServices::resolveUrl(const std::string& url) { return url; }

}  // namespace webinstaller
