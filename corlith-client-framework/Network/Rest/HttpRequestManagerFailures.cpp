// Answers of REST requests with a status outside 200 to 299: the status policy, redirects, the
// 429 wait and a proxy's 407.

#include <optional>

#include <cpprest/http_client.h>

#include "Core/Result.h"
#include "Core/TimeUtils.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/IMicroServices.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Interfaces/RedirectPolicy.h"
#include "Network/Interfaces/RequestContext.h"
#include "Network/Interfaces/RequestManagerError.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Rest/HttpRequest.h"
#include "Network/Rest/RestResponse.h"

namespace network {
namespace {

std::optional<std::string> headerValue(const web::http::http_headers& headers, const char* name) {
    auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

// Empty both when the header is missing and when parseRetryAfter finds no wait in it, so the
// branches below treat an unreadable header like an absent one.
std::optional<std::chrono::seconds> retryAfterOf(const web::http::http_response& response) {
    const std::optional<std::string> value = headerValue(response.headers(), "Retry-After");
    if (!value) return std::nullopt;
    return parseRetryAfter(*value);
}

corlith::Result resultOf(uint16_t status, const HttpRequest& request) {
    corlith::Result result = corlith::Result::BuildResultFromStatusCode(status);
    result.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers());
    return result;
}

const char* flag(bool value) { return value ? "1" : "0"; }

}  // namespace

// Picks one way to end the request by its status: 500 to 504, four redirect codes, 429 and 407
// have their own branch, and the rest, such as 304, 404 or 505, end as failures that are not
// retriable. Each branch must return, since callback may have been moved away in it.
void HttpRequestManager::handleHttpNotSuccessResponse(const HttpRequest& request,
                                                      const web::http::http_response& response,
                                                      const HttpClientPtr& client, RestResponseCallback callback,
                                                      Resend resend, JsonTextCallback jsonTextCallback,
                                                      int64_t sendTime, const corlith::source::location& location) {
    const uint16_t status = response.status_code();
    HRM_LOG_DEBUG("Status code: " << status << " " << (response.body().is_valid() ? 1 : 0) << " "
                                  << request.getTrackingId() << " startTime: " << sendTime);

    if (status >= 500 && status <= 504) {
        HRM_LOG_ERROR(request.toString("Received HTTP 50X"));
        // Told before the caller hears of it, so that a caller that tries again at once finds
        // the catalogue already moved on.
        const bool waitGiven = retryAfterOf(response).has_value();
        // 502, 504 and a 503 without a usable wait count against the endpoint. A 503 with one says
        // when to come back, and 500 and 501 leave the endpoint alone.
        if (status == 502 || status == 504 || (status == 503 && !waitGiven)) notifyEndpointFailure(request);
        reportRequestTelemetry(request.getRestRequest(), 0, RequestStatus::Failed, resultOf(status, request));
        // The two flags are retriable and reportAlways: a 50X may be tried again, and its failure
        // report is made with reportAlways set.
        handleJsonNotSuccessBody(request, response, std::move(callback), std::move(jsonTextCallback), true, true,
                                 sendTime, location);
        return;
    }
    if (status == 301 || status == 302 || status == 307 || status == 308) {
        handleRedirect(request, response, std::move(callback), resend, sendTime, location);
        return;
    }
    if (status == 429) {
        // With a usable wait the answer is built from the head alone: the body is not read, and
        // the caller gets a retriable error carrying the wait.
        if (const std::optional<std::chrono::seconds> wait = retryAfterOf(response)) {
            RestResponse limited = RestResponse::retriableHttpError(status);
            limited.setTrackingId(request.getTrackingId()).setRetryAfter(*wait);
            limited.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers()).setEndpointInfo(request);
            invokeResponseCallback(callback, limited);
            return;
        }
        HRM_LOG_DEBUG("Received too many requests response but no Retry-After header found.");
        reportRequestTelemetry(request.getRestRequest(), 0, RequestStatus::Failed, resultOf(status, request));
        // Still retriable: handleJsonNotSuccessBody looks for the same header, finds no wait and
        // passes on 0 seconds, and a JSON body still reaches the caller.
        handleJsonNotSuccessBody(request, response, std::move(callback), std::move(jsonTextCallback), true, false,
                                 sendTime, location);
        return;
    }
    if (status == 407) {
        handleProxyAuthRequired(request, response, client, std::move(callback), std::move(resend), sendTime, location);
        return;
    }
    reportRequestTelemetry(request.getRestRequest(), 0, RequestStatus::Failed, resultOf(status, request));
    handleJsonNotSuccessBody(request, response, std::move(callback), std::move(jsonTextCallback), false, false,
                             sendTime, location);
}

// --- Redirects ---

bool HttpRequestManager::isServiceOrTrustedUrl(const HttpRequest& request, const std::string& url) {
    const std::string base = HttpRequest::extractBaseUri(url);
    if (base.empty()) return false;
    return (mMicroServices && mMicroServices->isServiceUrl(base)) || request.allowRedirectToTrustedDomain(base);
}

// Ends a redirect in one of three ways: without a target it is a retriable failure, when refused
// it is a final one, and when allowed a changed copy of the request goes to resend and callback is
// left uncalled.
void HttpRequestManager::handleRedirect(const HttpRequest& request, const web::http::http_response& response,
                                        RestResponseCallback callback, const Resend& resend, int64_t sendTime,
                                        const corlith::source::location& location) {
    const uint16_t status = response.status_code();
    const std::optional<std::string> target = headerValue(response.headers(), "location");
    // A header of nothing but blanks and tabs counts as missing, so the policy is not asked about
    // an empty target.
    if (!target || target->find_first_not_of(" \t") == std::string::npos) {
        HRM_LOG_WARN("Received temporary redirect, but found no location in header. " << status);
        handleJsonNotSuccessBody(request, response, std::move(callback), nullptr, true, false, sendTime, location);
        return;
    }

    // The policy gets the address just asked and the raw header value. The lambda borrows this and
    // request, so it must not be kept beyond this call.
    const RedirectPolicy::Decision decision = RedirectPolicy::evaluate(
        request.getBaseUri() + request.getActionUri(), *target,
        [this, &request](const std::string& url) { return isServiceOrTrustedUrl(request, url); });
    // An empty resend leaves nothing to send the next request with, so even an allowed redirect
    // then becomes the answer.
    if (!decision.follow || !resend) {
        // The redirect is the answer: nothing is sent where the policy does not allow it.
        HRM_LOG_WARN(
            request.toString("Redirect not followed: " + decision.refusal, {{"statusCode", static_cast<int>(status)}}));
        reportRequestTelemetry(request.getRestRequest(), 0, RequestStatus::Failed, resultOf(status, request));
        handleJsonNotSuccessBody(request, response, std::move(callback), nullptr, false, false, sendTime, location);
        return;
    }

    HttpRequest next(request);
    // Throws too_many_redirects_exception on the sixth redirect of the request.
    next.redirect(decision.url, decision.sameOrigin);
    // Must come before resend, or credentials the policy does not let through would go to the new
    // address.
    if (!decision.keepCredentials) next.dropCredentials();
    HRM_LOG_DEBUG(next.toString("Following redirect", {{"statusCode", static_cast<int>(status)},
                                                       {"sameOrigin", decision.sameOrigin},
                                                       {"credentialsKept", decision.keepCredentials}}));
    resend(next);
}

// --- A proxy's 407 ---

void HttpRequestManager::handleProxyAuthRequired(const HttpRequest& request, const web::http::http_response& response,
                                                 const HttpClientPtr& client, RestResponseCallback callback,
                                                 Resend resend, int64_t sendTime, const corlith::source::location&) {
    // Decides whether to ask for proxy credentials. A refusal ends in a plain 407; otherwise the
    // request waits for the prompt's answer, which arrives in finishProxyAuthentication.
    const uint16_t status = response.status_code();
    std::string proxyAddress;
    // Stays true without a client, so a 407 with no known proxy does not lead to a prompt.
    bool proxyNotConfigured = true;
    bool hadCredentials = false;
    if (client) {
        const web::web_proxy& proxy = client->client_config().proxy();
        proxyAddress = proxy.address().to_string();
        // The library prints an empty URI as "/", so that counts as no address, like an empty
        // text.
        proxyNotConfigured = !proxy.is_specified() || proxyAddress.empty() || proxyAddress == "/";
        hadCredentials = !proxy.credentials().username().empty();
    }
    // A timeout count of 30 gives a limit of 30000: at exactly 30000 after sendTime a prompt is
    // still possible, at 30001 it is not. The cast comes first so that the product is made in 64
    // bits.
    const bool hasTimedOut =
        TimeUtils::getNowUTC() - sendTime > static_cast<int64_t>(request.getTimeout().count()) * 1000;
    const bool isEligible = request.isEligibleForProxyPrompt();

    // One reason is enough to refuse. The caller then gets the 407 itself as an HTTP error, and
    // the shared clients stay as they are.
    if (proxyNotConfigured || hasTimedOut || !isEligible) {
        HRM_LOG_WARN("Received 407 but not prompting. proxyNotConfigured:" << flag(proxyNotConfigured)
                                                                           << ", hasTimedOut:" << flag(hasTimedOut)
                                                                           << ", isEligible:" << flag(isEligible));
        RestResponse refused = RestResponse::httpError(status);
        refused.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers())
            .setTrackingId(request.getTrackingId());
        refused.setEndpointInfo(request);
        reportRequestTelemetry(request.getRestRequest(), 0, RequestStatus::Failed, refused.result());
        invokeResponseCallback(callback, refused);
        return;
    }

    // The new attempt must build its client afresh, with the credentials the proxy manager
    // holds by then.
    clearSharedHTTPClients();
    countProxyAuthenticationRequired(CORLITH_LOCATION);
    const std::optional<std::string> challenge = headerValue(response.headers(), "Proxy-Authenticate");
    HRM_LOG_DEBUG("Proxy: " << proxyAddress << " requires user authentication.");

    // Held by answer, so the request stays registered for as long as the prompt keeps that
    // function.
    std::shared_ptr<RequestContext> context = mOutstanding->getRequestContext(request.cancellationId());
    // The prompt may be answered much later, so it holds the manager weakly: if the manager is
    // gone by then, the answer is dropped without a callback. alive keeps the manager in existence
    // while self is used.
    std::weak_ptr<HttpRequestManager> weakSelf = weak_from_this();
    HttpRequestManager* self = this;
    std::function<void(bool)> answer = [context, request, proxyAddress, challenge, callback, resend, weakSelf,
                                        self](bool credentialsAvailable) {
        if (std::shared_ptr<HttpRequestManager> alive = weakSelf.lock()) {
            self->finishProxyAuthentication(credentialsAvailable, request, proxyAddress, challenge.value_or(""),
                                            challenge.has_value(), callback, resend);
        }
    };
    // True means the prompt has taken the request over and answer is left to finish it; the code
    // below runs when it was not taken.
    if (askForProxyCredentials(proxyAddress, challenge.value_or(""), hadCredentials, std::move(answer),
                               CORLITH_LOCATION)) {
        return;
    }
    // This report carries the proxy's challenge, so it is sent when there was one; the request
    // telemetry below goes out either way.
    if (challenge)
        reportFailureTelemetry(request, toCode(RequestManagerError::ProxyPromptRefused), false, std::string(), 0,
                               *challenge);
    RestResponse refused = RestResponse::systemError(toCode(RequestManagerError::ProxyPromptRefused), false);
    refused.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers()).setTrackingId(request.getTrackingId());
    refused.setEndpointInfo(request);
    reportRequestTelemetry(request.getRestRequest(), 0, RequestStatus::Failed, refused.result());
    invokeResponseCallback(callback, refused);
}

void HttpRequestManager::finishProxyAuthentication(bool credentialsAvailable, const HttpRequest& request,
                                                   const std::string& proxyAddress,
                                                   const std::string& proxyAuthenticate, bool hadChallenge,
                                                   const RestResponseCallback& callback, const Resend& resend) {
    if (credentialsAvailable && resend) {
        HttpRequest next(request);
        // Counted on the copy that is sent, so the count travels with the request from attempt to
        // attempt. A refusal here ends the loop with a proxy that keeps answering 407, and falls
        // through to the same failure as missing credentials.
        if (next.countProxyAuthenticationResend()) {
            HRM_LOG_DEBUG(request.toString("Retrying request against proxy: " + proxyAddress +
                                           " with user supplied proxy credentials."));
            resend(next);
            return;
        }
        HRM_LOG_WARN(request.toString("The proxy " + proxyAddress + " keeps refusing the credentials it was sent"));
    }
    HRM_LOG_DEBUG(request.toString("Failed to retrieve proxy credentials"));
    if (hadChallenge)
        reportFailureTelemetry(request, toCode(RequestManagerError::NoProxyCredentials), false, std::string(), 0,
                               proxyAuthenticate);
    RestResponse failed = RestResponse::systemError(toCode(RequestManagerError::NoProxyCredentials), false);
    failed.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers()).setTrackingId(request.getTrackingId());
    failed.setEndpointInfo(request);
    reportRequestTelemetry(request.getRestRequest(), 0, RequestStatus::Failed, failed.result());
    invokeResponseCallback(callback, failed);
}

}  // namespace network
