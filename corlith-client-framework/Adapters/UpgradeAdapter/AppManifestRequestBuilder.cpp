/*
 * Turns the parameters of an upgrade check into a ready GET request. The path and query are put
 * together first, then useFullUrl picks the target: the configured base address, or the upgrade
 * micro-service, which also takes the telemetry event name. The base address passes a character
 * filter before use, and text that fails it becomes an empty base.
 */
#include "Adapters/UpgradeAdapter/AppManifestRequestBuilder.h"

#include <optional>

#include "Base/StringUtils.h"
#include "Utilities/ServiceAddressSetting.h"
#include "Utilities/UriUtils.h"

namespace transport {
namespace {

// Bytes from 0x80 up fail whether char is signed or not: as negative values they miss the first
// test, as positive ones the second.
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
    const std::optional<std::string> text = ServiceAddressSetting::read(kBaseUrlSettingKey);
    return text ? baseUrlFor(*text) : std::string();
}

std::string AppManifestRequestBuilder::baseUrlFor(const std::string& text) {
    std::optional<std::string> rest = ServiceAddressSetting::httpsRemainder(text);
    if (!rest) return {};
    for (char c : *rest) {
        // Some URL parsers read a backslash as "/", so it could move the end of the host.
        if (!isAllowedUrlCharacter(c) || c == '?' || c == '#' || c == '@' || c == '\\') return {};
    }
    // "h/x" becomes "h/x/", so the appended path extends the last segment's directory.
    if (rest->back() != '/') *rest += '/';
    return "https://" + *rest;
}

}  // namespace transport
