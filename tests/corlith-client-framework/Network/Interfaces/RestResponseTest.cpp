/*
 * Pins down how a response keeps its status, error code, flags and body apart, and how it is
 * turned into a corlith::Result and built from one. The fixture swaps the global assertion hook
 * for a recorder, because some accessors report misuse and still return a value, and the tests
 * look at both halves. JSON responses mostly come from one helper, so the error-body tests need to
 * vary only the text and the status.
 */
#include "Network/Interfaces/RestResponse.h"

#include <gtest/gtest.h>

#include <sstream>

#include <cpprest/json.h>

#include "Core/Assert.h"
#include "Core/NetworkPerformanceTimers.h"
#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "Network/Requests/DataTransferRequest.h"

namespace network {
namespace {

// Records the expressions of failed assertions for the life of the fixture.
class RestResponseTest : public ::testing::Test {
protected:
    // The hook is a global, so it reaches the code under test without being passed in. Of its five
    // arguments only the expression text is kept, the part the tests compare.
    void SetUp() override {
        corlith::overrideable::g_corlithAssertFunc = [this](const std::string&, int, const std::string&,
                                                            const std::string& expression,
                                                            const std::string&) { mAssertions.push_back(expression); };
    }
    // The lambda holds this fixture, which is destroyed after the test; left in place, it would
    // let a later assertion write into a dead object.
    void TearDown() override { corlith::overrideable::g_corlithAssertFunc = nullptr; }

    // parse() throws on malformed text, so a mistyped body ends the test here. The fixed tracking
    // id lets responses made from equal text and status compare equal.
    static RestResponse jsonResponse(const std::string& text, uint16_t status) {
        return RestResponse(web::json::value::parse(text), "tid", status, nullptr, false, false);
    }

    std::vector<std::string> mAssertions;
};

TEST_F(RestResponseTest, FactoriesSetExactlyTheirFlags) {
    struct Case {
        const char* name;
        RestResponse response;
        bool errorHappened;
        bool shouldRetry;
        bool clientError;
        bool sslError;
        bool disconnected;
        uint16_t status;
        int32_t code;
    };
    // Wrapping a failure in success() clears errorHappened and clientError and leaves the rest:
    // sslError(5) keeps its TLS flag and its code, and the retriable 503 keeps its status and
    // shouldRetry. A failure does not imply a client error: disconnectedError() and httpError(404)
    // both leave that flag unset.
    const Case cases[] = {
        {"success", RestResponse::success(204), false, false, false, false, false, 204, 0},
        {"generalError", RestResponse::generalError(7, true), true, false, true, false, false, 0, 7},
        {"connectionError", RestResponse::connectionError(toCode(RequestManagerError::NotAuthenticated), true), true,
         false, true, false, false, 0, toCode(RequestManagerError::NotAuthenticated)},
        {"systemError", RestResponse::systemError(toCode(RequestManagerError::NoHttpClient), false), true, false, false,
         false, false, 0, toCode(RequestManagerError::NoHttpClient)},
        {"retriableGeneralError", RestResponse::retriableGeneralError(9, true), true, true, true, false, false, 0, 9},
        {"httpError", RestResponse::httpError(404), true, false, false, false, false, 404, 0},
        {"httpError with code", RestResponse::httpError(409, 21), true, false, false, false, false, 409, 21},
        {"retriableHttpError", RestResponse::retriableHttpError(503), true, true, false, false, false, 503, 0},
        {"disconnectedError", RestResponse::disconnectedError(), true, false, false, false, true, 0,
         toCode(RequestManagerError::Disconnected)},
        {"cancelledRequest", RestResponse::cancelledRequest(), true, false, false, false, true, 0,
         toCode(RequestManagerError::Cancelled)},
        {"sslError", RestResponse::sslError(5), true, false, true, true, false, 0, 5},
        {"buildEmptyUrlError", RestResponse::buildEmptyUrlError(), true, false, true, false, false, 0,
         toCode(RequestManagerError::EmptyUrl)},
        {"success of sslError", RestResponse::success(RestResponse::sslError(5)), false, false, false, true, false, 0,
         5},
        {"success of retriable 503", RestResponse::success(RestResponse::retriableHttpError(503)), false, true, false,
         false, false, 503, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RestResponse& r = c.response;
        EXPECT_EQ(c.errorHappened, r.errorHappened());
        EXPECT_EQ(c.shouldRetry, r.shouldRetry());
        EXPECT_EQ(c.clientError, r.clientError());
        EXPECT_EQ(c.sslError, r.sslError());
        EXPECT_EQ(c.disconnected, r.wasDisconnected());
        EXPECT_EQ(c.status, r.httpStatusCode());
        EXPECT_EQ(c.code, r.errorCode());
        EXPECT_EQ(RestResponse::DataType::None, r.dataType());
        EXPECT_TRUE(r.errorText().empty());
    }
    // Reading the code of httpError(404), which has none, is no misuse, since the status already
    // names the failure.
    EXPECT_TRUE(mAssertions.empty());
}

TEST_F(RestResponseTest, AFailureWithoutCodeOrStatusFallsBackToMissingCodeWithAReport) {
    const RestResponse response;
    EXPECT_TRUE(response.errorHappened());
    EXPECT_EQ(0, response.httpStatusCode());
    EXPECT_EQ(toCode(RequestManagerError::MissingCode), response.errorCode());
    EXPECT_EQ(toCode(RequestManagerError::MissingCode), response.unifiedErrorCode());
    EXPECT_EQ(toCode(RequestManagerError::MissingCode), response.result().errorCode());
    // Three reports for the three reads of a code above, so the fall-back is reported again at
    // each read.
    EXPECT_EQ(std::vector<std::string>(3, "false"), mAssertions);

    // An HTTP failure has its status instead: no fall-back and no report.
    mAssertions.clear();
    EXPECT_EQ(0, RestResponse::httpError(500).errorCode());
    EXPECT_EQ(500, RestResponse::httpError(500).unifiedErrorCode());
    EXPECT_TRUE(mAssertions.empty());
}

TEST_F(RestResponseTest, MisuseIsReportedAndStillAnswers) {
    const RestResponse text(200, "tid", nullptr, std::string("body"));
    // Asking a text response for JSON records an assertion and hands back a null value, so the
    // caller can go on.
    EXPECT_TRUE(text.json().is_null());
    EXPECT_EQ(7, RestResponse::httpError(404, 7).failureCode());
    // This failure has no status, so failureCode() accepts it without a report, and the list below
    // has two entries for three calls.
    EXPECT_EQ(3, RestResponse::generalError(3, false).failureCode());
    const std::vector<std::string> expected{"impl->dataType == RestResponse::DataType::json", "!isHttpFailure()"};
    EXPECT_EQ(expected, mAssertions);
}

TEST_F(RestResponseTest, OnlyStatuses200To299AreSuccesses) {
    struct Case {
        uint16_t status;
        bool failed;
    };
    // 199 and 300 lie just outside the range, 200 and 299 on its ends, so an off-by-one on either
    // side shows.
    const Case cases[] = {{199, true}, {200, false}, {299, false}, {300, true}, {404, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(c.failed,
                  RestResponse(c.status, "t", nullptr, std::chrono::seconds(0), false, std::string()).errorHappened());
        EXPECT_EQ(c.failed, RestResponse(c.status, "t", nullptr, std::string("text")).errorHappened());
        EXPECT_EQ(c.failed, RestResponse(c.status, "t", nullptr, std::vector<uint8_t>{1}).errorHappened());
        EXPECT_EQ(c.failed, jsonResponse("{}", c.status).errorHappened());
        // The Result comes from the failing factory whatever the status, yet 200 and 299 must give
        // a success: the status outweighs how the Result was made.
        EXPECT_EQ(c.failed, RestResponse::buildFromResult(corlith::Result::FailedResultWithStatusCode(c.status, 0, ""))
                                .errorHappened());
    }
}

TEST_F(RestResponseTest, BodiesKeepTheirRepresentation) {
    const RestResponse text(200, "t", nullptr, std::string("hello"));
    EXPECT_EQ("hello", text.body());
    EXPECT_FALSE(text.hasJson());
    EXPECT_FALSE(text.hasBytes());

    const RestResponse bytes(200, "t", nullptr, std::vector<uint8_t>{1, 2, 3});
    EXPECT_TRUE(bytes.hasBytes());
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), bytes.bytes());

    const RestResponse json = jsonResponse("{\"a\":1}", 200);
    EXPECT_TRUE(json.hasJson());
    EXPECT_EQ(1, json.json().at("a").as_integer());

    const RestResponse retry(429, "t", nullptr, std::chrono::seconds(12), true, "slow down");
    EXPECT_EQ(std::chrono::seconds(12), retry.retryAfterSeconds());
    // The flag passed to the constructor sets this, not the 429: httpError(404) has a status of
    // the same family and is no client error.
    EXPECT_TRUE(retry.clientError());
    EXPECT_EQ("slow down", retry.errorText());
}

TEST_F(RestResponseTest, ReadsTheErrorBodyOfAFailedJsonResponseOnly) {
    const std::string body = R"({"message": "Not here", "errorCode": 12, "errors": [
        {"errorCode": 1, "description": "first"},
        {"errorCode": "2", "description": "code as text"},
        {"description": "no code"}]})";

    const RestResponse failed = jsonResponse(body, 404);
    EXPECT_EQ("Not here", failed.errorText());
    EXPECT_EQ(12, failed.errorCode());
    // The status wins over the service's own code here: 404 and not 12.
    EXPECT_EQ(404, failed.unifiedErrorCode());
    EXPECT_EQ((RestResponse::SubErrors{{1, "first"}}), failed.cloudAppsSubErrors());

    // The same text under 200 is payload, so fields that happen to be called message or errorCode
    // must not be taken for an error.
    const RestResponse succeeded = jsonResponse(body, 200);
    EXPECT_TRUE(succeeded.errorText().empty());
    EXPECT_EQ(0, succeeded.errorCode());
    EXPECT_TRUE(succeeded.cloudAppsSubErrors().empty());
}

TEST_F(RestResponseTest, OnlyA32BitIntegerWrittenAsSuchIsTheServiceErrorCode) {
    struct Case {
        const char* body;
        int32_t code;
    };
    // Both limits of int32_t pass, and values beyond them give 0; cutting 3000000000 down to 32
    // bits would give -1294967296 instead. 12.0 and 1e3 are whole in value but written as
    // floating-point numbers, so they do not count. The 0 stays without the MissingCode fall-back
    // because the 400 explains the failure.
    const Case cases[] = {
        {R"({"errorCode": 21404001})", 21404001},
        {R"({"errorCode": -2147483648})", -2147483648},
        {R"({"errorCode": 2147483647})", 2147483647},
        {R"({"errorCode": 3000000000})", 0},
        {R"({"errorCode": -3000000000})", 0},
        {R"({"errorCode": 12.0})", 0},
        {R"({"errorCode": 1e3})", 0},
        {R"({"errorCode": "12"})", 0},
        {R"({"errorCode": true})", 0},
        {R"({"errorCode": null})", 0},
        {R"([{"errorCode": 12}])", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(c.code, jsonResponse(c.body, 400).errorCode());
    }
}

TEST_F(RestResponseTest, AnErrorBodyOfUnexpectedShapeYieldsWhatMatches) {
    struct Case {
        const char* body;
        std::string message;
        size_t subErrors;
    };
    // Fields are judged one by one: a numeric message is skipped, errors must be an array, and an
    // entry needs an integer code and a string description. An empty description is still a
    // string, so the last case counts two.
    const Case cases[] = {
        {R"("just text")", "", 0},
        {R"({"message": 5, "errors": {"errorCode": 1, "description": "d"}})", "", 0},
        {R"({"errors": [1, "x", null, {"errorCode": 1.5, "description": "d"}, {"errorCode": 2, "description": 3}]})",
         "", 0},
        {R"({"message": "m", "errors": [{"errorCode": 4, "description": ""}, {"errorCode": 5, "description": "e"}]})",
         "m", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const RestResponse r = jsonResponse(c.body, 500);
        EXPECT_EQ(c.message, r.errorText());
        EXPECT_EQ(c.subErrors, r.cloudAppsSubErrors().size());
    }
}

TEST_F(RestResponseTest, HeaderLookupIgnoresCaseAndTakesTheFirst) {
    RestResponse response = RestResponse::success(200);
    // The list keeps repeated names in their order, which makes "first" the answer for any
    // spelling of etag.
    response.httpHeaders({{"Content-Type", "a"}, {"ETag", "first"}, {"etag", "second"}});
    EXPECT_EQ("a", response.getHeader("content-type"));
    EXPECT_EQ("first", response.getHeader("ETAG"));
    EXPECT_EQ(std::nullopt, response.getHeader("Content"));

    const RestResponse::Headers own = response.httpHeaders();
    response.httpHeaders(own);
    EXPECT_EQ(own, response.httpHeaders());
}

TEST_F(RestResponseTest, LinkHeaderGivesTheUrlBetweenTheAngleBrackets) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::string link;
    };
    // The value has to begin with <, so even one leading blank gives no link. The link ends before
    // >, and the parameters after it are left out.
    const Case cases[] = {
        {"with parameters", "<https://a.example/next?page=2>; rel=\"next\"", "https://a.example/next?page=2"},
        {"blank before <", " <https://a.example/next>", ""},
        {"no >", "<https://a.example/next", ""},
        {"empty brackets", "<>", ""},
        {"empty", "", ""},
        {"absent", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestResponse response = RestResponse::success(200);
        // The absent case skips this, which tests a missing header apart from an empty one.
        if (c.value) response.httpHeaders({{"link", *c.value}});
        EXPECT_EQ(c.link, response.getLinkHeader());
        EXPECT_EQ(c.link, response.result().link());
    }
}

TEST_F(RestResponseTest, ResultCarriesTheWholeOutcome) {
    auto timers = std::make_shared<NetworkPerformanceTimers>();
    RestResponse response =
        jsonResponse(R"({"message":"gone","errorCode":77,"errors":[{"errorCode":3,"description":"d"}]})", 410);
    response.setNetworkPerformanceTimers(timers)
        .setRetryAfter(std::chrono::seconds(9))
        .setDisconnected(true)
        .setBodySize(123)
        .setWasDelayedRetryOnClientError(true)
        .setEndpointInfo("svc", "https://a.example/p", "GET");
    response.sslError(true);
    response.httpHeaders({{"LINK", "<https://a.example/2>; rel=next"}});

    const corlith::Result result = response.result();
    EXPECT_EQ(410, result.httpStatusCode());
    EXPECT_EQ(77, result.errorCode());
    EXPECT_TRUE(result.errorHappened());
    // Setting the TLS flag leaves the client-error flag alone, unlike the sslError(5) factory,
    // whose response has both.
    EXPECT_FALSE(result.isClientError());
    EXPECT_TRUE(result.isSSLError());
    EXPECT_EQ("gone", result.message());
    EXPECT_EQ("tid", result.trackingId());
    EXPECT_TRUE(result.wasDisconnected());
    EXPECT_EQ(123u, result.getBodySize());
    EXPECT_EQ((corlith::Result::SubErrors{{3, "d"}}), result.getSubErrors());
    EXPECT_EQ(timers, result.networkPerformanceTimers());
    EXPECT_EQ(std::chrono::seconds(9), result.retryAfter());
    EXPECT_EQ("svc", result.endpoint());
    EXPECT_EQ("https://a.example/p", result.endpointUrl());
    EXPECT_EQ("GET", result.method());
    EXPECT_EQ("https://a.example/2", result.link());
    EXPECT_TRUE(result.wasDelayedRetryOnClientError());
    EXPECT_EQ(0, result.uncheckedFileErrorCode());
    EXPECT_TRUE(result.eTag().empty());
    EXPECT_FALSE(static_cast<bool>(result));

    EXPECT_TRUE(static_cast<bool>(RestResponse::success(200).result()));
}

TEST_F(RestResponseTest, BuildsFromAResult) {
    struct Case {
        const char* name;
        corlith::Result result;
        bool errorHappened;
        bool clientError;
        uint16_t status;
        int32_t code;
    };
    // With a status the code is left behind: 404 arrives with 0 and not 99. Without one, a failure
    // becomes a client error that keeps its code 7, and a success is given status 200.
    const Case cases[] = {
        {"status failure", corlith::Result::FailedResultWithStatusCode(404, 99, "t"), true, false, 404, 0},
        {"status success", corlith::Result::SuccessfulResultWithStatusCode(201, 0, "t"), false, false, 201, 0},
        {"error without status", corlith::Result::FailedResult(7, "m", "t"), true, true, 0, 7},
        {"no error", corlith::Result::SuccessfulResult(0), false, false, 200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RestResponse r = RestResponse::buildFromResult(c.result);
        EXPECT_EQ(c.errorHappened, r.errorHappened());
        EXPECT_EQ(c.clientError, r.clientError());
        EXPECT_EQ(c.status, r.httpStatusCode());
        EXPECT_EQ(c.code, r.errorCode());
        EXPECT_TRUE(r.errorText().empty());
        EXPECT_TRUE(r.trackingId().empty());
    }
}

TEST_F(RestResponseTest, EqualityIgnoresBookkeepingButNotHeaderCase) {
    const RestResponse base = jsonResponse("{\"a\":1}", 200);

    // Retry count, disconnection, body size, delayed retry and timers tell how the answer was
    // obtained, so changing them leaves the copy equal.
    RestResponse bookkeeping = base;
    bookkeeping.retryCount(3);
    bookkeeping.setDisconnected(true).setBodySize(10).setWasDelayedRetryOnClientError(true);
    bookkeeping.setNetworkPerformanceTimers(std::make_shared<NetworkPerformanceTimers>());
    EXPECT_EQ(base, bookkeeping);

    // Separate parses give separate JSON objects, so equality has to compare values and not
    // addresses.
    EXPECT_EQ(base, jsonResponse("{\"a\":1}", 200)) << "equal JSON held apart";
    EXPECT_NE(base, jsonResponse("{\"a\":2}", 200));
    EXPECT_NE(base, RestResponse(200, "tid", nullptr, std::string())) << "JSON on one side only";

    RestResponse upper = RestResponse::success(200);
    RestResponse lower = RestResponse::success(200);
    // Equality takes header names as spelt, although getHeader() would find either.
    upper.httpHeaders({{"ETag", "x"}});
    lower.httpHeaders({{"etag", "x"}});
    EXPECT_NE(upper, lower);

    RestResponse endpoint = base;
    endpoint.setEndpointInfo("svc", "", "");
    EXPECT_NE(base, endpoint);
}

TEST_F(RestResponseTest, CopiesShareTheJsonAndTheTimers) {
    auto timers = std::make_shared<NetworkPerformanceTimers>();
    RestResponse original(web::json::value::parse("{\"a\":1}"), "tid", 200, timers, false, false);
    RestResponse copy = original;
    // Equal addresses prove that a copy holds the same JSON object, so copying a response does not
    // duplicate a large body.
    EXPECT_EQ(&original.json(), &copy.json());
    EXPECT_EQ(timers, copy.networkPerformanceTimers());

    copy.setTrackingId("other");
    EXPECT_EQ("tid", original.trackingId());

    RestResponse& self = copy;
    // Going through a reference makes this a self-assignment without spelling it as one; the
    // object must not give up its value before copying from itself.
    copy = self;
    EXPECT_EQ("other", copy.trackingId());

    RestResponse moved = std::move(copy);
    EXPECT_EQ("other", moved.trackingId());
    // A moved-from response has to accept a new value; what it holds in between is not checked.
    copy = original;
    EXPECT_EQ("tid", copy.trackingId());
}

TEST_F(RestResponseTest, StreamForm) {
    std::ostringstream os;
    // failureCode() records an assertion for an HTTP failure, so the stream operator has to obtain
    // the 12 without tripping it, which the last check of this test confirms.
    os << RestResponse::httpError(404, 12);
    EXPECT_EQ("RestResponse: httpStatusCode = [404] failureCode = [12] errorHappened = [1] clientError = [0]",
              os.str());
    EXPECT_TRUE(mAssertions.empty());
}

TEST_F(RestResponseTest, EndpointInfoOfATransferIsItsUrl) {
    const DataTransferRequest transfer("https://cdn.example/a.7z", std::map<std::string, std::string>(),
                                       std::chrono::seconds(30));
    RestResponse response = RestResponse::success(200);
    // The overload for a transfer replaces the URL alone, so "old" goes while "svc" and GET from
    // the first call stay.
    response.setEndpointInfo("svc", "old", "GET").setEndpointInfo(transfer);
    EXPECT_EQ("https://cdn.example/a.7z", response.endpointUrl());
    EXPECT_EQ("svc", response.endpoint());
    EXPECT_EQ("GET", response.method());
}

}  // namespace
}  // namespace network
