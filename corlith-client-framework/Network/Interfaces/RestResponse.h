#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Core/RequestManagerError.h"

namespace web {
namespace json {
class value;
}
}  // namespace web

namespace corlith {
class Result;
}

namespace network {

struct DataTransferRequest;
class HttpRequest;
class NetworkPerformanceTimers;

// The outcome of one HTTP exchange as the request manager hands it to its caller: the
// status or, without one, a framework error code; the flags the retry and reporting steps
// read; the body as JSON, text or bytes; headers; Retry-After; tracking id; the request's
// shared timers; and where the request went.
//
// A plain value without locking, built on one thread and then handed over. Copies copy the
// whole record except the JSON body and the timers, which they share. A moved-from response
// holds nothing and may only be destroyed or assigned to. Failure responses are made by
// the named factories, so each kind of failure carries the same flags everywhere.
class RestResponse {
public:
    enum class DataType : int32_t {
        // No structured body; a text body may still be held.
        None = 0,
        Json = 1,
        Bytes = 2,
    };

    using Headers = std::vector<std::pair<std::string, std::string>>;
    using SubErrors = std::vector<std::pair<int32_t, std::string>>;
    using Timers = std::shared_ptr<NetworkPerformanceTimers>;

    // The connection was lost.
    static constexpr int32_t kDisconnectedErrorCode = toCode(RequestManagerError::Disconnected);
    // An empty URL, or one without host.
    static constexpr int32_t kEmptyUrlErrorCode = toCode(RequestManagerError::EmptyUrl);
    // The request was cancelled.
    static constexpr int32_t kCancelledErrorCode = toCode(RequestManagerError::Cancelled);
    // A REST answer's body is larger than the request manager's limit for REST answers.
    static constexpr int32_t kResponseTooLargeErrorCode = toCode(RequestManagerError::ResponseTooLarge);
    // What errorCode() answers for a failure that has neither code nor status.
    static constexpr int32_t kMissingErrorCode = toCode(RequestManagerError::MissingCode);

    static RestResponse success(uint16_t httpStatusCode);
    // The response with its error and client-error flags cleared; all else kept.
    static RestResponse success(const RestResponse& other);
    static RestResponse generalError(int32_t errorCode, bool clientError);
    static RestResponse connectionError(int32_t errorCode, bool clientError);
    static RestResponse systemError(int32_t errorCode, bool clientError);
    static RestResponse retriableGeneralError(int32_t errorCode, bool clientError);
    static RestResponse httpError(uint16_t httpStatusCode);
    static RestResponse httpError(uint16_t httpStatusCode, uint32_t errorCode);
    static RestResponse retriableHttpError(uint16_t httpStatusCode);
    // Disconnected, not a client error.
    static RestResponse disconnectedError();
    // Disconnected like disconnectedError, with its own code; not a client error.
    static RestResponse cancelledRequest();
    // A TLS verification failure; also a client error. Beware: on a response object,
    // sslError(int) is this factory, not the bool setter.
    static RestResponse sslError(int32_t errorCode);
    static RestResponse buildEmptyUrlError();
    // A status when the result has one; else its failure as a client error; else 200.
    static RestResponse buildFromResult(const corlith::Result& result);

    // A failure without status and without code.
    RestResponse();
    RestResponse(uint16_t httpStatusCode, const std::string& trackingId, const Timers& timers,
                 std::chrono::seconds retryAfter, bool clientError, const std::string& errorText);
    RestResponse(uint16_t httpStatusCode, const std::string& trackingId, const Timers& timers, const std::string& body);
    RestResponse(uint16_t httpStatusCode, const std::string& trackingId, const Timers& timers,
                 const std::vector<uint8_t>& bytes);
    // A JSON body. For a status outside 200 to 299 the body's "message", "errorCode" and
    // "errors" become the error text, error code and sub-errors, as far as they have the
    // expected shape; nothing in the body can make this fail.
    RestResponse(web::json::value&& json, const std::string& trackingId, uint16_t httpStatusCode, const Timers& timers,
                 bool shouldRetry, bool sslError);
    RestResponse(const RestResponse& other);
    RestResponse(RestResponse&& other) noexcept;
    RestResponse& operator=(const RestResponse& other);
    RestResponse& operator=(RestResponse&& other) noexcept;
    ~RestResponse();

    bool errorHappened() const;
    bool shouldRetry() const;
    void shouldRetry(bool value);
    uint64_t retryCount() const;
    void retryCount(uint64_t value);
    bool wasDelayedRetryOnClientError() const;
    RestResponse& setWasDelayedRetryOnClientError(bool value);
    bool clientError() const;
    void clientError(bool value);
    bool sslError() const;
    void sslError(bool value);
    uint16_t httpStatusCode() const;
    void httpStatusCode(uint16_t value);
    std::chrono::seconds retryAfterSeconds() const;
    RestResponse& setRetryAfter(std::chrono::seconds value);
    std::string trackingId() const;
    // Callable through a const reference: the request manager stamps the id on responses
    // it holds only as const.
    void trackingId(const std::string& value) const;
    RestResponse& setTrackingId(const std::string& value);
    Timers networkPerformanceTimers() const;
    void networkPerformanceTimers(Timers timers);
    RestResponse& setNetworkPerformanceTimers(const Timers& timers);
    Headers httpHeaders() const;
    void httpHeaders(const Headers& headers);
    void httpHeaders(Headers&& headers);
    DataType dataType() const;
    bool hasJson() const;
    bool hasBytes() const;
    std::string body() const;
    std::vector<uint8_t> bytes() const;
    std::string errorText() const;
    RestResponse& setErrorText(const std::string& text);
    SubErrors cloudAppsSubErrors() const;
    bool wasDisconnected() const;
    RestResponse& setDisconnected(bool value);
    uint64_t bodySize() const;
    RestResponse& setBodySize(uint64_t value);
    std::string endpoint() const;
    std::string endpointUrl() const;
    std::string method() const;

    // Endpoint, URL and method name of the request; defined with the request record.
    RestResponse& setEndpointInfo(const HttpRequest& request);
    // The transfer's URL; endpoint and method stay as they are.
    RestResponse& setEndpointInfo(const DataTransferRequest& request);
    RestResponse& setEndpointInfo(const std::string& endpoint, const std::string& endpointUrl,
                                  const std::string& method);

    // An HTTP status was received (whatever its value).
    bool isHttpFailure() const;
    // The status when there is one, else errorCode().
    int32_t unifiedErrorCode() const;
    // The stored code. A failure with neither code nor status reports a failed assertion
    // and answers MissingCode; one with only a status answers 0.
    int32_t errorCode() const;
    // The stored code; asking it of a response with a status reports a failed assertion.
    int32_t failureCode() const;
    // The JSON body; asked of a response without one it reports a failed assertion and
    // answers a shared JSON null that lives until the process exits.
    const web::json::value& json() const;
    // The first header of that name, letter case ignored.
    std::optional<std::string> getHeader(const std::string& name) const;
    // The URL between a leading "<" and the first ">" of the "Link" header; empty otherwise.
    std::string getLinkHeader() const;
    corlith::Result result() const;

    // Compares what a caller sees of the outcome; retry count, delayed-retry flag,
    // disconnection, body size, sub-errors and timers take no part.
    bool operator==(const RestResponse& other) const;
    bool operator!=(const RestResponse& other) const { return !(*this == other); }

private:
    struct Impl;
    friend std::ostream& operator<<(std::ostream& os, const RestResponse& response);

    explicit RestResponse(std::unique_ptr<Impl> impl);
    void readErrorBody();

    std::unique_ptr<Impl> mImpl;
};

// "RestResponse: httpStatusCode = [..] failureCode = [..] errorHappened = [..] clientError = [..]"
std::ostream& operator<<(std::ostream& os, const RestResponse& response);

}  // namespace network
