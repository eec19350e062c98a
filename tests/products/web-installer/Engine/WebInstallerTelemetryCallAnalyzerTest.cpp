/*
 * Exercises the start and end events that a telemetry flush posts for the call analyzer, next to
 * the installer's own result event. A test fills in meeting data, versions and timing, caches
 * results, flushes, and then reads the captured requests back as JSON. With a correlation id
 * present the order is result, start, end; without one only the result is sent, and when the
 * result is held back the two events move up to the first places. Whole documents are compared
 * with golden files, and tables of cases cover the fields that come and go.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "Core/Guid.h"
#include "Core/Result.h"
#include "tests/products/web-installer/Engine/support/TelemetryTestSupport.h"
#include "tests/support/FakeCorlithClient.h"

using telemetry_support::golden;
using telemetry_support::kMetricsBaseUrl;
using telemetry_support::kNowText;
using telemetry_support::nthGuid;
using webinstaller::InstallContext;
using webinstaller::TelemetrySendMode;

namespace {

// The meeting data of the reference run.
const std::map<std::string, std::string> kMeetingData = {
    {"cr", "corr-1234"}, {"dns", "alpha.beta.gamma"}, {"bt", "12"}, {"bv", "120.0"}};

// Adds a one-call flush and access to the event payload on top of the shared telemetry fixture.
// Indexes passed to its readers are positions in the list of captured requests, so they shift when
// the result event is not sent.
class CallAnalyzerTest : public telemetry_support::TelemetryTest {
public:
    // Flushes one cached result in the installer's mode; the result event is request 0,
    // the start event 1 and the end event 2.
    void flushResult(int code, const std::string& message, int errorCode) {
        // The mode has to be set before the result is reported, because the default mode would
        // post the result at once instead of caching it.
        telemetry->setSendMode(TelemetrySendMode::OnFlush);
        // Code 0 reports nothing at all, so the flush then works from the state of a run without
        // any result. It still produces all three requests if a correlation id is set.
        if (code != 0) telemetry->sendResult(corlith::Result::FailedResult(code, message, ""), errorCode, 0);
        telemetry->flush({});
    }

    // Each request carries its event as the first entry of the metrics array; at() throws if a
    // level is missing, which fails the test instead of reading a wrong value.
    web::json::value event(size_t index) const {
        return requests().at(index).jsonPayload.at("metrics").at(0).at("eventPayload");
    }

    // The body with its event id (checked to be a guid) replaced by "@EVENT_ID@".
    std::string bodyWithoutEventId(size_t index) const {
        // The id is new for every event, so a golden file can only hold a placeholder. The quotes
        // are part of the search text, which limits the replacement to a whole JSON string.
        std::string text = body(index);
        const std::string id = event(index).at("eventId").as_string();
        EXPECT_TRUE(corlith::guid::isValid(id)) << id;
        telemetry_support::replaceAll(text, "\"" + id + "\"", "\"@EVENT_ID@\"");
        return text;
    }
};

TEST_F(CallAnalyzerTest, StartAndEndEventsMatchTheGoldenDocuments) {
    makeTelemetry();
    telemetry->setQueryParams(kMeetingData);
    telemetry->setAppBundleVersion("41.5.0.2300");
    *record = {250, 0, 0, 1999, 0, 1699999990000000, 0};
    // The failed download supplies the end event's error data, while the record above supplies its
    // times and the start event's moment.
    flushResult(5, "Download failed", 404);

    ASSERT_EQ(requests().size(), 3u);
    EXPECT_EQ(bodyWithoutEventId(1), golden("call-analyzer-start.json"));
    EXPECT_EQ(bodyWithoutEventId(2), golden("call-analyzer-end.json"));

    const std::string startId = event(1).at("eventId").as_string();
    const std::string endId = event(2).at("eventId").as_string();
    EXPECT_NE(startId, endId);
    // The shared fixture hands out guids in a known order, and the first one is the session id
    // that result events carry in their header.
    EXPECT_NE(startId, nthGuid(1)) << "the session id is not an event id";

    // The start event is dated by the recorded start of the run, the end event by the current
    // time. 1699999990000000 microseconds are 1699999990 seconds after the epoch, which is
    // 22:13:10 UTC on 14 November 2023. The result event is request 0, hence the index minus one
    // below.
    const char* times[] = {"2023-11-14T22:13:10.000Z", kNowText};
    for (size_t index : {1u, 2u}) {
        SCOPED_TRACE(index);
        const network::RestRequest request = requests()[index];
        EXPECT_EQ(request.method, network::HttpMethod::Post);
        EXPECT_EQ(request.baseUrl, kMetricsBaseUrl);
        EXPECT_EQ(request.path, "clientmetrics-prelogin");
        // The literal pre-login id, not the session id of the result event.
        const std::map<std::string, std::string> headers{{"Date", times[index - 1]},
                                                         {"X-Prelogin-UserId", "PreLoginId"}};
        EXPECT_EQ(request.customHeaders, headers);
        EXPECT_TRUE(request.acceptableStatusCodes.empty());
        EXPECT_FALSE(request.verifySSLCertificatePinning);
        EXPECT_EQ(request.requestToken, network::RequestToken::None);
    }

    // Answers only log; a late one after the telemetry is gone is dropped.
    network->answerRest(1, network::RestResponse::httpError(500));
    telemetry.reset();
    network->answerRest(2, network::RestResponse::success(200));
}

// Builds the same two documents directly and compares them with the same golden files as the flush
// test. A change in document layout must therefore show up in both, while a fault in the flush
// path alone fails only the other test.
TEST_F(CallAnalyzerTest, StartAndEndDocumentsAreBuiltWithoutSendingThem) {
    using webinstaller::TelemetryResultCodes;
    using EventTime = webinstaller::WebInstallerTelemetry::EventTime;
    makeTelemetry();
    telemetry->setQueryParams(kMeetingData);
    telemetry->setAppBundleVersion("41.5.0.2300");

    // A start document has nothing to report yet: the code is Success, the error number 0, and the
    // join times are a JSON null.
    const web::json::value start = telemetry->callAnalyzerDocument(
        "client.installer.start", EventTime(std::chrono::microseconds(1699999990000000)), TelemetryResultCodes::Success,
        0, web::json::value::null(), "");
    // The error number and the two durations repeat the values that the flush test puts into its
    // result and its record, so both routes must serialise to the same text.
    const web::json::value end = telemetry->callAnalyzerDocument(
        "client.installer.end", EventTime(std::chrono::milliseconds(telemetry_support::kNowMs)),
        TelemetryResultCodes::HalvoDownloadFailed, 404,
        web::json::value::parse(R"({"downloadTime":1999,"getAppMetadataTime":250})"), "");
    // Building a document has no side effect on the network.
    EXPECT_TRUE(requests().empty());

    const std::string startId = start.at("metrics").at(0).at("eventPayload").at("eventId").as_string();
    const std::string endId = end.at("metrics").at(0).at("eventPayload").at("eventId").as_string();
    EXPECT_TRUE(corlith::guid::isValid(startId)) << startId;
    EXPECT_NE(startId, endId);
    std::string startText = start.serialize();
    std::string endText = end.serialize();
    telemetry_support::replaceAll(startText, "\"" + startId + "\"", "\"@EVENT_ID@\"");
    telemetry_support::replaceAll(endText, "\"" + endId + "\"", "\"@EVENT_ID@\"");
    EXPECT_EQ(startText, golden("call-analyzer-start.json"));
    EXPECT_EQ(endText, golden("call-analyzer-end.json"));
}

// Each row changes a few inputs against the reference meeting data and lists the origin fields
// expected from them. The start and end events must agree on all of these.
TEST_F(CallAnalyzerTest, MeetingDataAndVersionsShapeTheOrigin) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> extraParams;
        std::string appVersion;
        std::string osName;
        std::string osVersion;
        const char* browser;
        const char* browserVersion;
        const char* environment;
        const char* siteName;  // nullptr: no key
        int major;             // below 0: no version keys
        int minor;
        int revision;
    };
    // Browser numbers 0, 12 and 15 map to ie, chrome and edge; an unknown number such as 7 gives
    // an empty name but keeps the version, while "12x" or a missing version empties both. The site
    // name is the first label of a host with exactly three parts, so "alpha.beta.gamma" gives
    // alpha and "a.b.c.d" gives no key. Four-part versions use parts one, two and four:
    // "41.5.x.2300" gives 41, 5 and 2300.
    const Case cases[] = {
        {"reference", {}, "41.5.0.2300", "", "", "chrome", "120.0", "prod", "alpha", 41, 5, 2300},
        {"unknown browser number", {{"bt", "7"}, {"bv", "1"}}, "", "", "", "", "1", "prod", "alpha", -1, 0, 0},
        {"browser number not a number", {{"bt", "12x"}, {"bv", "1"}}, "", "", "", "", "", "prod", "alpha", -1, 0, 0},
        {"no browser version", {{"bt", "9"}, {"bv", ""}}, "", "", "", "", "", "prod", "alpha", -1, 0, 0},
        {"old browser", {{"bt", "0"}, {"bv", "11"}}, "", "", "", "ie", "11", "prod", "alpha", -1, 0, 0},
        {"other browsers", {{"bt", "15"}}, "", "", "", "edge", "120.0", "prod", "alpha", -1, 0, 0},
        {"environment given", {{"en", "int"}}, "", "", "", "chrome", "120.0", "int", "alpha", -1, 0, 0},
        {"two-part host", {{"dns", "alpha.beta"}}, "", "", "", "chrome", "120.0", "prod", nullptr, -1, 0, 0},
        {"four-part host", {{"dns", "a.b.c.d"}}, "", "", "", "chrome", "120.0", "prod", nullptr, -1, 0, 0},
        {"host starting with two dots", {{"dns", "..gamma"}}, "", "", "", "chrome", "120.0", "prod", nullptr, -1, 0, 0},
        {"third version part unused", {}, "41.5.x.2300", "", "", "chrome", "120.0", "prod", "alpha", 41, 5, 2300},
        {"version parts not numbers", {}, "a.5b.c.d", "", "", "chrome", "120.0", "prod", "alpha", 0, 0, 0},
        {"short version", {}, "41.5", "", "", "chrome", "120.0", "prod", "alpha", -1, 0, 0},
        {"operating system known", {}, "", "Linux", "12", "chrome", "120.0", "prod", "alpha", -1, 0, 0},
        {"operating system version unknown", {}, "", "Linux", "", "chrome", "120.0", "prod", "alpha", -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row needs its own telemetry object and an empty request list, otherwise indexes 1
        // and 2 would point at events of an earlier row.
        freshStart();
        makeTelemetry(c.osName, c.osVersion);
        std::map<std::string, std::string> params = kMeetingData;
        // Assignment overwrites a reference value of the same key, so a row can replace "bt" or
        // blank "bv" as well as add "en".
        for (const auto& [key, value] : c.extraParams) params[key] = value;
        telemetry->setQueryParams(params);
        telemetry->setAppBundleVersion(c.appVersion);
        flushResult(0, "", 0);
        ASSERT_EQ(requests().size(), 3u);

        for (size_t index : {1u, 2u}) {
            const web::json::value payload = event(index);
            const web::json::value origin = payload.at("origin");
            const web::json::value client = origin.at("clientInfo");
            EXPECT_EQ(client.at("browser").as_string(), c.browser);
            EXPECT_EQ(client.at("browserVersion").as_string(), c.browserVersion);
            // The full version text is passed on as given, even when it is empty or has too few
            // parts for the numeric keys.
            EXPECT_EQ(client.at("clientVersion").as_string(), c.appVersion);
            EXPECT_EQ(origin.at("environment").as_string(), c.environment);
            const web::json::value identifiers = payload.at("event").at("identifiers");
            if (c.siteName) {
                EXPECT_EQ(identifiers.at("halvoSiteName").as_string(), c.siteName);
            } else {
                // The key must be absent, since an empty string would read as a known but nameless
                // site.
                EXPECT_FALSE(identifiers.has_field("halvoSiteName"));
            }
            // Parts that are not numbers count as 0 and keep their keys, so "a.5b.c.d" gives 0, 0
            // and 0. Only a version without four parts, such as "41.5" or an empty one, drops the
            // three keys.
            if (c.major >= 0) {
                EXPECT_EQ(client.at("majorVersion").as_integer(), c.major);
                EXPECT_EQ(client.at("minorVersion").as_integer(), c.minor);
                EXPECT_EQ(client.at("revision").as_integer(), c.revision);
            } else {
                EXPECT_FALSE(client.has_field("majorVersion") || client.has_field("minorVersion") ||
                             client.has_field("revision"));
            }
            // Name and version of the operating system are reported as a pair: a known name with
            // an unknown version leaves out both keys.
            const bool osKnown = !c.osName.empty() && !c.osVersion.empty();
            EXPECT_EQ(client.has_field("os"), osKnown);
            EXPECT_EQ(client.has_field("osVersion"), osKnown);
            if (osKnown) {
                EXPECT_EQ(client.at("os").as_string(), c.osName);
                EXPECT_EQ(client.at("osVersion").as_string(), c.osVersion);
            }
        }
    }
}

TEST_F(CallAnalyzerTest, AnEarlierInstallationMakesAnExpectedErrorForAReturningUser) {
    makeTelemetry();
    telemetry->setQueryParams(kMeetingData);
    InstallContext context;
    // A known earlier version is what turns the user into a returning one; it also ends up in the
    // error description and in localClientVersion.
    context.fromVersion = "41.4.0.100";
    telemetry->updateContext(context);
    flushResult(13, "installed", 0);
    ASSERT_EQ(requests().size(), 3u);

    const web::json::value end = event(2);
    EXPECT_EQ(end.at("event").at("isFirstTimeUser").as_integer(), 0);
    const web::json::value errors = end.at("event").at("errors");
    EXPECT_EQ(errors.at("category").as_string(), "expected");
    EXPECT_EQ(errors.at("errorDescription").as_string(), "Already User Installed Application version 41.4.0.100");
    // Code 13 is an error entry although its error number is 0, so the entry depends on the result
    // code and not on this number.
    EXPECT_EQ(errors.at("errorCode").as_integer(), 0);
    EXPECT_EQ(end.at("origin").at("clientInfo").at("localClientVersion").as_string(), "41.4.0.100");

    // The start event stands for the beginning of the run: nothing installed known yet.
    const web::json::value start = event(1);
    EXPECT_EQ(start.at("event").at("isFirstTimeUser").as_integer(), 1);
    EXPECT_FALSE(start.at("event").has_field("errors"));
    EXPECT_FALSE(start.at("origin").at("clientInfo").has_field("localClientVersion"));
}

// Covers the parts of the events that appear only when there is something to tell: durations,
// retry data and the error entry. Each row replaces the whole timing record before the flush.
TEST_F(CallAnalyzerTest, RetriesTimesAndTheStartTimeOfARun) {
    struct Case {
        const char* name;
        webinstaller::PerformanceMetricRecord times;
        bool retried;
        const char* startText;
        const char* joinTimes;  // serialised, nullptr: no key
    };
    // The first five numbers are durations in milliseconds, for metadata, MSI download,
    // installation, archive download and decompression; the sixth is the start time in
    // microseconds. 1000 there gives a start of one millisecond after the epoch, and an unset 0
    // gives the epoch itself. Durations of zero or below are left out, and with none left the
    // joinTimes key goes too.
    const Case cases[] = {
        {"nothing measured, start never set", {}, false, "1970-01-01T00:00:00.000Z", nullptr},
        {"every duration",
         {1, 2, 3, 4, 5, 1000, 0},
         true,
         "1970-01-01T00:00:00.001Z",
         R"({"decompressTime":5,"downloadMsiTime":2,"downloadTime":4,"getAppMetadataTime":1,"installAppTime":3})"},
        {"negative durations are not times",
         {-1, 0, 0, 7, 0, 0, 0},
         false,
         "1970-01-01T00:00:00.000Z",
         R"({"downloadTime":7})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshStart();
        makeTelemetry();
        telemetry->setQueryParams(kMeetingData);
        *record = c.times;
        telemetry->setSendMode(TelemetrySendMode::OnFlush);
        if (c.retried) {
            // A failed download is remembered as previousFailedDownloadStep, here "UpgradeArchive"
            // for code 5. The later success replaces the result but not this memory.
            telemetry->sendResult(corlith::Result::FailedResult(5, "Download failed", ""), 404, 404);
            // Code 10 announces a retry and carries the step in its message. Two such reports give
            // a retryCount of 2.
            telemetry->sendResult(corlith::Result::FailedResult(10, "DownloadingAppBundle", ""), 0, 0);
            telemetry->sendResult(corlith::Result::FailedResult(10, "DownloadingAppBundle", ""), 0, 0);
            telemetry->sendResult(corlith::Result::SuccessfulResult(0), 0, 200);
        }
        telemetry->flush({});
        ASSERT_EQ(requests().size(), 3u);

        const web::json::value start = event(1);
        EXPECT_EQ(start.at("originTime").at("triggered").as_string(), c.startText);
        EXPECT_EQ(start.at("originTime").at("sent").as_string(), c.startText);
        const web::json::value end = event(2).at("event");
        EXPECT_FALSE(end.has_field("errors")) << "a success carries no error";
        if (c.joinTimes) {
            // Comparing the serialised text also proves that no further duration slipped in.
            EXPECT_EQ(end.at("joinTimes").serialize(), c.joinTimes);
        } else {
            EXPECT_FALSE(end.has_field("joinTimes"));
        }
        for (size_t index : {1u, 2u}) {
            const web::json::value data = event(index).at("event");
            // Without a retry the whole eventData object is missing, not filled with zeros.
            if (!c.retried) {
                EXPECT_FALSE(data.has_field("eventData"));
                continue;
            }
            // Both events carry the same retry data, even though the start event is dated at the
            // beginning of the run: they are built together at the flush.
            EXPECT_EQ(
                data.at("eventData").serialize(),
                R"({"lastRetriedStep":"DownloadingAppBundle","previousFailedDownloadStep":"UpgradeArchive","retryCount":2})");
        }
    }
}

// An empty correlation id counts as none. The analyzer events have nothing to be matched with,
// while the result event does not depend on it.
TEST_F(CallAnalyzerTest, WithoutACorrelationIdOnlyTheResultLeaves) {
    makeTelemetry();
    std::map<std::string, std::string> params = kMeetingData;
    params["cr"] = "";
    telemetry->setQueryParams(params);
    flushResult(5, "Download failed", 404);
    ASSERT_EQ(requests().size(), 1u);
    // Only the analyzer events carry a Date header, so its absence shows that the one request is
    // the result event.
    EXPECT_EQ(requests()[0].customHeaders.count("Date"), 0u);
}

TEST_F(CallAnalyzerTest, AHeldBackResultStillLeavesItsCallAnalyzerEvents) {
    auto client = std::make_shared<testsupport::FakeCorlithClient>();
    // This client version holds back the result event, but not the two analyzer events.
    client->setClientVersion("1.0.0.1");
    core->setClient(client);
    makeTelemetry();
    telemetry->setQueryParams(kMeetingData);
    telemetry->setSendMode(TelemetrySendMode::OnFlush);
    telemetry->sendResult(corlith::Result::FailedResult(5, "Download failed", ""), 404, 404);
    // Starts as true so that the false checked below must come from the callback.
    bool answer = true;
    int calls = 0;
    telemetry->flush([&](bool value) {
        answer = value;
        ++calls;
    });

    // The answer concerns the result event alone. It arrives during flush, before any of the
    // requests has been answered.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(answer);
    // With no result event in front, the start event is request 0 and the end event request 1.
    ASSERT_EQ(requests().size(), 2u) << "the start and end events, without the result event";
    EXPECT_EQ(event(0).at("event").at("name").as_string(), "client.installer.start");
    const web::json::value end = event(1).at("event");
    EXPECT_EQ(end.at("name").as_string(), "client.installer.end");
    // The held-back result still feeds the end event with its error number.
    EXPECT_EQ(end.at("errors").at("errorCode").as_integer(), 404);
    EXPECT_EQ(end.at("identifiers").at("correlationId").as_string(), "corr-1234");
}

}  // namespace
