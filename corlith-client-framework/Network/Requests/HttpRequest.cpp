/*
 * Holds one REST request together with its state over several attempts: its address, tracking and
 * cancellation ids, retry counters, visited URLs and redirects. The constructor splits the address
 * into a base URL and an action path; after that, a retry is a changed copy made by buildRetry,
 * while redirect changes the record in place. An empty result from getBaseUri is the signal that
 * there is nothing left to send to, and the retry code clears mCurrentUrl to give it. Trust in
 * foreign hosts is asked for in advance by answerTrustedDomains and afterwards just looked up,
 * which also decides the token that requestToken returns.
 */
#include "Network/Requests/HttpRequest.h"

#include <algorithm>
#include <optional>

#include <cpprest/base_uri.h>
#include <cpprest/uri_builder.h>

#include "Base/Random.h"
#include "Core/LogMacros.h"
#include "Core/NetworkPerformanceTimers.h"
#include "Core/TimeUtils.h"
#include "Network/Interfaces/IMicroServices.h"
#include "Network/Interfaces/NetworkExceptions.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Interfaces/RedirectPolicy.h"
#include "Network/Interfaces/RestResponse.h"
#include "Utilities/UriUtils.h"

namespace network {
namespace {

// Limit on client-error, plain and 401 retries taken together; the limits below apply to one kind
// each, and proxy resends are counted apart.
constexpr uint32_t kMaxRetries = 10;
constexpr uint32_t kMaxUnauthorizedRetries = 2;
constexpr uint32_t kMaxClientErrorRetries = 5;
constexpr uint32_t kMaxRequestRetriesWhenCycling = 3;
constexpr uint32_t kMaxProxyAuthenticationResends = 3;
// No retry is planned later than this after the request was made.
constexpr int64_t kRetryWindowMs = 3600000;

const char* const kRedacted = "<redacted>";

// Repeating one of these could apply a change twice when the first attempt reached the server but
// its answer was lost, so buildRetry gives them no plain retry.
bool isUnsafeMethod(HttpMethod method) {
    return method == HttpMethod::Post || method == HttpMethod::Put || method == HttpMethod::Delete ||
           method == HttpMethod::Patch;
}

int64_t identity(const int64_t& value) { return value; }

// `compute(url)` for the last URL this thread asked about with `Tag`, computed again only for
// another URL; a value `keep` refuses is not kept (a URL that does not parse is parsed, and
// logged, every time). For pure functions of the URL only: a caller sends one request after
// another to the same service, and each would parse the same URL again.
template <typename Tag, typename Compute, typename Keep>
auto lastOnThisThread(const std::string& url, Compute compute, Keep keep) {
    using Value = decltype(compute(url));
    // One cache per thread and per Tag, so no lock is needed and the two uses in this file cannot
    // overwrite each other's entry.
    thread_local std::string lastUrl;
    thread_local Value last{};
    thread_local bool known = false;
    if (known && url == lastUrl) return last;
    Value value = compute(url);
    // A refused value also drops the entry held before, since known turns false; the next call
    // computes again even for the earlier URL.
    known = keep(value);
    if (known) {
        lastUrl = url;
        last = value;
    }
    return value;
}

// What a record takes from its default URL: the path and query the action path goes below
// (when the URL parses strictly) and the base URL.
struct DefaultUrlParts {
    bool decomposed = false;
    std::string basePath;
    std::string baseUri;
};

// Declared but not defined, as they do no more than select a cache in lastOnThisThread.
struct DefaultUrlTag;
struct HostNameTag;

}  // namespace

// Seconds to wait, indexed by the number of retries made minus one. The last entry is also the
// fallback in getRetrySleepTimeSeconds, so the list must not become empty.
const std::vector<int64_t> HttpRequest::RetryWaitTimes = {2, 5, 10, 20};

HttpRequest::HttpRequest(const RestRequest& request, std::shared_ptr<IMicroServices> microServices, bool itClient)
    : mMicroServices(std::move(microServices)),
      mRestRequest(request),
      mNetworkPerformanceTimers(std::make_shared<NetworkPerformanceTimers>()),
      mCreationTime(TimeUtils::getNowUTC()) {
    if (mRestRequest.trackingId.empty()) mRestRequest.trackingId = generateTrackingId(itClient);
    // Has to read the request's path before the next line replaces it with the merged action path;
    // merging a second time would put the base path in twice.
    Address address = addressOf(mRestRequest, mMicroServices);
    mRestRequest.path = std::move(address.actionUri);
    mDefaultUrl = std::move(address.defaultUrl);
    mCurrentUrl = std::move(address.currentUrl);
    mCancellationId = corlith::guid::generateGuid();
    // Made by its caller, on the caller's thread: what the predicate says of the request's own URL
    // is asked here, so that neither the request's sending nor its answer's handling waits for it.
    if (mRestRequest.allowRedirectToTrustedDomain) answerTrustedDomains(getBaseUri());
}

HttpRequest::Address HttpRequest::addressOf(const RestRequest& request,
                                            const std::shared_ptr<IMicroServices>& microServices) {
    std::string defaultUrl = request.baseUrl;
    // A base URL given by the caller wins; the service's own URL is looked up just when there is
    // none.
    if (defaultUrl.empty() && microServices) defaultUrl = microServices->getServiceUrl(request.service, "");

    const DefaultUrlParts parts = lastOnThisThread<DefaultUrlTag>(
        defaultUrl,
        [](const std::string& url) {
            DefaultUrlParts made;
            UriUtils::UriDetails details;
            made.decomposed = UriUtils::decomposeUri(url, details);
            if (made.decomposed) {
                made.basePath =
                    details.query.empty() ? details.path : UriUtils::composeUriPath(details.path, details.query);
            }
            made.baseUri = extractBaseUri(url);
            return made;
        },
        [](const DefaultUrlParts& made) { return made.decomposed && !made.baseUri.empty(); });

    Address address;
    // When the default URL does not parse strictly there is no base path to merge with, and the
    // caller's path is used as it stands.
    address.actionUri = parts.decomposed ? UriUtils::mergeActionUri(parts.basePath, request.path) : request.path;
    address.defaultUrl = parts.baseUri;
    // A new record has visited no URL yet.
    address.currentUrl =
        microServices ? microServices->getCurrentServiceUrl(address.defaultUrl, {}) : address.defaultUrl;
    return address;
}

// Drops one trailing slash, because action paths begin with "/" and are appended directly to the
// base.
std::string HttpRequest::extractBaseUri(const std::string& url) {
    std::string base = UriUtils::getBaseAndPathFromUrl(url, true).first;
    if (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

bool HttpRequest::hasHostName(const std::string& url) {
    return lastOnThisThread<HostNameTag>(
        url, [](const std::string& text) { return !UriUtils::getHostnameFromUrl(text, true).empty(); },
        [](bool found) { return found; });
}

std::string HttpRequest::extractActionUri(const std::string& url) {
    std::string action;
    try {
        // Path, query and fragment as the URL gives them, from its leading "/".
        action = web::uri(url).resource().to_string();
    } catch (const web::uri_exception&) {
        // The strict parser refused the text, so the more basic split is used and the caller gets
        // a path instead of an exception.
        action = UriUtils::getBaseAndPathFromUrl(url, true).second;
    }
    if (action == "/") action.clear();
    return action;
}

// Empty in two cases: the record never had a default URL, or a retry cleared mCurrentUrl. Callers
// such as shouldRetry and getNextUrl take both as the end of the attempts.
std::string HttpRequest::getBaseUri() const { return mDefaultUrl.empty() ? std::string() : mCurrentUrl; }

std::string HttpRequest::httpMethodToString() const { return network::httpMethodToString(mRestRequest.method); }

std::string HttpRequest::getCasablancaMethod() const { return network::getCasablancaHttpMethod(mRestRequest.method); }

std::string HttpRequest::getContentType() const { return "application/json"; }

bool HttpRequest::answered(const std::string& url) const {
    // Counts as answered so that the caller's predicate is not asked about an empty URL.
    if (url.empty()) return true;
    for (const TrustedDomainAnswer& answer : mTrustedDomains) {
        if (answer.url == url) return true;
    }
    return false;
}

// Only looks up what answerTrustedDomains has stored and does not call the predicate. A URL not
// asked about yet is therefore reported as not trusted, so the asking has to come first.
bool HttpRequest::allowRedirectToTrustedDomain(const std::string& url) const {
    if (url.empty() || !mRestRequest.allowRedirectToTrustedDomain) return false;
    for (const TrustedDomainAnswer& answer : mTrustedDomains) {
        if (answer.url == url) return answer.trusted;
    }
    return false;
}

// Returns true when nothing is left to ask, also when there is no predicate, and false when an
// answer could not be had here. Answers stored before such a failure stay, so a repeated call asks
// just about the rest.
bool HttpRequest::answerTrustedDomains(const std::string& url, const std::string& other) {
    if (!mRestRequest.allowRedirectToTrustedDomain) return true;
    for (const std::string* asked : {&url, &other}) {
        if (answered(*asked)) continue;
        const std::optional<bool> trusted =
            CallerLane::answerHere(mRestRequest.allowRedirectToTrustedDomain, false, *asked);
        if (!trusted) return false;
        mTrustedDomains.push_back({*asked, *trusted});
    }
    return true;
}

// A token other than HalvoBrumo is returned as set. HalvoBrumo is kept just for a service URL or a
// trusted domain and becomes None elsewhere. The current URL is what is judged, so the answer can
// change after a redirect.
RequestToken HttpRequest::requestToken() const {
    if (mRestRequest.requestToken != RequestToken::HalvoBrumo) return mRestRequest.requestToken;
    const std::string baseUri = getBaseUri();
    if (mMicroServices && mMicroServices->isServiceUrl(baseUri)) return RequestToken::HalvoBrumo;
    if (allowRedirectToTrustedDomain(baseUri)) return RequestToken::HalvoBrumo;
    return RequestToken::None;
}

// A request with its own base URL that is not federated is not attributed to a service, so its
// name is empty.
std::string HttpRequest::getServiceName() const {
    if (!mRestRequest.isFederated && !mRestRequest.baseUrl.empty()) return std::string();
    return mMicroServices ? mMicroServices->getServiceName(mRestRequest.service) : std::string();
}

std::vector<std::string> HttpRequest::getUrls() const { return getNextUrl(*this, {}); }

std::string HttpRequest::getRetryUrl(const std::vector<std::string>& visitedUrls, bool cycle) const {
    // After a redirect the action path is the target's: only the URL the failed attempt went
    // to knows it, the service's other URLs do not.
    if (mRedirectCount > 0) return mCurrentUrl;
    // Without microServices this yields mDefaultUrl every time, so such a request never reaches
    // the cycling below and is not held to kMaxRequestRetriesWhenCycling.
    std::string next = mMicroServices ? mMicroServices->getCurrentServiceUrl(mDefaultUrl, visitedUrls) : mDefaultUrl;
    if (!next.empty()) return next;
    if (!cycle || visitedUrls.empty()) return std::string();
    // Goes round the visited URLs in order. With A and B visited and B current, the end is reached
    // and A comes next; the list is then A, B, A, and since find stops at the first A, B follows.
    auto current = std::find(visitedUrls.begin(), visitedUrls.end(), mCurrentUrl);
    if (current == visitedUrls.end() || std::next(current) == visitedUrls.end()) return visitedUrls.front();
    return *std::next(current);
}

HttpRequest HttpRequest::buildBaseRetry(std::chrono::seconds retryAfter) const {
    HttpRequest retry(*this);
    // mRedirectUrl belongs to the attempt that ended, but mRedirectCount is kept: the redirect
    // limit spans all attempts, and getRetryUrl uses the count to stay on the target.
    retry.mRedirectUrl.clear();
    retry.mRetryAfterSeconds = retryAfter.count();
    const std::string baseUri = getBaseUri();
    if (!baseUri.empty()) retry.mVisitedUrls.push_back(baseUri);
    // The copy shares the timers of its source; new ones keep the phases of two attempts from
    // mixing.
    retry.mNetworkPerformanceTimers = std::make_shared<NetworkPerformanceTimers>();
    return retry;
}

HttpRequest HttpRequest::getRetryRequest(std::chrono::seconds retryAfter) const {
    HttpRequest retry = buildBaseRetry(retryAfter);
    // mCreationTime is carried over from the first attempt, so the hour covers the whole series.
    // After 50 minutes, a wait of 600 seconds gives exactly 3600000 and passes, while 700 seconds
    // gives 3700000 and ends the retries.
    if (TimeUtils::getNowUTC() + retryAfter.count() * 1000 - mCreationTime > kRetryWindowMs) {
        retry.mCurrentUrl.clear();
        return retry;
    }
    ++retry.mRequestRetryCount;
    const std::string next = retry.getRetryUrl(retry.mVisitedUrls, false);
    if (!next.empty()) {
        retry.mCurrentUrl = next;
        return retry;
    }
    // Cycling goes on from the URL this attempt used.
    retry.mCurrentUrl = retry.getRetryUrl(retry.mVisitedUrls, true);
    // The count was raised above, so when a service has no unvisited URL left, retries one and two
    // go out and the third is cleared.
    if (retry.mRequestRetryCount >= kMaxRequestRetriesWhenCycling) retry.mCurrentUrl.clear();
    return retry;
}

HttpRequest HttpRequest::buildRetry(bool is401Retry, bool clientError, std::chrono::seconds retryAfter) const {
    CORLITH_LOG_DEBUG("Building retry, is401Retry:" << (is401Retry ? 1 : 0)
                                                    << ", clientError: " << (clientError ? 1 : 0)
                                                    << ", retryAfterSeconds: " << retryAfter.count());
    HttpRequest retry = buildBaseRetry(retryAfter);
    // Compared before this retry is counted, so ten retries are possible and the eleventh is
    // refused.
    if (retry.mClientRetryCount + retry.mRequestRetryCount + retry.mUnauthorizedRetryCount >= kMaxRetries) {
        retry.mCurrentUrl.clear();
        return retry;
    }
    // Leaves mCurrentUrl as it is: the request goes to the same URL again, at most twice, whatever
    // its method or retry setting.
    if (is401Retry) {
        ++retry.mUnauthorizedRetryCount;
        retry.mIs401Retry = true;
        if (retry.mUnauthorizedRetryCount > kMaxUnauthorizedRetries) retry.mCurrentUrl.clear();
        return retry;
    }
    if (clientError) {
        // Without a redirect a client error moves on to the service's next URL; after one
        // there is no other URL, and sending to the same one again is a plain retry.
        if (mRedirectCount > 0 && (!mRestRequest.isEligibleForRetry || isUnsafeMethod(mRestRequest.method))) {
            retry.mCurrentUrl.clear();
            return retry;
        }
        ++retry.mClientRetryCount;
        // Cycling is allowed here, so a service with a single URL gets the request at that URL
        // again, up to five times.
        retry.mCurrentUrl = getRetryUrl(retry.mVisitedUrls, true);
        if (retry.mClientRetryCount > kMaxClientErrorRetries) retry.mCurrentUrl.clear();
        return retry;
    }
    if (!mRestRequest.isEligibleForRetry || isUnsafeMethod(mRestRequest.method)) {
        retry.mCurrentUrl.clear();
        return retry;
    }
    // Starts again from this record and not from the local retry, which already has the current
    // URL in its visited list and would get it a second time.
    return getRetryRequest(retryAfter);
}

// Builds the retry and throws it away, so the answer follows the same limits as buildRetry itself.
bool HttpRequest::shouldRetry(bool clientError, std::chrono::seconds retryAfter) const {
    return !buildRetry(false, clientError, retryAfter).getBaseUri().empty();
}

int64_t HttpRequest::getRetrySleepTimeSeconds() const {
    if (mRetryAfterSeconds > 0) return mRetryAfterSeconds;
    // Counts no 401 retries, so a request that had just those is at 0 here and takes the longest
    // wait. Otherwise one retry gives 2, two give 5, three give 10, and four or more give 20.
    const size_t retries = mRequestRetryCount + mClientRetryCount;
    const int64_t base =
        (retries == 0 || retries >= RetryWaitTimes.size()) ? RetryWaitTimes.back() : RetryWaitTimes[retries - 1];
    // The random part, bounded by 1 and half the base (1 and 5 for a base of 10), keeps clients
    // that failed together from returning together. A wait stored from retryAfter is returned
    // above without it.
    return base + corlith::rand(1, static_cast<int>(base / 2), true);
}

void HttpRequest::redirect(const std::string& location, bool carryQuery) {
    // Counts up even when it throws. kMaxRedirects hops pass and the next one fails, as in
    // DataTransferRequest::redirect.
    if (mRedirectCount++ >= RedirectPolicy::kMaxRedirects) {
        throw too_many_redirects_exception(toString("Too many redirects in request"));
    }
    std::string redirectUrl = location;
    if (UriUtils::isUrlRelative(location)) {
        const web::uri defaultUri(mDefaultUrl);
        web::uri_builder builder(defaultUri.authority());
        builder.append(location);
        redirectUrl = builder.to_string();
    }
    // Both queries are read before any URL or path is changed: the old one would be lost once path
    // is overwritten, and text that web::uri cannot parse throws while the record still holds its
    // former address.
    const std::string oldQuery = web::uri(mRestRequest.path).query();
    const std::string newQuery = web::uri(redirectUrl).query();

    mRedirectUrl = redirectUrl;
    mCurrentUrl = extractBaseUri(redirectUrl);
    mRestRequest.path = extractActionUri(redirectUrl);
    // The target's own query wins. From "/a?x=1", a redirect to "/b" gives "/b?x=1", while one to
    // "/b?y=2" stays as it is.
    if (carryQuery && !oldQuery.empty() && newQuery.empty()) mRestRequest.path += "?" + oldQuery;
}

HttpRequest HttpRequest::redirectEx(const std::string& location) const {
    HttpRequest redirected(*this);
    redirected.redirect(location);
    return redirected;
}

void HttpRequest::dropCredentials() {
    RedirectPolicy::dropCredentialHeaders(mRestRequest.customHeaders);
    // An explicit None is returned by requestToken before it looks at services or trusted domains,
    // so later retries made from this record stay without a token too.
    mRestRequest.requestToken = RequestToken::None;
}

// Grants three resends and then refuses. Retry copies keep the count, so a new attempt does not
// start it afresh.
bool HttpRequest::countProxyAuthenticationResend() {
    if (mProxyAuthenticationResends >= kMaxProxyAuthenticationResends) return false;
    ++mProxyAuthenticationResends;
    return true;
}

std::string HttpRequest::toString(const std::string& message, const StructuredLog::KeyValues& extra,
                                  bool withTimings) const {
    using StructuredLog::KeyValue;
    const UriLogLevel level = mRestRequest.uriLogLevel;
    const bool logsUrls = level == UriLogLevel::Full;

    // A URL may carry a user name and password (a redirect's location can): they never go
    // into a log line, whatever the level.
    const auto shown = [](const std::string& url) { return UriUtils::withoutUserInfo(url); };
    StructuredLog::LogEntry entry(message);
    // Any level but None shows the base URL here; the path, default and current URLs below need
    // Full.
    entry.add(
        KeyValue("uri", level == UriLogLevel::None ? std::string("Not logging uri for request") : shown(getBaseUri())));
    entry.add(KeyValue("method", httpMethodToString()));
    entry.add(KeyValue("action", logsUrls ? mRestRequest.path : std::string(kRedacted)));
    entry.add(KeyValue("defaultUrl", logsUrls ? shown(mDefaultUrl) : std::string(kRedacted)));
    entry.add(KeyValue("currentUrl", logsUrls ? shown(mCurrentUrl) : std::string(kRedacted)));
    entry.add(KeyValue("retryable", mRestRequest.isEligibleForRetry));
    entry.add(KeyValue("trackingId", mRestRequest.trackingId));
    entry.add(KeyValue("cancellationId", mCancellationId.toString()));
    if (mRequestRetryCount != 0 || mClientRetryCount != 0) {
        entry.add(KeyValue("requestRetryCount", mRequestRetryCount));
        entry.add(KeyValue("clientRetryCount", mClientRetryCount));
        if (logsUrls) {
            std::vector<std::string> visited;
            for (const std::string& url : mVisitedUrls) visited.push_back(shown(url));
            entry.add(KeyValue("visitedUrls", visited));
        }
    }
    if (!mRedirectUrl.empty()) {
        entry.add(KeyValue("redirectUrl", logsUrls ? shown(mRedirectUrl) : std::string(kRedacted)));
    }
    for (const KeyValue& pair : extra) entry.add(pair);
    if (withTimings) {
        // The values are logged without names, so their order is what tells a reader which phase
        // each belongs to.
        const std::vector<int64_t> timings = {mNetworkPerformanceTimers->getTimeForPhase(Phase::DnsLookup),
                                              mNetworkPerformanceTimers->getTimeForPhase(Phase::Connect),
                                              mNetworkPerformanceTimers->getTimeForPhase(Phase::SendRequest),
                                              mNetworkPerformanceTimers->getTimeForPhase(Phase::ReceiveResponse),
                                              mNetworkPerformanceTimers->getTimeForPhase(Phase::ExtractJson),
                                              mNetworkPerformanceTimers->getTimeForPhase(Phase::WaitExtractJson)};
        entry.add(KeyValue("networkTimings", timings, &identity));
    }
    return entry.toString();
}

// Follows the retries that would happen if every attempt failed, sending nothing. It ends when
// buildRetry returns a record without a URL, which kMaxRetries guarantees: a new record yields at
// most 11 entries, the first attempt and ten retries. A method that is not retried yields one.
std::vector<std::string> getNextUrl(const HttpRequest& request, const std::vector<std::string>& urls) {
    const std::string baseUri = request.getBaseUri();
    if (baseUri.empty()) return urls;
    std::vector<std::string> longer(urls);
    longer.push_back(baseUri);
    return getNextUrl(request.buildRetry(false, false, std::chrono::seconds(0)), longer);
}

RestResponse& RestResponse::setEndpointInfo(const HttpRequest& request) {
    return setEndpointInfo(request.getServiceName(), request.getCurrentUrl() + request.getActionUri(),
                           request.getCasablancaMethod());
}

}  // namespace network
