#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace network {
class NetworkPerformanceTimers;
class RestResponse;
}  // namespace network

namespace corlith {

struct Result_Impl;

// The outcome of one operation, handed around by value. Every copy shares one record:
// a setter called through any copy is seen through all of them, so whoever builds a
// result calls the setters before handing it to another thread. Reading from several
// threads is safe while nobody sets. Never null, never thrown.
class Result {
public:
    using SubErrors = std::vector<std::pair<int, std::string>>;

    Result(int httpStatusCode, int errorCode, bool errorHappened, bool clientError, bool sslError,
           const std::string& message, int uncheckedFileErrorCode, const std::string& trackingId, bool disconnected,
           uint64_t bodySize, SubErrors subErrors, std::shared_ptr<network::NetworkPerformanceTimers> timers,
           std::chrono::seconds retryAfter, const std::string& endpoint, const std::string& endpointUrl,
           const std::string& method, const std::string& link, bool delayedRetryOnClientError);
    // A success that carries only the body size.
    explicit Result(uint64_t bodySize = 0);

    static Result SuccessfulResult(const uint64_t& bodySize);
    static Result SuccessfulResultWithStatusCode(int httpStatusCode, const uint64_t& bodySize, std::string trackingId);
    static Result FailedResult(int errorCode, const std::string& message, const std::string& trackingId,
                               std::shared_ptr<network::NetworkPerformanceTimers> timers = nullptr);
    static Result FailedResultWithStatusCode(int httpStatusCode, int errorCode, std::string trackingId);
    // Leaves the error-happened flag clear; the result is still false through its error code.
    static Result FailedResultWithSubError(int httpStatusCode, int errorCode, int subErrorCode, std::string trackingId);
    static Result FailedResultClientError(int errorCode);
    static Result FailedResultSSLError(int errorCode);
    static Result TooManyRequests(int errorCode, std::chrono::seconds retryAfter);
    // 2xx gives a success with that status; anything else becomes the error code of a
    // failure (a client error when the network classifies it so), with HTTP status 0.
    static Result BuildResultFromStatusCode(int code);
    // Defined with the response record in the network area.
    static Result BuildResult(const network::RestResponse& response);

    int httpStatusCode() const;
    int errorCode() const;
    // The error code when there is one, otherwise the HTTP status.
    int telemetryErrorCode() const;
    bool errorHappened() const;
    bool isClientError() const;
    bool isSSLError() const;
    // 429 or 503.
    bool isRateLimitError() const;
    bool wasDisconnected() const;
    std::string message() const;
    std::string trackingId() const;
    std::string requestId() const;
    int uncheckedFileErrorCode() const;
    std::shared_ptr<network::NetworkPerformanceTimers> networkPerformanceTimers() const;
    std::string eTag() const;
    std::string endpoint() const;
    std::string endpointUrl() const;
    std::string method() const;
    std::string link() const;
    std::chrono::seconds retryAfter() const;
    bool wasDelayedRetryOnClientError() const;
    uint64_t getBodySize() const;
    SubErrors getSubErrors() const;

    bool badRequestError() const;
    bool unauthorizedError() const;
    bool forbiddenError() const;
    bool notFoundError() const;
    bool methodNotAllowed() const;
    // 407, or one of the network client's proxy-authentication failures.
    bool proxyAuthError() const;
    bool conflictError() const;
    bool goneError() const;
    bool preconditionFailed() const;
    bool lockedError() const;
    bool failedDependency() const;
    bool preconditionRequired() const;
    // 429 only.
    bool rateLimitError() const;
    bool unavailableLegalError() const;

    Result& setErrorText(const std::string& message);
    Result& setUncheckedFileErrorCode(int code);
    Result& setTrackingId(const std::string& trackingId);
    Result& setRequestId(const std::string& requestId);
    Result& setNetworkPerformanceTimers(std::shared_ptr<network::NetworkPerformanceTimers> timers);
    Result& setETag(const std::string& eTag);

    // True when no error happened and the error code is 0; an HTTP error status alone
    // does not make a result false.
    explicit operator bool() const;

private:
    std::shared_ptr<Result_Impl> mImpl;
};

// "Http status code: <n> error code: <n> error message: <text>"
std::ostream& operator<<(std::ostream& os, Result result);

}  // namespace corlith
