/*
 * Holds the outcome of one REST request in a private record: status, error code, flags, headers
 * and body. Constructors and named factories fill the record, deriving the error flag from the
 * status or setting it outright, and the accessors read it back. An HTTP status and a client-side
 * error code are two separate ways to describe a failure, and the code accessors differ in which
 * one they prefer. At the end the response is flattened into a corlith::Result, and
 * buildFromResult goes the other way with far fewer fields.
 */
#include "Network/Interfaces/RestResponse.h"

#include <ostream>

#include <cpprest/json.h>

#include "Base/StringUtils.h"
#include "Core/Assert.h"
#include "Core/Result.h"
#include "Utilities/JsonUtils.h"
#include "Utilities/UriUtils.h"

namespace network {

// The defaults describe a response without an error, a status or a body, so a factory sets only
// what differs. Status 0 means that no HTTP status is known, and error code 0 that none was given.
struct RestResponse::Impl {
    bool errorHappened = false;
    bool shouldRetry = false;
    uint64_t retryCount = 0;
    bool wasDelayedRetryOnClientError = false;
    bool sslError = false;
    bool clientError = false;
    bool disconnected = false;
    uint16_t httpStatusCode = 0;
    std::chrono::seconds retryAfter{0};
    std::string trackingId;
    Headers headers;
    DataType dataType = DataType::None;
    // Copies of a response share this value, as copying the record copies only the pointer.
    std::shared_ptr<web::json::value> json;
    Timers timers;
    std::string errorText;
    std::string body;
    int32_t errorCode = 0;
    uint64_t bodySize = 0;
    SubErrors cloudAppsSubErrors;
    std::vector<uint8_t> bytes;
    std::string endpoint;
    std::string endpointUrl;
    std::string method;
};

namespace {

// Status 0 is outside the range, so a response constructed with it counts as failed.
bool isSuccessStatus(uint16_t status) { return status >= 200 && status <= 299; }

// Lives for the whole program, so json() can return a reference even when the response has no
// value of its own.
const web::json::value& sharedNullJson() {
    static const web::json::value nullValue;
    return nullValue;
}

// The member's value when `object` is an object that has it; null otherwise.
const web::json::value* member(const web::json::value& object, const char* key) {
    // as_object() throws on any other kind of value, so the kind is checked first.
    if (!object.is_object()) return nullptr;
    const web::json::object& fields = object.as_object();
    auto found = fields.find(key);
    return found == fields.end() ? nullptr : &found->second;
}

}  // namespace

RestResponse::RestResponse(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

// A default-constructed response counts as failed until something is assigned to it, so an outcome
// that was never filled in is not taken for success.
RestResponse::RestResponse() : mImpl(std::make_unique<Impl>()) { mImpl->errorHappened = true; }

// Leaves the error code at 0, so for a failed status such as 503 errorCode() gives 0 and
// unifiedErrorCode() gives 503.
RestResponse::RestResponse(uint16_t httpStatusCode, const std::string& trackingId, const Timers& timers,
                           std::chrono::seconds retryAfter, bool clientError, const std::string& errorText)
    : mImpl(std::make_unique<Impl>()) {
    mImpl->errorHappened = !isSuccessStatus(httpStatusCode);
    mImpl->httpStatusCode = httpStatusCode;
    mImpl->trackingId = trackingId;
    mImpl->timers = timers;
    mImpl->retryAfter = retryAfter;
    mImpl->clientError = clientError;
    mImpl->errorText = errorText;
}

// The text leaves the data type at None, so hasJson() and hasBytes() are both false and body() is
// the way to read it. The body size is not derived from it; setBodySize sets that separately.
RestResponse::RestResponse(uint16_t httpStatusCode, const std::string& trackingId, const Timers& timers,
                           const std::string& body)
    : mImpl(std::make_unique<Impl>()) {
    mImpl->errorHappened = !isSuccessStatus(httpStatusCode);
    mImpl->httpStatusCode = httpStatusCode;
    mImpl->trackingId = trackingId;
    mImpl->timers = timers;
    mImpl->body = body;
}

// The data type becomes Bytes even for an empty vector, so hasBytes() tells which kind of response
// this is, not whether there is content.
RestResponse::RestResponse(uint16_t httpStatusCode, const std::string& trackingId, const Timers& timers,
                           const std::vector<uint8_t>& bytes)
    : mImpl(std::make_unique<Impl>()) {
    mImpl->errorHappened = !isSuccessStatus(httpStatusCode);
    mImpl->httpStatusCode = httpStatusCode;
    mImpl->trackingId = trackingId;
    mImpl->timers = timers;
    mImpl->bytes = bytes;
    mImpl->dataType = DataType::Bytes;
}

RestResponse::RestResponse(web::json::value&& json, const std::string& trackingId, uint16_t httpStatusCode,
                           const Timers& timers, bool shouldRetry, bool sslError)
    : mImpl(std::make_unique<Impl>()) {
    mImpl->json = std::make_shared<web::json::value>(std::move(json));
    mImpl->dataType = DataType::Json;
    mImpl->errorHappened = !isSuccessStatus(httpStatusCode);
    mImpl->httpStatusCode = httpStatusCode;
    mImpl->trackingId = trackingId;
    mImpl->timers = timers;
    mImpl->shouldRetry = shouldRetry;
    mImpl->sslError = sslError;
    // Must come after the JSON and the error flag are set. The body of a successful answer is not
    // searched for error fields, so a "message" member in it stays plain data.
    if (mImpl->errorHappened) readErrorBody();
}

// A moved-from response has no record, and its copy has none either. Such a response may be
// assigned to or destroyed, but its accessors dereference the record and must not be called.
RestResponse::RestResponse(const RestResponse& other)
    : mImpl(other.mImpl ? std::make_unique<Impl>(*other.mImpl) : nullptr) {}

RestResponse::RestResponse(RestResponse&& other) noexcept = default;

// Covers each pairing of present and absent records: a source without one empties the target, an
// existing record is overwritten in place, and a missing one is created.
RestResponse& RestResponse::operator=(const RestResponse& other) {
    if (this == &other) return *this;
    if (!other.mImpl) {
        mImpl.reset();
    } else if (mImpl) {
        *mImpl = *other.mImpl;
    } else {
        mImpl = std::make_unique<Impl>(*other.mImpl);
    }
    return *this;
}

RestResponse& RestResponse::operator=(RestResponse&& other) noexcept = default;

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
RestResponse::~RestResponse() = default;

// Takes what it can from a service's error body and leaves the rest at its defaults. For example
// {"errorCode": 5, "errors": [{"errorCode": 7, "description": "x"}, {"errorCode": 8}]} gives error
// code 5 and the single sub-error (7, "x"). Needs the JSON value to be set already.
void RestResponse::readErrorBody() {
    const web::json::value& body = *mImpl->json;
    JsonUtils::extract(body, "message", mImpl->errorText);

    // Only an integer written as such, within 32 bits, is a service error code: 12.0,
    // 1e3 or 3000000000 leave it unset rather than be cut to something else.
    if (const web::json::value* code = member(body, "errorCode")) {
        if (code->is_integer() && code->as_number().is_int32()) mImpl->errorCode = code->as_number().to_int32();
    }

    const web::json::value* errors = member(body, "errors");
    if (errors == nullptr || !errors->is_array()) return;
    const web::json::array& elements = errors->as_array();
    mImpl->cloudAppsSubErrors.reserve(elements.size());
    for (const web::json::value& element : elements) {
        const web::json::value* code = member(element, "errorCode");
        const web::json::value* description = member(element, "description");
        // An entry that lacks either field, or has one of another type, is passed over, and the
        // entries after it are still read.
        if (code == nullptr || !code->is_integer() || description == nullptr || !description->is_string()) continue;
        mImpl->cloudAppsSubErrors.emplace_back(code->as_integer(),
                                               StringUtils::fromCorlithString(description->as_string()));
    }
}

// The given status is stored as it is, without a range check; the error flag simply keeps its
// default of false.
RestResponse RestResponse::success(uint16_t httpStatusCode) {
    auto impl = std::make_unique<Impl>();
    impl->httpStatusCode = httpStatusCode;
    return RestResponse(std::move(impl));
}

// Clears only the error and client-error flags of the copy. Status, error code, error text, body
// and the retry, SSL and disconnected flags stay as they were, so errorCode() can still return a
// non-zero number on the result.
RestResponse RestResponse::success(const RestResponse& other) {
    RestResponse response(other);
    response.mImpl->errorHappened = false;
    response.mImpl->clientError = false;
    return response;
}

// Sets no HTTP status, so unifiedErrorCode() falls through to the error code. Pass a code other
// than 0, or errorCode() will report the response as carrying none.
RestResponse RestResponse::generalError(int32_t errorCode, bool clientError) {
    auto impl = std::make_unique<Impl>();
    impl->errorHappened = true;
    impl->errorCode = errorCode;
    impl->clientError = clientError;
    return RestResponse(std::move(impl));
}

// Gives the same record as generalError, so the response itself does not tell a connection or
// system error from a general one; only the code can.
RestResponse RestResponse::connectionError(int32_t errorCode, bool clientError) {
    return generalError(errorCode, clientError);
}

RestResponse RestResponse::systemError(int32_t errorCode, bool clientError) {
    return generalError(errorCode, clientError);
}

RestResponse RestResponse::retriableGeneralError(int32_t errorCode, bool clientError) {
    RestResponse response = generalError(errorCode, clientError);
    response.mImpl->shouldRetry = true;
    return response;
}

// Marks the response failed whatever the status is, unlike the constructors, which derive the flag
// from it.
RestResponse RestResponse::httpError(uint16_t httpStatusCode) {
    auto impl = std::make_unique<Impl>();
    impl->errorHappened = true;
    impl->httpStatusCode = httpStatusCode;
    return RestResponse(std::move(impl));
}

// The unsigned code is stored in a signed field, so a value above 2147483647 reads back negative:
// 4294967295 becomes -1.
RestResponse RestResponse::httpError(uint16_t httpStatusCode, uint32_t errorCode) {
    RestResponse response = httpError(httpStatusCode);
    response.mImpl->errorCode = static_cast<int32_t>(errorCode);
    return response;
}

RestResponse RestResponse::retriableHttpError(uint16_t httpStatusCode) {
    RestResponse response = httpError(httpStatusCode);
    response.mImpl->shouldRetry = true;
    return response;
}

RestResponse RestResponse::disconnectedError() {
    auto impl = std::make_unique<Impl>();
    impl->errorHappened = true;
    impl->errorCode = kDisconnectedErrorCode;
    impl->disconnected = true;
    return RestResponse(std::move(impl));
}

// A cancelled request also counts as disconnected, so wasDisconnected() is true for both; the
// error code is what tells them apart.
RestResponse RestResponse::cancelledRequest() {
    auto impl = std::make_unique<Impl>();
    impl->errorHappened = true;
    impl->errorCode = kCancelledErrorCode;
    impl->disconnected = true;
    return RestResponse(std::move(impl));
}

// An SSL failure is marked as a client error too, so code that looks only at clientError() also
// catches it.
RestResponse RestResponse::sslError(int32_t errorCode) {
    auto impl = std::make_unique<Impl>();
    impl->errorHappened = true;
    impl->errorCode = errorCode;
    impl->sslError = true;
    impl->clientError = true;
    return RestResponse(std::move(impl));
}

RestResponse RestResponse::buildEmptyUrlError() {
    auto impl = std::make_unique<Impl>();
    impl->errorHappened = true;
    impl->errorCode = kEmptyUrlErrorCode;
    impl->clientError = true;
    return RestResponse(std::move(impl));
}

// An HTTP status wins over everything else: a result with status 503 and error code 7 becomes a
// plain 503, and the 7 is dropped. Without a status, error code 7 becomes a client error, and a
// result without an error becomes status 200. Texts, tracking id, timers and the other fields are
// not carried over.
RestResponse RestResponse::buildFromResult(const corlith::Result& result) {
    auto impl = std::make_unique<Impl>();
    if (result.httpStatusCode() != 0) {
        impl->httpStatusCode = static_cast<uint16_t>(result.httpStatusCode());
        // Derived again from the status; the result's own error flag is not consulted here.
        impl->errorHappened = !isSuccessStatus(impl->httpStatusCode);
    } else if (result.errorHappened()) {
        impl->errorHappened = true;
        impl->errorCode = result.errorCode();
        impl->clientError = true;
    } else {
        impl->httpStatusCode = 200;
    }
    return RestResponse(std::move(impl));
}

bool RestResponse::errorHappened() const { return mImpl->errorHappened; }
bool RestResponse::shouldRetry() const { return mImpl->shouldRetry; }
void RestResponse::shouldRetry(bool value) { mImpl->shouldRetry = value; }
uint64_t RestResponse::retryCount() const { return mImpl->retryCount; }
void RestResponse::retryCount(uint64_t value) { mImpl->retryCount = value; }
bool RestResponse::wasDelayedRetryOnClientError() const { return mImpl->wasDelayedRetryOnClientError; }

RestResponse& RestResponse::setWasDelayedRetryOnClientError(bool value) {
    mImpl->wasDelayedRetryOnClientError = value;
    return *this;
}

bool RestResponse::clientError() const { return mImpl->clientError; }
void RestResponse::clientError(bool value) { mImpl->clientError = value; }
bool RestResponse::sslError() const { return mImpl->sslError; }
void RestResponse::sslError(bool value) { mImpl->sslError = value; }
uint16_t RestResponse::httpStatusCode() const { return mImpl->httpStatusCode; }
void RestResponse::httpStatusCode(uint16_t value) { mImpl->httpStatusCode = value; }
std::chrono::seconds RestResponse::retryAfterSeconds() const { return mImpl->retryAfter; }

RestResponse& RestResponse::setRetryAfter(std::chrono::seconds value) {
    mImpl->retryAfter = value;
    return *this;
}

std::string RestResponse::trackingId() const { return mImpl->trackingId; }
// Can be const although it changes the tracking id: constness covers the pointer to the record,
// not the record itself.
void RestResponse::trackingId(const std::string& value) const { mImpl->trackingId = value; }

RestResponse& RestResponse::setTrackingId(const std::string& value) {
    mImpl->trackingId = value;
    return *this;
}

RestResponse::Timers RestResponse::networkPerformanceTimers() const { return mImpl->timers; }
void RestResponse::networkPerformanceTimers(Timers timers) { mImpl->timers = std::move(timers); }

RestResponse& RestResponse::setNetworkPerformanceTimers(const Timers& timers) {
    mImpl->timers = timers;
    return *this;
}

RestResponse::Headers RestResponse::httpHeaders() const { return mImpl->headers; }

void RestResponse::httpHeaders(const Headers& headers) {
    if (&headers != &mImpl->headers) mImpl->headers = headers;
}

void RestResponse::httpHeaders(Headers&& headers) {
    // Moving a map onto itself may leave it in an unspecified state, so that case is skipped.
    if (&headers != &mImpl->headers) mImpl->headers = std::move(headers);
}

RestResponse::DataType RestResponse::dataType() const { return mImpl->dataType; }
bool RestResponse::hasJson() const { return mImpl->dataType == DataType::Json; }
bool RestResponse::hasBytes() const { return mImpl->dataType == DataType::Bytes; }
// Returned by value, as are the bytes, headers and timers: the result outlives the response, but
// each call copies the whole content, so keep it in a local rather than call this in a loop.
std::string RestResponse::body() const { return mImpl->body; }
std::vector<uint8_t> RestResponse::bytes() const { return mImpl->bytes; }
std::string RestResponse::errorText() const { return mImpl->errorText; }

RestResponse& RestResponse::setErrorText(const std::string& text) {
    mImpl->errorText = text;
    return *this;
}

RestResponse::SubErrors RestResponse::cloudAppsSubErrors() const { return mImpl->cloudAppsSubErrors; }
bool RestResponse::wasDisconnected() const { return mImpl->disconnected; }

RestResponse& RestResponse::setDisconnected(bool value) {
    mImpl->disconnected = value;
    return *this;
}

uint64_t RestResponse::bodySize() const { return mImpl->bodySize; }

RestResponse& RestResponse::setBodySize(uint64_t value) {
    mImpl->bodySize = value;
    return *this;
}

std::string RestResponse::endpoint() const { return mImpl->endpoint; }
std::string RestResponse::endpointUrl() const { return mImpl->endpointUrl; }
std::string RestResponse::method() const { return mImpl->method; }

RestResponse& RestResponse::setEndpointInfo(const std::string& endpoint, const std::string& endpointUrl,
                                            const std::string& method) {
    mImpl->endpoint = endpoint;
    mImpl->endpointUrl = endpointUrl;
    mImpl->method = method;
    return *this;
}

// True for any stored status, 200 included; errorHappened() is what tells a failure from a
// success.
bool RestResponse::isHttpFailure() const { return mImpl->httpStatusCode != 0; }

// The status is preferred: 503 with error code 12 gives 503, while no status and code 12 gives 12.
int32_t RestResponse::unifiedErrorCode() const {
    return mImpl->httpStatusCode != 0 ? mImpl->httpStatusCode : errorCode();
}

// A success or a non-zero code returns the stored number. A failure with only a status gives 0,
// since the status already explains it. A failure with neither is reported as an assertion and
// gets kMissingErrorCode, so that it is not mistaken for 0.
int32_t RestResponse::errorCode() const {
    if (!mImpl->errorHappened || mImpl->errorCode != 0) return mImpl->errorCode;
    if (mImpl->httpStatusCode != 0) return 0;
    corlith::assertImpl(__FILE__, __LINE__, __func__, "false", "a failed response carries neither code nor status");
    return kMissingErrorCode;
}

// Expects a response without an HTTP status and raises the assertion otherwise. Unlike
// errorCode(), it returns a missing code as plain 0.
int32_t RestResponse::failureCode() const {
    if (mImpl->httpStatusCode != 0) {
        corlith::assertImpl(__FILE__, __LINE__, __func__, "!isHttpFailure()",
                            "the failure code of a response with an HTTP status");
    }
    return mImpl->errorCode;
}

// Expects a JSON response. The reference points into the stored value, so it must not be used
// after the last response sharing that value is gone.
const web::json::value& RestResponse::json() const {
    if (mImpl->dataType != DataType::Json) {
        corlith::assertImpl(__FILE__, __LINE__, __func__, "impl->dataType == RestResponse::DataType::json",
                            "the JSON body of a response without one");
    }
    return mImpl->json ? *mImpl->json : sharedNullJson();
}

// Letter case is ignored, so "link" finds "Link". Lengths are compared first to avoid lower-casing
// names that cannot match. If two stored names differ only in case, the first in iteration order
// wins.
std::optional<std::string> RestResponse::getHeader(const std::string& name) const {
    const std::string wanted = StringUtils::toLower(name);
    for (const auto& header : mImpl->headers) {
        if (header.first.size() == wanted.size() && StringUtils::toLower(header.first) == wanted) return header.second;
    }
    return std::nullopt;
}

std::string RestResponse::getLinkHeader() const { return UriUtils::parseLinkHeader(getHeader("Link").value_or("")); }

corlith::Result RestResponse::result() const { return corlith::Result::BuildResult(*this); }

// Retry count, delayed-retry flag, disconnected flag, timers, body size and sub-errors are not
// compared, so equal responses may still differ in those. Both sides need a record, so neither may
// be moved-from.
bool RestResponse::operator==(const RestResponse& other) const {
    const Impl& a = *mImpl;
    const Impl& b = *other.mImpl;
    // Copies share the pointer and match at once. Otherwise both values must exist and are
    // compared by content, so a missing value never equals a JSON null.
    const bool sameJson = a.json == b.json || (a.json && b.json && *a.json == *b.json);
    return a.errorHappened == b.errorHappened && a.shouldRetry == b.shouldRetry && a.sslError == b.sslError &&
           a.clientError == b.clientError && a.httpStatusCode == b.httpStatusCode && a.retryAfter == b.retryAfter &&
           a.errorText == b.errorText && a.trackingId == b.trackingId && a.headers == b.headers &&
           a.dataType == b.dataType && a.errorCode == b.errorCode && a.body == b.body && a.bytes == b.bytes &&
           a.endpoint == b.endpoint && a.endpointUrl == b.endpointUrl && a.method == b.method && sameJson;
}

std::ostream& operator<<(std::ostream& os, const RestResponse& response) {
    // The stored code: failureCode() would report an assertion for every HTTP failure.
    const RestResponse::Impl& impl = *response.mImpl;
    return os << "RestResponse: httpStatusCode = [" << impl.httpStatusCode << "] failureCode = [" << impl.errorCode
              << "] errorHappened = [" << impl.errorHappened << "] clientError = [" << impl.clientError << "]";
}

}  // namespace network

namespace corlith {

// Flattens the response into the positional arguments of the Result constructor, where neighbours
// of the same type could be swapped without a compile error, so keep the order when changing it.
// Headers, body, JSON, bytes and the retry flag are not passed on; of the headers only the parsed
// link goes along.
Result Result::BuildResult(const network::RestResponse& response) {
    const std::string link = UriUtils::parseLinkHeader(response.getHeader("link").value_or(""));
    const int httpStatusCode = response.httpStatusCode();
    // Goes through errorCode() rather than the stored field, so a failure with neither code nor
    // status reaches the result as kMissingErrorCode.
    const int errorCode = response.errorCode();
    return Result(httpStatusCode, errorCode, response.errorHappened(), response.clientError(), response.sslError(),
                  response.errorText(), 0, response.trackingId(), response.wasDisconnected(), response.bodySize(),
                  response.cloudAppsSubErrors(), response.networkPerformanceTimers(), response.retryAfterSeconds(),
                  response.endpoint(), response.endpointUrl(), response.method(), link,
                  response.wasDelayedRetryOnClientError());
}

}  // namespace corlith
