#pragma once

#include <string>
#include <vector>

#include "Core/Handle.h"

class ICoreFramework;

// Which server environment the framework talks to, and which URL schemes are the client's.
// Stateless; any thread.
namespace SystemUtils {

// The discovery URL of the selected environment: the government cloud's whenever FedRAMP is
// required, else the one named by "/serverEnv" ("integration" or "fedramp", exactly), else
// empty.
std::string getServerEnvironment();
// FedRAMP required or chosen by the user, or the network manager's service-catalogue URL is
// the government cloud's.
bool isFedrampEnv(const corlith::handle<ICoreFramework>& coreFramework);
// The URL schemes that open the client, in a fixed order.
std::vector<std::string> getKnownSchemeNames();

// The discovery endpoints of the government cloud and of the integration environment.
const std::string& fedRampR4kUrl();
const std::string& integrationR4kUrl();

}  // namespace SystemUtils

// Whether the network manager's service-catalogue URL is the government cloud's discovery
// URL (letter case ignored). False, without throwing, when the framework or its network
// manager is gone.
bool isFedrampR4KUrl(const corlith::handle<ICoreFramework>& coreFramework);
