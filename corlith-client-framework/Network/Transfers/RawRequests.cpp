/*
 * Sends raw HTTP requests and hands each answer to the caller as one head, then body chunks closed
 * by one final data report. A request's state lives in a RawExchange shared by its continuations.
 * start checks the URL and asks for a client, _rawHttpRequest sends, handleRawResponse sorts the
 * answer by status, and streamRawBody lets a ChunkLoop deliver the body until finishRawBody closes
 * the request. A 407 can lead back to start with a new exchange. Failures meet in
 * rawHttpRequestMakeCallbacks, where two atomic flags make later reports do nothing.
 */
#include "Network/Transfers/RawRequests.h"

#include <atomic>
#include <exception>
#include <system_error>

#include <cpprest/http_client.h>

#include "Base/StringUtils.h"
#include "Core/Assert.h"
#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "Core/ThreadUtilities.h"
#include "Core/TimeUtils.h"
#include "HttpTransport/ProxyAuthentication.h"
#include "HttpTransport/Transport.h"
#include "Network/Clients/CommonHeaders.h"
#include "Network/Clients/SharedClients.h"
#include "Network/Dns/DnsCacheService.h"
#include "Network/Interfaces/HttpMessageHelpers.h"
#include "Network/Interfaces/HttpRequestConfig.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/NetworkErrorClassification.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Interfaces/RequestContext.h"
#include "Network/Interfaces/TaskContinuations.h"
#include "Network/Proxies/ProxyAuthentication.h"
#include "Network/Requests/RawHttpRequest.h"
#include "Network/Services/HttpTransportHooks.h"
#include "Network/Services/ManagerEnd.h"
#include "Network/Services/NetworkState.h"
#include "Network/Services/RequestServices.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "Network/Telemetry/RequestTelemetry.h"
#include "Network/Transfers/ChunkLoop.h"
#include "Network/Transfers/ChunkLoopRunner.h"
#include "Network/Transfers/ResponseBodyPipe.h"
#include "Utilities/UriUtils.h"

namespace network {

namespace {

constexpr int kCancelledErrorCode = toCode(RequestManagerError::Cancelled);
// Also reported for a URL that has text but no host name.
constexpr int kEmptyUrlErrorCode = toCode(RequestManagerError::EmptyUrl);

}  // namespace

// One raw request from its start to its last report. The callbacks are each called through
// it: the head once, the final data report once, whichever path gets there first; a chunk
// never after the final report.
struct RawRequests::RawExchange {
    // A copy, because continuations read it after the call that started the request has returned.
    RawHttpRequest request;
    RawHeadersFunction headersCallback;
    RawDataFunction dataCallback;
    HttpRequestConfig::CertificateCallback certificateCallback;
    corlith::source::location location;
    // The raw requests that sent it, held by its continuations until it ends.
    std::shared_ptr<RawRequests> owner;

    // Kept after sending because its configuration is read again with the answer: for the proxy
    // scheme, and for whether the transport inflates the body.
    std::shared_ptr<web::http::client::http_client> client;
    std::string proxyAddress;
    // Tells the proxy prompt, on a 407, that the proxy was already given credentials.
    bool proxyCredentialsSent = false;
    // Its cancellation id, for its registration and its waits; made with the request.
    corlith::guid id = corlith::guid::generateGuid();
    // Null until the request is registered and again after its end; cancelled() answers false at
    // both times.
    std::shared_ptr<RequestContext> context;
    int64_t startTime = 0;

    // The body on its way from the transport to the chunk loop; made with the request.
    std::unique_ptr<ResponseBodyPipe> body;

    // Also set by the final report, so that a head arriving late cannot follow it.
    std::atomic<bool> headersReported{false};
    // A cancel and the answer may come on different threads; the one that turns this to true makes
    // the final report.
    std::atomic<bool> finished{false};
    // The one way to the caller's callbacks, and where its body's pieces are taken.
    std::shared_ptr<CallerCalls> calls;

    bool cancelled() const {
        // Holds its own reference, so the source stays alive while its token is read.
        const std::shared_ptr<pplx::cancellation_token_source> source =
            context ? context->cancellationSource() : nullptr;
        return source && source->get_token().is_canceled();
    }
    // What is left of the body is not wanted: the transport stops instead of waiting for a
    // reader.
    void dropBody() const {
        // There is no pipe yet when a request fails before sending, for example on an empty URL.
        if (body) body->input().close();
    }
};

// The log context is read from services before the pointer is moved away: a base is initialised
// before the members.
RawRequests::RawRequests(std::shared_ptr<const RequestServices> services, std::shared_ptr<ChunkLoopRunner> chunkLoops)
    : ILogContext(services->logContext), mServices(std::move(services)), mChunkLoops(std::move(chunkLoops)) {}

// --- Reporting ---

void RawRequests::reportRawHeaders(RawExchange& exchange, int code, uint64_t contentLength, const RawHeaders& headers) {
    // The flag is tested first, so it is set even when the caller gave no callback.
    if (exchange.headersReported.exchange(true) || !exchange.headersCallback) return;
    HRM_LOG_DEBUG(exchange.request.toString("Response statusCode: " + std::to_string(code)));
    // An exception from the caller's function is logged here, so the final report and the cleanup
    // still follow.
    callLoggingExceptions([&] { exchange.headersCallback(code, contentLength, headers, {}); });
}

void RawRequests::finishRawRequest(RawExchange& exchange, int progress, RequestStatus status,
                                   const corlith::Result& result) {
    if (exchange.finished.exchange(true)) return;
    exchange.headersReported = true;
    if (exchange.dataCallback) {
        // The caller gets no error code in this call: progress is 100 for a completed or
        // redirected request and 0 for a failed one. The result itself goes to the telemetry.
        callLoggingExceptions([&] { exchange.dataCallback(progress, FinishedFlag(true), {}); });
    }
    mServices->telemetry->reportRequest(exchange.request, status, result);
    // What is left of the body (an unread redirect's) is dropped, and the request is no
    // longer outstanding.
    exchange.dropBody();
    exchange.context.reset();
}

// Ends a failed request: the head first, unless one was already reported, then the final report.
// The code stands in the head's status place, so a request cancelled before its answer gives the
// head callback kCancelledErrorCode with length 0 and no headers. If the body fails after a 200,
// the caller has that head already and gets only the final report.
void RawRequests::rawHttpRequestMakeCallbacks(RawExchange& exchange, const web::http::http_response* response,
                                              int code) {
    if (response) {
        reportRawHeaders(exchange, code, response->headers().content_length(), headerPairs(response->headers()));
    } else {
        reportRawHeaders(exchange, code, 0, {});
    }
    finishRawRequest(exchange, 0, RequestStatus::Failed, corlith::Result::BuildResultFromStatusCode(code));
}

// --- Sending ---

void RawRequests::rawHttpRequest(const RawHttpRequest& request, RawHeadersCallback headersCallback,
                                 RawDataCallback dataCallback, const corlith::source::location& location) {
    auto exchange = std::make_shared<RawExchange>();
    exchange->request = request;
    // One gate serves all the callbacks of the request, so they end together.
    exchange->calls = std::make_shared<CallerCalls>(mServices->end);
    exchange->headersCallback = CallerGate::untilManagerEnds(exchange->calls, std::move(headersCallback));
    // isFinalData lets the gate tell the final report from a chunk, as both come through this one
    // callback.
    exchange->dataCallback =
        CallerGate::untilManagerEnds(exchange->calls, std::move(dataCallback), &RawRequests::isFinalData);
    // Its certificate callback passes the same gate: never after the final report, nor once the
    // manager has ended; a chain it can no longer be asked about is refused.
    if (request.certificateCallback) {
        exchange->certificateCallback =
            [network = mServices->network,
             gated = CallerGate::answerUntilManagerEnds(exchange->calls, request.certificateCallback, false)](
                const std::shared_ptr<certificate_info>& chain) {
                // After the shutdown its request is cancelled: the chain is refused unasked.
                return !network->isShutdown() && gated(chain);
            };
    }
    exchange->location = location;
    start(exchange);
}

// Runs for a new request and again after a 407 for the exchange that replaces the first. It
// expects the callbacks to be gated already and does not wrap them itself.
void RawRequests::start(const std::shared_ptr<RawExchange>& exchange) {
    const RawHttpRequest& request = exchange->request;
    const corlith::source::location& location = exchange->location;
    // Needs this object to be held by a shared_ptr. The reference keeps it alive until the
    // continuations holding the exchange are done.
    exchange->owner = shared_from_this();

    HRM_LOG_DEBUG(request.toString("Making Raw HTTP request"));
    if (mServices->network->isShutdown()) {
        HRM_LOG_DEBUG("Already shutdown, skip request");
        rawHttpRequestMakeCallbacks(*exchange, nullptr, kCancelledErrorCode);
        return;
    }
    if (request.uri.empty()) {
        HRM_LOG_WARN("Empty uri - not making the request");
        rawHttpRequestMakeCallbacks(*exchange, nullptr, kEmptyUrlErrorCode);
        return;
    }
    // The client is asked for by base URL alone; the full URL goes into the message in
    // _rawHttpRequest.
    const std::string base = UriUtils::getBaseAndPathFromUrl(request.uri, false).first;
    if (UriUtils::getHostnameFromUrl(base, true).empty()) {
        corlith::assertImpl(__FILE__, __LINE__, __func__, "!hostName.empty()", "");
        HRM_LOG_ERROR(request.toString("EmptyHostName"));
        rawHttpRequestMakeCallbacks(*exchange, nullptr, kEmptyUrlErrorCode);
        return;
    }

    RequestToken token = request.requestToken;
    if (!request.validateCertificates && token != RequestToken::None) {
        // Whoever can stand in for an unverified server would receive the token.
        HRM_LOG_WARN(
            request.toString("No access token is sent with a raw request that does not validate certificates"));
        token = RequestToken::None;
    }
    // Takes the local token, not request.requestToken, which still holds the kind that may have
    // been withheld above.
    HttpRequestConfig settings(base, request.validateCertificates, false, request.useClientCertificate,
                               DEFAULT_NETWORK_TIMEOUT, token, false, request.requestCompressedResponse,
                               mServices->http2Enabled(), exchange->certificateCallback, nullptr);
    settings.chunkSize = ChunkLoopRunner::transferClientChunkSize(DEFAULT_NETWORK_TIMEOUT);
    // A request with a certificate callback of its own gets a client of its own (SharedClients.h).
    mServices->clients->sharedHttpClient(
        settings, cancelledWhileWaiting(exchange),
        [exchange](SharedClients::HttpClientPtr client) { exchange->owner->_rawHttpRequest(exchange, client); },
        location);
}

// Second half of the start, run once a client is there or could not be had. What it reads from the
// client's proxy settings is needed later, when a 407 or a connection failure arrives.
void RawRequests::_rawHttpRequest(const std::shared_ptr<RawExchange>& exchange,
                                  const std::shared_ptr<web::http::client::http_client>& client) {
    const RawHttpRequest& request = exchange->request;
    // Checked again because the shutdown may have come while the request waited for its client.
    if (mServices->network->isShutdown()) {
        HRM_LOG_DEBUG("Already shutdown, skip request");
        rawHttpRequestMakeCallbacks(*exchange, nullptr, kCancelledErrorCode);
        return;
    }
    if (!client) {
        corlith::assertImpl(__FILE__, __LINE__, __func__, "client", "");
        HRM_LOG_DEBUG("Don't have an http client.");
        rawHttpRequestMakeCallbacks(*exchange, nullptr, toCode(RequestManagerError::NoHttpClient));
        return;
    }
    const web::web_proxy& proxy = client->client_config().proxy();
    exchange->client = client;
    exchange->proxyAddress = proxy.address().to_string();
    exchange->proxyCredentialsSent = !proxy.credentials().username().empty();
    // Asked before anything is registered or sent: a request to the same proxy would only meet the
    // prompt that is already open.
    if (mServices->proxies->isProxyPromptOpen(exchange->proxyAddress)) {
        HRM_LOG_WARN("Unable to download, proxy authentication is being prompted.");
        rawHttpRequestMakeCallbacks(*exchange, nullptr, toCode(RequestManagerError::ProxyPromptRefused));
        return;
    }

    try {
        // Uses the id the request waited under, so the same id cancels it before and after this
        // point.
        exchange->context = mServices->outstanding->createOutstandingRequest(exchange->id);
        web::http::http_request message(getCasablancaHttpMethod(request.method));
        // A text that web::uri refuses throws here and ends as SendFailed through the handlers
        // below.
        message.set_request_uri(web::uri(request.uri));
        HRM_LOG_DEBUG(request.toString("Starting download"));
        mServices->headers->addCommonHeaders(message, std::string(), false, request.headers, false);
        // Must exist before the message is sent: the transport writes the body into its output
        // side while the chunk loop reads from its input side.
        exchange->body = std::make_unique<ResponseBodyPipe>(ChunkLoopRunner::kTransferReadAhead);
        message.set_response_stream(exchange->body->output());
        // An empty body sets neither content nor content type. A body without a type of its own is
        // sent as UTF-8 plain text.
        if (!request.body.empty()) {
            setBodyBytes(message, request.body,
                         request.contentType.empty() ? std::string("text/plain; charset=utf-8") : request.contentType);
        }
        // Set before the request is handed over, because the answer may arrive on another thread
        // at once and compares disconnections with this time.
        exchange->startTime = TimeUtils::getNowUTC();
        auto answered = [exchange](pplx::task<web::http::http_response> task) {
            // Once the manager has ended (and cancelled it) the request ends here, quietly.
            if (exchange->owner->mServices->end->ended()) {
                // Neither callbacks nor telemetry are called here. The task may hold an exception,
                // and pplx treats one that nobody observes as fatal, so the outcome is taken
                // although it is not used.
                exchange->dropBody();
                dropOutcome(task);
                return;
            }
            exchange->owner->handleRawResponse(exchange, task);
        };
        overrideable::g_casablancaRawHttpRequestFunc(client, message, exchange->context->cancellationSource(),
                                                     std::move(answered));
    } catch (const std::system_error& e) {
        // system_error is caught ahead of its base std::exception because it carries a code of its
        // own to report; the other handlers can only say SendFailed.
        HRM_LOG_ERROR(request.toString(
            std::string("Failed to create HTTP client (system_error) for downloading content: ") + e.what()));
        rawHttpRequestMakeCallbacks(*exchange, nullptr, e.code().value());
    } catch (const std::exception& e) {
        HRM_LOG_ERROR(
            request.toString(std::string("Failed to create HTTP client for downloading content: ") + e.what()));
        rawHttpRequestMakeCallbacks(*exchange, nullptr, toCode(RequestManagerError::SendFailed));
    } catch (...) {
        HRM_LOG_ERROR(request.toString("Failed to create HTTP client for downloading content"));
        rawHttpRequestMakeCallbacks(*exchange, nullptr, toCode(RequestManagerError::SendFailed));
    }
}

// --- The answer ---

void RawRequests::handleRawResponse(const std::shared_ptr<RawExchange>& exchange,
                                    pplx::task<web::http::http_response>& task) {
    ThreadUtilities::ScopedThreadName threadName(exchange->location);
    const RawHttpRequest& request = exchange->request;
    // Only a hint for the log; the request goes on whatever the answer.
    if (mServices->network->wasDisconnectedSince(exchange->startTime)) {
        HRM_LOG_DEBUG(request.toString("wasDisconnected is TRUE for this request. It might explain why it failed."));
    }
    try {
        if (!task.is_done()) corlith::assertImpl(__FILE__, __LINE__, __func__, "responseTask.is_done()", "");
        // Rethrows the transport's failure, which the handler at the end passes to failRawRequest.
        const web::http::http_response response = task.get();
        // Done before the status is looked at, so that a 407 is recorded as well.
        mServices->proxies->recordProxyAuthScheme(transport::proxy_auth_scheme(response),
                                                  exchange->client->client_config());
        const uint16_t status = response.status_code();

        // Other 3xx answers, such as 303 or 304, are not in this list and go the ordinary way:
        // head, body, final report.
        if (status == 301 || status == 302 || status == 307 || status == 308) {
            // Not followed: the caller sees the redirect itself.
            reportRawHeaders(*exchange, status, response.headers().content_length(), headerPairs(response.headers()));
            finishRawRequest(*exchange, 100, RequestStatus::Redirected,
                             corlith::Result::BuildResultFromStatusCode(status));
            return;
        }
        if (status == 407) {
            handleRawProxyAuthentication(exchange, response);
            return;
        }
        // The status is not judged: a 404 gives its head and its body like a 200, and ends as Sent
        // if the body completes.
        reportRawHeaders(*exchange, status, response.headers().content_length(), headerPairs(response.headers()));
        streamRawBody(exchange, response);
    } catch (...) {
        // Must be called from inside this handler, because it rethrows the current exception to
        // classify it.
        failRawRequest(exchange);
    }
}

// Asks for proxy credentials and, if they are obtained, sends the request anew. Otherwise the
// caller gets the 407's headers and length, but with an error code in place of the status. The
// response is captured for that report, as the answer may come long after this call.
void RawRequests::handleRawProxyAuthentication(const std::shared_ptr<RawExchange>& exchange,
                                               const web::http::http_response& response) {
    // The 407's body is not given to the caller.
    exchange->dropBody();
    const std::string challenge = headerValue(response.headers(), "Proxy-Authenticate");
    mServices->proxies->askForProxyCredentials(
        exchange->proxyAddress, challenge, exchange->proxyCredentialsSent, cancelledWhileWaiting(exchange),
        [exchange, response](bool obtained) {
            const std::shared_ptr<RawRequests>& self = exchange->owner;
            if (!obtained) {
                self->rawHttpRequestMakeCallbacks(*exchange, &response,
                                                  toCode(RequestManagerError::NoProxyCredentials));
                return;
            }
            // A kept client carries the proxy settings it was made with and would send the old
            // credentials again. This has to come before start, which looks for a client.
            self->mServices->clients->clearSharedHTTPClients();
            // The request starts again with the callbacks; this exchange ends unreported.
            exchange->headersReported = true;
            // Set directly instead of through finishRawRequest, which would call the caller and
            // the telemetry. A late cancel of the old exchange now finds the flag set and does
            // nothing.
            exchange->finished = true;
            exchange->context.reset();
            // A new exchange brings clear flags, a new cancellation id and later a new body pipe;
            // the first exchange's pipe is closed already.
            auto again = std::make_shared<RawExchange>();
            again->request = exchange->request;
            again->calls = exchange->calls;
            // These callbacks are already gated. Going through rawHttpRequest instead would put a
            // second gate around them.
            again->headersCallback = exchange->headersCallback;
            again->dataCallback = exchange->dataCallback;
            again->certificateCallback = exchange->certificateCallback;
            again->location = exchange->location;
            self->start(again);
        },
        [exchange, response] {
            // The prompt itself was refused, as opposed to being answered without credentials, so
            // the code differs from the one above.
            exchange->owner->rawHttpRequestMakeCallbacks(*exchange, &response,
                                                         toCode(RequestManagerError::ProxyPromptRefused));
        },
        exchange->location);
}

// Pairs the request's id with what a cancel does while it waits for a client or for proxy
// credentials. If the request has already made its final report, the flags turn the cancel's
// report into nothing.
WaitingRequest RawRequests::cancelledWhileWaiting(const std::shared_ptr<RawExchange>& exchange) {
    return {exchange->id,
            [exchange]() { exchange->owner->rawHttpRequestMakeCallbacks(*exchange, nullptr, kCancelledErrorCode); }};
}

// Classifies the exception being handled into the failure code of the request and reports it.
void RawRequests::failRawRequest(const std::shared_ptr<RawExchange>& exchange) {
    const RawHttpRequest& request = exchange->request;
    const bool cancelled = mServices->network->isShutdown() || exchange->cancelled();
    int code = toCode(RequestManagerError::TransferFailed);
    try {
        // Rethrows the exception the caller is handling; outside a handler this would end the
        // process.
        throw;
    } catch (const web::http::http_exception& e) {
        code = transportErrorCode(e.error_code());
        HRM_LOG_DEBUG(request.toString("Failed to connect to URL in request " + request.trackingId + ", error code " +
                                       std::to_string(code) + " " + e.what()));
        // Only a transport failure says something about the proxy or the host. Both are told
        // before a cancel can replace the code below, so the proxy service sees the transport's
        // own code.
        mServices->proxies->resetProxyIfNeeded(request.uri, exchange->proxyAddress, code);
        mServices->dns->reportHostFailure(UriUtils::getHostnameFromUrl(request.uri, true));
    } catch (const web::uri_exception&) {
        HRM_LOG_WARN(request.toString("Failed to create URI object for in order to download content, error code " +
                                      std::to_string(toCode(RequestManagerError::BadUrl)) +
                                      ", trackingId: " + request.trackingId));
        code = toCode(RequestManagerError::BadUrl);
    } catch (const std::system_error& e) {
        HRM_LOG_DEBUG(request.toString("Failed to connect (system error) to URL in request " + request.trackingId +
                                       " in order to download content."));
        code = e.code().value();
    } catch (...) {
        HRM_LOG_DEBUG(request.toString("Failed to connect to URL in request " + request.trackingId +
                                       " in order to download content."));
        code = toCode(RequestManagerError::TransferFailed);
    }
    // A cancelled request, or one cut short by the shutdown, says so whatever the transport
    // made of it.
    if (cancelled) code = kCancelledErrorCode;
    // No response is passed, so a head not yet reported gets length 0 and no headers.
    rawHttpRequestMakeCallbacks(*exchange, nullptr, code);
}

// --- The body ---

void RawRequests::streamRawBody(const std::shared_ptr<RawExchange>& exchange,
                                const web::http::http_response& response) {
    const RawHttpRequest& request = exchange->request;
    auto loop = std::make_shared<ChunkLoop>();
    // The loop reads the pipe the transport has been writing to since the request was sent, so
    // early bytes are not lost.
    loop->body = exchange->body->input();
    loop->readAvailable = request.readByteByByte;
    loop->contentLength = response.headers().content_length();
    // Content-Length cannot be held against the bytes received in every case. For a HEAD it
    // describes a body that is not sent, and for a compressed answer it counts the bytes before
    // inflating: a length of 500 may well give 2000 bytes.
    loop->exactLength = transfer::hasExactLength(
        response, request.method == HttpMethod::Head,
        transport::inflates_response_body(exchange->client->client_config(), response.headers()));
    // Captures the exchange but not the loop: the loop owns this function, and a reference back to
    // it would keep both alive for good.
    loop->callback = [exchange](int percent, FinishedFlag finished, const std::vector<uint8_t>& bytes,
                                const std::string&, const corlith::Result& result) {
        // The loop's failure comes as loop->failure, to the end step.
        if (!finished.get() && exchange->dataCallback && !exchange->finished.load()) {
            exchange->dataCallback(percent, FinishedFlag(false), bytes);
        }
    };
    loop->location = exchange->location;
    loop->calls = exchange->calls;
    // A cancel answered true ends the loop before its next piece.
    loop->calls->stopAtCancelOf(exchange->context);
    exchange->body->endWhenComplete(response);
    pplx::task<bool> ended = mChunkLoops->start(loop, response);
    // The loop is captured here because its failure and its byte count are read after it has
    // ended.
    whenEnded(ended, [exchange, loop](pplx::task<bool> outcome) {
        ThreadUtilities::ScopedThreadName threadName(ChunkLoopRunner::kEndStepName, exchange->location);
        exchange->owner->finishRawBody(exchange, loop, outcome);
    });
}

// Reached only after the head was reported, so the null response below changes nothing for the
// caller, who gets the final report with progress 0.
void RawRequests::failRawBody(RawExchange& exchange, const corlith::Result& result) {
    // A cancelled request, or one cut short by the shutdown, says so whatever the transport
    // made of it.
    const int code =
        mServices->network->isShutdown() || exchange.cancelled() ? kCancelledErrorCode : result.errorCode();
    HRM_LOG_WARN(exchange.request.toString("The raw response's body failed, code " + std::to_string(code)));
    rawHttpRequestMakeCallbacks(exchange, nullptr, code);
}

void RawRequests::finishRawBody(const std::shared_ptr<RawExchange>& exchange, const std::shared_ptr<ChunkLoop>& loop,
                                pplx::task<bool>& outcome) {
    bool bodyEnded = false;
    try {
        // Gives true when the body was read to its end, and rethrows what the loop let through.
        bodyEnded = outcome.get();
    } catch (const std::exception& e) {
        // The loop reports its own failures; one it let through still gets its final report.
        HRM_LOG_ERROR(exchange->request.toString(std::string("Raw response stopped by an exception: ") + e.what()));
        rawHttpRequestMakeCallbacks(*exchange, nullptr, toCode(RequestManagerError::TransferFailed));
        return;
    }
    if (!bodyEnded) {
        // Why the loop ended unfinished, reported from this step of the transfer's own.
        if (loop->failure) failRawBody(*exchange, *loop->failure);
        return;
    }
    HRM_LOG_DEBUG(exchange->request.toString("Download completed"));
    // Does nothing if another path has already made the final report; otherwise the caller sees
    // progress 100 and the telemetry the number of bytes the loop counted.
    finishRawRequest(*exchange, 100, RequestStatus::Sent, corlith::Result::SuccessfulResult(loop->bytesDone));
}

}  // namespace network
