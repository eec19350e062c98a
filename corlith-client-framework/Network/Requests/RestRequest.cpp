/*
 * Fills in a request value and tells which body, if any, goes out with it. The constructors only
 * copy their arguments; whatever they do not take keeps its header default and is set on the
 * fields afterwards. The payload tests read the fields afresh on each call and are never both
 * true, as one needs a JSON null and the other rules it out.
 */
#include "Network/Requests/RestRequest.h"

#include <algorithm>

namespace network {

RestRequest::RestRequest(HttpMethod method, const RestRequestEndpoint& endpoint, const RestRequestContent& content,
                         const std::string& telemetryEventName)
    : method(method),
      baseUrl(endpoint.baseUrl),
      service(endpoint.service),
      path(endpoint.path),
      jsonPayload(content.json),
      customHeaders(content.headers),
      isFederated(endpoint.isFederated),
      telemetryEventName(telemetryEventName) {}

RestRequest::RestRequest(HttpMethod method, const std::string& baseUrl, const std::string& path,
                         const web::json::value& jsonPayload, const std::map<std::string, std::string>& customHeaders,
                         const std::vector<uint16_t>& acceptableStatusCodes)
    : method(method),
      baseUrl(baseUrl),
      path(path),
      jsonPayload(jsonPayload),
      customHeaders(customHeaders),
      acceptableStatusCodes(acceptableStatusCodes) {}

RestRequest::RestRequest(HttpMethod method, MicroService service, const std::string& path,
                         const web::json::value& jsonPayload, const std::map<std::string, std::string>& customHeaders,
                         const std::vector<uint16_t>& acceptableStatusCodes)
    : method(method),
      service(service),
      path(path),
      jsonPayload(jsonPayload),
      customHeaders(customHeaders),
      acceptableStatusCodes(acceptableStatusCodes) {}

RestRequest::RestRequest(HttpMethod method, MicroService service, const std::string& path,
                         const web::json::value& jsonPayload, const std::string& telemetryEventName,
                         const std::map<std::string, std::string>& customHeaders,
                         const std::vector<uint16_t>& acceptableStatusCodes)
    : RestRequest(method, service, path, jsonPayload, customHeaders, acceptableStatusCodes) {
    // Assigned in the body because a delegating constructor can have no other member initializer;
    // `this->` is needed since the parameter hides the field.
    this->telemetryEventName = telemetryEventName;
}

// With {404, 409}, 404 gives true and 410 false; an empty list gives false even for 200.
bool RestRequest::isAcceptableStatusCode(uint16_t status) const {
    return std::find(acceptableStatusCodes.begin(), acceptableStatusCodes.end(), status) != acceptableStatusCodes.end();
}

// An empty JSON object is not null, so `{}` still counts as a body and keeps a generic payload
// from being sent.
bool RestRequest::sendsJsonPayload() const { return methodCarriesBody(method) && !jsonPayload.is_null(); }

bool RestRequest::sendsGenericPayload() const {
    return methodCarriesBody(method) && jsonPayload.is_null() && !genericPayload.body.empty() &&
           !genericPayload.contentType.empty();
}

}  // namespace network
