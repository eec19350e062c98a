// Answers of REST requests against nginx on 127.0.0.1: JSON successes by the spelling of their
// type; the status policy and error bodies, redirects by the origin rule and the 429 wait given
// to the caller.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "Core/RootLoggerWrapper.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Requests/RestRequest.h"
#include "tests/support/FreePort.h"
#include "tests/support/Inbox.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RequestManagerTestBed.h"
#include "tests/support/RestExchangeTest.h"
#include "tests/support/WaitUntil.h"

namespace {

using network::HttpMethod;
using network::RequestToken;
using network::RestRequest;
using network::RestResponse;
using testsupport::answerRoute;
using testsupport::logField;
using testsupport::NginxRoute;
using testsupport::NginxServer;
using testsupport::redirectRoute;

// Nginx servers on loopback are given fixed answers, GET requests go to them through the shared
// test bed, and the RestResponse that comes back is compared with a table of expected values. What
// a response cannot show is read elsewhere: the servers' access logs tell which hops and headers
// went out, and the bed's fakes tell of counters, telemetry, endpoint notices and token refreshes.
// A server's routes are complete before it is made, and its origin is known once it runs, so a
// redirect's target server is started before the server that redirects to it. Logs and counters
// add up over the cases of a test, so loops compare with a count taken beforehand or check a total
// at the end.
const char* const kErrorBody =
    R"({"message":"no such thing","errorCode":4040,"errors":[{"errorCode":7,"description":"gone"}]})";

// The "Failures" events the network telemetry sent, as (error code, error text).
std::vector<std::pair<int64_t, std::string>> failureEvents(const testsupport::RequestManagerTestBed& bed) {
    // Built anew from the recorded events on every call, so a caller can take the size before a
    // request and wait for it to grow by one.
    std::vector<std::pair<int64_t, std::string>> failures;
    for (const auto& event : bed.telemetryService->events()) {
        if (event.name != "Failures") continue;
        // An event that lacks a field is still listed, with -1 or an empty text in its place, so
        // the number of failures stays right.
        failures.emplace_back(event.node->getInteger("error_code").value_or(-1),
                              event.node->getString("error_text").value_or(""));
    }
    return failures;
}

// Adds nothing of its own: mBed, start() and onlyAnswer() come from the base, and the name groups
// these tests.
class RestAnswersTest : public testsupport::RestExchangeTest {};

// Sends one request per row and compares the growth of the endpoint notices and of the failure
// events, since both lists belong to the bed and outlive a row.
TEST_F(RestAnswersTest, ServerErrorsAreRetriableAndNameFailingEndpoints) {
    NginxServer::Options options = testsupport::restTlsOptions();
    // Makes /s500 to /s504. The "= " prefix is nginx's exact match, so /s503 does not also answer
    // for /s503-later or /s503-date.
    for (int status = 500; status <= 504; ++status) {
        options.add(answerRoute("= /s" + std::to_string(status), status, "text/plain", "down"));
    }
    // Without "always" nginx adds a header to certain success and redirect statuses but not to a
    // 503, and both Retry-After rows would then test a plain 503.
    options.add(answerRoute("= /s503-later", 503, "text/plain", "busy", "add_header Retry-After 120 always;"))
        .add(answerRoute("= /s503-date", 503, "text/plain", "busy",
                         "add_header Retry-After 'Wed, 21 Oct 2015 07:28:00 GMT' always;"));
    NginxServer server(options);
    struct Case {
        const char* path;
        uint16_t status;
        // Whether the answer adds one entry to the endpoint failures.
        bool endpointNotice;
        // The wait in seconds the response must report; 0 stands for no usable wait.
        int64_t retryAfter;
    };
    // 502, 503 and 504 give a notice, 500 and 501 do not. A 503 that names a wait of 120 seconds
    // gives none either, while a Retry-After written as a date counts as no wait: 0 seconds, and
    // the notice is given as for the plain 503.
    const Case cases[] = {
        {"/s500", 500, false, 0},     {"/s501", 501, false, 0}, {"/s502", 502, true, 0},
        {"/s503", 503, true, 0},      {"/s504", 504, true, 0},  {"/s503-later", 503, false, 120},
        {"/s503-date", 503, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Both counts are taken before the request; taken after it, they would already hold its
        // notice or its event.
        const size_t noticesBefore = mBed.microServices->endpointFailures().size();
        const size_t failuresBefore = failureEvents(mBed).size();
        // Not eligible for retry: the one answer is the server's.
        const RestResponse response = mBed.send(testsupport::restGet(server.origin(), c.path));
        EXPECT_TRUE(response.errorHappened());
        EXPECT_EQ(response.httpStatusCode(), c.status);
        EXPECT_TRUE(response.shouldRetry());
        EXPECT_EQ(response.retryAfterSeconds().count(), c.retryAfter);
        EXPECT_EQ(mBed.microServices->endpointFailures().size() - noticesBefore, c.endpointNotice ? 1u : 0u);
        // Reported although the request names no service: server errors always are.
        EXPECT_TRUE(mBed.telemetryService->waitUntil(
            [&](const auto&) { return failureEvents(mBed).size() == failuresBefore + 1; }));
    }
    // One for each of the seven rows, the 503 with a wait included.
    EXPECT_EQ(mBed.requestCounter("count_failedRequests"), 7);
}

// Statuses outside 500 to 504, with bodies of several kinds. Each row fixes the status, the code
// and start of the text taken from the body, and whether the caller may try again.
TEST_F(RestAnswersTest, OtherStatusesFailAsTheyCameAndErrorBodiesAreRead) {
    NginxServer::Options options = testsupport::restTlsOptions();
    options.add(answerRoute("= /plain404", 404, "text/plain", "nothing", "add_header X-Reason gone always;"))
        .add(answerRoute("= /json404", 404, "application/json; charset=utf-8", kErrorBody))
        .add(answerRoute("= /bad-json404", 404, "application/json", "{oops"))
        .add(answerRoute("= /upper-json404", 404, "Application/JSON", kErrorBody))
        .add(redirectRoute("/see-other", 303, "/json"))
        .add(answerRoute("= /s505", 505, "text/plain", "old"))
        .add(answerRoute("= /limited-unit", 429, "application/json", R"({"message":"slow down","errorCode":42})",
                         "add_header Retry-After 5s always;"));
    NginxServer server(options);
    struct Case {
        const char* path;
        uint16_t status;
        int32_t errorCode;
        // The start of the expected text, not the whole of it.
        std::string errorText;
        bool retriable;
    };
    // Code 4040 and "no such thing" come out of kErrorBody when the type is JSON in either
    // spelling. The plain text body yields code 0, and of these rows the 429 alone may be tried
    // again.
    const Case cases[] = {
        {"/plain404", 404, 0, "", false},
        {"/json404", 404, 4040, "no such thing", false},
        // Media types are case-insensitive.
        {"/upper-json404", 404, 4040, "no such thing", false},
        // Declared JSON but not: a connection-kind failure without the status.
        {"/bad-json404", 0, network::toCode(network::RequestManagerError::InvalidJson), "JsonException: ", false},
        // A 303 is no redirect to follow.
        {"/see-other", 303, 0, "", false},
        {"/s505", 505, 0, "", false},
        // "5s" is no usable wait: the body is read like any error body.
        {"/limited-unit", 429, 42, "slow down", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const RestResponse response = mBed.send(testsupport::restGet(server.origin(), c.path));
        EXPECT_TRUE(response.errorHappened());
        EXPECT_EQ(response.httpStatusCode(), c.status);
        EXPECT_EQ(response.errorCode(), c.errorCode);
        // rfind with position 0 is a test for a prefix: "JsonException: " matches whatever the
        // parser adds after it. An empty expected text matches anything, so those rows leave the
        // text unchecked.
        EXPECT_EQ(response.errorText().rfind(c.errorText, 0), 0u) << response.errorText();
        EXPECT_EQ(response.shouldRetry(), c.retriable);
        // Holds for the 429 too: its "5s" must come out as 0, not as 5.
        EXPECT_EQ(response.retryAfterSeconds().count(), 0);
    }
    // The server sends X-Reason and the lookup asks for x-reason: header names are found whatever
    // their letter case.
    EXPECT_EQ(mBed.send(testsupport::restGet(server.origin(), "/plain404")).getHeader("x-reason"),
              std::optional<std::string>("gone"));
    // The one element of the "errors" array in kErrorBody: errorCode 7 with its description
    // "gone".
    EXPECT_EQ(mBed.send(testsupport::restGet(server.origin(), "/json404")).cloudAppsSubErrors(),
              (RestResponse::SubErrors{{7, "gone"}}));
    // Seven rows and the two requests just above make nine lines. A retry would add a line, and so
    // would following the 303 to /json.
    EXPECT_EQ(server.accessLog(9).size(), 9u) << "no status of these is sent again";
}

// A success declared JSON is parsed whatever the spelling of its type (letter case included): the common one read from
// the bytes at hand, any other by the HTTP library, the same value either way; an empty body is
// a null value, a body that is not JSON an InvalidJson failure.
TEST_F(RestAnswersTest, JsonSuccessesAreParsedWhateverTheSpellingOfTheirType) {
    NginxServer::Options options = testsupport::restTlsOptions();
    options.add(answerRoute("= /plain", 200, "application/json", R"({"word":"caf\u00e9","n":[1,2]})"))
        .add(answerRoute("= /utf8", 200, "application/json; Charset=UTF-8", "{\"word\":\"caf\xc3\xa9\",\"n\":[1,2]}"))
        .add(answerRoute("= /ascii", 200, "application/json; charset=us-ascii", R"({"word":"caf\u00e9","n":[1,2]})"))
        .add(answerRoute("= /upper", 200, "Application/JSON", R"({"word":"caf\u00e9","n":[1,2]})"))
        .add(answerRoute("= /empty", 200, "application/json", ""))
        .add(answerRoute("= /broken", 200, "application/json", "{\"word\":"));
    NginxServer server(options);
    // Compared as parsed values, so the two spellings of the letter need not match byte for byte.
    const web::json::value expected = web::json::value::parse(R"({"word":"caf\u00e9","n":[1,2]})");
    for (const char* path : {"/plain", "/utf8", "/ascii", "/upper"}) {
        SCOPED_TRACE(path);
        const RestResponse response = mBed.send(testsupport::restGet(server.origin(), path));
        EXPECT_FALSE(response.errorHappened()) << response.errorText();
        EXPECT_EQ(response.json(), expected) << response.json().serialize();
    }
    const RestResponse empty = mBed.send(testsupport::restGet(server.origin(), "/empty"));
    EXPECT_FALSE(empty.errorHappened()) << empty.errorText();
    EXPECT_TRUE(empty.json().is_null()) << empty.json().serialize();
    // The body is a correct beginning, {"word": with no value after it, so the parse fails at the
    // end of the input rather than at a wrong character.
    const RestResponse broken = mBed.send(testsupport::restGet(server.origin(), "/broken"));
    EXPECT_TRUE(broken.errorHappened());
    EXPECT_EQ(broken.errorCode(), network::toCode(network::RequestManagerError::InvalidJson)) << broken.errorText();
}

// The body and status are those of /limited-unit in the test of other statuses; the header
// differs, 5 here and 5s there. With a wait that can be read the answer carries it and leaves the
// body alone.
TEST_F(RestAnswersTest, TooManyRequestsWithAWaitIsAnsweredAtOnceWithThatWait) {
    NginxServer::Options options = testsupport::restTlsOptions();
    options.add(answerRoute("= /limited", 429, "application/json", R"({"message":"slow down","errorCode":42})",
                            "add_header Retry-After 5 always;"));
    NginxServer server(options);
    start(testsupport::restGet(server.origin(), "/limited"));
    const RestResponse response = onlyAnswer();
    EXPECT_EQ(response.httpStatusCode(), 429);
    EXPECT_TRUE(response.shouldRetry());
    EXPECT_EQ(response.retryAfterSeconds(), std::chrono::seconds(5));
    EXPECT_FALSE(response.hasJson()) << "the body is not read";
    EXPECT_EQ(response.endpointUrl(), server.origin() + "/limited");
    // Unlike the server errors, which are counted one by one, a 429 with a wait does not count as
    // a failed request.
    EXPECT_EQ(mBed.requestCounter("count_failedRequests"), 0);
}

// Follows chains and single redirects between three servers. The same origin and another https
// origin are followed, a step down to http or to an unknown scheme is not, and five redirects are
// the most that one request takes.
TEST_F(RestAnswersTest, RedirectsAreFollowedByTheOriginRule) {
    // Made without the TLS options, so its origin is plain http. The lambda lets the routes be
    // added before the server is constructed.
    NginxServer plain([] {
        NginxServer::Options options;
        options.add(answerRoute("= /json", 200, "application/json", R"({"value":"plain"})"));
        return options;
    }());
    // A second TLS server beside the main one, and so another origin, though both are on the
    // loopback address.
    NginxServer other([] {
        NginxServer::Options options = testsupport::restTlsOptions();
        options.add(answerRoute("= /other", 200, "application/json", R"({"value":"other"})"));
        return options;
    }());
    // Cutting the 6 characters of "https:" leaves the two slashes with host and port, the form of
    // a Location that takes its scheme from the request it answers.
    const std::string otherAuthority = other.origin().substr(std::string("https:").size());
    // No /json route is added to this server, yet the rows expect 42 from it: restTlsOptions()
    // brings that route along.
    NginxServer::Options options = testsupport::restTlsOptions();
    // "json" has no leading slash, so it is resolved against /relative, whose last segment it
    // replaces: the next request goes to /json.
    options.add(redirectRoute("/relative", 302, "json"))
        .add(redirectRoute("/absolute-path", 301, "/json"))
        .add(redirectRoute("/protocol-relative", 307, otherAuthority + "/other"))
        .add(redirectRoute("/absolute", 308, other.origin() + "/other"))
        .add(redirectRoute("/downgrade", 302, plain.origin() + "/json"))
        .add(redirectRoute("/nowhere", 302, "gopher://127.0.0.1/"))
        .add({"location = /moved-nowhere { return 301; }", ""});
    // Two chains that end at /json. From /five1 it takes five redirects, /five1 to /five5; from
    // /six1 it takes six, one more than is followed.
    for (int i = 1; i <= 6; ++i) {
        const std::string next = i == 5 ? "/json" : "/five" + std::to_string(i + 1);
        options.add(redirectRoute("/five" + std::to_string(i), 302, next));
        options.add(redirectRoute("/six" + std::to_string(i), 302, i == 6 ? "/json" : "/six" + std::to_string(i + 1)));
    }
    NginxServer server(options);

    // One request throughout: every hop carries its tracking id.
    ASSERT_TRUE(mBed.send(testsupport::restGet(server.origin(), "/five1")).hasJson());
    // Five redirects and the final /json make six lines.
    const auto log = server.accessLog(6);
    ASSERT_EQ(log.size(), 6u);
    for (size_t i = 0; i < log.size(); ++i) {
        // Index 0 is /five1 and index 4 is /five5; index 5 is the end of the chain.
        EXPECT_EQ(logField(log[i], "uri"), i == 5 ? "/json" : "/five" + std::to_string(i + 1));
        EXPECT_EQ(logField(log[i], "trackingId"), logField(log[0], "trackingId"));
    }

    struct Case {
        const char* path;
        // The answer: a JSON value, or a failure's status or code.
        std::string value;
        // Compared in failure rows alone; the rows with a value leave it at 0.
        uint16_t status;
        // 0 means the code is not compared.
        int32_t errorCode;
        bool retriable;
    };
    // Values are written as JSON text, so the number is 42 and the string keeps its quotes. /six1
    // fails with status 0 and a code of its own, while a refused redirect is reported with the 301
    // or 302 that came.
    const Case cases[] = {
        {"/relative", "42", 0, 0, false},
        {"/absolute-path", "42", 0, 0, false},
        {"/protocol-relative", "\"other\"", 0, 0, false},
        {"/absolute", "\"other\"", 0, 0, false},
        {"/five1", "42", 0, 0, false},
        {"/six1", "", 0, network::toCode(network::RequestManagerError::TooManyRedirects), false},
        // Refused: the redirect is the answer.
        {"/downgrade", "", 302, 0, false},
        {"/nowhere", "", 302, 0, false},
        {"/moved-nowhere", "", 301, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const RestResponse response = mBed.send(testsupport::restGet(server.origin(), c.path));
        // An empty value marks a row that must fail; the others end here, before the checks for
        // failures.
        if (!c.value.empty()) {
            ASSERT_TRUE(response.hasJson()) << response.errorText();
            EXPECT_EQ(response.json().at("value").serialize(), c.value);
            continue;
        }
        EXPECT_TRUE(response.errorHappened());
        EXPECT_EQ(response.httpStatusCode(), c.status);
        if (c.errorCode != 0) {
            EXPECT_EQ(response.errorCode(), c.errorCode) << response.errorText();
        }
        EXPECT_EQ(response.shouldRetry(), c.retriable);
    }
    // /downgrade points at this server's /json, which would have answered, so an empty log shows
    // that the redirect was refused before a connection carried a request.
    EXPECT_TRUE(plain.accessLog().empty()) << "nothing goes from https to http";
}

// Compares the Authorization and Cookie headers in the target's log for a redirect within the
// origin, to another origin, and to another origin that the request declares trusted.
TEST_F(RestAnswersTest, ACrossOriginRedirectLeavesTheCredentialsBehindUnlessTrusted) {
    NginxServer other([] {
        NginxServer::Options options = testsupport::restTlsOptions();
        options.add(answerRoute("= /other", 200, "application/json", R"({"value":"other"})"))
            .add(answerRoute("= /private", 401, "text/plain", "who are you"));
        return options;
    }());
    NginxServer::Options options = testsupport::restTlsOptions();
    options.add(redirectRoute("/away", 302, other.origin() + "/other"))
        .add(redirectRoute("/stay", 302, "/json"))
        .add(redirectRoute("/away-private", 302, other.origin() + "/private"));
    NginxServer server(options);
    // The request goes to one of the product's services, with its token and a cookie of its own.
    mBed.microServices->addServiceUrl(server.origin());
    // The requests of the table set no token kind, so this is the kind a RestRequest asks for by
    // default.
    mBed.authentication->setToken(RequestToken::HalvoBrumo, "own-token");

    struct Case {
        const char* path;
        bool otherTrusted;
        // The server whose log holds the second hop. For /stay that is the server of the first hop
        // as well.
        const NginxServer* target;
        // The headers expected at the second hop; empty means the hop came without them.
        std::string authorization;
        std::string cookie;
    };
    const Case cases[] = {
        {"/stay", false, &server, "Bearer own-token", "session=1"},
        {"/away", false, &other, "", ""},
        {"/away", true, &other, "Bearer own-token", "session=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.otherTrusted ? " trusted" : ""));
        RestRequest request(HttpMethod::Get, server.origin(), c.path, web::json::value(), {{"Cookie", "session=1"}},
                            {});
        // Compared for equality with what the callback is given, so the trusted row passes only if
        // that is the bare origin, without the path /other.
        const std::string trusted = other.origin();
        // unnumbered
        if (c.otherTrusted)
            request.allowRedirectToTrustedDomain = [trusted](const std::string& url) { return url == trusted; };
        // The logs go on growing over the rows; this count is also the index of the first new
        // line.
        const size_t serverBefore = server.accessLog().size();
        const size_t targetBefore = c.target->accessLog().size();
        const RestResponse response = mBed.send(request);
        ASSERT_TRUE(response.hasJson()) << response.errorText();
        // The first hop had both; the second what the rule let through.
        EXPECT_EQ(logField(server.accessLog(serverBefore + 1)[serverBefore], "authorization"), "Bearer own-token");
        // For /stay both hops are written to the same log, so it must grow by two before its last
        // line is the second hop; for /away the target's log grows by one.
        const auto log = c.target->accessLog(targetBefore + (c.target == &server ? 2 : 1));
        EXPECT_EQ(logField(log.back(), "authorization"), c.authorization);
        EXPECT_EQ(logField(log.back(), "cookie"), c.cookie);
    }

    // A 401 from the other host is its answer: the token it was not given is neither refreshed
    // nor sent to it afterwards (a kind that is not held to the product's services).
    mBed.authentication->setToken(RequestToken::Google, "google-token");
    RestRequest google = testsupport::restGet(server.origin(), "/away-private");
    google.requestToken = RequestToken::Google;
    // Starts here so that the search for the message covers this request and not the rows above.
    testsupport::LogCapture capture;
    const size_t otherBefore = other.accessLog().size();
    start(google);
    EXPECT_EQ(onlyAnswer().httpStatusCode(), 401);
    // A refresh could not help: the host that said 401 had not been given the token.
    EXPECT_EQ(mBed.authentication->refreshCount(RequestToken::Google), 0);
    EXPECT_EQ(capture.messagesWith("Giving up, 401 with no credentials available.").size(), 1u);
    const auto otherLog = other.accessLog(otherBefore + 1);
    // Exactly one new line: a request sent again after the 401 would be a second one.
    ASSERT_EQ(otherLog.size(), otherBefore + 1);
    EXPECT_EQ(logField(otherLog.back(), "uri"), "/private");
    EXPECT_EQ(logField(otherLog.back(), "authorization"), "");
}

// A redirect whose Location holds a user name and password is followed at each URI log level, and
// every captured line is searched for both.
TEST_F(RestAnswersTest, UserInformationInARedirectNeverReachesTheLog) {
    NginxServer::Options targetOptions = testsupport::restTlsOptions();
    targetOptions.add(answerRoute("= /busy", 503, "text/plain", "busy"));
    NginxServer target(targetOptions);
    const std::string targetAuthority = target.origin().substr(std::string("https://").size());
    NginxServer::Options apiOptions = testsupport::restTlsOptions();
    apiOptions.add(redirectRoute("/moved", 302, "https://redirectuser:pa55word@" + targetAuthority + "/busy"));
    NginxServer api(apiOptions);

    // The trace level is static state that outlives the test, so it is saved here and put back at
    // the end. The checks in the loop are EXPECTs: an ASSERT would return before it is put back.
    const bool savedTrace = corlith::RootLoggerWrapper::getTraceLevel();
    // Every level is written.
    corlith::RootLoggerWrapper::setTraceLevel(true);
    for (const network::UriLogLevel level :
         {network::UriLogLevel::Full, network::UriLogLevel::BaseOnly, network::UriLogLevel::None}) {
        SCOPED_TRACE(static_cast<int>(level));
        // A capture for each level, so that a line written at one level cannot satisfy or fail the
        // check of the next.
        testsupport::LogCapture log;
        RestRequest request = testsupport::restGet(api.origin(), "/moved");
        request.uriLogLevel = level;
        // The 503 comes from /busy on the target, so it also shows that the redirect was followed.
        EXPECT_EQ(mBed.send(request).httpStatusCode(), 503);
        bool targetLogged = false;
        for (const std::string& line : log.lines()) {
            EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
            EXPECT_EQ(line.find("redirectuser"), std::string::npos) << line;
            // The host must stand directly after the scheme: a line that still had the user
            // information in between would not match.
            if (line.find("\"uri\":\"https://" + targetAuthority) != std::string::npos) targetLogged = true;
        }
        // Where the base URL is logged at all, the redirect's host still is.
        EXPECT_EQ(targetLogged, level != network::UriLogLevel::None);
    }
    corlith::RootLoggerWrapper::setTraceLevel(savedTrace);
}

}  // namespace
