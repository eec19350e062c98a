#pragma once

#include <string>

#include "Adapters/UpgradeAdapter/AppManifestRequestParams.h"
#include "Network/Requests/RestRequest.h"

namespace transport {

// Builds the upgrade service's manifest request: a GET without body or extra headers to
//   <base>client-upgrade/api/v1/<product id, lower case>/upgrade/<user id>?<query>
// (with useFullUrl false: the upgrade micro-service and the path "/<product>/upgrade/...").
// The query keys come in a fixed order: channel (lower case, only when not empty), model and
// myVersion (always, also when empty), then myCompatibilityVersion, osVersion, partnerOrgId,
// r and preferredChannel, each only when not empty; values are percent-encoded, keys are not.
// The request's log lines show its base URL only.
//
// The base address is the setting kBaseUrlSettingKey: the user's defaults win over the
// installer bundle's information list. Stateless; callable from any thread.
class AppManifestRequestBuilder {
public:
    AppManifestRequestBuilder() = delete;

    static constexpr const char* kBaseUrlSettingKey = "UpgradeServiceBaseURL";
    static constexpr const char* kFullUrlPrefix = "client-upgrade/api/v1/";

    static network::RestRequest buildRequest(const AppManifestRequestParams& params);

    // The path and query of the request (without the base address).
    static std::string buildPath(const AppManifestRequestParams& params);

    // The configured base address, read afresh on every call. Empty when the setting is
    // missing or is not an https URL (see baseUrlFor): a request without base address fails
    // in the request manager rather than going anywhere unintended.
    static std::string baseUrl();
    // The given text as a base address: an https URL with a host, without user information,
    // query or fragment, ending in "/" (one is added when missing). Empty otherwise.
    static std::string baseUrlFor(const std::string& text);
};

}  // namespace transport
