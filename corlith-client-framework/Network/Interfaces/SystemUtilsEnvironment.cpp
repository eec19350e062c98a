/*
 * Decides which discovery URL the client starts from and whether it is on the government cloud.
 * Selection looks at the FedRAMP requirement, then the command line; detection looks at the
 * FedRAMP flags, then the network manager's catalogue URL. Both use the same government URL
 * constant, so changing it alters both answers.
 */
#include "Network/Interfaces/SystemUtilsEnvironment.h"

#include <map>

#include "Base/StringUtils.h"
#include "Core/ICoreFramework.h"
#include "Network/Interfaces/INetworkManager.h"
#include "Utilities/FipsUtils.h"
#include "Utilities/SystemUtilsCommandLineParser.h"

namespace SystemUtils {

const std::string& fedRampR4kUrl() {
    // Built on first use, so it is ready even for callers running during static initialisation.
    static const std::string url = "https://r4k-govt.corlith.invalid/r4k/api/v1";
    return url;
}

const std::string& integrationR4kUrl() {
    static const std::string url = "https://r4k-intg.corlith.invalid/r4k/api/v1";
    return url;
}

std::string getServerEnvironment() {
    // Tested before the command line on every call: with FedRAMP required, "integration" still
    // yields the government URL.
    if (corlith::FipsUtils::isFedRampRequired()) return fedRampR4kUrl();
    static const std::map<std::string, std::string> environments = {
        {"integration", integrationR4kUrl()},
        {"fedramp", fedRampR4kUrl()},
    };
    auto found = environments.find(CommandLineParser::Instance().getServerEnv());
    return found == environments.end() ? std::string() : found->second;
}

bool isFedrampEnv(const corlith::handle<ICoreFramework>& coreFramework) {
    // A set flag answers true without touching the framework, even when the handle has expired.
    if (corlith::FipsUtils::isFedRampRequired() || corlith::FipsUtils::isUserSelectedFedRampRequired()) return true;
    return isFedrampR4KUrl(coreFramework);
}

std::vector<std::string> getKnownSchemeNames() {
    return {
        "orvancorlith", "halvo",           "halvobrumo",          "halvotel", "tel", "sip", "clicktocall", "sip_ex",
        "hlv",          "halvoediscovery", "Orvan Halvo Meeting", "pstntel",
    };
}

}  // namespace SystemUtils

bool isFedrampR4KUrl(const corlith::handle<ICoreFramework>& coreFramework) {
    // Each object is locked once and held for the question, so one that goes away meanwhile
    // cannot turn the answer into an exception.
    const std::shared_ptr<ICoreFramework> core = coreFramework.weak().lock();
    if (!core) return false;
    const std::shared_ptr<network::INetworkManager> networkManager = core->getNetworkManager();
    if (!networkManager) return false;
    const std::string url = networkManager->getServiceCatalogueUrl(network::MicroService::ServiceCatalogue, "");
    // The whole strings must match: a different host case passes, an added trailing slash does
    // not.
    return StringUtils::toLower(url) == StringUtils::toLower(SystemUtils::fedRampR4kUrl());
}
