/*
 * Holds the outcome of an operation: HTTP status, error code, failure flags and details such as
 * message, tracking id and timers. The factories fill in the fields that fit one kind of outcome,
 * setters add details later, and the getters and predicates read the same state through mImpl.
 * HTTP status and error code are separate fields, and most predicates look at the status alone.
 * Nothing here locks, so a Result being changed must not be used by another thread at the same
 * time.
 */
#include "Core/Result.h"

#include <ostream>

#include "Core/NetworkClientErrors.h"
#include "Core/RequestManagerError.h"

namespace corlith {

// The defaults describe a plain success without a body, so a factory needs to set only what
// differs from that.
struct Result_Impl {
    int32_t mHttpStatusCode = 0;
    int32_t mErrorCode = 0;
    // Kept apart from the error code so that a failure whose code is 0 still counts as one.
    bool mErrorHappened = false;
    bool mClientError = false;
    bool mSSLError = false;
    bool mDisconnected = false;
    std::string mMessage;
    std::string mTrackingId;
    std::string mRequestId;
    int32_t mUncheckedFileErrorCode = 0;
    uint64_t mBodySize = 0;
    Result::SubErrors mSubErrors;
    std::shared_ptr<network::NetworkPerformanceTimers> mTimers;
    // Zero unless a delay was given.
    std::chrono::seconds mRetryAfter{0};
    bool mDelayedRetryOnClientError = false;
    std::string mEndpoint;
    std::string mEndpointUrl;
    std::string mMethod;
    std::string mLink;
    std::string mETag;
};

// The flags are stored as passed and not checked against each other or against the codes. Request
// id and ETag have no parameter here; they are added through their setters.
Result::Result(int httpStatusCode, int errorCode, bool errorHappened, bool clientError, bool sslError,
               const std::string& message, int uncheckedFileErrorCode, const std::string& trackingId, bool disconnected,
               uint64_t bodySize, SubErrors subErrors, std::shared_ptr<network::NetworkPerformanceTimers> timers,
               std::chrono::seconds retryAfter, const std::string& endpoint, const std::string& endpointUrl,
               const std::string& method, const std::string& link, bool delayedRetryOnClientError)
    : mImpl(std::make_shared<Result_Impl>()) {
    mImpl->mHttpStatusCode = httpStatusCode;
    mImpl->mErrorCode = errorCode;
    mImpl->mErrorHappened = errorHappened;
    mImpl->mClientError = clientError;
    mImpl->mSSLError = sslError;
    mImpl->mDisconnected = disconnected;
    mImpl->mMessage = message;
    mImpl->mTrackingId = trackingId;
    mImpl->mUncheckedFileErrorCode = uncheckedFileErrorCode;
    mImpl->mBodySize = bodySize;
    mImpl->mSubErrors = std::move(subErrors);
    mImpl->mTimers = std::move(timers);
    mImpl->mRetryAfter = retryAfter;
    mImpl->mDelayedRetryOnClientError = delayedRetryOnClientError;
    mImpl->mEndpoint = endpoint;
    mImpl->mEndpointUrl = endpointUrl;
    mImpl->mMethod = method;
    mImpl->mLink = link;
}

// Leaves both codes at 0 and the failure flags unset, so the result converts to true.
Result::Result(uint64_t bodySize) : mImpl(std::make_shared<Result_Impl>()) { mImpl->mBodySize = bodySize; }

Result Result::SuccessfulResult(const uint64_t& bodySize) { return Result(bodySize); }

// The status is stored without a range check; the result counts as a success whatever number is
// passed, because operator bool does not look at it.
Result Result::SuccessfulResultWithStatusCode(int httpStatusCode, const uint64_t& bodySize, std::string trackingId) {
    Result result(bodySize);
    result.mImpl->mHttpStatusCode = httpStatusCode;
    result.mImpl->mTrackingId = std::move(trackingId);
    return result;
}

// Takes no HTTP status, so the predicates that test the status do not react to `errorCode`, even
// if it happens to be a number like 404. `timers` may be null.
Result Result::FailedResult(int errorCode, const std::string& message, const std::string& trackingId,
                            std::shared_ptr<network::NetworkPerformanceTimers> timers) {
    Result result;
    result.mImpl->mErrorCode = errorCode;
    result.mImpl->mErrorHappened = true;
    result.mImpl->mMessage = message;
    result.mImpl->mTrackingId = trackingId;
    result.mImpl->mTimers = std::move(timers);
    return result;
}

// Use this one when the server did answer: the status feeds predicates such as notFoundError(),
// while the error code says more about the cause.
Result Result::FailedResultWithStatusCode(int httpStatusCode, int errorCode, std::string trackingId) {
    Result result;
    result.mImpl->mHttpStatusCode = httpStatusCode;
    result.mImpl->mErrorCode = errorCode;
    result.mImpl->mErrorHappened = true;
    result.mImpl->mTrackingId = std::move(trackingId);
    return result;
}

// The sub-error is stored as a pair of its code and an empty text.
Result Result::FailedResultWithSubError(int httpStatusCode, int errorCode, int subErrorCode, std::string trackingId) {
    Result result;
    result.mImpl->mHttpStatusCode = httpStatusCode;
    result.mImpl->mErrorCode = errorCode;
    result.mImpl->mTrackingId = std::move(trackingId);
    result.mImpl->mSubErrors.emplace_back(subErrorCode, std::string());
    return result;
}

Result Result::FailedResultClientError(int errorCode) {
    Result result;
    result.mImpl->mErrorCode = errorCode;
    result.mImpl->mErrorHappened = true;
    result.mImpl->mClientError = true;
    return result;
}

// Builds on the client error, so an SSL failure answers true to isClientError() as well as to
// isSSLError().
Result Result::FailedResultSSLError(int errorCode) {
    Result result = FailedResultClientError(errorCode);
    result.mImpl->mSSLError = true;
    return result;
}

// The status is fixed at 429, so rateLimitError() and isRateLimitError() are both true whatever
// `errorCode` is. The delay is only stored here; waiting is up to the caller.
Result Result::TooManyRequests(int errorCode, std::chrono::seconds retryAfter) {
    Result result;
    result.mImpl->mHttpStatusCode = 429;
    result.mImpl->mErrorCode = errorCode;
    result.mImpl->mErrorHappened = true;
    result.mImpl->mMessage = "Too Many Requests";
    result.mImpl->mRetryAfter = retryAfter;
    return result;
}

// Sorts one number that may be an HTTP status or an error code. 204 becomes a success with status
// 204; ETIMEDOUT, which the client error table marks as a client error, becomes a client error;
// 404 becomes a plain failure. In both failing cases the number is stored as the error code, not
// as the HTTP status.
Result Result::BuildResultFromStatusCode(int code) {
    if (code >= 200 && code <= 299) return SuccessfulResultWithStatusCode(code, 0, std::string());
    if (network::isClientError(code)) return FailedResultClientError(code);
    return FailedResult(code, std::string(), std::string(), nullptr);
}

int Result::httpStatusCode() const { return mImpl->mHttpStatusCode; }
int Result::errorCode() const { return mImpl->mErrorCode; }
// The error code wins because it is the more specific number: error 1536 with status 0 reports
// 1536, while error 0 with status 404 reports 404. The result is 0 only when both are 0.
int Result::telemetryErrorCode() const { return mImpl->mErrorCode != 0 ? mImpl->mErrorCode : mImpl->mHttpStatusCode; }
bool Result::errorHappened() const { return mImpl->mErrorHappened; }
bool Result::isClientError() const { return mImpl->mClientError; }
bool Result::isSSLError() const { return mImpl->mSSLError; }
// Wider than rateLimitError() below, which takes 429 alone: this one also counts 503. Choose
// between them with care, since a 503 gives different answers.
bool Result::isRateLimitError() const { return mImpl->mHttpStatusCode == 429 || mImpl->mHttpStatusCode == 503; }
bool Result::wasDisconnected() const { return mImpl->mDisconnected; }
// Text getters return copies, so the string a caller gets is not changed by a later setter and
// outlives the Result.
std::string Result::message() const { return mImpl->mMessage; }
std::string Result::trackingId() const { return mImpl->mTrackingId; }
std::string Result::requestId() const { return mImpl->mRequestId; }
int Result::uncheckedFileErrorCode() const { return mImpl->mUncheckedFileErrorCode; }
// Shares the timers instead of copying them, so marks made later show up here too. Null when none
// were attached.
std::shared_ptr<network::NetworkPerformanceTimers> Result::networkPerformanceTimers() const { return mImpl->mTimers; }
std::string Result::eTag() const { return mImpl->mETag; }
std::string Result::endpoint() const { return mImpl->mEndpoint; }
std::string Result::endpointUrl() const { return mImpl->mEndpointUrl; }
std::string Result::method() const { return mImpl->mMethod; }
std::string Result::link() const { return mImpl->mLink; }
std::chrono::seconds Result::retryAfter() const { return mImpl->mRetryAfter; }
bool Result::wasDelayedRetryOnClientError() const { return mImpl->mDelayedRetryOnClientError; }
uint64_t Result::getBodySize() const { return mImpl->mBodySize; }
Result::SubErrors Result::getSubErrors() const { return mImpl->mSubErrors; }

// From here on each predicate compares the HTTP status with a single number, except
// proxyAuthError(). A failure that carries only an error code gives false.
bool Result::badRequestError() const { return mImpl->mHttpStatusCode == 400; }
bool Result::unauthorizedError() const { return mImpl->mHttpStatusCode == 401; }
bool Result::forbiddenError() const { return mImpl->mHttpStatusCode == 403; }
bool Result::notFoundError() const { return mImpl->mHttpStatusCode == 404; }
bool Result::methodNotAllowed() const { return mImpl->mHttpStatusCode == 405; }
// Besides a 407 this accepts two of the request manager's own errors, 1513 and 1514, which stand
// for proxy credentials that were not obtained. They are matched by error code, so the predicate
// holds even if no HTTP status was stored.
bool Result::proxyAuthError() const {
    return mImpl->mHttpStatusCode == 407 ||
           mImpl->mErrorCode == network::toCode(network::RequestManagerError::ProxyPromptRefused) ||
           mImpl->mErrorCode == network::toCode(network::RequestManagerError::NoProxyCredentials);
}
bool Result::conflictError() const { return mImpl->mHttpStatusCode == 409; }
bool Result::goneError() const { return mImpl->mHttpStatusCode == 410; }
bool Result::preconditionFailed() const { return mImpl->mHttpStatusCode == 412; }
bool Result::lockedError() const { return mImpl->mHttpStatusCode == 423; }
bool Result::failedDependency() const { return mImpl->mHttpStatusCode == 424; }
bool Result::preconditionRequired() const { return mImpl->mHttpStatusCode == 428; }
bool Result::rateLimitError() const { return mImpl->mHttpStatusCode == 429; }
bool Result::unavailableLegalError() const { return mImpl->mHttpStatusCode == 451; }

// Like the other setters, it overwrites the field in place and returns this object so that calls
// can be chained. It does not touch the codes or flags: adding a text does not turn a success into
// a failure.
Result& Result::setErrorText(const std::string& message) {
    mImpl->mMessage = message;
    return *this;
}
Result& Result::setUncheckedFileErrorCode(int code) {
    mImpl->mUncheckedFileErrorCode = code;
    return *this;
}
Result& Result::setTrackingId(const std::string& trackingId) {
    mImpl->mTrackingId = trackingId;
    return *this;
}
Result& Result::setRequestId(const std::string& requestId) {
    mImpl->mRequestId = requestId;
    return *this;
}
// The argument replaces the timers held so far, and passing null detaches them.
Result& Result::setNetworkPerformanceTimers(std::shared_ptr<network::NetworkPerformanceTimers> timers) {
    mImpl->mTimers = std::move(timers);
    return *this;
}
Result& Result::setETag(const std::string& eTag) {
    mImpl->mETag = eTag;
    return *this;
}

// Either sign of failure is enough: a raised flag with code 0 gives false, and so does a nonzero
// code without the flag. The HTTP status is not consulted, so a status of 500 with no flag and
// code 0 still gives true.
Result::operator bool() const { return !mImpl->mErrorHappened && mImpl->mErrorCode == 0; }

// Prints the two codes and the message only; tracking id, request id, endpoint and sub-errors have
// to be logged separately if they are wanted.
std::ostream& operator<<(std::ostream& os, Result result) {
    return os << "Http status code: " << result.httpStatusCode() << " error code: " << result.errorCode()
              << " error message: " << result.message();
}

}  // namespace corlith
