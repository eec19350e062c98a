#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace web {
namespace http {
class http_headers;
class http_request;
}  // namespace http
}  // namespace web

namespace network {

class IMicroServices;

// The headers every request carries: the caller's custom headers (kept until removed), for the
// system's own services the device URL and the configured User-Agent, otherwise the User-Agent
// "HalvoBrumo", the TrackingID and, when asked, the Date. Callable from any thread; the mutex
// guards the custom headers and is held across no call into another object.
class CommonHeaders {
public:
    static constexpr const char* kTrackingIdHeader = "TrackingID";
    static constexpr const char* kDateHeader = "Date";

    CommonHeaders(std::shared_ptr<IMicroServices> microServices, std::string userAgent);
    CommonHeaders(const CommonHeaders&) = delete;
    CommonHeaders& operator=(const CommonHeaders&) = delete;

    // Adds the request headers, then the custom ones, then the rest (a User-Agent already set
    // always wins). A header already present gets the new value appended after ", ".
    void addCommonHeaders(web::http::http_request& request, const std::string& trackingId, bool ownService,
                          const std::map<std::string, std::string>& requestHeaders, bool addDate);
    // Adds `userAgent` (the configured one when empty) as "User-Agent".
    void addCommonUserAgent(web::http::http_request& request, const std::string& userAgent);
    void addCustomHeaders(const std::map<std::string, std::string>& headers);
    void removeCustomHeaders(const std::map<std::string, std::string>& headers);

    // The value of "ETag"; empty when absent.
    static std::string extractETag(const web::http::http_headers& headers);
    // Logs the CDN tracking headers and returns the value of "X-Trans-Id", or "N/A".
    static std::string logCdnTrackingHeader(const web::http::http_headers& headers);

private:
    const std::shared_ptr<IMicroServices> mMicroServices;
    const std::string mUserAgent;
    std::mutex mMutex;
    std::map<std::string, std::string> mCustomHeaders;
};

}  // namespace network
