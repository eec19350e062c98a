#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <cpprest/json.h>

#include "Network/Interfaces/CallerFunction.h"
#include "Network/Interfaces/NetworkTypes.h"
#include "Network/Requests/RestRequestContent.h"
#include "Network/Requests/RestRequestEndpoint.h"

namespace network {

// What a caller asks of one REST call: method, endpoint, body, headers, the statuses it
// accepts besides success, and the policy switches the request manager reads. A plain,
// copyable value with public fields: build it with a constructor, adjust fields, hand it
// over. Copies own independent copies of every field, callbacks included.
struct RestRequest {
    // A free-form body, sent only when both texts are set and no JSON body is.
    struct GenericPayload {
        std::string body;
        std::string contentType;
    };

    // Fields from the endpoint and the content; no acceptable statuses.
    RestRequest(HttpMethod method, const RestRequestEndpoint& endpoint, const RestRequestContent& content,
                const std::string& telemetryEventName);
    // To an explicit base URL.
    RestRequest(HttpMethod method, const std::string& baseUrl, const std::string& path,
                const web::json::value& jsonPayload, const std::map<std::string, std::string>& customHeaders,
                const std::vector<uint16_t>& acceptableStatusCodes);
    // To a micro-service whose URL the catalogue supplies when the request is sent.
    RestRequest(HttpMethod method, MicroService service, const std::string& path, const web::json::value& jsonPayload,
                const std::map<std::string, std::string>& customHeaders,
                const std::vector<uint16_t>& acceptableStatusCodes);
    RestRequest(HttpMethod method, MicroService service, const std::string& path, const web::json::value& jsonPayload,
                const std::string& telemetryEventName, const std::map<std::string, std::string>& customHeaders,
                const std::vector<uint16_t>& acceptableStatusCodes);

    // Whether `status` is one the caller accepts besides success (exact match).
    bool isAcceptableStatusCode(uint16_t status) const;
    // The JSON body goes out: a method with a body and a payload that is not JSON null.
    bool sendsJsonPayload() const;
    // The generic payload goes out: a method with a body, no JSON body, both texts set.
    bool sendsGenericPayload() const;

    HttpMethod method;
    // Empty when `service` supplies the URL.
    std::string baseUrl;
    MicroService service = MicroService::None;
    // Merged with the base URL into the request's action path.
    std::string path;
    web::json::value jsonPayload;
    std::map<std::string, std::string> customHeaders;
    std::vector<uint16_t> acceptableStatusCodes;
    GenericPayload genericPayload;
    // Generated when the request is sent if left empty.
    std::string trackingId;
    bool verifySSLCertificatePinning = true;
    bool automaticRetryAfterBearerRefresh = true;
    bool isEligibleForRetry = false;
    bool isEligibleForDelayedRetryOnClientError = false;
    // Set on the copy the manager sends as a delayed retry after a client error.
    bool wasDelayedRetryOnClientError = false;
    bool isFederated = false;
    bool isEligibleForProxyPrompt = true;
    // HalvoBrumo lets the request choose: the product token for catalogue or trusted URLs,
    // none otherwise.
    RequestToken requestToken = RequestToken::HalvoBrumo;
    bool requestCompressedResponse = false;
    bool compressRequest = false;
    std::chrono::seconds timeout = DEFAULT_NETWORK_TIMEOUT;
    std::string telemetryEventName;
    UriLogLevel uriLogLevel = UriLogLevel::Full;
    // Whether a URL lies in a trusted domain: asked on the caller's thread while the request is
    // made, and for a URL met later (a retry's, a redirect's) on the ordinary lane, as other
    // caller code; a throw answers false. HttpRequest keeps its answers.
    CallerFunction<bool(const std::string&)> allowRedirectToTrustedDomain;
    // Given to the HTTP client configuration as its cipher-suite callback, behind the request's
    // gate.
    CallerFunction<void(const std::string&)> cipherSuiteHandler;
    bool validateCertificates = true;
};

}  // namespace network
