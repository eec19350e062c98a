// The REST request path: from httpRestRequest to the transport hook, the
// web-request continuation that turns the transport's answer into a RestResponse, and the
// REST response continuation that applies the completion policy.

#include <cerrno>
#include <exception>
#include <iterator>
#include <system_error>

#include <cpprest/http_client.h>

#include "Base/StringUtils.h"
#include "Core/Assert.h"
#include "Core/NetworkClientErrors.h"
#include "Core/NetworkPerformanceTimers.h"
#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "Core/ThreadUtilities.h"
#include "Core/TimeUtils.h"
#include "HttpTransport/HttpText.h"
#include "HttpTransport/ProxyAuthentication.h"
#include "HttpTransport/RequestPhase.h"
#include "Network/Clients/CommonHeaders.h"
#include "Network/Clients/SharedClients.h"
#include "Network/Dns/DnsCacheService.h"
#include "Network/Interfaces/HttpMessageHelpers.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/IMicroServices.h"
#include "Network/Interfaces/NetworkErrorClassification.h"
#include "Network/Interfaces/NetworkExceptions.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Interfaces/RequestContext.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Interfaces/TaskContinuations.h"
#include "Network/Proxies/ProxyAuthentication.h"
#include "Network/Requests/HttpRequest.h"
#include "Network/Rest/LimitedResponseBody.h"
#include "Network/Rest/RestAnswers.h"
#include "Network/Rest/RestRequestPath.h"
#include "Network/Rest/RestRetries.h"
#include "Network/Rest/TrustedDomains.h"
#include "Network/Services/HttpTransportHooks.h"
#include "Network/Services/ManagerEnd.h"
#include "Network/Services/NetworkState.h"
#include "Network/Services/RequestServices.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "Network/Tasks/TokenRefreshes.h"
#include "Network/Telemetry/RequestTelemetry.h"
#include "Utilities/UriUtils.h"

namespace network {

struct RestRequestPath::WebRequestState {
    std::string trackingId;
    HttpClientPtr client;
    RestResponseFunction callback;
    RestAnswers::Resend resend;
    // The attempt's one record, shared with the answer's callback.
    std::shared_ptr<const HttpRequest> sent;
    const HttpRequest& request;
    std::shared_ptr<RestRequestPath> path;
    int64_t sendTime;
    corlith::source::location location;
    uint64_t payloadSize;
    // Where the answer's body is received, bounded by the limit of a REST answer.
    std::shared_ptr<LimitedResponseBody> body;
};

namespace {

// Records the transport's phases of a request as the request's phase points.
transport::performance_tracker phaseRecorder(const std::shared_ptr<NetworkPerformanceTimers>& timers) {
    static constexpr PhasePoint kPoints[] = {
        PhasePoint::DnsLookupStart,       PhasePoint::DnsLookupEnd,       PhasePoint::ConnectStart,
        PhasePoint::ConnectEnd,           PhasePoint::SendRequestStart,   PhasePoint::SendRequestEnd,
        PhasePoint::ReceiveResponseStart, PhasePoint::ReceiveResponseEnd, PhasePoint::ExtractJsonStart,
        PhasePoint::ExtractJsonEnd,       PhasePoint::Phase9Start,        PhasePoint::Phase9End,
        PhasePoint::RequestQueuedStart,   PhasePoint::RequestQueuedEnd,
    };
    return [timers](transport::request_phase phase) {
        if (!timers) return;
        const auto index = static_cast<size_t>(phase);
        const PhasePoint point = index < std::size(kPoints) ? kPoints[index] : PhasePoint::None;
        timers->setTime(static_cast<long>(TimeUtils::getSteadyClockNowInMilliSeconds()), point);
    };
}

// Every request ends in exactly one callback. One attempt ends once: with its answer, or by
// handing the request over to a new attempt (a followed redirect, a proxy's 407 answered with
// credentials). The paths that could both end one attempt (a handler that answered and then
// failed, a hook that attached its continuation and then threw) share this flag, and a
// second ending is only logged.
class AttemptEnd {
public:
    RestResponseFunction guard(RestResponseFunction callback) const {
        return [ended = mEnded, callback = std::move(callback)](const RestResponse& response) {
            if (ended->exchange(true)) {
                CORLITH_LOG_WARN("A second answer for one request was dropped: " << response);
                return;
            }
            callback(response);
        };
    }
    // The hand-over of the attempt to a new one, which answers `callerCallback` itself.
    RestAnswers::Resend handOver(std::shared_ptr<RestRequestPath> path, RestResponseFunction callerCallback,
                                 const corlith::source::location& location) const {
        return [ended = mEnded, path = std::move(path), callerCallback = std::move(callerCallback),
                location](const HttpRequest& next) {
            if (ended->exchange(true)) {
                CORLITH_LOG_WARN("A request whose attempt already ended was not sent again");
                return;
            }
            path->httpRestRequest(next, callerCallback, location);
        };
    }

private:
    std::shared_ptr<std::atomic<bool>> mEnded = std::make_shared<std::atomic<bool>>(false);
};

// Request bodies go out uncompressed: the product's gzip of request bodies reports failure on
// this platform, and the caller's server is then sent what it would accept anyway.
bool gzipRequestBody(const std::string&, std::vector<unsigned char>&) { return false; }

bool isFinalAnswer(const RestResponse&) { return true; }

}  // namespace

RestRequestPath::RestRequestPath(std::shared_ptr<const RequestServices> services, std::shared_ptr<RestAnswers> answers,
                                 std::shared_ptr<RestRetries> retries)
    : ILogContext(services->logContext),
      mServices(std::move(services)),
      mAnswers(std::move(answers)),
      mRetries(std::move(retries)) {}

// --- Step 1 and 2 ---

corlith::guid RestRequestPath::httpRestRequest(const RestRequest& restRequest, const RestResponseCallback& callback,
                                               const corlith::source::location& location) {
    if (mServices->network->isShutdown()) {
        RestAnswers::invokeResponseCallback(CallerGate::onlyCallUntilManagerEnds(mServices->end, callback),
                                            RestResponse::cancelledRequest());
        return corlith::guid();
    }
    std::shared_ptr<HttpRequest> request =
        std::make_shared<HttpRequest>(restRequest, mServices->microServices, mServices->itClient);
    RestResponseFunction answer;
    if (restRequest.cipherSuiteHandler) {
        // Its cipher callback and its final answer go through its one CallerCalls, in order.
        auto calls = std::make_shared<CallerCalls>(mServices->end);
        request->setCipherSuiteHandler(CallerGate::untilManagerEnds(calls, restRequest.cipherSuiteHandler));
        answer = CallerGate::untilManagerEnds(std::move(calls), callback, &isFinalAnswer);
    } else {
        // Its final answer is its only call of caller code: nothing to keep in order.
        answer = CallerGate::onlyCallUntilManagerEnds(mServices->end, callback);
    }
    // Cancellable from the moment the id is handed out, whatever step the request takes.
    std::shared_ptr<RequestContext> context = mServices->outstanding->registerNewRequest(request->cancellationId());
    send(request, sharedCallback(untilFinalAnswer(std::move(context), std::move(answer))), location);
    return request->cancellationId();
}

RestResponseFunction RestRequestPath::sharedCallback(RestResponseFunction callback) {
    // The caller's callback wrapped in the request's gates is a chain of functions, each holding
    // the next: every copy on the way through an attempt would copy the whole chain.
    return [held = std::make_shared<const RestResponseFunction>(std::move(callback))](const RestResponse& response) {
        (*held)(response);
    };
}

RestResponseFunction RestRequestPath::untilFinalAnswer(std::shared_ptr<RequestContext> context,
                                                       RestResponseFunction callback) {
    return [outstanding = mServices->outstanding, context = std::move(context),
            callback = std::move(callback)](const RestResponse& response) {
        outstanding->releaseOutstandingRequest(context);
        // A cancel that answered true stands, even against an answer that was on its way.
        const bool cancellation =
            response.errorHappened() &&
            (response.errorCode() == ECANCELED || response.errorCode() == RestResponse::kCancelledErrorCode);
        if (context->isCancelled() && !cancellation) {
            callback(RestResponse::cancelledRequest());
            return;
        }
        callback(response);
    };
}

void RestRequestPath::httpRestRequest(const HttpRequest& request, const RestResponseFunction& callback,
                                      const corlith::source::location& location) {
    send(std::make_shared<const HttpRequest>(request), callback, location);
}

void RestRequestPath::send(const std::shared_ptr<const HttpRequest>& sent, const RestResponseFunction& callback,
                           const corlith::source::location& location) {
    const HttpRequest& request = *sent;
    if (mServices->network->isShutdown()) {
        HRM_LOG_DEBUG("Already shutdown, skip request");
        RestAnswers::invokeResponseCallback(callback, RestResponse::cancelledRequest());
        return;
    }
    HRM_LOG_DEBUG(request.toString("Making HTTP request"));

    const std::shared_ptr<IMicroServices>& microServices = mServices->microServices;
    const std::string hostUri =
        microServices ? microServices->getCurrentServiceUrl(request.getBaseUri(), {}) : request.getBaseUri();
    if (hostUri.empty()) {
        corlith::assertImpl(__FILE__, __LINE__, __func__, "!hostUri.empty()", "");
        HRM_LOG_ERROR(request.toString("EmptyHostUri"));
        callback(RestResponse::buildEmptyUrlError());
        return;
    }
    if (!HttpRequest::hasHostName(hostUri)) {
        corlith::assertImpl(__FILE__, __LINE__, __func__, "!hostName.empty()", "");
        HRM_LOG_ERROR(request.toString("EmptyHostName"));
        callback(RestResponse::buildEmptyUrlError());
        return;
    }
    if (!request.trustedDomainsAnswered(request.getBaseUri(), hostUri)) {
        // A URL the request met after it was made (a retry's, a redirect's target): its token
        // and its client wait for the caller's predicate, asked where caller code runs.
        TrustedDomains::answerThen(mServices->end, request, request.getBaseUri(), hostUri,
                                   [path = shared_from_this(), hostUri, callback,
                                    location](const std::shared_ptr<const HttpRequest>& answered) {
                                       path->sendTo(answered, hostUri, callback, location);
                                   });
        return;
    }
    sendTo(sent, hostUri, callback, location);
}

void RestRequestPath::sendTo(const std::shared_ptr<const HttpRequest>& sent, const std::string& hostUri,
                             const RestResponseFunction& callback, const corlith::source::location& location) {
    const HttpRequest& request = *sent;
    HttpRequestConfig settings(hostUri, request.validateCertificates(), request.verifySSLCertificatePinning(), false,
                               request.getTimeout(), request.requestToken(),
                               request.allowRedirectToTrustedDomain(hostUri), request.requestCompressedResponse(),
                               mServices->http2Enabled(), nullptr, request.cipherSuiteHandler());
    settings.tokenOrigin = request.getDefaultUrl();

    auto continuation = [path = shared_from_this(), sent, callback, location](HttpClientPtr client) {
        path->_httpRestRequest(sent, client, callback, location);
    };
    const WaitingRequest waiting{request.cancellationId(), [callback]() {
                                     RestAnswers::invokeResponseCallback(callback, RestResponse::cancelledRequest());
                                 }};
    // Only a request with both checks rides a kept client; every other one gets its own.
    if (settings.validateCertificates && settings.verifySSLCertificatePinning) {
        mServices->clients->sharedHttpClient(settings, waiting, std::move(continuation), location);
    } else {
        mServices->clients->createNewSharedHttpClient(settings, waiting, std::move(continuation), location);
    }
}

// --- Step 3 ---

void RestRequestPath::_httpRestRequest(const std::shared_ptr<const HttpRequest>& sent, const HttpClientPtr& client,
                                       const RestResponseFunction& callback,
                                       const corlith::source::location& location) {
    const HttpRequest& request = *sent;
    if (mServices->network->isShutdown()) {
        HRM_LOG_DEBUG("Already shutdown, skip request");
        RestAnswers::invokeResponseCallback(callback, RestResponse::cancelledRequest());
        return;
    }
    if (!client) {
        corlith::assertImpl(__FILE__, __LINE__, __func__, "client", "");
        HRM_LOG_ERROR("Don't have an http client.");
        if (mServices->network->connectedSince() <= 0) {
            callback(RestResponse::disconnectedError());
        } else {
            callback(RestResponse::systemError(toCode(RequestManagerError::NoHttpClient), true)
                         .setErrorText("Don't have an http client."));
        }
        return;
    }
    if (!mServices->refreshes->isCredentialed(request.requestToken())) {
        HRM_LOG_WARN("Unable to make http request, we are unauthenticated.");
        callback(RestResponse::connectionError(toCode(RequestManagerError::NotAuthenticated), true));
        return;
    }
    const std::string proxyAddress = client->client_config().proxy().address().to_string();
    if (mServices->proxies->isProxyPromptOpen(proxyAddress)) {
        HRM_LOG_WARN("Unable to make http request, proxy authentication is being prompted.");
        callback(RestResponse::connectionError(toCode(RequestManagerError::ProxyPromptRefused), true));
        return;
    }

    std::shared_ptr<RequestContext> context =
        mServices->outstanding->createOutstandingRequest(request.cancellationId());
    if (context->isCancelled()) {
        HRM_LOG_DEBUG(request.toString("Cancelled before it was sent"));
        RestAnswers::invokeResponseCallback(callback, RestResponse::cancelledRequest());
        return;
    }
    // The answer's callback is copied on its way through the attempt: it holds the record by
    // pointer, so those copies do not copy the record, and the attempt's state holds the same one.
    RestResponseFunction onResponse = [context, sent, proxyAddress, callback, path = shared_from_this(),
                                       location](const RestResponse& response) {
        path->handleRestResponse(*sent, proxyAddress, callback, response, location);
    };
    _httpWebRequest(context, sent, client, std::move(onResponse), callback, location);
}

// --- Step 4 ---

void RestRequestPath::_httpWebRequest(const std::shared_ptr<RequestContext>& context,
                                      const std::shared_ptr<const HttpRequest>& sent, const HttpClientPtr& client,
                                      RestResponseFunction callback, RestResponseFunction callerCallback,
                                      const corlith::source::location& location) {
    const HttpRequest& request = *sent;
    if (!client) corlith::assertImpl(__FILE__, __LINE__, __func__, "httpClient", "");
    const AttemptEnd attempt;
    RestResponseFunction answer = attempt.guard(std::move(callback));
    const std::shared_ptr<RestRequestPath> path = shared_from_this();
    RestAnswers::Resend resend = attempt.handOver(path, std::move(callerCallback), location);
    if (mServices->network->isShutdown()) {
        RestAnswers::invokeResponseCallback(answer, RestResponse::cancelledRequest());
        return;
    }
    const std::string trackingId = StringUtils::toCorlithString(request.getTrackingId());
    const std::shared_ptr<NetworkPerformanceTimers> timers = request.getNetworkPerformanceTimers();
    RestResponse failed;
    // Once made, it holds the attempt's callback: a copy would copy every callback it wraps.
    std::shared_ptr<WebRequestState> state;
    try {
        web::http::http_request message(request.getCasablancaMethod());
        message.set_request_uri(web::uri(request.getActionUri()));
        const uint64_t payloadSize = setRestPayload(message, request);
        mServices->headers->addCommonHeaders(message, trackingId, request.verifySSLCertificatePinning(),
                                             request.getCustomHeaders(), true);
        transport::set_performance_tracker(message, phaseRecorder(timers));
        std::shared_ptr<LimitedResponseBody> body = overrideable::g_restResponseBodyFunc(mServices->restResponseLimit);
        message.set_response_stream(Concurrency::streams::streambuf<uint8_t>(body).create_ostream());

        state = std::make_shared<WebRequestState>(WebRequestState{trackingId, client, std::move(answer),
                                                                  std::move(resend), sent, *sent, path,
                                                                  TimeUtils::getNowUTC(), location, payloadSize, body});
        HttpResponseCompletion continuation = [state](pplx::task<web::http::http_response> task) {
            // Once the manager has ended (and cancelled it) the request ends here, quietly.
            if (state->path->mServices->end->ended()) {
                dropOutcome(task);
                return;
            }
            state->path->handleWebResponse(state, task);
        };
        overrideable::g_casablancaHttpRequestFunc(client, message, context->cancellationSource(), request,
                                                  std::move(continuation));
        return;
    } catch (const web::uri_exception&) {
        HRM_LOG_WARN(request.toString("Failed to create URI object, error code = " +
                                      std::to_string(toCode(RequestManagerError::BadUrl))));
        failed = RestResponse::connectionError(toCode(RequestManagerError::BadUrl), true);
        failed.setErrorText("Failed to create URI object");
    } catch (const std::exception& e) {
        HRM_LOG_WARN(request.toString("Failed to create HTTP client for URI " + request.getBaseUri() + " " + e.what()));
        failed = RestResponse::retriableGeneralError(toCode(RequestManagerError::HandlingFailed), false);
        failed.setErrorText(std::string("GenericException: ") + e.what());
    } catch (...) {
        HRM_LOG_WARN(request.toString("Failed to create HTTP client for URI " + request.getBaseUri()));
        failed = RestResponse::retriableGeneralError(toCode(RequestManagerError::HandlingFailed), false);
        failed.setErrorText("Unknown Casablanca exception");
    }
    // Whatever was thrown, the answer names the request it ends.
    failed.setTrackingId(trackingId).setNetworkPerformanceTimers(timers);
    failed.setEndpointInfo(request);
    RestAnswers::invokeResponseCallback(state ? state->callback : answer, failed);
    mServices->telemetry->reportRequest(request.getRestRequest(), 0, RequestStatus::Failed, failed.result());
}

uint64_t RestRequestPath::setRestPayload(web::http::http_request& message, const HttpRequest& request) {
    if (!request.shouldAddJsonPayload()) {
        if (!request.shouldAddGenericPayload()) return 0;
        const RestRequest::GenericPayload& payload = request.getGenericPayload();
        setBodyBytes(message, payload.body, payload.contentType);
        return payload.body.size();
    }
    std::string json = request.getJsonPayload().serialize();
    if (request.compressRequest() && !json.empty()) {
        const std::shared_ptr<NetworkPerformanceTimers> timers = request.getNetworkPerformanceTimers();
        std::vector<unsigned char> compressed;
        timers->setTime(TimeUtils::getSteadyClockNowInMilliSeconds(), PhasePoint::CompressRequestFirst);
        const bool gzipped = gzipRequestBody(json, compressed);
        timers->setTime(TimeUtils::getSteadyClockNowInMilliSeconds(), PhasePoint::CompressRequestEnd);
        if (gzipped && !compressed.empty()) {
            HRM_LOG_DEBUG("Send request with compressed body: compression ratio: "
                          << std::to_string(static_cast<float>(compressed.size()) / json.size()));
            message.headers().add("Content-Encoding", "gzip");
            message.headers().add("Content-Type", "application/json");
            message.set_body(std::move(compressed));
            // Telemetry's payload size counts only a body sent as it is.
            return 0;
        }
        HRM_LOG_ERROR(
            "Request body gzip compression failed ! Fallback to send uncompressed request "
            "body. Payload size: "
            << json.size());
    }
    const uint64_t payloadSize = json.size();
    setBodyBytes(message, json, "application/json");
    return payloadSize;
}

// --- The web-request continuation ---

void RestRequestPath::handleWebResponse(const std::shared_ptr<WebRequestState>& shared,
                                        pplx::task<web::http::http_response>& task) {
    const WebRequestState& state = *shared;
    ThreadUtilities::ScopedThreadName threadName(state.location);
    const bool disconnected = mServices->network->wasDisconnectedSince(state.sendTime);
    // The answer's status, once its head came: a body that passes the limit while the answer is
    // handled fails with it.
    uint16_t status = 0;
    try {
        if (!task.is_done()) corlith::assertImpl(__FILE__, __LINE__, __func__, "responseTask.is_done()", "");
        web::http::http_response response = task.get();
        status = response.status_code();
        mServices->proxies->recordProxyAuthScheme(transport::proxy_auth_scheme(response),
                                                  state.client->client_config());
        // Past the limit, announced or already refused by the body buffer (a body that came with
        // its head was written, and failed, before this ran): the answer ends here with its
        // status, whatever the status says of retrying.
        if (transport::announcedContentLength(response.headers()) > state.body->limit() || state.body->refused()) {
            state.body->refuse();
            answerTooLarge(state, status, disconnected);
            return;
        }
        // The body is read back from the buffer it is received into. One the transport closed
        // with a failure of the body reports that failure, not the closed buffer.
        if (!state.body->can_read() && state.body->exception()) std::rethrow_exception(state.body->exception());
        response._get_impl()->set_instream(Concurrency::streams::streambuf<uint8_t>(state.body).create_istream());
        const std::string contentType = response.headers().content_type();
        if (static_cast<uint16_t>(response.status_code() - 200) <= 99) {
            mAnswers->handleHttpSuccessResponse<HttpRequest>(contentType, response, state.request, state.callback,
                                                             nullptr, state.sendTime, state.location);
            corlith::Result sent = corlith::Result::SuccessfulResult(0);
            sent.setNetworkPerformanceTimers(state.request.getNetworkPerformanceTimers());
            mServices->telemetry->reportRequest(state.request.getRestRequest(), state.payloadSize, RequestStatus::Sent,
                                                sent);
        } else {
            // What a failure status leads to (a retry, a refresh, a redirect, a prompt) is decided
            // once its body has arrived: one that passes the limit meanwhile ends the answer as
            // too large, as one refused before, and is never sent again. The decision is the
            // request's own step, served first: behind callers' held callbacks a retry due in a
            // second went out half a minute late.
            pplx::task<utility::size64_t> arrived = pplx::create_task(response._get_impl()->_get_data_available());
            if (arrived.is_done()) {
                handleFailureStatus(state, response, disconnected);
                return;
            }
            whenEnded(arrived, [shared, response, disconnected](pplx::task<utility::size64_t> done) {
                dropOutcome(done);  // a failure of the body is the buffer's, or the answer's to meet
                // Once the manager has ended the request ends here, quietly, as at its head.
                if (shared->path->mServices->end->ended()) return;
                ThreadUtilities::ScopedThreadName threadName(shared->location);
                shared->path->handleFailureStatus(*shared, response, disconnected);
            });
        }
    } catch (...) {
        failWebRequest(state, status, disconnected);
    }
}

void RestRequestPath::handleFailureStatus(const WebRequestState& state, const web::http::http_response& response,
                                          bool disconnected) {
    try {
        if (state.body->refused()) {
            answerTooLarge(state, response.status_code(), disconnected);
            return;
        }
        mAnswers->handleHttpNotSuccessResponse(state.request, response, state.client, state.callback, state.resend,
                                               nullptr, state.sendTime, state.location);
    } catch (...) {
        failWebRequest(state, response.status_code(), disconnected);
    }
}

void RestRequestPath::failWebRequest(const WebRequestState& state, uint16_t status, bool disconnected) {
    // A body that passed the limit ends its answer as too large, whatever surfaced of it
    // meanwhile (the transport receives it while the head is handled): the refusal rethrown, or
    // the buffer the refusal closed, met on the way to reading it.
    if (state.body->refused()) {
        answerTooLarge(state, status, disconnected);
        return;
    }
    handleWebRequestFailure(state, disconnected);
}

void RestRequestPath::answerTooLarge(const WebRequestState& state, uint16_t status, bool disconnected) {
    const response_too_large_exception tooLarge(state.body->limit());
    HRM_LOG_WARN(state.request.toString(tooLarge.what()));
    const RestResponse failed = tooLargeAnswer(state.request, tooLarge, status, state.trackingId, disconnected);
    RestAnswers::invokeResponseCallback(state.callback, failed);
    mServices->telemetry->reportRequest(state.request.getRestRequest(), 0, RequestStatus::Failed, failed.result());
}

// Classifies the exception being handled (the transport's, or one raised while its answer
// was handled) into the failure response of the attempt.
void RestRequestPath::handleWebRequestFailure(const WebRequestState& state, bool disconnected) {
    const HttpRequest& request = state.request;
    auto logged = [&](corlith::RootLoggerLevel::Level level, const std::string& message,
                      const StructuredLog::KeyValues& pairs) {
        CORLITH_LOG_CTX(level, getLogContext(), request.toString(message, pairs));
    };
    RestResponse response;
    bool deliver = true;
    try {
        throw;
    } catch (const web::http::http_exception& e) {
        const std::string what = e.what();
        const int code = transportErrorCode(e.error_code());
        response = RestResponse::generalError(code, false);
        response.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers());
        if (code == ECANCELED) {
            if (!mServices->network->isShutdown()) {
                logged(corlith::RootLoggerLevel::Error, "Http operation cancellation", {});
                response = RestResponse::systemError(code, false);
                response.setDisconnected(disconnected).setEndpointInfo(request);
            } else {
                logged(corlith::RootLoggerLevel::Error, "Http operation cancellation during shutdown", {});
                response = RestResponse::cancelledRequest();
                response.setEndpointInfo(request);
            }
        } else if (isSSLError(code)) {
            logged(corlith::RootLoggerLevel::Error,
                   "HTTP request was canceled because the request failed the ssl verification check: " + what, {});
            response = RestResponse::sslError(code);
            response.setDisconnected(disconnected).setEndpointInfo(request).setErrorText(what);
        } else {
            mServices->telemetry->notifyEndpointFailure(request);
            const bool clientError = isClientError(code);
            logged(corlith::RootLoggerLevel::Debug, "Failed to create HTTP request",
                   {{"exception", what},
                    {"wasDisconnected", disconnected},
                    {"clientError", clientError},
                    {"clientErrorCode", code}});
            mServices->clients->removeSharedClient(request.getBaseUri(), request.requestToken());
            const bool statusLineFailure = what == "Failed to read HTTP status line" ||
                                           what == "Invalid HTTP status line" || what == "HTTP response head too large";
            response = statusLineFailure ? RestResponse::generalError(code, clientError)
                                         : RestResponse::retriableGeneralError(code, clientError);
            response.setErrorText(what).setTrackingId(state.trackingId).setDisconnected(disconnected);
            response.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers()).setEndpointInfo(request);
        }
    } catch (const too_many_redirects_exception& e) {
        logged(corlith::RootLoggerLevel::Debug, "Failed to create HTTP request",
               {{"exception", std::string(e.what())}, {"wasDisconnected", disconnected}});
        response = RestResponse::systemError(toCode(RequestManagerError::TooManyRedirects), false);
        response.setErrorText(e.what());
    } catch (const web::json::json_exception& e) {
        logged(corlith::RootLoggerLevel::Debug, "Failed to create HTTP request",
               {{"exception", std::string(e.what())}, {"wasDisconnected", disconnected}});
        response = RestResponse::retriableGeneralError(toCode(RequestManagerError::InvalidJson), false);
        response.setErrorText(std::string("JsonException: ") + e.what()).setTrackingId(state.trackingId);
        response.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers());
    } catch (const std::system_error& e) {
        logged(corlith::RootLoggerLevel::Debug, "Failed to create HTTP client", {{"wasDisconnected", disconnected}});
        response = RestResponse::systemError(e.code().value(), false);
        response.setErrorText(e.what());
    } catch (const std::exception& e) {
        logged(corlith::RootLoggerLevel::Debug, "Failed to create HTTP request",
               {{"exception", std::string(e.what())}, {"wasDisconnected", disconnected}});
        response = RestResponse::retriableGeneralError(toCode(RequestManagerError::HandlingFailed), false);
        response.setErrorText(std::string("GenericException: ") + e.what()).setTrackingId(state.trackingId);
        response.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers());
    } catch (...) {
        logged(corlith::RootLoggerLevel::Debug, "Failed to create HTTP client", {{"wasDisconnected", disconnected}});
        response = RestResponse::retriableGeneralError(toCode(RequestManagerError::HandlingFailed), false);
        response.setErrorText("Unknown exception");
    }
    if (response.endpointUrl().empty()) response.setEndpointInfo(request);
    if (!response.wasDisconnected()) response.setDisconnected(disconnected);
    if (deliver) RestAnswers::invokeResponseCallback(state.callback, response);
    mServices->telemetry->reportRequest(request.getRestRequest(), 0, RequestStatus::Failed, response.result());
}

// --- The REST response continuation ---

RestRetries::Resend RestRequestPath::resend() {
    return [path = shared_from_this()](const HttpRequest& request, const RestResponseFunction& callback,
                                       const corlith::source::location& location) {
        path->httpRestRequest(request, callback, location);
    };
}

void RestRequestPath::handleRestResponse(const HttpRequest& request, const std::string& proxyAddress,
                                         const RestResponseFunction& callback, const RestResponse& response,
                                         const corlith::source::location& location) {
    if (!response.errorHappened()) {
        HRM_LOG_DEBUG(request.toString("HTTP request succeeded.", {{"responseLen", response.bodySize()}}, true));
        callback(response);
        return;
    }
    const int errorCode = response.errorCode();
    HRM_LOG_WARN(request.toString("HTTP request failed",
                                  {{"httpStatus", static_cast<int>(response.httpStatusCode())},
                                   {"errorCode", errorCode},
                                   {"sslError", response.sslError()}},
                                  true));
    mServices->proxies->resetProxyIfNeeded(request.getBaseUri(), proxyAddress, errorCode);
    mServices->dns->reportHostFailure(UriUtils::getHostnameFromUrl(request.getBaseUri(), true));
    if (isDNSOrTimeoutError(errorCode) && request.requestToken() == RequestToken::HalvoBrumo) {
        if (std::function<void()> blocked = mServices->network->blockedCallback()) blocked();
    }
    // An answer past the limit is final: neither a status that asks for a token, a retry or an
    // acceptable status turns it into another request or a success.
    if (errorCode == RestResponse::kResponseTooLargeErrorCode) {
        callback(response);
        return;
    }
    if (response.httpStatusCode() == 401) {
        mRetries->handleUnauthorizedResponse(request, callback, response, location, resend());
        return;
    }
    if (RestAnswers::shouldRetry(response, request)) {
        mRetries->handleRetry(response, request, callback, location, resend());
        return;
    }
    if (request.isAcceptableStatusCode(response.httpStatusCode())) {
        HRM_LOG_DEBUG(
            request.toString("HTTP request failed but is an acceptable status code, reporting success.", {}, true));
        callback(RestResponse::success(response));
        return;
    }
    HRM_LOG_WARN(
        request.toString("HTTP request failed and we have no more retries or the error is non-retrieable", {}, true));
    callback(response);
}

}  // namespace network
