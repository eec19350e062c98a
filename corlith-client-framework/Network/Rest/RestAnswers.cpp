// The answers of REST requests: successful ones by content type (JSON parsed where its body
// arrived); for a status outside 200 to 299 the status policy, redirects, the 429 wait, a
// proxy's 407, and the error bodies.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <cpprest/http_client.h>

#include "Core/Assert.h"
#include "Core/NetworkPerformanceTimers.h"
#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "Core/ThreadUtilities.h"
#include "Core/TimeUtils.h"
#include "HttpTransport/HttpText.h"
#include "Network/Clients/SharedClients.h"
#include "Network/Interfaces/HttpMessageHelpers.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/IMicroServices.h"
#include "Network/Interfaces/NetworkExceptions.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Interfaces/NetworkTypes.h"
#include "Network/Interfaces/RedirectPolicy.h"
#include "Network/Interfaces/RequestContext.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Interfaces/TaskContinuations.h"
#include "Network/Proxies/ProxyAuthentication.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/HttpRequest.h"
#include "Network/Rest/LimitedResponseBody.h"
#include "Network/Rest/RestAnswers.h"
#include "Network/Rest/TrustedDomains.h"
#include "Network/Services/NetworkState.h"
#include "Network/Services/RequestServices.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "Network/Telemetry/RequestTelemetry.h"

namespace network {
namespace {

// The number of body bytes the parser consumed; the stream's read position when it keeps one.
uint64_t bytesConsumed(const web::http::http_response& response) {
    try {
        const auto position = response.body().tell();
        if (position != static_cast<decltype(position)>(-1) && position >= 0) return static_cast<uint64_t>(position);
    } catch (const std::exception&) {
    }
    return transport::announcedContentLength(response.headers());
}

// Whether a content type holds `part` (lower case), letter case aside: media types are
// case-insensitive, and a JSON answer typed "Application/JSON" read as some other type came back
// a success with no body and no error.
bool typeHolds(const std::string& contentType, std::string_view part) {
    const auto folded = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t at = 0; at + part.size() <= contentType.size(); ++at) {
        size_t matched = 0;
        while (matched < part.size() && folded(contentType[at + matched]) == part[matched]) ++matched;
        if (matched == part.size()) return true;
    }
    return false;
}

// Whether an answer's body is JSON, for successes and failures alike; its common spelling
// is read without the library (isPlainJson).
bool isJsonType(const std::string& contentType) { return typeHolds(contentType, "application/json"); }

void setTime(const std::shared_ptr<NetworkPerformanceTimers>& timers, PhasePoint point) {
    if (timers) timers->setTime(static_cast<long>(TimeUtils::getSteadyClockNowInMilliSeconds()), point);
}

// The end of the response's body. The task is the transport's own completion, not a
// continuation of it: a continuation would only be done once another pool thread ran it.
pplx::task<utility::size64_t> bodyArrival(const web::http::http_response& response) {
    return pplx::create_task(response._get_impl()->_get_data_available());
}

// A success's body, all of which has arrived (`arrived` ended), taken by `read`. Every content
// type, one that is not read included, comes through here: a body that broke off (cut short, a
// reset, a TLS failure, past the limit) throws its failure, whatever `read` would have made of
// the bytes that came.
template <typename Read>
auto readArrivedBody(const web::http::http_response& response, pplx::task<utility::size64_t>& arrived, Read read) {
    if (!arrived.is_done()) corlith::assertImpl(__FILE__, __LINE__, __func__, "arrived.is_done()", "");
    arrived.get();
    return read(*response._get_impl());
}

// Whether the answer's type is JSON in UTF-8 as the HTTP library's own reading would take it
// without parsing the header again: "application/json" with no parameter or with UTF-8 named.
// Any other spelling (another charset, a JSON type of another name) is left to the library.
bool isPlainJson(const RestResponse::Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (transport::equalsIgnoringCase(name, "Content-Type"))
            return transport::equalsIgnoringCase(value, "application/json") ||
                   transport::equalsIgnoringCase(value, "application/json; charset=utf-8");
    }
    return false;
}

// The body parsed once all of it has arrived; the parse alone is timed on `timers` (when
// given) as the extraction's work, so the rest of the extraction counts as waiting. A body that
// broke off, or does not parse, throws. `headers` are the response's: the common type is read
// here as the library would (an empty body is a null value, the bytes are parsed as UTF-8).
web::json::value parseArrivedBody(const web::http::http_response& response, pplx::task<utility::size64_t>& arrived,
                                  const RestResponse::Headers& headers,
                                  const std::shared_ptr<NetworkPerformanceTimers>& timers) {
    const bool plainJson = isPlainJson(headers);
    return readArrivedBody(response, arrived, [&timers, plainJson](web::http::details::http_msg_base& body) {
        setTime(timers, PhasePoint::ExtractJsonWorkStart);
        web::json::value value;
        if (plainJson && body.instream()) {
            auto bytes = body.instream().streambuf();
            std::string text(bytes.in_avail(), '\0');
            if (!text.empty()) {
                uint8_t* into = reinterpret_cast<uint8_t*>(&text[0]);
                auto* limited = dynamic_cast<LimitedResponseBody*>(bytes.get_base().get());
                size_t taken = limited ? limited->takeAvailable(into, text.size()) : 0;
                if (taken == 0) taken = bytes.getn(into, text.size()).get();
                text.resize(taken);
                value = web::json::value::parse(text);
            }
        } else {
            value = body._extract_json(false);
        }
        setTime(timers, PhasePoint::ExtractJsonWorkEnd);
        return value;
    });
}

// How a success's body that is not JSON is taken, by its content type.
enum class BodyReading { Bytes, CharsetText, Text, Unread };

BodyReading bodyReadingOf(const std::string& contentType) {
    if (typeHolds(contentType, "*/*")) return BodyReading::Bytes;
    if (typeHolds(contentType, "text/")) return BodyReading::CharsetText;
    if (typeHolds(contentType, "/xml") || typeHolds(contentType, "application/pem-certificate-chain") ||
        typeHolds(contentType, "application/octet-stream"))
        return BodyReading::Text;
    return BodyReading::Unread;
}

// The answer of a success whose body is not JSON and has arrived: bytes, text, or (a type not
// read) an empty text. A body that broke off throws its failure.
template <typename Request>
RestResponse bodyAnswer(const std::string& contentType, const web::http::http_response& response,
                        const Request& request) {
    const BodyReading reading = bodyReadingOf(contentType);
    pplx::task<utility::size64_t> arrived = bodyArrival(response);
    return readArrivedBody(response, arrived, [&](web::http::details::http_msg_base& body) {
        if (reading == BodyReading::Bytes) {
            const std::vector<unsigned char> bytes = body._extract_vector();
            RestResponse answer(response.status_code(), request.getTrackingId(), request.getNetworkPerformanceTimers(),
                                std::vector<uint8_t>(bytes.begin(), bytes.end()));
            answer.setBodySize(bytes.size());
            return answer;
        }
        std::string text;
        if (reading == BodyReading::CharsetText) text = body.extract_string(false);
        if (reading == BodyReading::Text) text = body.extract_utf8string(true);
        RestResponse answer(response.status_code(), request.getTrackingId(), request.getNetworkPerformanceTimers(),
                            text);
        answer.setBodySize(text.size());
        return answer;
    });
}

// Runs `handle(answers, arrived)` once the body's arrival has ended, with the answers held
// meanwhile: at once when the body came with its head, otherwise on a completion thread served
// first, as the head was, not behind callers' held callbacks (callbacks that wait for another
// request could hold every ordinary completion thread, and this answer, its time-out too, would
// wait behind them). A continuation naming no scheduler could land on the HTTP library's own
// pool, a single thread one waiting callback holds. Nothing leaves it: the task library would
// end the process.
template <typename Handle>
void whenBodyArrived(pplx::task<utility::size64_t> arrived, std::shared_ptr<RestAnswers> self, Handle handle) {
    auto run = [self = std::move(self), handle = std::move(handle)](pplx::task<utility::size64_t> done) {
        try {
            handle(*self, done);
        } catch (...) {
        }
    };
    if (arrived.is_done()) {
        run(arrived);
    } else {
        whenEnded(arrived, std::move(run));
    }
}

// What a body that could not be read ends in: its failure code and error text, each cause
// logged through `log`. Called from inside a catch handler; `unknownWhat` is logged for an
// exception that is no std::exception, which `known` then says.
struct UnreadableBody {
    int code = 0;
    std::string errorText;
    bool known = true;
};

// The failure a body that could not be read ends in; one past the limit keeps the status it
// came with.
RestResponse unreadableAnswer(const UnreadableBody& unreadable, uint16_t status) {
    RestResponse answer = RestResponse::connectionError(unreadable.code, false);
    if (unreadable.code == RestResponse::kResponseTooLargeErrorCode) answer.httpStatusCode(status);
    return answer;
}

template <typename Log>
UnreadableBody describeUnreadableBody(const Log& log, const char* unknownWhat) {
    try {
        throw;
    } catch (const web::json::json_exception& e) {
        log(std::string("JSON exception when parsing json: ") + e.what());
        return {toCode(RequestManagerError::InvalidJson), std::string("JsonException: ") + e.what(), true};
    } catch (const response_too_large_exception& e) {
        log(e.what());
        return {RestResponse::kResponseTooLargeErrorCode, e.what(), true};
    } catch (const std::exception& e) {
        log(std::string("Generic exception when reading the body: ") + e.what());
        return {toCode(RequestManagerError::HandlingFailed), std::string("GenericException: ") + e.what(), true};
    } catch (...) {
        log(unknownWhat);
        return {toCode(RequestManagerError::HandlingFailed), "GenericException", false};
    }
}

// A success whose body could not be read (`unreadable`), whatever its content type, answers
// that failure, never a success; reported unless it is of no known kind or the network went
// away meanwhile.
template <typename Request>
void answerUnreadableBody(RequestTelemetry& telemetry, const Request& request, const UnreadableBody& unreadable,
                          uint16_t status, bool disconnected, const RestResponseFunction& callback) {
    RestResponse failed = unreadableAnswer(unreadable, status);
    failed.setErrorText(unreadable.errorText).setTrackingId(request.getTrackingId());
    failed.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers());
    failed.setDisconnected(disconnected).setEndpointInfo(request);
    if (unreadable.known && !disconnected)
        telemetry.reportFailure(request, unreadable.code, true, unreadable.errorText);
    RestAnswers::invokeResponseCallback(callback, failed);
}

std::optional<std::string> optionalHeader(const web::http::http_headers& headers, const char* name) {
    auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

std::optional<std::chrono::seconds> retryAfterOf(const web::http::http_response& response) {
    const std::optional<std::string> value = optionalHeader(response.headers(), "Retry-After");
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

RestAnswers::RestAnswers(std::shared_ptr<const RequestServices> services)
    : ILogContext(services->logContext), mServices(std::move(services)) {}

void RestAnswers::invokeResponseCallback(const RestResponseFunction& callback, const RestResponse& response) {
    try {
        callback(response);
    } catch (const std::exception& e) {
        CORLITH_LOG_WARN("Exception thrown in error callback: " << e.what());
    } catch (...) {
        CORLITH_LOG_WARN("Unknown exception thrown in error callback.");
    }
}

bool RestAnswers::shouldRetry(const RestResponse& response, const HttpRequest& request) {
    return response.shouldRetry() && request.shouldRetry(response.clientError(), response.retryAfterSeconds()) &&
           !response.sslError();
}

template <typename Request>
void RestAnswers::handleHttpSuccessResponse(const std::string& contentType, const web::http::http_response& response,
                                            const Request& request, RestResponseFunction callback,
                                            JsonTextCallback jsonTextCallback, int64_t startTime,
                                            const corlith::source::location& location) {
    const bool disconnected = mServices->network->wasDisconnectedSince(startTime);
    if (isJsonType(contentType)) {
        startJsonResponse(response, request, std::move(callback), std::move(jsonTextCallback), startTime, disconnected,
                          location);
        return;
    }
    // A body still arriving is read in a continuation of its arrival: this pool thread does not
    // wait for it (the library's own wait would need another pool thread).
    pplx::task<utility::size64_t> arrived = bodyArrival(response);
    if (!arrived.is_done()) {
        whenEnded(arrived, [self = shared_from_this(), contentType, response, request, callback = std::move(callback),
                            disconnected](pplx::task<utility::size64_t> done) {
            dropOutcome(done);  // read again, and its failure met, by answerArrivedBody
            self->answerArrivedBody(contentType, response, request, callback, disconnected);
        });
        return;
    }
    answerArrivedBody(contentType, response, request, callback, disconnected);
}

template <typename Request>
void RestAnswers::answerArrivedBody(const std::string& contentType, const web::http::http_response& response,
                                    const Request& request, const RestResponseFunction& callback, bool disconnected) {
    RestResponse answer;
    UnreadableBody unreadable;
    try {
        answer = bodyAnswer(contentType, response, request);
    } catch (...) {
        unreadable = describeUnreadableBody([&](const std::string& what) { HRM_LOG_ERROR(request.toString(what)); },
                                            "Unknown exception when reading the body");
    }
    if (unreadable.code != 0) {
        answerUnreadableBody(*mServices->telemetry, request, unreadable, response.status_code(), disconnected,
                             callback);
        return;
    }
    answer.httpHeaders(headerPairs(response.headers()));
    answer.setWasDelayedRetryOnClientError(request.wasDelayedRetryOnClientError());
    answer.setEndpointInfo(request);
    answer.setDisconnected(disconnected);
    callLoggingExceptions([&] { callback(answer); });
}

template <typename Request>
void RestAnswers::startJsonResponse(const web::http::http_response& response, const Request& request,
                                    RestResponseFunction callback, JsonTextCallback jsonTextCallback, int64_t startTime,
                                    bool disconnected, const corlith::source::location& location) {
    const std::shared_ptr<NetworkPerformanceTimers> timers = request.getNetworkPerformanceTimers();
    const std::string trackingId = request.getTrackingId();
    std::string errorText;
    try {
        RestResponse::Headers headers = headerPairs(response.headers());
        setTime(timers, PhasePoint::ExtractJsonStart);
        pplx::task<utility::size64_t> arrived = bodyArrival(response);
        // A small body has arrived with the head: it is parsed here, where the head was
        // handled, and nothing of the request is copied for later. Nothing leaves: the
        // callback has been called by then.
        if (arrived.is_done()) {
            try {
                finishJsonResponse(arrived, response, request, std::move(headers), trackingId, callback,
                                   jsonTextCallback, startTime, location);
            } catch (...) {
            }
            return;
        }
        whenBodyArrived(arrived, shared_from_this(),
                        [callback, jsonTextCallback, request, headers = std::move(headers), trackingId, location,
                         startTime, response](RestAnswers& self, pplx::task<utility::size64_t>& done) {
                            ThreadUtilities::ScopedThreadName threadName(location);
                            self.finishJsonResponse(done, response, request, headers, trackingId, callback,
                                                    jsonTextCallback, startTime, location);
                        });
        return;
    } catch (const std::exception& e) {
        HRM_LOG_ERROR(request.toString(std::string("Generic exception when creating json parser task: ") + e.what()));
        errorText = std::string("GenericException: ") + e.what();
    } catch (...) {
        HRM_LOG_ERROR(request.toString("Generic exception when creating json parser task"));
        errorText = "GenericException";
    }
    RestResponse failed = RestResponse::connectionError(toCode(RequestManagerError::JsonParseNotStarted), false);
    failed.setTrackingId(trackingId).setErrorText(errorText).setNetworkPerformanceTimers(timers);
    failed.setEndpointInfo(request).setDisconnected(disconnected);
    invokeResponseCallback(callback, failed);
}

template <typename Request>
void RestAnswers::finishJsonResponse(pplx::task<utility::size64_t>& arrived, const web::http::http_response& response,
                                     const Request& request, RestResponse::Headers headers,
                                     const std::string& trackingId, const RestResponseFunction& callback,
                                     const JsonTextCallback& jsonTextCallback, int64_t startTime,
                                     const corlith::source::location&) {
    const bool disconnected = mServices->network->wasDisconnectedSince(startTime);
    const std::shared_ptr<NetworkPerformanceTimers> timers = request.getNetworkPerformanceTimers();

    const auto logError = [&](const std::string& what) { HRM_LOG_ERROR(request.toString(what)); };
    RestResponse answer;
    UnreadableBody unreadable;
    try {
        web::json::value value = parseArrivedBody(response, arrived, headers, timers);
        setTime(timers, PhasePoint::ExtractJsonEnd);
        answer = RestResponse(std::move(value), trackingId, 200, timers, false, false);
        answer.setBodySize(bytesConsumed(response));
        answer.httpHeaders(std::move(headers));
        answer.setWasDelayedRetryOnClientError(request.wasDelayedRetryOnClientError());
        answer.setEndpointInfo(request);
        answer.retryCount(request.getRetryCount());
    } catch (...) {
        unreadable = describeUnreadableBody(logError, "Unknown exception when parsing the json");
    }
    if (unreadable.code != 0) {
        answerUnreadableBody(*mServices->telemetry, request, unreadable, response.status_code(), disconnected,
                             callback);
        return;
    }

    if constexpr (std::is_same_v<Request, HttpRequest>)
        mServices->outstanding->setNetworkIOComplete(request.cancellationId());
    try {
        callback(answer);
        if (jsonTextCallback) jsonTextCallback(answer.json().serialize());
    } catch (const std::exception& e) {
        HRM_LOG_ERROR(request.toString(
            std::string("Generic exception when invoking lambda with the parsed out json: ") + e.what()));
        mServices->telemetry->reportFailure(request, toCode(RequestManagerError::CallbackFailed), true,
                                            std::string("GenericException: ") + e.what());
    } catch (...) {
        HRM_LOG_ERROR(request.toString("Unknown exception when invoking lambda with the parsed out json"));
        mServices->telemetry->reportFailure(request, toCode(RequestManagerError::CallbackFailed), true, std::string());
    }
}

template void RestAnswers::handleHttpSuccessResponse<HttpRequest>(const std::string&, const web::http::http_response&,
                                                                  const HttpRequest&, RestResponseFunction,
                                                                  JsonTextCallback, int64_t,
                                                                  const corlith::source::location&);
template void RestAnswers::handleHttpSuccessResponse<DataTransferRequest>(const std::string&,
                                                                          const web::http::http_response&,
                                                                          const DataTransferRequest&,
                                                                          RestResponseFunction, JsonTextCallback,
                                                                          int64_t, const corlith::source::location&);

// --- Unsuccessful answers ---

void RestAnswers::handleHttpNotSuccessResponse(const HttpRequest& request, const web::http::http_response& response,
                                               const HttpClientPtr& client, RestResponseFunction callback,
                                               Resend resend, JsonTextCallback jsonTextCallback, int64_t sendTime,
                                               const corlith::source::location& location) {
    const uint16_t status = response.status_code();
    HRM_LOG_DEBUG("Status code: " << status << " " << (response.body().is_valid() ? 1 : 0) << " "
                                  << request.getTrackingId() << " startTime: " << sendTime);

    if (status >= 500 && status <= 504) {
        HRM_LOG_ERROR(request.toString("Received HTTP 50X"));
        // Told before the caller hears of it, so that a caller that tries again at once finds
        // the catalogue already moved on.
        const bool waitGiven = retryAfterOf(response).has_value();
        if (status == 502 || status == 504 || (status == 503 && !waitGiven))
            mServices->telemetry->notifyEndpointFailure(request);
        mServices->telemetry->reportRequest(request.getRestRequest(), 0, RequestStatus::Failed,
                                            resultOf(status, request));
        handleJsonNotSuccessBody(request, response, std::move(callback), std::move(jsonTextCallback), true, true,
                                 sendTime, location);
        return;
    }
    if (status == 301 || status == 302 || status == 307 || status == 308) {
        handleRedirect(request, response, std::move(callback), resend, sendTime, location);
        return;
    }
    if (status == 429) {
        if (const std::optional<std::chrono::seconds> wait = retryAfterOf(response)) {
            RestResponse limited = RestResponse::retriableHttpError(status);
            limited.setTrackingId(request.getTrackingId()).setRetryAfter(*wait);
            limited.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers()).setEndpointInfo(request);
            invokeResponseCallback(callback, limited);
            return;
        }
        HRM_LOG_DEBUG("Received too many requests response but no Retry-After header found.");
        mServices->telemetry->reportRequest(request.getRestRequest(), 0, RequestStatus::Failed,
                                            resultOf(status, request));
        handleJsonNotSuccessBody(request, response, std::move(callback), std::move(jsonTextCallback), true, false,
                                 sendTime, location);
        return;
    }
    if (status == 407) {
        handleProxyAuthRequired(request, response, client, std::move(callback), std::move(resend), sendTime, location);
        return;
    }
    mServices->telemetry->reportRequest(request.getRestRequest(), 0, RequestStatus::Failed, resultOf(status, request));
    handleJsonNotSuccessBody(request, response, std::move(callback), std::move(jsonTextCallback), false, false,
                             sendTime, location);
}

// --- Redirects ---

bool RestAnswers::isServiceOrTrustedUrl(const HttpRequest& request, const std::string& url, std::string& unanswered) {
    const std::string base = HttpRequest::extractBaseUri(url);
    if (base.empty()) return false;
    if (mServices->microServices && mServices->microServices->isServiceUrl(base)) return true;
    if (!request.trustedDomainsAnswered(base)) unanswered = base;
    return request.allowRedirectToTrustedDomain(base);
}

void RestAnswers::handleRedirect(const HttpRequest& request, const web::http::http_response& response,
                                 RestResponseFunction callback, const Resend& resend, int64_t sendTime,
                                 const corlith::source::location& location) {
    const uint16_t status = response.status_code();
    const std::optional<std::string> target = optionalHeader(response.headers(), "location");
    if (!target || target->find_first_not_of(" \t") == std::string::npos) {
        HRM_LOG_WARN("Received temporary redirect, but found no location in header. " << status);
        handleJsonNotSuccessBody(request, response, std::move(callback), nullptr, true, false, sendTime, location);
        return;
    }

    std::string unanswered;
    const RedirectPolicy::Decision decision = RedirectPolicy::evaluate(
        request.getBaseUri() + request.getActionUri(), *target, [this, &request, &unanswered](const std::string& url) {
            return isServiceOrTrustedUrl(request, url, unanswered);
        });
    if (!unanswered.empty() && decision.follow && resend) {
        // Whether the target may see the request's credentials is the caller's predicate's to
        // say: the redirect is decided again where it is asked.
        TrustedDomains::answerThen(mServices->end, request, unanswered, std::string(),
                                   [self = shared_from_this(), response, callback, resend, sendTime,
                                    location](const std::shared_ptr<const HttpRequest>& answered) {
                                       self->handleRedirect(*answered, response, callback, resend, sendTime, location);
                                   });
        return;
    }
    if (!decision.follow || !resend) {
        // The redirect is the answer: nothing is sent where the policy does not allow it.
        HRM_LOG_WARN(
            request.toString("Redirect not followed: " + decision.refusal, {{"statusCode", static_cast<int>(status)}}));
        mServices->telemetry->reportRequest(request.getRestRequest(), 0, RequestStatus::Failed,
                                            resultOf(status, request));
        handleJsonNotSuccessBody(request, response, std::move(callback), nullptr, false, false, sendTime, location);
        return;
    }

    HttpRequest next(request);
    // Throws too_many_redirects_exception on the sixth redirect of the request.
    next.redirect(decision.url, decision.sameOrigin);
    if (!decision.keepCredentials) next.dropCredentials();
    HRM_LOG_DEBUG(next.toString("Following redirect", {{"statusCode", static_cast<int>(status)},
                                                       {"sameOrigin", decision.sameOrigin},
                                                       {"credentialsKept", decision.keepCredentials}}));
    resend(next);
}

// --- A proxy's 407 ---

void RestAnswers::handleProxyAuthRequired(const HttpRequest& request, const web::http::http_response& response,
                                          const HttpClientPtr& client, RestResponseFunction callback, Resend resend,
                                          int64_t sendTime, const corlith::source::location&) {
    const uint16_t status = response.status_code();
    std::string proxyAddress;
    bool proxyNotConfigured = true;
    bool hadCredentials = false;
    if (client) {
        const web::web_proxy& proxy = client->client_config().proxy();
        proxyAddress = proxy.address().to_string();
        proxyNotConfigured = !proxy.is_specified() || proxyAddress.empty() || proxyAddress == "/";
        hadCredentials = !proxy.credentials().username().empty();
    }
    const bool hasTimedOut =
        TimeUtils::getNowUTC() - sendTime > static_cast<int64_t>(effectiveTimeout(request.getTimeout()).count()) * 1000;
    const bool isEligible = request.isEligibleForProxyPrompt();

    if (proxyNotConfigured || hasTimedOut || !isEligible) {
        HRM_LOG_WARN("Received 407 but not prompting. proxyNotConfigured:" << flag(proxyNotConfigured)
                                                                           << ", hasTimedOut:" << flag(hasTimedOut)
                                                                           << ", isEligible:" << flag(isEligible));
        RestResponse refused = RestResponse::httpError(status);
        refused.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers())
            .setTrackingId(request.getTrackingId());
        refused.setEndpointInfo(request);
        mServices->telemetry->reportRequest(request.getRestRequest(), 0, RequestStatus::Failed, refused.result());
        invokeResponseCallback(callback, refused);
        return;
    }

    // The new attempt must build its client afresh, with the credentials the proxy manager
    // holds by then.
    mServices->clients->clearSharedHTTPClients();
    mServices->telemetry->countProxyAuthenticationRequired(CORLITH_LOCATION);
    const std::optional<std::string> challenge = optionalHeader(response.headers(), "Proxy-Authenticate");
    HRM_LOG_DEBUG("Proxy: " << proxyAddress << " requires user authentication.");

    std::shared_ptr<RequestContext> context = mServices->outstanding->getRequestContext(request.cancellationId());
    std::function<void(bool)> answer = [context, request, proxyAddress, challenge, callback, resend,
                                        self = shared_from_this()](bool credentialsAvailable) {
        self->finishProxyAuthentication(credentialsAvailable, request, proxyAddress, challenge.value_or(""),
                                        challenge.has_value(), callback, resend);
    };
    const WaitingRequest waiting{request.cancellationId(),
                                 [callback]() { invokeResponseCallback(callback, RestResponse::cancelledRequest()); }};
    auto refused = [self = shared_from_this(), request, challenge, callback] {
        if (challenge)
            self->mServices->telemetry->reportFailure(request, toCode(RequestManagerError::ProxyPromptRefused), false,
                                                      std::string(), 0, *challenge);
        RestResponse refusal = RestResponse::systemError(toCode(RequestManagerError::ProxyPromptRefused), false);
        refusal.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers())
            .setTrackingId(request.getTrackingId());
        refusal.setEndpointInfo(request);
        self->mServices->telemetry->reportRequest(request.getRestRequest(), 0, RequestStatus::Failed, refusal.result());
        invokeResponseCallback(callback, refusal);
    };
    mServices->proxies->askForProxyCredentials(proxyAddress, challenge.value_or(""), hadCredentials, waiting,
                                               std::move(answer), std::move(refused), CORLITH_LOCATION);
}

void RestAnswers::finishProxyAuthentication(bool credentialsAvailable, const HttpRequest& request,
                                            const std::string& proxyAddress, const std::string& proxyAuthenticate,
                                            bool hadChallenge, const RestResponseFunction& callback,
                                            const Resend& resend) {
    if (credentialsAvailable && resend) {
        HttpRequest next(request);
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
        mServices->telemetry->reportFailure(request, toCode(RequestManagerError::NoProxyCredentials), false,
                                            std::string(), 0, proxyAuthenticate);
    RestResponse failed = RestResponse::systemError(toCode(RequestManagerError::NoProxyCredentials), false);
    failed.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers()).setTrackingId(request.getTrackingId());
    failed.setEndpointInfo(request);
    mServices->telemetry->reportRequest(request.getRestRequest(), 0, RequestStatus::Failed, failed.result());
    invokeResponseCallback(callback, failed);
}

// --- Error bodies ---

void RestAnswers::handleJsonNotSuccessBody(const HttpRequest& request, const web::http::http_response& response,
                                           RestResponseFunction callback, JsonTextCallback jsonTextCallback,
                                           bool retriable, bool reportAlways, int64_t sendTime,
                                           const corlith::source::location&) {
    const uint16_t status = response.status_code();
    HRM_LOG_WARN("Reporting telemetry for error: " << status);
    const std::string trackingId = request.getTrackingId();
    const RestResponse::Headers headers = headerPairs(response.headers());
    // A server that names its wait is heard, whatever the status that carries it.
    std::chrono::seconds retryAfter(0);
    if (retriable) {
        auto found = response.headers().find("Retry-After");
        if (found != response.headers().end()) retryAfter = parseRetryAfter(found->second).value_or(retryAfter);
    }

    if (isJsonType(response.headers().content_type())) {
        // Keeps the request registered, and cancellable, while its body is read.
        std::shared_ptr<RequestContext> context = mServices->outstanding->getRequestContext(request.cancellationId());
        const corlith::source::location where = CORLITH_LOCATION;
        whenBodyArrived(bodyArrival(response), shared_from_this(),
                        [context, request, response, status, headers, retryAfter, callback, jsonTextCallback, retriable,
                         reportAlways, sendTime, where](RestAnswers& self, pplx::task<utility::size64_t>& arrived) {
                            self.finishJsonErrorBody(arrived, response, request, status, headers, retryAfter, callback,
                                                     jsonTextCallback, retriable, reportAlways, sendTime, where);
                        });
        return;
    }

    HRM_LOG_WARN(request.toString("Status Code Received", {{"statusCode", static_cast<int>(status)}}));
    RestResponse failed = retriable ? RestResponse::retriableHttpError(status) : RestResponse::httpError(status);
    failed.setDisconnected(mServices->network->wasDisconnectedSince(sendTime)).setTrackingId(trackingId);
    failed.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers()).setEndpointInfo(request);
    failed.httpHeaders(headers);
    if (retriable) failed.setRetryAfter(retryAfter);
    if (!shouldRetry(failed, request))
        mServices->telemetry->reportFailure(request, status, reportAlways, std::string());
    invokeResponseCallback(callback, failed);
}

void RestAnswers::finishJsonErrorBody(pplx::task<utility::size64_t>& arrived, const web::http::http_response& response,
                                      const HttpRequest& request, uint16_t status, const RestResponse::Headers& headers,
                                      std::chrono::seconds retryAfter, const RestResponseFunction& callback,
                                      const JsonTextCallback& jsonTextCallback, bool retriable, bool reportAlways,
                                      int64_t sendTime, const corlith::source::location& location) {
    ThreadUtilities::ScopedThreadName threadName(location);
    const bool disconnected = mServices->network->wasDisconnectedSince(sendTime);
    const std::string trackingId = request.getTrackingId();
    const std::shared_ptr<NetworkPerformanceTimers> timers = request.getNetworkPerformanceTimers();

    const auto logError = [&](const std::string& what) { HRM_LOG_ERROR(request.toString(what)); };
    RestResponse failed;
    UnreadableBody unreadable;
    try {
        web::json::value body = parseArrivedBody(response, arrived, headers, nullptr);
        // The server answered: no disconnection is claimed for what it said.
        failed = RestResponse(std::move(body), trackingId, status, timers, retriable, false);
        failed.httpHeaders(headers);
        failed.setWasDelayedRetryOnClientError(request.wasDelayedRetryOnClientError());
        failed.setEndpointInfo(request);
        if (retriable) failed.setRetryAfter(retryAfter);
        mServices->telemetry->reportFailure(request, status, reportAlways, failed.errorText(), failed.errorCode());
    } catch (...) {
        unreadable = describeUnreadableBody(logError, "Unknown exception when parsing json");
    }
    if (unreadable.code != 0) {
        RestResponse answer = unreadableAnswer(unreadable, status);
        answer.setErrorText(unreadable.errorText).setTrackingId(trackingId).setNetworkPerformanceTimers(timers);
        answer.setEndpointInfo(request).setDisconnected(disconnected);
        invokeResponseCallback(callback, answer);
        mServices->telemetry->reportFailure(request, status, reportAlways, std::string());
        return;
    }
    // One guarded block: after a callback that threw, the body callback is not called either.
    try {
        callback(failed);
        if (jsonTextCallback) jsonTextCallback(failed.json().serialize());
    } catch (const std::exception& e) {
        HRM_LOG_ERROR(request.toString(std::string("Generic exception when invoking lambda: ") + e.what()));
    } catch (...) {
        HRM_LOG_ERROR(request.toString("Unknown exception when invoking lambda"));
    }
}

}  // namespace network
