/*
 * Checks the value that requests return to report success or failure, together with two small
 * helpers, a weak handle and a strong type. Results are built through factories or the full
 * constructor, then read through accessors, status predicates and conversion to bool. That
 * conversion follows the error flag and the error code, not the HTTP status. Copies of a result
 * share one record, so a setter called on one is seen through the others.
 */
#include "Core/Result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "Core/CorlithStrongType.h"
#include "Core/Handle.h"
#include "Core/NetworkClientErrors.h"
#include "Core/NetworkPerformanceTimers.h"
#include "Core/RequestManagerError.h"

using corlith::Result;

namespace {

// The defaults of the optional details. Status, error code, tracking id, body size and sub-errors
// are left out, because successes may carry some of them and the callers check what applies.
void expectNoDetails(const Result& r) {
    EXPECT_FALSE(r.isClientError());
    EXPECT_FALSE(r.isSSLError());
    EXPECT_FALSE(r.wasDisconnected());
    EXPECT_FALSE(r.wasDelayedRetryOnClientError());
    EXPECT_EQ(r.message(), "");
    EXPECT_EQ(r.requestId(), "");
    EXPECT_EQ(r.eTag(), "");
    EXPECT_EQ(r.endpoint(), "");
    EXPECT_EQ(r.endpointUrl(), "");
    EXPECT_EQ(r.method(), "");
    EXPECT_EQ(r.link(), "");
    EXPECT_EQ(r.uncheckedFileErrorCode(), 0);
    EXPECT_EQ(r.retryAfter().count(), 0);
    EXPECT_EQ(r.networkPerformanceTimers(), nullptr);
}

TEST(ResultTest, SuccessesAreTrueAndEmpty) {
    // Three ways to build the same empty success; they must not differ in any accessor.
    for (const Result& r : {Result::SuccessfulResult(0), Result(0), Result()}) {
        EXPECT_TRUE(r);
        EXPECT_EQ(r.httpStatusCode(), 0);
        EXPECT_EQ(r.errorCode(), 0);
        EXPECT_FALSE(r.errorHappened());
        EXPECT_EQ(r.trackingId(), "");
        EXPECT_TRUE(r.getSubErrors().empty());
        expectNoDetails(r);
    }
    // The argument of SuccessfulResult is the body size, not a status or error code.
    EXPECT_EQ(Result::SuccessfulResult(1234).getBodySize(), 1234u);
}

TEST(ResultTest, SuccessWithStatusCodeTakesTrackingIdNotMessage) {
    Result r = Result::SuccessfulResultWithStatusCode(204, 0, "abc");
    EXPECT_TRUE(r);
    EXPECT_EQ(r.httpStatusCode(), 204);
    EXPECT_EQ(r.trackingId(), "abc");
    // Guards against the string ending up in the neighbouring text field: both are strings, so the
    // compiler would not notice a swap.
    EXPECT_EQ(r.message(), "");
}

TEST(ResultTest, FailureFactoriesSetTheirFlags) {
    struct Case {
        const char* name;
        Result result;
        int status;
        int error;
        bool happened, client, ssl, truth;
    };
    // The rows separate the two causes of a false result. WithStatusCode has error code 0 and is
    // false through its flag alone, while WithSubError has the flag clear and is false through
    // error code 7. The SSL row also sets the client flag.
    const Case cases[] = {
        {"FailedResult", Result::FailedResult(1001, "msg", "tid", nullptr), 0, 1001, true, false, false, false},
        {"WithStatusCode", Result::FailedResultWithStatusCode(500, 0, "t"), 500, 0, true, false, false, false},
        {"WithSubError", Result::FailedResultWithSubError(400, 7, 3, "t"), 400, 7, false, false, false, false},
        {"ClientError", Result::FailedResultClientError(60), 0, 60, true, true, false, false},
        {"SSLError", Result::FailedResultSSLError(1503), 0, 1503, true, true, true, false},
        {"TooManyRequests", Result::TooManyRequests(1520, std::chrono::seconds(30)), 429, 1520, true, false, false,
         false},
        // An HTTP error status alone, with no error code and the flag clear, still counts as true.
        {"PlainStatus",
         Result(404, 0, false, false, false, "", 0, "", false, 0, {}, nullptr, std::chrono::seconds(0), "", "", "", "",
                false),
         404, 0, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result.httpStatusCode(), c.status);
        EXPECT_EQ(c.result.errorCode(), c.error);
        EXPECT_EQ(c.result.errorHappened(), c.happened);
        EXPECT_EQ(c.result.isClientError(), c.client);
        EXPECT_EQ(c.result.isSSLError(), c.ssl);
        // The cast is needed to compare a Result with a bool here, and it applies the same
        // conversion that an if statement would use.
        EXPECT_EQ(static_cast<bool>(c.result), c.truth);
    }
}

TEST(ResultTest, FailureFactoriesCarryTheirDetails) {
    auto timers = std::make_shared<network::NetworkPerformanceTimers>();
    Result failed = Result::FailedResult(1001, "transfer failed", "track-1", timers);
    EXPECT_EQ(failed.message(), "transfer failed");
    EXPECT_EQ(failed.trackingId(), "track-1");
    EXPECT_EQ(failed.networkPerformanceTimers(), timers);

    Result sub = Result::FailedResultWithSubError(400, 7, 3, "t");
    // The third argument becomes a single sub-error with an empty text; the main error code stays
    // 7.
    EXPECT_EQ(sub.getSubErrors(), (Result::SubErrors{{3, ""}}));
    EXPECT_EQ(sub.trackingId(), "t");

    Result busy = Result::TooManyRequests(1520, std::chrono::seconds(30));
    EXPECT_EQ(busy.message(), "Too Many Requests");
    EXPECT_EQ(busy.retryAfter(), std::chrono::seconds(30));
    // Follows from the 429 that this factory sets as status; the 1520 passed in is only the error
    // code.
    EXPECT_TRUE(busy.rateLimitError());

    EXPECT_EQ(Result::FailedResultWithStatusCode(500, 0, "t").message(), "");
}

TEST(ResultTest, FullConstructorKeepsEveryField) {
    auto timers = std::make_shared<network::NetworkPerformanceTimers>();
    // Nearly every argument differs from its default and from those of the same type beside it, so
    // a field that is dropped or swapped shows up. The three adjacent flags are all true and are
    // told apart by the factory rows above.
    Result r(503, 1506, true, true, true, "m", 17, "tid", true, 99, {{1, "a"}, {2, "b"}}, timers,
             std::chrono::seconds(12), "ep", "https://example.test/x", "GET", "https://example.test/next", true);
    EXPECT_EQ(r.httpStatusCode(), 503);
    EXPECT_EQ(r.errorCode(), 1506);
    EXPECT_TRUE(r.errorHappened());
    EXPECT_TRUE(r.isClientError());
    EXPECT_TRUE(r.isSSLError());
    EXPECT_EQ(r.message(), "m");
    EXPECT_EQ(r.uncheckedFileErrorCode(), 17);
    EXPECT_EQ(r.trackingId(), "tid");
    EXPECT_TRUE(r.wasDisconnected());
    EXPECT_EQ(r.getBodySize(), 99u);
    EXPECT_EQ(r.getSubErrors(), (Result::SubErrors{{1, "a"}, {2, "b"}}));
    EXPECT_EQ(r.networkPerformanceTimers(), timers);
    EXPECT_EQ(r.retryAfter(), std::chrono::seconds(12));
    EXPECT_EQ(r.endpoint(), "ep");
    EXPECT_EQ(r.endpointUrl(), "https://example.test/x");
    EXPECT_EQ(r.method(), "GET");
    EXPECT_EQ(r.link(), "https://example.test/next");
    EXPECT_TRUE(r.wasDelayedRetryOnClientError());
    // The request id and the ETag have no constructor parameter; they are filled in through
    // setters afterwards.
    EXPECT_EQ(r.requestId(), "");
    EXPECT_EQ(r.eTag(), "");
}

TEST(ResultTest, BuildResultFromStatusCode) {
    struct Case {
        int code;
        bool success;
        int status;
        int error;
        bool client;
    };
    // Only 200 to 299 inclusive counts as success and is kept as the status. Any other number goes
    // into the error code with status 0, even a 404. Within those failures the client flag is set
    // only for codes such as ETIMEDOUT and 65534 that classify as client errors, and not for 1001.
    const Case cases[] = {
        {200, true, 200, 0, false},     {299, true, 299, 0, false},    {199, false, 0, 199, false},
        {300, false, 0, 300, false},    {404, false, 0, 404, false},   {ETIMEDOUT, false, 0, ETIMEDOUT, true},
        {65534, false, 0, 65534, true}, {1001, false, 0, 1001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Result r = Result::BuildResultFromStatusCode(c.code);
        EXPECT_EQ(static_cast<bool>(r), c.success);
        EXPECT_EQ(r.httpStatusCode(), c.status);
        EXPECT_EQ(r.errorCode(), c.error);
        // For results built this way, flag and truth value are exact opposites, unlike the
        // sub-error and plain status cases above.
        EXPECT_EQ(r.errorHappened(), !c.success);
        EXPECT_EQ(r.isClientError(), c.client);
    }
}

TEST(ResultTest, TelemetryErrorCodePrefersTheErrorCode) {
    EXPECT_EQ(Result::FailedResultWithStatusCode(503, 0, "").telemetryErrorCode(), 503);
    // With both present the error code wins, as it is more specific than the status; the status is
    // used only when the error code is 0.
    EXPECT_EQ(Result::FailedResultWithStatusCode(503, 1001, "").telemetryErrorCode(), 1001);
    EXPECT_EQ(Result().telemetryErrorCode(), 0);
}

TEST(ResultTest, StatusPredicates) {
    using Predicate = bool (Result::*)() const;
    struct Case {
        const char* name;
        Predicate predicate;
        // Statuses that must give true; every other entry of the statuses list must give false.
        // The two rate limit predicates differ only in 503.
        std::vector<int> trueFor;
    };
    const Case cases[] = {
        {"badRequest", &Result::badRequestError, {400}},
        {"unauthorized", &Result::unauthorizedError, {401}},
        {"forbidden", &Result::forbiddenError, {403}},
        {"notFound", &Result::notFoundError, {404}},
        {"methodNotAllowed", &Result::methodNotAllowed, {405}},
        {"proxyAuth", &Result::proxyAuthError, {407}},
        {"conflict", &Result::conflictError, {409}},
        {"gone", &Result::goneError, {410}},
        {"preconditionFailed", &Result::preconditionFailed, {412}},
        {"locked", &Result::lockedError, {423}},
        {"failedDependency", &Result::failedDependency, {424}},
        {"preconditionRequired", &Result::preconditionRequired, {428}},
        {"rateLimit", &Result::rateLimitError, {429}},
        {"isRateLimit", &Result::isRateLimitError, {429, 503}},
        {"unavailableLegal", &Result::unavailableLegalError, {451}},
    };
    // Holds each status named in the rows above plus 0, 200 and 500, which no predicate may
    // accept. A new predicate needs its status added here, or its positive case is never tried.
    const int statuses[] = {0, 200, 400, 401, 403, 404, 405, 407, 409, 410, 412, 423, 424, 428, 429, 451, 500, 503};
    for (const Case& c : cases) {
        for (int status : statuses) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(status));
            bool expected = std::find(c.trueFor.begin(), c.trueFor.end(), status) != c.trueFor.end();
            // Calls through a pointer to member, which is why the object expression and the
            // pointer are wrapped in parentheses before the call.
            EXPECT_EQ((Result::FailedResultWithStatusCode(status, 0, "").*c.predicate)(), expected);
        }
    }
}

TEST(ResultTest, ProxyAuthErrorFromErrorCode) {
    using network::RequestManagerError;
    using network::toCode;
    // With status 0 the answer can only come from the error code, so this covers the second way to
    // a proxy error besides status 407.
    EXPECT_TRUE(
        Result::FailedResultWithStatusCode(0, toCode(RequestManagerError::ProxyPromptRefused), "").proxyAuthError());
    EXPECT_TRUE(
        Result::FailedResultWithStatusCode(0, toCode(RequestManagerError::NoProxyCredentials), "").proxyAuthError());
    // NotAuthenticated and BadUrl, numbered 1516 and 1517, lie just above the accepted 1513 and
    // 1514, so a range check drawn too wide would fail here.
    EXPECT_FALSE(
        Result::FailedResultWithStatusCode(0, toCode(RequestManagerError::NotAuthenticated), "").proxyAuthError());
    EXPECT_FALSE(Result::FailedResultWithStatusCode(0, toCode(RequestManagerError::BadUrl), "").proxyAuthError());
}

TEST(ResultTest, CopiesShareOneRecord) {
    Result original = Result::FailedResult(5, "first", "", nullptr);
    Result copy = original;
    // The setters return the result and can be chained. They are called on the copy, while the
    // checks below read the original, so the values can arrive only through the shared record.
    copy.setETag("\"v1\"").setRequestId("req").setErrorText("second").setTrackingId("tid").setUncheckedFileErrorCode(9);
    auto timers = std::make_shared<network::NetworkPerformanceTimers>();
    copy.setNetworkPerformanceTimers(timers);
    EXPECT_EQ(original.eTag(), "\"v1\"");
    EXPECT_EQ(original.requestId(), "req");
    EXPECT_EQ(original.message(), "second");
    EXPECT_EQ(original.trackingId(), "tid");
    EXPECT_EQ(original.uncheckedFileErrorCode(), 9);
    EXPECT_EQ(original.networkPerformanceTimers(), timers);

    // A new result is a new record.
    Result other = Result::FailedResult(5, "first", "", nullptr);
    // Built from the same arguments as the original, yet without its ETag: sharing comes from
    // copying, not from equal content.
    EXPECT_EQ(other.eTag(), "");
}

TEST(ResultTest, StreamsStatusCodeAndMessage) {
    std::ostringstream withMessage;
    withMessage << Result::FailedResultWithStatusCode(500, 1001, "").setErrorText("boom");
    // The status comes first, then the error code, then the text. An empty result keeps all three
    // labels, so its output ends in a space.
    EXPECT_EQ(withMessage.str(), "Http status code: 500 error code: 1001 error message: boom");

    std::ostringstream empty;
    empty << Result();
    EXPECT_EQ(empty.str(), "Http status code: 0 error code: 0 error message: ");
}

// A minimal target for the handle tests; the value 7 shows that the locked pointer reaches the
// real object.
struct Service {
    virtual ~Service() = default;
    int value = 7;
};
struct DerivedService : Service {};

TEST(HandleTest, LocksWhileTheObjectLives) {
    auto object = std::make_shared<DerivedService>();
    // Built from a pointer to the derived class, so the handle must accept the usual upcast.
    corlith::handle<Service> handle(object);
    corlith::handle<Service> copy = handle;
    EXPECT_EQ(copy.lockOrThrow()->value, 7);
    // Locking yields the same object and not a copy of it.
    EXPECT_EQ(handle.lockOrThrow().get(), object.get());
}

TEST(HandleTest, ThrowsOnceTheObjectIsGoneOrWasNeverSet) {
    corlith::handle<Service> gone;
    {
        auto object = std::make_shared<Service>();
        // The handle outlives the only shared_ptr, which ends with this block. If the handle owned
        // the object, the lock below would succeed.
        gone = corlith::handle<Service>(object);
    }
    // Expired, default-built and built from a null pointer: all three must behave alike, with an
    // exception and not a null result.
    const corlith::handle<Service> cases[] = {gone, corlith::handle<Service>(),
                                              corlith::handle<Service>(std::shared_ptr<Service>())};
    for (const auto& handle : cases) {
        try {
            handle.lockOrThrow();
            // Reached only when no exception came; without it a silent return would pass the test.
            ADD_FAILURE() << "lockOrThrow did not throw";
        } catch (const corlith::expired_reference_exception& e) {
            const std::string text = e.what();
            const std::string suffix = " reference has expired";
            // Must hold before the subtraction below, which is unsigned and would wrap around for
            // a shorter text. Being strict, it also demands something in front of the suffix.
            ASSERT_GT(text.size(), suffix.size());
            EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
        }
    }
    // Callers that catch only std::runtime_error must also see an expired handle, so the exception
    // has to stay derived from it.
    EXPECT_THROW(gone.lockOrThrow(), std::runtime_error);
}

TEST(StrongTypeTest, GivesTheValueBack) {
    using Finished = corlith::CorlithStrongType<corlith::FinishedBoolTag, bool>;
    EXPECT_TRUE(Finished(true).get());
    EXPECT_FALSE(static_cast<bool>(Finished(false)));
    // Checked at compile time: a plain bool must not turn into the type silently, or the tag would
    // no longer keep different flags apart.
    static_assert(!std::is_convertible<bool, Finished>::value, "built explicitly only");
}

}  // namespace
