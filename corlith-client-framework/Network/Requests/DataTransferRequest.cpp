/*
 * Builds the record of one download or upload, gives its URL in a form fit for logs, and derives
 * the record for the next hop of a redirect. The constructors all end in the first one, which
 * makes the cancellation id and the timers. A redirect works on a copy and throws when the hop is
 * not allowed, so a caller either gets a complete new record or keeps the old one as it was.
 */
#include "Network/Requests/DataTransferRequest.h"

#include <cpprest/base_uri.h>

#include "Base/StringUtils.h"
#include "Core/NetworkPerformanceTimers.h"
#include "Network/Interfaces/NetworkExceptions.h"
#include "Network/Interfaces/RedirectPolicy.h"
#include "Network/Interfaces/RestResponse.h"

namespace network {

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
    // Assigned in the body because a constructor that delegates cannot also initialise members.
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

std::string DataTransferRequest::uriToLog() const {
    if (!logRemoteUri) return "Not logging uri for data transfer request";
    std::string shown;
    try {
        const web::uri uri(remoteUri);
        const std::string path = uri.path();
        shown = uri.scheme() + "://" + uri.host();
        if (uri.port() > 0) shown += ":" + std::to_string(uri.port());
        // Without a ";" find returns npos and the whole path is kept; "/a/b;sid=1/c" becomes
        // "/a/b".
        shown += path.substr(0, path.find(';'));
    } catch (const web::uri_exception&) {
        // Showing the raw text could leak exactly what the parse was meant to strip.
        shown = "<unparsable uri>";
    }
    return "remoteUri: " + shown;
}

DataTransferRequest DataTransferRequest::redirect(const std::string& location,
                                                  const std::function<bool(const std::string&)>& isTrustedHost) const {
    DataTransferRequest next(*this);
    // The copy counts first and compares afterwards, so exactly kMaxRedirects hops pass and the
    // next one throws. The count travels with each copy, which is how it covers the whole chain.
    if (++next.redirectCount > RedirectPolicy::kMaxRedirects) {
        throw too_many_redirects_exception("Too many redirects in data transfer request");
    }
    // A location that is no URI reference at all fails as such, before the rule judges it.
    (void)web::uri(StringUtils::trim(location));
    const RedirectPolicy::Decision decision = RedirectPolicy::evaluate(remoteUri, location, isTrustedHost);
    // Has to come before decision.url is used, as a refused decision carries a refusal and no
    // target to follow.
    if (!decision.follow) throw redirect_refused_exception(decision.refusal);
    next.remoteUri = decision.url;
    // Clears all extra headers, not just those known to carry credentials. Later hops copy this
    // record, so a chain that leads back to the first origin does not regain them.
    if (!decision.keepCredentials) {
        next.token = RequestToken::None;
        next.headers.clear();
    }
    return next;
}

// The response's overload for a transfer sits with the transfer's record, which the response's
// own folder cannot see: a transfer names only the URL it went to.
RestResponse& RestResponse::setEndpointInfo(const DataTransferRequest& request) {
    return setEndpointInfo(endpoint(), request.remoteUri, method());
}

}  // namespace network
