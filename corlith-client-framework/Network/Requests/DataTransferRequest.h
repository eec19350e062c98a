#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/Guid.h"
#include "Network/Interfaces/CallerFunction.h"
#include "Network/Interfaces/NetworkTypes.h"
#include "Network/Requests/DataTransferTelemetry.h"

namespace network {

class NetworkPerformanceTimers;
class WrittenFileDigest;

// One download or upload for the request manager: where the bytes come from or go to, how
// its HTTP client is configured, what it reports, and the identity under which it can be
// cancelled. A plain value with public fields; nothing validates them. Copies are
// member-wise: a copy (a redirected or re-sent request among them) keeps the cancellation
// id and shares the upload buffer and the phase timers of the request it came from.
struct DataTransferRequest {
    // Transforms each chunk of a body; the flag marks the last chunk. Caller code: the request's
    // gate calls it, in order with the request's callbacks.
    using DataFilter = CallerFunction<std::vector<uint8_t>(const std::vector<uint8_t>&, bool)>;

    // Every constructor generates a new cancellation id and new, empty timers.
    DataTransferRequest(const std::string& url, const DataFilter& dataFilter, const DataTransferTelemetry& telemetry,
                        std::chrono::seconds timeout);
    // A download to, or an upload from, a local file.
    DataTransferRequest(const std::string& url, const std::string& path, const DataFilter& dataFilter,
                        const DataTransferTelemetry& telemetry, std::chrono::seconds timeout);
    // An upload from memory.
    DataTransferRequest(const std::string& url, const std::shared_ptr<std::vector<uint8_t>>& data,
                        const DataFilter& dataFilter, const DataTransferTelemetry& telemetry,
                        std::chrono::seconds timeout);
    // No filter and no telemetry names.
    DataTransferRequest(const std::string& url, const std::map<std::string, std::string>& headers,
                        std::chrono::seconds timeout);

    RequestToken requestToken() const { return token; }
    bool isSplitOverMultipleRequests() const { return bytesPerRequest > 0; }
    std::shared_ptr<NetworkPerformanceTimers> getNetworkPerformanceTimers() const { return performanceTimers; }
    // The record adds nothing to log texts.
    std::string toString(const std::string& text) const { return text; }
    // A transfer has no TrackingID of its own: each exchange gets a fresh one.
    std::string getTrackingId() const { return std::string(); }
    bool wasDelayedRetryOnClientError() const { return false; }
    uint64_t getRetryCount() const { return 0; }
    // The URL as log lines may show it: scheme, host, port and path up to its first ";"
    // only, because query strings, path parameters and user information of transfer URLs
    // can carry signed tokens and session ids. With logRemoteUri off, a fixed text instead.
    std::string uriToLog() const;
    corlith::guid cancellationId() const { return cancellationGuid; }
    // A copy aimed at the redirect target, with one more redirect counted, under the request
    // manager's one redirect rule (RedirectPolicy): the location is resolved against
    // remoteUri, https never leads to http, and a target of another origin that
    // `isTrustedHost` does not vouch for gets neither the access token (the copy's token
    // becomes RequestToken::None) nor the extra headers. Throws too_many_redirects_exception
    // on the sixth redirect of a chain, web::uri_exception when the location does not parse,
    // and redirect_refused_exception when the rule does not follow it. This request is not
    // changed.
    DataTransferRequest redirect(const std::string& location,
                                 const std::function<bool(const std::string& url)>& isTrustedHost = {}) const;

    // Absolute URL of the remote resource.
    std::string remoteUri;
    // The content of an upload from memory.
    std::shared_ptr<std::vector<uint8_t>> memoryData;
    // Target of a download to file, source of an upload from file.
    std::string localPath;
    // A download to file feeds it the SHA-256 of the file, read back as each write lands (when
    // set; shared by the request's copies, so a re-sent request feeds the same one).
    std::shared_ptr<WrittenFileDigest> writtenFileDigest;
    DataFilter dataFilter;
    std::chrono::seconds timeout;
    DataTransferTelemetry telemetry;
    // Extra request headers.
    std::map<std::string, std::string> headers;
    // RequestToken::None sends no access token.
    RequestToken token = RequestToken::HalvoBrumo;
    // Certificate validation of an upload's client; downloads always validate.
    bool validateCertificates = true;
    // Installs the certificate-pinning callback; a download reuses a shared client only
    // when this is on.
    bool checkCertificateChain = true;
    bool eligibleForProxyPrompt = true;
    // Whether the URL may appear in logs and, as host and path, in request telemetry.
    bool logRemoteUri = true;
    // Segment size of an upload split over several requests; 0 or less means one request.
    int64_t bytesPerRequest = 0;
    int32_t redirectCount = 0;
    bool requestCompressedResponse = false;
    std::shared_ptr<NetworkPerformanceTimers> performanceTimers;
    corlith::guid cancellationGuid;
};

}  // namespace network
