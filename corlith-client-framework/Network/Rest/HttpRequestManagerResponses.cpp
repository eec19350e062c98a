// Response bodies: successful answers by content type (JSON parsed on a continuation), and
// the error bodies of unsuccessful ones.

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <cpprest/http_client.h>

#include "Core/Assert.h"
#include "Core/NetworkPerformanceTimers.h"
#include "Core/ThreadUtilities.h"
#include "Core/TimeUtils.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/NetworkExceptions.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Interfaces/RequestContext.h"
#include "Network/Interfaces/RequestManagerError.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/RequestManager/HttpRequestManagerHelpers.h"
#include "Network/Rest/HttpRequest.h"
#include "Network/Rest/LimitedResponseBody.h"
#include "Network/Rest/RestResponse.h"
#include "Network/Transfers/DataTransferRequest.h"

namespace network {
namespace {

// The number of body bytes the parser consumed; the stream's read position when it keeps one.
uint64_t bytesConsumed(const web::http::http_response& response) {
    // A stream without a read position answers -1 or throws; both lead to the Content-Length
    // header, which the library reads as 0 when it is absent.
    try {
        const auto position = response.body().tell();
        if (position != static_cast<decltype(position)>(-1) && position >= 0) return static_cast<uint64_t>(position);
    } catch (const std::exception&) {
    }
    return response.headers().content_length();
}

// A plain, case-sensitive search, so "application/json; charset=utf-8" passes for
// "application/json".
bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

void setTime(const std::shared_ptr<NetworkPerformanceTimers>& timers, PhasePoint point) {
    if (timers) timers->setTime(static_cast<long>(TimeUtils::getSteadyClockNowInMilliSeconds()), point);
}

// The body parsed once all of it has arrived (`arrived` ended; it carries the body's failure,
// if any); the parse alone is timed on `timers` (when given) as the extraction's work, so the
// rest of the extraction counts as waiting.
pplx::task<web::json::value> parseArrivedBody(const web::http::http_response& response,
                                              pplx::task<utility::size64_t>& arrived,
                                              const std::shared_ptr<NetworkPerformanceTimers>& timers) {
    // A failed body and a failed parse both become the returned task's exception, so the handler
    // learns of either through one task.get().
    try {
        // Throws the body's failure before anything is parsed; the direct extraction below must
        // wait for this point, as it expects the whole body to be there.
        arrived.get();
        setTime(timers, PhasePoint::ExtractJsonWorkStart);
        // The library's direct extraction, which runs on this thread; false keeps its check of the
        // content type. When it throws, the work-end time stays unset.
        web::json::value value = response._get_impl()->_extract_json(false);
        setTime(timers, PhasePoint::ExtractJsonWorkEnd);
        return pplx::task_from_result(std::move(value));
    } catch (...) {
        return pplx::task_from_exception<web::json::value>(std::current_exception());
    }
}

// The end of the response's body. The task is the transport's own completion, not a
// continuation of it: a continuation would only be done once another pool thread ran it.
pplx::task<utility::size64_t> bodyArrival(const web::http::http_response& response) {
    return pplx::create_task(response._get_impl()->_get_data_available());
}

// The body read by `read` on this thread when all of it has arrived (its failure thrown), else
// by `wait`, which waits for it.
template <typename Read, typename Wait>
auto readBody(const web::http::http_response& response, Read read, Wait wait) {
    pplx::task<utility::size64_t> arrived = bodyArrival(response);
    // Both callables must return the same type, as the function's type is deduced from both
    // returns. wait may block this thread.
    if (!arrived.is_done()) return wait();
    arrived.get();
    return read(*response._get_impl());
}

// Runs `handle` with the manager and the finished JSON extraction while the manager lives;
// otherwise the task's outcome is read and dropped. Nothing leaves the continuation: the task
// library would end the process.
template <typename Handle>
void whenJsonParsed(const web::http::http_response& response, std::weak_ptr<HttpRequestManager> weakManager,
                    std::shared_ptr<NetworkPerformanceTimers> timers, Handle handle) {
    // The lambda owns copies of all it uses, since it may run after the caller has returned;
    // response keeps the message and its body alive until the parse.
    auto parse = [response, weakManager = std::move(weakManager), timers = std::move(timers),
                  handle = std::move(handle)](pplx::task<utility::size64_t> arrived) {
        try {
            pplx::task<web::json::value> task = parseArrivedBody(response, arrived, timers);
            // Locked after the parse, so the parse itself does not hold the manager, while handle
            // can count on it until it returns.
            if (std::shared_ptr<HttpRequestManager> manager = weakManager.lock()) {
                handle(*manager, task);
            } else {
                (void)task.get();
            }
        } catch (...) {
        }
    };
    // A small body has arrived with the head: a continuation would only hand it to another
    // pool thread, one wake-up more for every request.
    pplx::task<utility::size64_t> arrived = bodyArrival(response);
    // Then handle runs on the calling thread, before whenJsonParsed returns: callers must have
    // nothing left to do that the callback relies on.
    if (arrived.is_done()) {
        parse(arrived);
    } else {
        // parse takes a task, not a size, so it also runs when the body failed and can report
        // that.
        arrived.then(std::move(parse));
    }
}

// What a JSON body that could not be read ends in: its failure code and error text, each
// cause logged through `log`. Called from inside a catch handler; `unknownWhat` is logged for
// an exception that is no std::exception, which `known` then says.
struct UnreadableJson {
    // 0 stands for no failure: the finishing methods test it to choose between answer and error.
    int code = 0;
    std::string errorText;
    bool known = true;
};

// The failure a JSON body that could not be read ends in; one past the limit keeps the status
// it came with.
RestResponse unreadableAnswer(const UnreadableJson& unreadable, uint16_t status) {
    RestResponse answer = RestResponse::connectionError(unreadable.code, false);
    // A 200 whose body ran past the limit thus still says 200 beside its error code; for
    // unreadable JSON no status is set here.
    if (unreadable.code == RestResponse::kResponseTooLargeErrorCode) answer.httpStatusCode(status);
    return answer;
}

// Sorts the exception being handled by throwing it again, so both finishing methods share one list
// of cases. Outside a catch handler the bare throw would end the process. The order matters:
// json_exception is a std::exception and must stand before it, or the InvalidJson code would not
// be reached.
template <typename Log>
UnreadableJson describeUnreadableJson(const Log& log, const char* unknownWhat) {
    try {
        throw;
    } catch (const web::json::json_exception& e) {
        log(std::string("JSON exception when parsing json: ") + e.what());
        return {toCode(RequestManagerError::InvalidJson), std::string("JsonException: ") + e.what(), true};
    } catch (const response_too_large_exception& e) {
        log(e.what());
        return {RestResponse::kResponseTooLargeErrorCode, e.what(), true};
    } catch (const std::exception& e) {
        log(std::string("Generic exception when parsing json: ") + e.what());
        return {toCode(RequestManagerError::HandlingFailed), std::string("GenericException: ") + e.what(), true};
    } catch (...) {
        log(unknownWhat);
        return {toCode(RequestManagerError::HandlingFailed), "GenericException", false};
    }
}

}  // namespace

// Keeps an exception of the caller's callback from reaching the code around it, so steps after the
// call, such as the late report in finishJsonErrorBody, still run.
void HttpRequestManager::invokeResponseCallback(const RestResponseCallback& callback, const RestResponse& response) {
    try {
        callback(response);
    } catch (const std::exception& e) {
        CORLITH_LOG_WARN("Exception thrown in error callback: " << e.what());
    } catch (...) {
        CORLITH_LOG_WARN("Unknown exception thrown in error callback.");
    }
}

template <typename Request>
void HttpRequestManager::handleHttpSuccessResponse(const std::string& contentType,
                                                   const web::http::http_response& response, const Request& request,
                                                   RestResponseCallback callback, JsonTextCallback jsonTextCallback,
                                                   int64_t startTime, const corlith::source::location& location) {
    // Asked before the body is read, so it covers the time from startTime to this point; for JSON,
    // finishJsonResponse asks again once the body is parsed.
    const bool disconnected = wasDisconnectedSince(startTime);
    // JSON leaves here, perhaps with its body still on the way; other types are answered within
    // this call. jsonTextCallback belongs to JSON alone and is dropped uncalled for them.
    if (contains(contentType, "application/json")) {
        startJsonResponse(response, request, std::move(callback), std::move(jsonTextCallback), startTime, disconnected,
                          location);
        return;
    }
    const uint16_t status = response.status_code();
    RestResponse answer;
    try {
        answer =
            contains(contentType, "*/*") ? bytesAnswer(response, request) : textAnswer(contentType, response, request);
    } catch (const response_too_large_exception& e) {
        HRM_LOG_ERROR(request.toString(e.what()));
        // bytesAnswer and textAnswer let this exception through, so a body past the limit ends as
        // a failure; another std::exception while reading is logged there and gives an answer with
        // an empty body.
        invokeResponseCallback(callback, tooLargeAnswer(request, e, status, request.getTrackingId(), disconnected));
        return;
    }
    answer.httpHeaders(headerPairs(response.headers()));
    answer.setWasDelayedRetryOnClientError(request.wasDelayedRetryOnClientError());
    answer.setEndpointInfo(request);
    answer.setDisconnected(disconnected);
    callLoggingExceptions([&] { callback(answer); });
}

template <typename Request>
void HttpRequestManager::startJsonResponse(const web::http::http_response& response, const Request& request,
                                           RestResponseCallback callback, JsonTextCallback jsonTextCallback,
                                           int64_t startTime, bool disconnected,
                                           const corlith::source::location& location) {
    const std::shared_ptr<NetworkPerformanceTimers> timers = request.getNetworkPerformanceTimers();
    const std::string trackingId = request.getTrackingId();
    std::string errorText;
    // Guards the setting up alone: what goes wrong in parsing or in finishJsonResponse is dealt
    // with there or swallowed by whenJsonParsed, so callback is not called a second time from
    // here.
    try {
        RestResponse::Headers headers = headerPairs(response.headers());
        // Pairs with ExtractJsonEnd in finishJsonResponse and encloses the parser's own marks:
        // with start 100, work from 140 to 150 and end 155, 10 of the 55 are parsing and 45
        // waiting.
        setTime(timers, PhasePoint::ExtractJsonStart);
        // The request is copied into the lambda, as the reference may be gone when the body
        // arrives; response goes along for its status and the byte count.
        whenJsonParsed(response, weak_from_this(), timers,
                       [callback, jsonTextCallback, request, headers = std::move(headers), trackingId, location,
                        startTime, response](HttpRequestManager& manager, pplx::task<web::json::value>& task) {
                           manager.finishJsonResponse(task, response, request, headers, trackingId, callback,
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
RestResponse HttpRequestManager::bytesAnswer(const web::http::http_response& response, const Request& request) {
    std::vector<unsigned char> bytes;
    try {
        bytes = readBody(
            response, [](web::http::details::http_msg_base& body) { return body._extract_vector(); },
            [&] { return response.extract_vector().get(); });
    } catch (const response_too_large_exception&) {
        throw;
    } catch (const std::exception& e) {
        HRM_LOG_ERROR(request.toString(std::string("Generic exception when extracting bytes as string: ") + e.what()));
    }
    RestResponse answer(response.status_code(), request.getTrackingId(), request.getNetworkPerformanceTimers(),
                        std::vector<uint8_t>(bytes.begin(), bytes.end()));
    answer.setBodySize(bytes.size());
    return answer;
}

template <typename Request>
RestResponse HttpRequestManager::textAnswer(const std::string& contentType, const web::http::http_response& response,
                                            const Request& request) {
    std::string text;
    // Doubles as the sign that the type is known: while it is null the body is not read, so
    // "image/png" gives an empty text of size 0.
    const char* failure = nullptr;
    bool honourCharset = false;
    // The first match wins: "text/xml" is taken here and read with its charset, "application/xml"
    // by the next test and read as UTF-8.
    if (contains(contentType, "text/")) {
        failure = "Generic exception when extracting body as string: ";
        honourCharset = true;
    } else if (contains(contentType, "/xml")) {
        failure = "Generic exception when extracting XML as string: ";
    } else if (contains(contentType, "application/pem-certificate-chain")) {
        failure = "Generic exception when extracting pem-certificate-chain as string: ";
    } else if (contains(contentType, "application/octet-stream")) {
        failure = "Generic exception when extracting octet-stream as string: ";
    }
    if (failure) {
        try {
            text = readBody(
                response,
                [honourCharset](web::http::details::http_msg_base& body) {
                    // extract_string(false) checks the type and converts from the declared
                    // charset. extract_utf8string(true) skips both and takes the bytes as UTF-8,
                    // which a type such as octet-stream needs because the library does not count
                    // it as text.
                    return honourCharset ? body.extract_string(false) : body.extract_utf8string(true);
                },
                [&] {
                    return honourCharset ? response.extract_string(false).get()
                                         : response.extract_utf8string(true).get();
                });
        } catch (const response_too_large_exception&) {
            throw;
        } catch (const std::exception& e) {
            HRM_LOG_ERROR(request.toString(failure + std::string(e.what())));
            text.clear();
        }
    }
    RestResponse answer(response.status_code(), request.getTrackingId(), request.getNetworkPerformanceTimers(), text);
    answer.setBodySize(text.size());
    return answer;
}

// Ends a JSON answer in two steps: first the value is read and the answer built, with any
// exception kept as an UnreadableJson; then either the failure or the answer goes to the callback.
// Keeping the steps apart means an exception from the callback is not mistaken for bad JSON.
template <typename Request>
void HttpRequestManager::finishJsonResponse(pplx::task<web::json::value>& task,
                                            const web::http::http_response& response, const Request& request,
                                            const RestResponse::Headers& headers, const std::string& trackingId,
                                            const RestResponseCallback& callback,
                                            const JsonTextCallback& jsonTextCallback, int64_t startTime,
                                            const corlith::source::location& location) {
    ThreadUtilities::ScopedThreadName threadName(location);
    const bool disconnected = wasDisconnectedSince(startTime);
    const std::shared_ptr<NetworkPerformanceTimers> timers = request.getNetworkPerformanceTimers();

    const auto logError = [&](const std::string& what) { HRM_LOG_ERROR(request.toString(what)); };
    RestResponse answer;
    UnreadableJson unreadable;
    try {
        // parseArrivedBody returns finished tasks, so this holds when called through
        // whenJsonParsed; with an unfinished task, get() would block this thread.
        if (!task.is_done()) corlith::assertImpl(__FILE__, __LINE__, __func__, "jsonTask.is_done()", "");
        web::json::value value = task.get();
        setTime(timers, PhasePoint::ExtractJsonEnd);
        answer = RestResponse(std::move(value), trackingId, 200, timers, false, false);
        answer.setBodySize(bytesConsumed(response));
        answer.httpHeaders(headers);
        answer.setWasDelayedRetryOnClientError(request.wasDelayedRetryOnClientError());
        answer.setEndpointInfo(request);
        answer.retryCount(request.getRetryCount());
    } catch (...) {
        unreadable = describeUnreadableJson(logError, "Unknown exception when parsing the json");
    }
    if (unreadable.code != 0) {
        RestResponse failed = unreadableAnswer(unreadable, response.status_code());
        failed.setErrorText(unreadable.errorText).setTrackingId(trackingId).setNetworkPerformanceTimers(timers);
        failed.setDisconnected(disconnected).setEndpointInfo(request);
        // An exception of no known kind is not reported.
        if (unreadable.known && !disconnected) {
            // Reported before the callback is called. A failure with a disconnection since
            // startTime is left out, as the body may simply have been cut off.
            reportFailureTelemetry(request, unreadable.code, true, unreadable.errorText);
        }
        invokeResponseCallback(callback, failed);
        return;
    }

    // Done before the callback, and for HttpRequest alone: if constexpr keeps the call from being
    // compiled for DataTransferRequest.
    if constexpr (std::is_same_v<Request, HttpRequest>) mOutstanding->setNetworkIOComplete(request.cancellationId());
    try {
        callback(answer);
        // Skipped when callback threw, as both share one try. The text is the parsed value written
        // out again, so its spacing may differ from what the server sent.
        if (jsonTextCallback) jsonTextCallback(answer.json().serialize());
    } catch (const std::exception& e) {
        HRM_LOG_ERROR(request.toString(
            std::string("Generic exception when invoking lambda with the parsed out json: ") + e.what()));
        // The answer was already handed over, so a throwing callback is reported but not called
        // again with an error.
        reportFailureTelemetry(request, toCode(RequestManagerError::CallbackFailed), true,
                               std::string("GenericException: ") + e.what());
    } catch (...) {
        HRM_LOG_ERROR(request.toString("Unknown exception when invoking lambda with the parsed out json"));
        reportFailureTelemetry(request, toCode(RequestManagerError::CallbackFailed), true, std::string());
    }
}

// The template's body is in this source, so other sources can use just the request types
// instantiated here; a further type needs its own line, or linking fails.
template void HttpRequestManager::handleHttpSuccessResponse<HttpRequest>(const std::string&,
                                                                         const web::http::http_response&,
                                                                         const HttpRequest&, RestResponseCallback,
                                                                         JsonTextCallback, int64_t,
                                                                         const corlith::source::location&);
template void HttpRequestManager::handleHttpSuccessResponse<DataTransferRequest>(
    const std::string&, const web::http::http_response&, const DataTransferRequest&, RestResponseCallback,
    JsonTextCallback, int64_t, const corlith::source::location&);

// --- Error bodies ---

void HttpRequestManager::handleJsonNotSuccessBody(const HttpRequest& request, const web::http::http_response& response,
                                                  RestResponseCallback callback, JsonTextCallback jsonTextCallback,
                                                  bool retriable, bool reportAlways, int64_t sendTime,
                                                  const corlith::source::location&) {
    // Answers an unsuccessful status. A JSON body is parsed first and finished in
    // finishJsonErrorBody, perhaps on another thread; with another type the body is not read, and
    // the answer is made from the status and headers.
    const uint16_t status = response.status_code();
    HRM_LOG_WARN("Reporting telemetry for error: " << status);
    const std::string trackingId = request.getTrackingId();
    const RestResponse::Headers headers = headerPairs(response.headers());
    // A server that names its wait is heard, whatever the status that carries it.
    std::chrono::seconds retryAfter(0);
    // The wait stays 0 when the error is not retriable, or when the header is missing or gives no
    // wait.
    if (retriable) {
        auto found = response.headers().find("Retry-After");
        if (found != response.headers().end()) retryAfter = parseRetryAfter(found->second).value_or(retryAfter);
    }

    if (contains(response.headers().content_type(), "application/json")) {
        // Keeps the request registered, and cancellable, while its body is read.
        std::shared_ptr<RequestContext> context = mOutstanding->getRequestContext(request.cancellationId());
        const corlith::source::location where = CORLITH_LOCATION;
        // No timers are passed: the parsing of an error body is not timed. context is captured for
        // its lifetime alone.
        whenJsonParsed(
            response, weak_from_this(), nullptr,
            [context, request, status, headers, retryAfter, callback, jsonTextCallback, retriable, reportAlways,
             sendTime, where](HttpRequestManager& manager, pplx::task<web::json::value>& task) {
                manager.finishJsonErrorBody(task, request, status, headers, retryAfter, callback, jsonTextCallback,
                                            retriable, reportAlways, sendTime, where);
            });
        return;
    }

    HRM_LOG_WARN(request.toString("Status Code Received", {{"statusCode", static_cast<int>(status)}}));
    RestResponse failed = retriable ? RestResponse::retriableHttpError(status) : RestResponse::httpError(status);
    failed.setDisconnected(wasDisconnectedSince(sendTime)).setTrackingId(trackingId);
    failed.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers()).setEndpointInfo(request);
    failed.httpHeaders(headers);
    if (retriable) failed.setRetryAfter(retryAfter);
    // A failure that shouldRetry picks for another attempt is not reported here; the callback
    // hears of it all the same.
    if (!shouldRetry(failed, request)) reportFailureTelemetry(request, status, reportAlways, std::string());
    invokeResponseCallback(callback, failed);
}

// Completes an error answer whose body was announced as JSON. A readable body goes to the caller
// under the original status; an unreadable one gives a connection error instead.
void HttpRequestManager::finishJsonErrorBody(pplx::task<web::json::value>& task, const HttpRequest& request,
                                             uint16_t status, const RestResponse::Headers& headers,
                                             std::chrono::seconds retryAfter, const RestResponseCallback& callback,
                                             const JsonTextCallback& jsonTextCallback, bool retriable,
                                             bool reportAlways, int64_t sendTime,
                                             const corlith::source::location& location) {
    ThreadUtilities::ScopedThreadName threadName(location);
    // Goes into the answer just when the body is unreadable, where a lost connection may be the
    // cause.
    const bool disconnected = wasDisconnectedSince(sendTime);
    const std::string trackingId = request.getTrackingId();
    const std::shared_ptr<NetworkPerformanceTimers> timers = request.getNetworkPerformanceTimers();

    const auto logError = [&](const std::string& what) { HRM_LOG_ERROR(request.toString(what)); };
    RestResponse failed;
    UnreadableJson unreadable;
    try {
        if (!task.is_done()) corlith::assertImpl(__FILE__, __LINE__, __func__, "jsonTask.is_done()", "");
        web::json::value body = task.get();
        // The server answered: no disconnection is claimed for what it said.
        failed = RestResponse(std::move(body), trackingId, status, timers, retriable, false);
        failed.httpHeaders(headers);
        failed.setWasDelayedRetryOnClientError(request.wasDelayedRetryOnClientError());
        failed.setEndpointInfo(request);
        if (retriable) failed.setRetryAfter(retryAfter);
        // Comes after the body is in the answer, as errorText and errorCode are asked of it, and
        // before the callback.
        reportFailureTelemetry(request, status, reportAlways, failed.errorText(), failed.errorCode());
    } catch (...) {
        unreadable = describeUnreadableJson(logError, "Unknown exception when parsing json");
    }
    if (unreadable.code != 0) {
        // A 400 with a broken JSON body thus reaches the caller as a connection error with the
        // InvalidJson code and no status set here, while the report below still says 400.
        RestResponse answer = unreadableAnswer(unreadable, status);
        answer.setErrorText(unreadable.errorText).setTrackingId(trackingId).setNetworkPerformanceTimers(timers);
        answer.setEndpointInfo(request).setDisconnected(disconnected);
        invokeResponseCallback(callback, answer);
        reportFailureTelemetry(request, status, reportAlways, std::string());
        return;
    }
    // One guarded block: after a callback that threw, the body callback is not called either.
    try {
        callback(failed);
        // May be empty: handleRedirect passes none.
        if (jsonTextCallback) jsonTextCallback(failed.json().serialize());
    } catch (const std::exception& e) {
        HRM_LOG_ERROR(request.toString(std::string("Generic exception when invoking lambda: ") + e.what()));
    } catch (...) {
        HRM_LOG_ERROR(request.toString("Unknown exception when invoking lambda"));
    }
}

}  // namespace network
