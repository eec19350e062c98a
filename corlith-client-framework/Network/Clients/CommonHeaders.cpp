/*
 * Puts the standing headers on outgoing requests and reads a few tracking values back from
 * responses. addCommonHeaders merges its sources in a fixed order: the request's own headers, the
 * custom headers kept in mCustomHeaders, the device URL and User-Agent that ownService selects,
 * then tracking ID and date. Custom headers are changed by name under mMutex, so a change reaches
 * only requests whose headers are built afterwards.
 */
#include "Network/Clients/CommonHeaders.h"

#include <vector>

#include <cpprest/http_client.h>

#include "Core/LogMacros.h"
#include "Core/TimeUtils.h"
#include "Network/Interfaces/IMicroServices.h"

namespace network {

CommonHeaders::CommonHeaders(std::shared_ptr<IMicroServices> microServices, std::string userAgent)
    : mMicroServices(std::move(microServices)), mUserAgent(std::move(userAgent)) {}

void CommonHeaders::addCommonHeaders(web::http::http_request& request, const std::string& trackingId, bool ownService,
                                     const std::map<std::string, std::string>& requestHeaders, bool addDate) {
    web::http::http_headers& headers = request.headers();
    for (const auto& header : requestHeaders) headers.add(header.first, header.second);
    {
        // The inner block releases the mutex before mMicroServices is asked for the device URL.
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& header : mCustomHeaders) headers.add(header.first, header.second);
    }
    if (ownService) {
        const std::string deviceUrl = mMicroServices ? mMicroServices->getDeviceUrl() : std::string();
        if (!deviceUrl.empty()) headers.add("Orvan-Device-URL", deviceUrl);
        // Checked only after both header maps went in, so a User-Agent from either one is kept;
        // adding another would join the two values in one header. The empty string selects
        // mUserAgent.
        if (!headers.has(web::http::header_names::user_agent)) addCommonUserAgent(request, std::string());
    } else if (!headers.has(web::http::header_names::user_agent)) {
        addCommonUserAgent(request, "HalvoBrumo");
    }
    if (!trackingId.empty()) headers.add(kTrackingIdHeader, trackingId);
    if (addDate) headers.add(kDateHeader, TimeUtils::fromUnixEpochToZuluInWithISO8601(TimeUtils::getNowUTC()));
}

void CommonHeaders::addCommonUserAgent(web::http::http_request& request, const std::string& userAgent) {
    request.headers().add(web::http::header_names::user_agent, userAgent.empty() ? mUserAgent : userAgent);
}

void CommonHeaders::addCustomHeaders(const std::map<std::string, std::string>& headers) {
    std::lock_guard<std::mutex> lock(mMutex);
    // A name already kept takes the new value. This map compares names with case, unlike
    // http_headers.
    for (const auto& header : headers) mCustomHeaders[header.first] = header.second;
}

void CommonHeaders::removeCustomHeaders(const std::map<std::string, std::string>& headers) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Only the names count: the values passed in are ignored, and a name that is not kept is
    // skipped.
    for (const auto& header : headers) mCustomHeaders.erase(header.first);
}

std::string CommonHeaders::extractETag(const web::http::http_headers& headers) {
    auto found = headers.find("ETag");
    return found == headers.end() ? std::string() : found->second;
}

std::string CommonHeaders::logCdnTrackingHeader(const web::http::http_headers& headers) {
    static const std::vector<std::string> kNames = {"x-amz-request-id", "x-amz-id-2", "X-Trans-Id", "x-amz-cf-id"};
    std::map<std::string, std::string> values;
    for (const std::string& name : kNames) {
        auto found = headers.find(name);
        values[name] = found == headers.end() ? std::string("N/A") : found->second;
    }
    std::string joined;
    // The map sorts by byte value, so its capital X puts X-Trans-Id first in the line, whatever
    // the order of kNames.
    for (const auto& entry : values) {
        if (!joined.empty()) joined += " , ";
        joined += entry.first + ": " + entry.second;
    }
    CORLITH_LOG_DEBUG(joined);
    return values["X-Trans-Id"];
}

}  // namespace network
