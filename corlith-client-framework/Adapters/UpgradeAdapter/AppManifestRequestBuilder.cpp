#include "Adapters/UpgradeAdapter/AppManifestRequestBuilder.h"

#include <optional>

#include "Utilities/Base/StringUtils.h"
#include "Utilities/UriUtils.h"
#include "platform/Bundle.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"

namespace transport {
namespace {

std::optional<std::string> userDefaultsString(const std::string& key) {
    const std::string path = platform::UserDefaults::filePath();
    if (path.empty()) return std::nullopt;
    auto list = platform::PropertyList::fromFile(path);
    if (!list) return std::nullopt;
    return list->string(key);
}

bool isAllowedUrlCharacter(char c) {
    // Printable ASCII without blanks; '?', '#' and '@' are refused separately.
    return c > ' ' && c < 0x7f;
}

}  // namespace

std::string AppManifestRequestBuilder::buildPath(const AppManifestRequestParams& params) {
    std::string path = params.useFullUrl ? kFullUrlPrefix : "/";
    path += StringUtils::toLower(params.productId);
    path += "/upgrade/";
    path += params.userId;

    UriUtils::UrlParameters query(path);
    const std::string channel = StringUtils::toLower(params.channel);
    if (!channel.empty()) query.add("channel", channel);
    query.add("model", params.model);
    query.add("myVersion", params.myVersion);
    if (!params.myCompatibilityVersion.empty()) query.add("myCompatibilityVersion", params.myCompatibilityVersion);
    if (!params.osVersion.empty()) query.add("osVersion", params.osVersion);
    if (!params.partnerOrgId.empty()) query.add("partnerOrgId", params.partnerOrgId);
    if (!params.r.empty()) query.add("r", params.r);
    if (!params.preferredChannel.empty()) query.add("preferredChannel", params.preferredChannel);
    return query.toString();
}

network::RestRequest AppManifestRequestBuilder::buildRequest(const AppManifestRequestParams& params) {
    const std::string path = buildPath(params);
    const web::json::value noBody;
    if (params.useFullUrl) {
        network::RestRequest request(network::HttpMethod::Get, baseUrl(), path, noBody, {}, {});
        request.uriLogLevel = network::UriLogLevel::BaseOnly;
        return request;
    }
    network::RestRequest request(network::HttpMethod::Get, network::MicroService::Upgrade, path, noBody,
                                 params.telemetryEventName, {}, {});
    request.uriLogLevel = network::UriLogLevel::BaseOnly;
    return request;
}

std::string AppManifestRequestBuilder::baseUrl() {
    std::optional<std::string> text = userDefaultsString(kBaseUrlSettingKey);
    if (!text || text->empty()) text = platform::Bundle::main().infoString(kBaseUrlSettingKey);
    return text ? baseUrlFor(*text) : std::string();
}

std::string AppManifestRequestBuilder::baseUrlFor(const std::string& text) {
    static const std::string scheme = "https://";
    if (text.size() <= scheme.size()) return {};
    if (StringUtils::toLower(text.substr(0, scheme.size())) != scheme) return {};
    std::string rest = text.substr(scheme.size());
    for (char c : rest) {
        if (!isAllowedUrlCharacter(c) || c == '?' || c == '#' || c == '@' || c == '\\') return {};
    }
    const size_t hostEnd = rest.find('/');
    const std::string authority = rest.substr(0, hostEnd);
    if (authority.empty() || authority.front() == ':') return {};
    if (rest.back() != '/') rest += '/';
    return scheme + rest;
}

}  // namespace transport
