/*
 * Holds the data of one transfer request and derives the request that follows a redirect. The
 * constructors that take a path, a buffer or headers delegate to the URL constructor first and
 * then set one more member, so each starts with its own timers and cancellation guid. A redirect
 * works on a copy: the original stays unchanged, and the count of redirects travels along the
 * chain in the copies.
 */
#include "Network/DataTransferRequest.h"

#include <cpprest/base_uri.h>
#include <cpprest/uri_builder.h>

#include "Core/NetworkPerformanceTimers.h"
#include "Network/NetworkExceptions.h"
#include "Utilities/UriUtils.h"

namespace network {

namespace {

// Five redirects are followed; the sixth of a chain fails.
constexpr int32_t kMaxRedirects = 5;

}  // namespace

DataTransferRequest::DataTransferRequest(const std::string& url, const DataFilter& dataFilter,
                                         const DataTransferTelemetry& telemetry, std::chrono::seconds timeout)
    : remoteUri(url),
      dataFilter(dataFilter),
      timeout(timeout),
      telemetry(telemetry),
      performanceTimers(std::make_shared<NetworkPerformanceTimers>()),
      cancellationGuid(corlith::guid::generateGuid()) {}

DataTransferRequest::DataTransferRequest(const std::string& url, const std::string& path, const DataFilter& dataFilter,
                                         const DataTransferTelemetry& telemetry, std::chrono::seconds timeout)
    : DataTransferRequest(url, dataFilter, telemetry, timeout) {
    localPath = path;
}

DataTransferRequest::DataTransferRequest(const std::string& url, const std::shared_ptr<std::vector<uint8_t>>& data,
                                         const DataFilter& dataFilter, const DataTransferTelemetry& telemetry,
                                         std::chrono::seconds timeout)
    : DataTransferRequest(url, dataFilter, telemetry, timeout) {
    memoryData = data;
}

DataTransferRequest::DataTransferRequest(const std::string& url, const std::map<std::string, std::string>& headers,
                                         std::chrono::seconds timeout)
    : DataTransferRequest(url, DataFilter(), DataTransferTelemetry(), timeout) {
    this->headers = headers;
}

// User info, query and fragment are left out because they can carry credentials. The port appears
// only when the URI names one, so port 8443, path /a and query k=v show as host:8443/a after the
// scheme.
std::string DataTransferRequest::uriToLog() const {
    if (!logRemoteUri) return "Not logging uri for data transfer request";
    std::string shown;
    try {
        const web::uri uri(remoteUri);
        shown = uri.scheme() + "://" + uri.host();
        if (uri.port() > 0) shown += ":" + std::to_string(uri.port());
        shown += uri.path();
    } catch (const web::uri_exception&) {
        // Showing the raw text could leak exactly what the parse was meant to strip.
        shown = "<unparsable uri>";
    }
    return "remoteUri: " + shown;
}

DataTransferRequest DataTransferRequest::redirect(const std::string& location) const {
    DataTransferRequest next(*this);
    // The count is raised before the test: the fifth redirect makes it 5 and passes, the next
    // makes it 6 and throws.
    if (++next.redirectCount > kMaxRedirects) {
        throw too_many_redirects_exception("Too many redirects in data transfer request");
    }
    if (UriUtils::isUrlRelative(location)) {
        // Scheme, host and port come from the current address, path and query from the location:
        // /a?y=2 redirected to /b?x=1 asks the same host for /b?x=1.
        web::uri_builder builder(web::uri(remoteUri).authority());
        builder.append(web::uri(location));
        next.remoteUri = builder.to_string();
    } else {
        next.remoteUri = location;
    }
    return next;
}

}  // namespace network
