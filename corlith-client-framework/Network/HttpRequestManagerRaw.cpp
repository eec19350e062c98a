// Raw requests of the request manager: any method to any absolute URL, the response handed
// back unprocessed (its head, then its body chunk by chunk), with none of the REST policy.

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

#include <cpprest/http_client.h>

#include "Core/Assert.h"
#include "Core/Result.h"
#include "Core/ThreadUtilities.h"
#include "Core/TimeUtils.h"
#include "Network/FileTransferUtils.h"
#include "Network/HttpClientConfig.h"
#include "Network/HttpRequestManager.h"
#include "Network/HttpRequestManagerHelpers.h"
#include "Network/HttpRequestManagerLog.h"
#include "Network/HttpTransportHooks.h"
#include "Network/NetworkErrorClassification.h"
#include "Network/NetworkHelpers.h"
#include "Network/RawHttpRequest.h"
#include "Network/RequestContext.h"
#include "Network/ResponseBodySink.h"
#include "Network/RestResponse.h"
#include "Utilities/Base/StringUtils.h"
#include "Utilities/UriUtils.h"

namespace network {

namespace {

// 65536 bytes: the size of each chunk the caller gets except the last, unless the request sets
// readByteByByte.
constexpr size_t kRawChunkSize = 0x10000;

}  // namespace

// One raw request from its start to its last report. The callbacks are each called through
// it: the head once, the final data report once, whichever path gets there first; a chunk
// never after the final report.
struct HttpRequestManager::RawExchange {
    RawHttpRequest request;
    RawHeadersCallback headersCallback;
    RawDataCallback dataCallback;
    corlith::source::location location;
    // Weak, so that a request still under way does not keep the manager alive. The transport's
    // continuations lock it before they touch the manager.
    std::weak_ptr<HttpRequestManager> weakManager;

    HttpClientPtr client;
    std::string proxyAddress;
    bool proxyCredentialsSent = false;
    std::shared_ptr<RequestContext> context;
    int64_t startTime = 0;

    // The body as the transport writes it; what has come of a 64 KiB read so far, and the
    // chunk handed to the caller.
    std::shared_ptr<ResponseBodySink> sink;
    // Stays below 64 KiB between deliveries: as soon as it is full it is passed on and cleared.
    std::vector<uint8_t> held;
    std::vector<uint8_t> chunk;
    uint64_t contentLength = 0;
    bool lengthKnown = false;
    // Counts the bytes passed on as chunks, not those still waiting in held.
    uint64_t received = 0;

    // Atomic because competing paths may try to report: exchange(true) sets the flag and tells in
    // the same step whether another path was first.
    std::atomic<bool> headersReported{false};
    std::atomic<bool> finished{false};
};

// --- Reporting ---

void HttpRequestManager::reportRawHeaders(RawExchange& exchange, int code, uint64_t contentLength,
                                          const RawHeaders& headers) {
    // The flag is set even when there is no callback. A second call, such as a failure after the
    // head went out, does nothing.
    if (exchange.headersReported.exchange(true) || !exchange.headersCallback) return;
    HRM_LOG_DEBUG(exchange.request.toString("Response statusCode: " + std::to_string(code)));
    callLoggingExceptions([&] { exchange.headersCallback(code, contentLength, headers, {}); });
}

// The one end of a reported exchange, for success, redirect and failure alike. The head has to be
// reported before this call, since headersReported is set here to keep a late head from following
// the final report. The final callback carries no data, only the progress and the finished flag.
void HttpRequestManager::finishRawRequest(RawExchange& exchange, int progress, RequestStatus status,
                                          const corlith::Result& result) {
    if (exchange.finished.exchange(true)) return;
    exchange.headersReported = true;
    if (exchange.dataCallback) {
        callLoggingExceptions([&] { exchange.dataCallback(progress, FinishedFlag(true), {}); });
    }
    reportRawRequestTelemetry(exchange.request, status, result);
    // What is left of the body (an unread redirect's) is dropped, and the request is no
    // longer outstanding.
    if (exchange.sink) exchange.sink->discard();
    exchange.context.reset();
}

// Reports a failure as a head with the failure code, then a final report with progress 0. If the
// head has already gone out, as when a body breaks off, the code reaches only the telemetry
// result; the caller then sees the finished flag with 0, where a completed body gives 100.
void HttpRequestManager::rawHttpRequestMakeCallbacks(RawExchange& exchange, const web::http::http_response* response,
                                                     int code) {
    if (response) {
        reportRawHeaders(exchange, code, response->headers().content_length(), headerPairs(response->headers()));
    } else {
        reportRawHeaders(exchange, code, 0, {});
    }
    finishRawRequest(exchange, 0, RequestStatus::Failed, corlith::Result::BuildResultFromStatusCode(code));
}

// --- Sending ---

void HttpRequestManager::rawHttpRequest(const RawHttpRequest& request, RawHeadersCallback headersCallback,
                                        RawDataCallback dataCallback, const corlith::source::location& location) {
    // Shared by the continuations that wait for the client, the head and the body, so it lives
    // until the last of them lets go.
    auto exchange = std::make_shared<RawExchange>();
    exchange->request = request;
    exchange->headersCallback = std::move(headersCallback);
    exchange->dataCallback = std::move(dataCallback);
    exchange->location = location;
    exchange->weakManager = weak_from_this();

    HRM_LOG_DEBUG(request.toString("Making Raw HTTP request"));
    // The rejections here report through the callbacks before this method returns, so a caller
    // must be ready for them during the call, for instance not hold a lock that its callbacks
    // take.
    if (isShutdown()) {
        HRM_LOG_DEBUG("Already shutdown, skip request");
        rawHttpRequestMakeCallbacks(*exchange, nullptr, RestResponse::kCancelledErrorCode);
        return;
    }
    if (request.uri.empty()) {
        HRM_LOG_WARN("Empty uri - not making the request");
        rawHttpRequestMakeCallbacks(*exchange, nullptr, RestResponse::kEmptyUrlErrorCode);
        return;
    }
    const std::string base = UriUtils::getBaseAndPathFromUrl(request.uri, false).first;
    if (UriUtils::getHostnameFromUrl(base, true).empty()) {
        corlith::assertImpl(__FILE__, __LINE__, __func__, "!hostName.empty()", "");
        HRM_LOG_ERROR(request.toString("EmptyHostName"));
        rawHttpRequestMakeCallbacks(*exchange, nullptr, RestResponse::kEmptyUrlErrorCode);
        return;
    }

    // A copy, so that dropping the token changes only the client settings. The stored request
    // keeps the token it asked for, and a restart after a proxy sign-in goes through this same
    // rule again.
    RequestToken token = request.requestToken;
    if (!request.validateCertificates && token != RequestToken::None) {
        // Whoever can stand in for an unverified server would receive the token.
        HRM_LOG_WARN(request.toString("No access token is sent with a raw request that does not validate certificates"));
        token = RequestToken::None;
    }
    // The settings are the key for looking up a shared client as well as the recipe for a new one,
    // so they must be complete, chunk size included, before the lookup.
    HttpRequestConfig settings(base, request.validateCertificates, false, request.useClientCertificate,
                               DEFAULT_NETWORK_TIMEOUT, token, false, request.requestCompressedResponse,
                               mHttp2Query ? mHttp2Query() : false, request.certificateCallback, nullptr);
    settings.chunkSize = TRANSFER_CHUNK_SIZE;
    // A client is shared only between requests that ask for the same checks: one made with
    // a request's own certificate callback would apply it to the next request, or skip it.
    const bool shareable = !request.certificateCallback;
    if (shareable) {
        if (HttpClientPtr client = lookupSharedHttpClient(settings)) {
            _rawHttpRequest(exchange, client);
            return;
        }
    }
    std::weak_ptr<HttpRequestManager> weakSelf = weak_from_this();
    createNewSharedHttpClient(
        settings,
        [weakSelf, exchange, settings, shareable](HttpClientPtr client) {
            std::shared_ptr<HttpRequestManager> self = weakSelf.lock();
            if (!self) return;
            // A null client is not put among the shared ones, but it is still handed on:
            // _rawHttpRequest turns it into a failure report.
            if (client && shareable) self->addSharedHTTPClient(settings, client);
            self->_rawHttpRequest(exchange, client);
        },
        location);
}

void HttpRequestManager::_rawHttpRequest(const std::shared_ptr<RawExchange>& exchange, const HttpClientPtr& client) {
    const RawHttpRequest& request = exchange->request;
    // Checked again because a shutdown may have come while the client was being created.
    if (isShutdown()) {
        HRM_LOG_DEBUG("Already shutdown, skip request");
        rawHttpRequestMakeCallbacks(*exchange, nullptr, RestResponse::kCancelledErrorCode);
        return;
    }
    if (!client) {
        corlith::assertImpl(__FILE__, __LINE__, __func__, "client", "");
        HRM_LOG_DEBUG("Don't have an http client.");
        rawHttpRequestMakeCallbacks(*exchange, nullptr, 1511);
        return;
    }
    const web::web_proxy& proxy = client->client_config().proxy();
    exchange->client = client;
    // Noted now for later steps: the address serves the 407 handling and the proxy reset after a
    // transport error, and the flag tells the credential prompt whether this attempt already
    // carried a user name.
    exchange->proxyAddress = proxy.address().to_string();
    exchange->proxyCredentialsSent = !proxy.credentials().username().empty();
    // While a credential prompt for this proxy is open, the request fails at once with 1513
    // instead of being sent.
    if (isProxyPromptOpen(exchange->proxyAddress)) {
        HRM_LOG_WARN("Unable to download, proxy authentication is being prompted.");
        rawHttpRequestMakeCallbacks(*exchange, nullptr, 1513);
        return;
    }

    try {
        // Created inside the try block so that an exception in the steps below still releases it,
        // through the failure report and finishRawRequest.
        exchange->context = createOutstandingRequest();
        web::http::http_request message(getCasablancaHttpMethod(request.method));
        // Throws when the text is not a valid URI; the std::exception handler below reports that
        // as 1002.
        message.set_request_uri(web::uri(request.uri));
        HRM_LOG_DEBUG(request.toString("Starting download"));
        addCommonHeaders(message, std::string(), false, request.headers, false);
        exchange->sink = ResponseBodySink::create();
        // Must be set before sending: the transport then writes the body into the sink, from which
        // it goes to the caller in chunks, instead of collecting it in the response.
        message.set_response_stream(exchange->sink->stream());
        if (!request.body.empty()) {
            setBodyBytes(message, request.body,
                         request.contentType.empty() ? std::string("text/plain; charset=utf-8") : request.contentType);
        }
        // Taken just before sending, so that handleRawResponse can ask whether the connection was
        // lost during this request.
        exchange->startTime = TimeUtils::getNowUTC();
        overrideable::g_casablancaRawHttpRequestFunc(client, message, exchange->context->cancellationSource(),
                                                     [exchange](pplx::task<web::http::http_response> task) {
                                                         std::shared_ptr<HttpRequestManager> self =
                                                             exchange->weakManager.lock();
                                                         if (!self) {
                                                             // Nobody reads the body: the transport
                                                             // must not wait for a reader.
                                                             exchange->sink->discard();
                                                             dropOutcome(task);
                                                             return;
                                                         }
                                                         self->handleRawResponse(exchange, task);
                                                     });
    } catch (const std::system_error& e) {
        HRM_LOG_ERROR(request.toString(std::string("Failed to create HTTP client (system_error) for downloading content: ") +
                                       e.what()));
        rawHttpRequestMakeCallbacks(*exchange, nullptr, e.code().value());
    } catch (const std::exception& e) {
        HRM_LOG_ERROR(request.toString(std::string("Failed to create HTTP client for downloading content: ") + e.what()));
        rawHttpRequestMakeCallbacks(*exchange, nullptr, 1002);
    } catch (...) {
        HRM_LOG_ERROR(request.toString("Failed to create HTTP client for downloading content"));
        rawHttpRequestMakeCallbacks(*exchange, nullptr, 1002);
    }
}

// --- The answer ---

void HttpRequestManager::handleRawResponse(const std::shared_ptr<RawExchange>& exchange,
                                           pplx::task<web::http::http_response>& task) {
    ThreadUtilities::ScopedThreadName threadName(exchange->location);
    const RawHttpRequest& request = exchange->request;
    if (wasDisconnectedSince(exchange->startTime)) {
        HRM_LOG_DEBUG(request.toString("wasDisconnected is TRUE for this request. It might explain why it failed."));
    }
    // A transport failure is rethrown by task.get() and ends, like any other exception in this
    // block, in failRawRequest.
    try {
        if (!task.is_done()) corlith::assertImpl(__FILE__, __LINE__, __func__, "responseTask.is_done()", "");
        const web::http::http_response response = task.get();
        // The library's own transport names no proxy authentication scheme.
        recordProxyAuthScheme(std::string(), exchange->client->client_config());
        const uint16_t status = response.status_code();

        if (status == 301 || status == 302 || status == 307 || status == 308) {
            // Not followed: the caller sees the redirect itself.
            reportRawHeaders(*exchange, status, response.headers().content_length(), headerPairs(response.headers()));
            // No chunk is passed for a redirect. The final report still says 100, and
            // finishRawRequest discards the unread body.
            finishRawRequest(*exchange, 100, RequestStatus::Redirected, corlith::Result::BuildResultFromStatusCode(status));
            return;
        }
        if (status == 407) {
            handleRawProxyAuthentication(exchange, response);
            return;
        }
        // The head goes out before the sink is opened, so the caller knows the status and headers
        // by the time the first chunk arrives.
        reportRawHeaders(*exchange, status, response.headers().content_length(), headerPairs(response.headers()));
        streamRawBody(exchange, response);
    } catch (...) {
        failRawRequest(exchange);
    }
}

void HttpRequestManager::handleRawProxyAuthentication(const std::shared_ptr<RawExchange>& exchange,
                                                      const web::http::http_response& response) {
    // The 407's body is not given to the caller, and the transport must not wait for it.
    exchange->sink->discard();
    // Stays empty when the proxy sent no such header; the prompt is asked for all the same.
    std::string challenge;
    auto found = response.headers().find("Proxy-Authenticate");
    if (found != response.headers().end()) challenge = found->second;
    std::weak_ptr<HttpRequestManager> weakSelf = weak_from_this();
    // True means the lambda gives the answer later, so nothing is reported here; false means no
    // prompt was started, and the request fails at once with 1513. The response is captured by
    // value because its headers are still needed if the user supplies no credentials.
    const bool prompted = askForProxyCredentials(
        exchange->proxyAddress, challenge, exchange->proxyCredentialsSent,
        [weakSelf, exchange, response](bool obtained) {
            std::shared_ptr<HttpRequestManager> self = weakSelf.lock();
            if (!self) return;
            if (!obtained) {
                self->rawHttpRequestMakeCallbacks(*exchange, &response, 1514);
                return;
            }
            // Must come before the restart, which would otherwise look up a shared client made
            // with the old proxy settings.
            self->clearSharedHTTPClients();
            // The request starts again with the callbacks; this exchange ends unreported.
            exchange->headersReported = true;
            exchange->finished = true;
            // The restarted request creates its own context, so this one must not go on counting
            // as outstanding.
            exchange->context.reset();
            self->rawHttpRequest(exchange->request, exchange->headersCallback, exchange->dataCallback,
                                 exchange->location);
        },
        exchange->location);
    if (!prompted) rawHttpRequestMakeCallbacks(*exchange, &response, 1513);
}

// Classifies the exception being handled into the failure code of the request and reports it.
void HttpRequestManager::failRawRequest(const std::shared_ptr<RawExchange>& exchange) {
    const RawHttpRequest& request = exchange->request;
    // Read before anything is reported, since finishRawRequest releases the context. The context
    // is null if the failure came before one was created or after the exchange ended.
    const std::shared_ptr<pplx::cancellation_token_source> source =
        exchange->context ? exchange->context->cancellationSource() : nullptr;
    const bool cancelled = isShutdown() || (source && source->get_token().is_canceled());
    int code = 1001;
    try {
        // Raises the current exception again so that the handlers below can sort it by type. This
        // method must therefore be called from inside a catch block; with no exception being
        // handled, a bare throw ends the process.
        throw;
    } catch (const web::http::http_exception& e) {
        code = transportErrorCode(e.error_code());
        HRM_LOG_DEBUG(request.toString("Failed to connect to URL in request " + request.trackingId + ", error code " +
                                       std::to_string(code) + " " + e.what()));
        // Only a transport error gets this far, so a bad URI or a failure of another kind neither
        // touches the proxy settings nor counts against the host.
        resetProxyIfNeeded(request.uri, exchange->proxyAddress, code);
        reportHostFailure(UriUtils::getHostnameFromUrl(request.uri, true));
    } catch (const web::uri_exception&) {
        HRM_LOG_WARN(request.toString("Failed to create URI object for in order to download content, error code 1517, "
                                      "trackingId: " +
                                      request.trackingId));
        code = 1517;
    } catch (const std::system_error& e) {
        HRM_LOG_DEBUG(request.toString("Failed to connect (system error) to URL in request " + request.trackingId +
                                       " in order to download content."));
        code = e.code().value();
    } catch (...) {
        HRM_LOG_DEBUG(request.toString("Failed to connect to URL in request " + request.trackingId +
                                       " in order to download content."));
        code = 1001;
    }
    // A cancelled request, or one cut short by the shutdown, says so whatever the transport
    // made of it.
    if (cancelled) code = RestResponse::kCancelledErrorCode;
    rawHttpRequestMakeCallbacks(*exchange, nullptr, code);
}

// --- The body ---

void HttpRequestManager::streamRawBody(const std::shared_ptr<RawExchange>& exchange,
                                       const web::http::http_response& response) {
    // Gives 0 when the header is absent, and the progress is then reported as 1 until the end.
    exchange->contentLength = response.headers().content_length();
    // What the transport decompressed is longer than its Content-Length; a HEAD's length and
    // that of a 204 or 304 describe no body that follows.
    const uint16_t status = response.status_code();
    // Decides whether finishRawBody may treat a short body as a failure. With Content-Length 500
    // and a Content-Encoding, 2000 decompressed bytes may arrive: the length is not compared, and
    // the progress stops at 99.
    exchange->lengthKnown = response.headers().has(web::http::header_names::content_length) &&
                            !response.headers().has(web::http::header_names::content_encoding) &&
                            exchange->request.method != HttpMethod::Head && status != 204 && status != 304 &&
                            !(status >= 100 && status < 200);
    // Weak because the exchange owns the sink and the sink keeps this callback: a strong pointer
    // would close a circle, and neither would be freed.
    std::weak_ptr<RawExchange> weakExchange = exchange;
    exchange->sink->open([weakExchange](const uint8_t* data, size_t size) {
        std::shared_ptr<RawExchange> exchange = weakExchange.lock();
        std::shared_ptr<HttpRequestManager> self = exchange ? exchange->weakManager.lock() : nullptr;
        return self && self->takeRawBody(*exchange, data, size);
    });
    // Here the strong capture is wanted: it keeps the exchange, and with it the sink's callback
    // target, alive until the body has ended or failed.
    response.content_ready().then([exchange](pplx::task<web::http::http_response> done) {
        std::shared_ptr<HttpRequestManager> self = exchange->weakManager.lock();
        if (!self) {
            dropOutcome(done);
            return;
        }
        ThreadUtilities::ScopedThreadName threadName(exchange->location);
        self->finishRawBody(exchange, done);
    });
}

// Returns whether more of the body is wanted. It is false after a shutdown or once the final
// report has been made, so no chunk can follow that report.
bool HttpRequestManager::takeRawBody(RawExchange& exchange, const uint8_t* data, size_t size) {
    if (isShutdown()) {
        HRM_LOG_WARN("Corlith client framework is shutting down, no need to continue the download.");
        return false;
    }
    if (exchange.finished.load()) return false;
    ThreadUtilities::ScopedThreadName threadName(exchange.location);
    // Pieces keep the size in which the transport delivers them; they are not split into single
    // bytes.
    if (exchange.request.readByteByByte) {
        // Each piece goes on as soon as it has arrived.
        passRawChunk(exchange, data, size);
        return true;
    }
    // In reads of 64 KiB, as a reader of the body would take it; the rest waits for more.
    while (size > 0) {
        // With nothing held, a full chunk is passed straight from the transport's memory without
        // going through held. A piece of 150000 bytes gives two chunks of 65536 this way and
        // leaves 18928 to be held.
        if (exchange.held.empty() && size >= kRawChunkSize) {
            passRawChunk(exchange, data, kRawChunkSize);
            data += kRawChunkSize;
            size -= kRawChunkSize;
            continue;
        }
        // Takes no more than fills the chunk. With 18928 bytes held, a piece of 50000 gives up
        // 46608; the full chunk is passed on, and the remaining 3392 start the next one.
        const size_t taken = std::min(size, kRawChunkSize - exchange.held.size());
        exchange.held.insert(exchange.held.end(), data, data + taken);
        data += taken;
        size -= taken;
        if (exchange.held.size() == kRawChunkSize) {
            passRawChunk(exchange, exchange.held.data(), exchange.held.size());
            exchange.held.clear();
        }
    }
    return true;
}

void HttpRequestManager::passRawChunk(RawExchange& exchange, const uint8_t* data, size_t size) {
    // Computed before received grows, because the helper adds the new size itself. Of 200000
    // bytes, the first two full chunks report 32 and 65; the last piece would reach 100 but
    // reports 99.
    const int32_t progress = FileTransferUtils::calculateProgressPercent(exchange.received, size, exchange.contentLength);
    exchange.received += size;
    HRM_LOG_DEBUG(exchange.request.toString("Chunk downloaded. size: " + std::to_string(size)));
    // Placed after the count, so that the length check in finishRawBody works without a data
    // callback too.
    if (!exchange.dataCallback) return;
    exchange.chunk.assign(data, data + size);
    callLoggingExceptions([&] { exchange.dataCallback(progress, FinishedFlag(false), exchange.chunk); });
}

void HttpRequestManager::finishRawBody(const std::shared_ptr<RawExchange>& exchange,
                                       pplx::task<web::http::http_response>& done) {
    const RawHttpRequest& request = exchange->request;
    // Rethrows what broke the body off. Bytes still held are then not passed on, and the count in
    // the log leaves them out.
    try {
        (void)done.get();
    } catch (...) {
        HRM_LOG_WARN(request.toString("The raw response's body broke off after " + std::to_string(exchange->received) +
                                      " bytes"));
        failRawRequest(exchange);
        return;
    }
    // The remainder must be passed on before the length check, because received counts only what
    // was passed. Of 200000 bytes, 196608 go out as full chunks and 3392 are still held; checking
    // first would take a complete body for a short one.
    if (!exchange->held.empty()) {
        passRawChunk(*exchange, exchange->held.data(), exchange->held.size());
        exchange->held.clear();
    }
    // The transport may end without an error and still have delivered too little. The head is
    // already out by now, so the caller learns of it from the final progress of 0.
    if (exchange->lengthKnown && exchange->received < exchange->contentLength) {
        HRM_LOG_WARN(request.toString("Raw response ended after " + std::to_string(exchange->received) + " of " +
                                      std::to_string(exchange->contentLength) + " bytes"));
        rawHttpRequestMakeCallbacks(*exchange, nullptr, 1001);
        return;
    }
    HRM_LOG_DEBUG(request.toString("Download completed"));
    // The only successful end: the result carries the number of bytes passed on, which is 0 for an
    // empty body.
    finishRawRequest(*exchange, 100, RequestStatus::Sent, corlith::Result::SuccessfulResult(exchange->received));
}

}  // namespace network
