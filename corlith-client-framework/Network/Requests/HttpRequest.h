#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/Guid.h"
#include "Core/StructuredLog.h"
#include "Network/Interfaces/NetworkTypes.h"
#include "Network/Requests/RestRequest.h"

namespace network {

class IMicroServices;
class NetworkPerformanceTimers;

// The request manager's working record of one REST request: where it goes (the default and
// current base URLs and the action path), how it is sent, how it is logged, and what the
// retry and redirect rules count. A value: every continuation, timer and callback holds its
// own copy, used by one thread at a time. Copies keep the tracking id, the cancellation id
// and the creation time, so every attempt of one request is logged, tracked and cancelled
// under the same ids; plain copies share the phase timers, retry records get new ones.
//
// A record returned by a retry builder whose current URL is empty says that no retry may
// be made.
class HttpRequest {
public:
    // Base waits in seconds before the first, second, third and later retries.
    static const std::vector<int64_t> RetryWaitTimes;

    // `microServices` resolves service ids and tells service URLs; null acts as a catalogue
    // that knows no service. `itClient` only chooses the prefix of a generated tracking id.
    HttpRequest(const RestRequest& request, std::shared_ptr<IMicroServices> microServices, bool itClient);

    // Where a record made from `request` sends it, found as the constructor finds it, without
    // the ids and timers of a record of its own.
    struct Address {
        std::string defaultUrl;
        std::string currentUrl;
        std::string actionUri;
        // As getBaseUri: empty when the default URL is empty.
        std::string baseUri() const { return defaultUrl.empty() ? std::string() : currentUrl; }
    };
    static Address addressOf(const RestRequest& request, const std::shared_ptr<IMicroServices>& microServices);
    HttpRequest(const HttpRequest& other) = default;
    HttpRequest& operator=(const HttpRequest& other) = default;
    // Moves too: the continuations that carry a record hand it on rather than copy it.
    HttpRequest(HttpRequest&& other) = default;
    HttpRequest& operator=(HttpRequest&& other) = default;

    // The scheme and authority of a URL (rebuilt, without a trailing "/"); empty when the URL
    // does not parse.
    static std::string extractBaseUri(const std::string& url);
    // Whether a URL names a host (UriUtils::getHostnameFromUrl, strictly).
    static bool hasHostName(const std::string& url);
    // The path, query and fragment of a URL, from its leading "/"; empty for "/".
    static std::string extractActionUri(const std::string& url);

    HttpMethod getMethod() const { return mRestRequest.method; }
    MicroService getEndpoint() const { return mRestRequest.service; }
    const std::string& getActionUri() const { return mRestRequest.path; }
    // Empty when the default URL is empty, else the current URL.
    std::string getBaseUri() const;
    const std::string& getDefaultUrl() const { return mDefaultUrl; }
    const std::string& getCurrentUrl() const { return mCurrentUrl; }
    const std::string& getRedirectUrl() const { return mRedirectUrl; }
    const std::map<std::string, std::string>& getCustomHeaders() const { return mRestRequest.customHeaders; }
    const web::json::value& getJsonPayload() const { return mRestRequest.jsonPayload; }
    const RestRequest::GenericPayload& getGenericPayload() const { return mRestRequest.genericPayload; }
    std::string getTrackingId() const { return mRestRequest.trackingId; }
    const std::string& getTelemetryEventName() const { return mRestRequest.telemetryEventName; }
    std::chrono::seconds getTimeout() const { return mRestRequest.timeout; }
    std::shared_ptr<NetworkPerformanceTimers> getNetworkPerformanceTimers() const { return mNetworkPerformanceTimers; }
    const corlith::guid& cancellationId() const { return mCancellationId; }
    const RestRequest& getRestRequest() const { return mRestRequest; }
    // The request's cipher callback behind its gate (setCipherSuiteHandler); empty without one.
    std::function<void(const std::string&)> cipherSuiteHandler() const { return mCipherSuiteHandler; }
    void setCipherSuiteHandler(std::function<void(const std::string&)> handler) {
        mCipherSuiteHandler = std::move(handler);
    }
    int64_t getCreationTime() const { return mCreationTime; }

    bool is401Retry() const { return mIs401Retry; }
    bool isFederated() const { return mRestRequest.isFederated; }
    bool isEligibleForRetry() const { return mRestRequest.isEligibleForRetry; }
    bool isEligibleForDelayedRetryOnClientError() const { return mRestRequest.isEligibleForDelayedRetryOnClientError; }
    bool isEligibleForProxyPrompt() const { return mRestRequest.isEligibleForProxyPrompt; }
    bool wasDelayedRetryOnClientError() const { return mRestRequest.wasDelayedRetryOnClientError; }
    void setWasDelayedRetryOnClientError(bool value) { mRestRequest.wasDelayedRetryOnClientError = value; }
    bool automaticRetryAfterBearerRefresh() const { return mRestRequest.automaticRetryAfterBearerRefresh; }
    bool verifySSLCertificatePinning() const { return mRestRequest.verifySSLCertificatePinning; }
    bool requestCompressedResponse() const { return mRestRequest.requestCompressedResponse; }
    bool compressRequest() const { return mRestRequest.compressRequest; }
    bool validateCertificates() const { return mRestRequest.validateCertificates; }
    std::string httpMethodToString() const;
    std::string getCasablancaMethod() const;

    // Always "application/json".
    std::string getContentType() const;
    bool shouldAddJsonPayload() const { return mRestRequest.sendsJsonPayload(); }
    bool shouldAddGenericPayload() const { return mRestRequest.sendsGenericPayload(); }
    bool isAcceptableStatusCode(uint16_t status) const { return mRestRequest.isAcceptableStatusCode(status); }
    // Whether `url` lies in a trusted domain, as the caller's predicate answered for this record:
    // false for an empty URL, without a predicate, and for a URL it was not asked about. Reading
    // it never runs caller code; answerTrustedDomains asks.
    bool allowRedirectToTrustedDomain(const std::string& url) const;
    // Whether the predicate has answered for each URL given (empty ones aside): always without one.
    bool trustedDomainsAnswered(const std::string& url, const std::string& other = std::string()) const {
        return !mRestRequest.allowRedirectToTrustedDomain || (answered(url) && answered(other));
    }
    // Asks the predicate about those of the URLs it has not answered for this record, on the
    // calling thread, where caller code may run (the caller's own, making its request, or the
    // ordinary lane); elsewhere asks nothing. Whether all are answered now.
    bool answerTrustedDomains(const std::string& url, const std::string& other = std::string());
    // The request's own token kind when it chose one; otherwise the product's token for a
    // service URL or a trusted domain, and none for any other URL.
    RequestToken requestToken() const;
    // The catalogue's name of the service, unless the request goes to an explicit URL of its
    // own (and is not federated).
    std::string getServiceName() const;
    // Retries after client errors and other automatic retries; 401 repeats are not counted.
    uint32_t getRetryCount() const { return mClientRetryCount + mRequestRetryCount; }
    // Every base URL the request would go through in its automatic retries, first attempt first.
    std::vector<std::string> getUrls() const;

    // The record for the next attempt; its current URL is empty when no retry may be made.
    // At most 10 retries in all, two 401 repeats, five client-error retries, and other
    // retries only for eligible GET, HEAD and OPTIONS requests within an hour of creation.
    HttpRequest buildRetry(bool is401Retry, bool clientError, std::chrono::seconds retryAfter) const;
    bool shouldRetry(bool clientError, std::chrono::seconds retryAfter) const;
    HttpRequest buildBaseRetry(std::chrono::seconds retryAfter) const;
    HttpRequest getRetryRequest(std::chrono::seconds retryAfter) const;
    std::string getRetryUrl(const std::vector<std::string>& visitedUrls, bool cycle) const;
    // The Retry-After value when the server gave one; otherwise the base wait for the retry
    // count with a random spread of up to half of it either way.
    int64_t getRetrySleepTimeSeconds() const;

    // Follows a redirect in place. A relative location is taken against the default URL's
    // authority; a location without a query keeps the old action path's query when
    // `carryQuery` (a query can carry a signed token, so one going to another origin does not
    // take it along). Throws too_many_redirects_exception on the sixth redirect (the count
    // stays raised) and web::uri_exception when the location does not parse.
    void redirect(const std::string& location, bool carryQuery = true);
    HttpRequest redirectEx(const std::string& location) const;
    // After a redirect to an origin that may not see the caller's credentials: the credential
    // headers are dropped and no access token is sent from now on.
    void dropCredentials();
    // A proxy's 407 answered with credentials re-sends the request unchanged; a few such
    // re-sends are allowed, so a proxy that keeps refusing what it is given cannot make the
    // request loop. False once they are used up; otherwise counts one.
    bool countProxyAuthenticationResend();

    // The record as one structured log text: the message, the request's fields (redacted by
    // its URL-logging level), the extra pairs and, when asked, the phase timings.
    std::string toString(const std::string& message, const StructuredLog::KeyValues& extra = {},
                         bool withTimings = false) const;

private:
    struct TrustedDomainAnswer {
        std::string url;
        bool trusted;
    };
    bool answered(const std::string& url) const;

    std::shared_ptr<IMicroServices> mMicroServices;
    RestRequest mRestRequest;
    // The predicate's answers, each URL once: the base URL's, a redirect's target's.
    std::vector<TrustedDomainAnswer> mTrustedDomains;
    std::function<void(const std::string&)> mCipherSuiteHandler;
    std::shared_ptr<NetworkPerformanceTimers> mNetworkPerformanceTimers;
    uint32_t mClientRetryCount = 0;
    uint32_t mRequestRetryCount = 0;
    uint32_t mUnauthorizedRetryCount = 0;
    bool mIs401Retry = false;
    int32_t mRedirectCount = 0;
    uint32_t mProxyAuthenticationResends = 0;
    int64_t mRetryAfterSeconds = 0;
    int64_t mCreationTime = 0;
    std::string mDefaultUrl;
    std::string mCurrentUrl;
    std::string mRedirectUrl;
    std::vector<std::string> mVisitedUrls;
    corlith::guid mCancellationId;
};

// The base URLs of `request` and of its successive retries, appended to `urls`.
std::vector<std::string> getNextUrl(const HttpRequest& request, const std::vector<std::string>& urls);

}  // namespace network
