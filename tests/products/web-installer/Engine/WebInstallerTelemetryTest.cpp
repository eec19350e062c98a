/*
 * Follows installer results from the moment they are reported until they leave as a JSON document.
 * Setters, context updates and the timing record gather the state of a run; reporting a result
 * then either posts it at once or caches it for a flush, depending on the send mode. The tests
 * check the document against golden files and field tables, and the completion function against
 * every way a flush can end. They also cover repeated flushes, reports from another thread, and
 * the conditions that hold the result back.
 */
#include "products/web-installer/Engine/WebInstallerTelemetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "tests/products/web-installer/Engine/support/TelemetryTestSupport.h"
#include "tests/support/FakeCorlithClient.h"

using telemetry_support::golden;
using telemetry_support::kMetricsBaseUrl;
using telemetry_support::nthGuid;
using webinstaller::InstallContext;
using webinstaller::TelemetrySendMode;

namespace {

// A successful result takes no message when it is made, so the text is set afterwards. Tests can
// thus give a success a message as well.
corlith::Result result(int code, const std::string& message = std::string()) {
    if (code != 0) return corlith::Result::FailedResult(code, message, "");
    corlith::Result success = corlith::Result::SuccessfulResult(0);
    success.setErrorText(message);
    return success;
}

// Counts the calls of a completion function and keeps the last answer.
struct Completion {
    // Shared ownership lets the telemetry keep its copy of the function while the test reads the
    // same counters, and keeps them alive if the callback outlasts this object.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> answer = std::make_shared<std::atomic<bool>>(false);

    std::function<void(bool)> function() const {
        // The answer is stored before the count goes up, so a reader that sees the new count also
        // sees the matching answer.
        return [calls = calls, answer = answer](bool value) {
            answer->store(value);
            ++*calls;
        };
    }
};

// Gives these tests their own suite name and a type through which a table row can reach the
// fixture.
class WebInstallerTelemetryTest : public telemetry_support::TelemetryTest {};

TEST_F(WebInstallerTelemetryTest, FlushSendsTheGoldenResultDocument) {
    struct Case {
        const char* name;
        std::function<void(WebInstallerTelemetryTest&)> run;
        const char* goldenFile;
    };
    // A flush without any reported result still sends a document, so a run that ends early leaves
    // a trace. The other row sets the optional facts step by step and mixes results, with the
    // success last.
    const Case cases[] = {
        {"flush without any result", [](WebInstallerTelemetryTest&) {}, "result-event-minimal.json"},
        {"a run with a retry, a failed download and a success, in steps",
         [](WebInstallerTelemetryTest& test) {
             auto& telemetry = *test.telemetry;
             telemetry.init();
             // The region lookup is answered by hand after init, and its country ends up in the
             // document's context.
             test.network->answerRegion(network::RegionInfo{"CH", "", "", "", "", false});
             telemetry.setQueryParams({{"cr", "corr-1234"}, {"dns", "alpha.beta.gamma"}});
             telemetry.setGuestJoin(true);
             telemetry.setSilentInstallation(true);
             telemetry.setCaller("landing-page");
             telemetry.setRequestedInstallMode("user");
             *test.record = {250, 1500, 2500, 1999, 999, 1699999990000000, 0};

             InstallContext first;
             first.writePermissionsCheckPassed = true;
             first.priorInstallation = false;
             first.fromVersion = "41.4.0.100";
             telemetry.updateContext(first);
             // The message of a retry report names the step that is being repeated.
             telemetry.sendResult(result(10, "DownloadingAppBundle"), 0, 0);
             telemetry.sendResult(result(5, "Download failed"),
                                  network::toCode(network::RequestManagerError::TransferFailed), 404);
             InstallContext second;  // leaves the first update's facts alone
             second.toVersion = "41.5.0.2300";
             // The value 0 is a known fact and differs from an unset one.
             second.disableMSIRegKeyValue = 0;
             telemetry.updateContext(second);
             telemetry.sendResult(result(0), 0, 200);
         },
         "result-event-full.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshStart();
        makeTelemetry();
        telemetry->setSendMode(TelemetrySendMode::OnFlush);
        c.run(*this);
        ASSERT_TRUE(requests().empty()) << "nothing leaves before the flush";
        telemetry->flush({});

        // The second row sets a correlation id, so analyzer events follow the result; only request
        // 0 is compared here.
        ASSERT_GE(requests().size(), 1u);
        EXPECT_EQ(body(0), golden(c.goldenFile));
        const network::RestRequest request = requests()[0];
        EXPECT_EQ(request.method, network::HttpMethod::Post);
        EXPECT_EQ(request.baseUrl, kMetricsBaseUrl);
        EXPECT_EQ(request.path, "clientmetrics-prelogin");
        // The result event identifies itself by the session id, which is the first guid the
        // fixture hands out. Exact equality of the maps also rules out extra headers.
        const std::map<std::string, std::string> headers{{"X-Prelogin-UserId", nthGuid(1)}};
        EXPECT_EQ(request.customHeaders, headers);
        EXPECT_TRUE(request.acceptableStatusCodes.empty());
        EXPECT_FALSE(request.verifySSLCertificatePinning);
        EXPECT_TRUE(request.validateCertificates);
        EXPECT_EQ(request.requestToken, network::RequestToken::None);
        EXPECT_FALSE(request.isEligibleForRetry);
    }
}

// Sends each row through one telemetry object without a flush. The timing record is overwritten
// between rows, so the object must read it anew for every result.
TEST_F(WebInstallerTelemetryTest, FieldsFollowTheResultAndTheTimeMetrics) {
    struct Case {
        const char* name;
        int code;
        int errorCode;
        int httpStatusCode;
        webinstaller::PerformanceMetricRecord times;
        const char* resultText;
        const char* verdict;
        uint64_t downloading;
        uint64_t installation;
        uint64_t unzipping;
    };
    // Times are reported in whole seconds, rounded down: 1999 ms gives 1 and 999 ms gives 0. The
    // downloading time adds the MSI and the archive, so 1000 ms plus 1000 ms gives 2. Negative
    // durations give 0, since an unsigned field would otherwise turn them into huge numbers.
    const Case cases[] = {
        {"launch failed", 8, 257, 0, {}, "Halvo Launch Failed", "Failed", 0, 0, 0},
        {"already installed", 13, 0, 0, {}, "Already User Installed Application", "NoChange", 0, 0, 0},
        {"cancelled", 106, 0, 0, {}, "Installation Cancelled", "NoChange", 0, 0, 0},
        {"unknown code", 250, -1, 500, {}, "Unknown Error", "Failed", 0, 0, 0},
        {"seconds truncate", 0, 0, 0, {0, 0, 0, 1999, 999, 0, 0}, "Success", "Succeeded", 1, 0, 0},
        {"both downloads count", 0, 0, 0, {0, 1000, 1000, 1000, 1000, 0, 0}, "Success", "Succeeded", 2, 1, 1},
        {"a clock stepped back", 0, 0, 0, {0, 0, -2000, -5000, -1, 0, 0}, "Success", "Succeeded", 0, 0, 0},
    };
    makeTelemetry();
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *record = c.times;
        telemetry->sendResult(result(c.code, "text"), c.errorCode, c.httpStatusCode);
        // Requests pile up across rows, and the running count doubles as the index of the newest
        // one.
        ASSERT_EQ(requests().size(), ++sent) << "the default mode sends at once";
        const web::json::value fields = metric(sent - 1).at("fields");
        EXPECT_EQ(fields.at("result").as_string(), c.resultText);
        EXPECT_EQ(fields.at("installationResult").as_string(), c.verdict);
        EXPECT_EQ(fields.at("errorMessage").as_string(), "text");
        // Texts, as the service's schema has them, not numbers.
        ASSERT_TRUE(fields.at("errorCode").is_string());
        // The sign survives the conversion: an error number of -1 must read "-1".
        EXPECT_EQ(fields.at("errorCode").as_string(), std::to_string(c.errorCode));
        ASSERT_TRUE(fields.at("httpStatusCode").is_string());
        EXPECT_EQ(fields.at("httpStatusCode").as_string(), std::to_string(c.httpStatusCode));
        EXPECT_EQ(fields.at("downloadingTime").as_number().to_uint64(), c.downloading);
        EXPECT_EQ(fields.at("installationTime").as_number().to_uint64(), c.installation);
        EXPECT_EQ(fields.at("unzippingTime").as_number().to_uint64(), c.unzipping);
    }
}

// Reports two results and then flushes, so that the counts show both when a result leaves and
// which one is kept.
TEST_F(WebInstallerTelemetryTest, SendModesDecideWhenResultsLeave) {
    struct Case {
        const char* name;
        TelemetrySendMode mode;
        size_t afterResults;
        size_t afterFlush;
        bool flushCompletes;
    };
    // Immediate sends both results, and the flush then adds nothing and never calls its completion
    // function. OnFlush keeps only the newest result, so two reports give one request. A mode
    // outside the two known ones sends nothing at either point and leaves the completion function
    // uncalled as well.
    const Case cases[] = {
        {"immediate", TelemetrySendMode::Immediate, 2, 2, false},
        {"on flush", TelemetrySendMode::OnFlush, 0, 1, true},
        {"unknown mode keeps everything", static_cast<TelemetrySendMode>(7), 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshStart();
        makeTelemetry();
        telemetry->setSendMode(c.mode);
        telemetry->sendResult(result(5, "first"), 404, 404);
        telemetry->sendResult(result(8, "second"), 2, 0);
        EXPECT_EQ(requests().size(), c.afterResults);
        Completion done;
        telemetry->flush(done.function());
        ASSERT_EQ(requests().size(), c.afterFlush);
        // Whichever mode sent it, the last request must hold the second result; for OnFlush it is
        // the only one.
        if (c.afterFlush > 0) {
            EXPECT_EQ(metric(c.afterFlush - 1).at("fields").at("errorMessage").as_string(), "second");
        }
        // The completion function waits for the response, so the test has to supply one before it
        // counts calls.
        if (c.flushCompletes) network->answerRest(c.afterFlush - 1, network::RestResponse::success(200));
        EXPECT_EQ(done.calls->load(), c.flushCompletes ? 1 : 0);
    }
}

// Every scheduled exit flushes; the result (and its call-analyzer events) leaves once.
TEST_F(WebInstallerTelemetryTest, OnlyTheFirstFlushSends) {
    makeTelemetry();
    telemetry->setSendMode(TelemetrySendMode::OnFlush);
    telemetry->setQueryParams({{"cr", "corr-1234"}});
    telemetry->sendResult(result(8, "launch"), 1, 0);
    Completion first;
    telemetry->flush(first.function());
    // The result event plus the start and end events, which follow because a correlation id is
    // set.
    ASSERT_EQ(requests().size(), 3u);

    Completion second;
    telemetry->flush(second.function());
    EXPECT_EQ(requests().size(), 3u);
    // A later flush is answered at once with false, so an exit path waiting for its completion is
    // not left hanging.
    EXPECT_EQ(second.calls->load(), 1);
    EXPECT_FALSE(second.answer->load());
    EXPECT_EQ(first.calls->load(), 0) << "the first flush waits for its response";
}

TEST_F(WebInstallerTelemetryTest, CompletionTellsWhetherTheServiceTookTheResult) {
    struct Case {
        const char* name;
        std::optional<network::RestResponse> response;
        bool destroyFirst;
        int calls;
        bool answer;
    };
    // Only the accepted response gives true; a refusal and a broken connection both give false.
    // Once the telemetry is destroyed the function is not called at all, and the false in that row
    // is just the initial value, which is why the call count is checked too.
    const Case cases[] = {
        {"accepted", network::RestResponse::success(200), false, 1, true},
        {"refused", network::RestResponse::httpError(500), false, 1, false},
        {"connection failed", network::RestResponse::connectionError(1001, true), false, 1, false},
        {"answered after the telemetry is gone", network::RestResponse::success(200), true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshStart();
        makeTelemetry();
        telemetry->setSendMode(TelemetrySendMode::OnFlush);
        Completion done;
        telemetry->flush(done.function());
        ASSERT_EQ(requests().size(), 1u);
        // Destroying the object while its request is still open makes the response arrive late.
        if (c.destroyFirst) telemetry.reset();
        network->answerRest(0, *c.response);
        EXPECT_EQ(done.calls->load(), c.calls);
        EXPECT_EQ(done.answer->load(), c.answer);
    }
}

// Context updates are merged: a fact that is unset in a later update leaves the earlier value in
// place.
TEST_F(WebInstallerTelemetryTest, ContextFieldsOnceKnownStay) {
    makeTelemetry();
    InstallContext first;
    first.priorInstallation = true;
    // This is the largest unsigned 64-bit number. It would be altered by a detour through a signed
    // integer or a double, so it proves that the value stays unsigned all the way.
    first.disableUserInstallsRegKeyValue = 18446744073709551615ull;
    telemetry->updateContext(first);
    InstallContext second;
    second.fromVersion = "";  // known to be empty: still reported
    second.anotherInstallationWasInProgress = false;
    telemetry->updateContext(second);
    telemetry->sendResult(result(0), 0, 0);

    const web::json::value fields = metric(0).at("fields");
    // Without any optional fact the document has 19 fields. The two updates add four:
    // priorInstallation, disableUserInstallsRegKeyValue, fromVersion and
    // anotherInstallationWasInProgress.
    EXPECT_EQ(fields.size(), 19u + 4u);
    EXPECT_TRUE(fields.at("priorInstallation").as_bool());
    EXPECT_FALSE(fields.at("anotherInstallationWasInProgress").as_bool());
    ASSERT_TRUE(fields.at("fromVersion").is_string());
    EXPECT_EQ(fields.at("fromVersion").as_string(), "");
    EXPECT_EQ(fields.at("disableUserInstallsRegKeyValue").as_number().to_uint64(), 18446744073709551615ull);
    // Facts that were never set leave out their key and are not reported as empty or false.
    EXPECT_FALSE(fields.has_field("toVersion"));
    EXPECT_FALSE(fields.has_field("writePermissionsCheckPassed"));
}

// A plain http origin stops the analyzer events as well as the result, although a correlation id
// is set. The caller still gets its one answer, false.
TEST_F(WebInstallerTelemetryTest, WithoutAnHttpsServiceAddressNothingIsSent) {
    writeMetricsOrigin("http://metrics.test");
    makeTelemetry();
    telemetry->setSendMode(TelemetrySendMode::OnFlush);
    telemetry->setQueryParams({{"cr", "corr-1234"}});
    Completion done;
    telemetry->flush(done.function());
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(done.calls->load(), 1);
    EXPECT_FALSE(done.answer->load());
}

// One thread keeps reporting while the test thread flushes, and the document must show a single
// consistent moment. Each round writes its number i into both the message and the error number, so
// a mixture of two rounds would be visible.
TEST_F(WebInstallerTelemetryTest, ResultsFromNetworkThreadsMeetAFlush) {
    makeTelemetry();
    telemetry->setSendMode(TelemetrySendMode::OnFlush);
    std::atomic<bool> stop{false};
    std::atomic<int> reported{0};
    std::thread reporter([&] {
        InstallContext context;
        for (int i = 0; !stop.load(); ++i) {
            context.toVersion = "41.5.0." + std::to_string(i);
            telemetry->updateContext(context);
            telemetry->sendResult(result(10, "step " + std::to_string(i)), i, 0);
            // The empty correlation id keeps the analyzer events away, so exactly one request is
            // expected; the changing host only adds concurrent writes.
            telemetry->setQueryParams({{"cr", ""}, {"dns", std::to_string(i)}});
            ++reported;
        }
    });
    while (reported.load() < 50) std::this_thread::yield();
    // At least 50 rounds have run by now and the reporter is still going, so the flush falls
    // between or into its calls.
    telemetry->flush({});
    stop = true;
    // The thread must be joined before the first ASSERT: an early return with a joinable
    // std::thread ends the program, and the thread uses locals of this test.
    reporter.join();

    ASSERT_EQ(requests().size(), 1u);
    const web::json::value fields = metric(0).at("fields");
    // The message, the retry count and the step come from one moment of the cache.
    const std::string step = fields.at("lastRetriedStep").as_string();
    EXPECT_EQ(fields.at("errorMessage").as_string(), step);
    EXPECT_EQ("step " + fields.at("errorCode").as_string(), step);
    // Every round is one retry and rounds count from 0. If the cache was taken after round 57, the
    // step is "step 57", the error number 57 and the retry count 58.
    EXPECT_EQ(fields.at("retryCount").as_number().to_uint32(), std::stoul(fields.at("errorCode").as_string()) + 1);
}

// The framework's own test builds report version 1.0.0.1; only that exact text is held back.
TEST_F(WebInstallerTelemetryTest, OnlyTheFrameworkTestVersionHoldsTheResultBack) {
    struct Case {
        const char* name;
        const char* version;
        bool sent;
    };
    // The comparison covers the whole text, so neither a common prefix nor a blank on either side
    // is enough to hold the result back. An empty version is sent as well.
    const Case cases[] = {
        {"test build", "1.0.0.1", false},
        {"longer version starting alike", "1.0.0.10", true},
        {"trailing blank", "1.0.0.1 ", true},
        {"leading blank", " 1.0.0.1", true},
        {"no version", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshStart();
        auto client = std::make_shared<testsupport::FakeCorlithClient>();
        client->setClientVersion(c.version);
        // The client is put into the core before the telemetry object is made, and each row uses a
        // new one.
        core->setClient(client);
        makeTelemetry();
        telemetry->setSendMode(TelemetrySendMode::OnFlush);
        telemetry->sendResult(result(8, "launch"), 1, 0);
        Completion done;
        telemetry->flush(done.function());
        if (!c.sent) {
            // No correlation id is set here, so there are no analyzer events and a held-back
            // result leaves no request at all.
            EXPECT_TRUE(requests().empty());
            EXPECT_EQ(done.calls->load(), 1) << "told at once, on the caller's thread";
            EXPECT_FALSE(done.answer->load());
            continue;
        }
        ASSERT_EQ(requests().size(), 1u);
        // The version is sent exactly as the client gives it, blanks included.
        EXPECT_EQ(metric(0).at("context").at("app").at("version").as_string(), c.version);
        EXPECT_EQ(done.calls->load(), 0) << "waits for the service's answer";
    }
}

TEST_F(WebInstallerTelemetryTest, ContextDescribesTheClient) {
    auto client = std::make_shared<testsupport::FakeCorlithClient>();
    client->setClientVersion("41.5.0.2300");
    client->setOSVersion("12.4");
    // Two different texts make it visible which one the document uses.
    client->setLocale({"de-CH", "de-Latn-CH"});
    core->setClient(client);
    // The system name and version given here differ from the expected ones below, so a context
    // built from them would fail.
    makeTelemetry("Linux", "11.0");
    telemetry->init();
    network->answerRegion(network::RegionInfo{"CH", "", "", "", "", false});
    telemetry->sendResult(result(0), 0, 200);

    ASSERT_EQ(requests().size(), 1u);
    const web::json::value context = metric(0).at("context");
    // The serialised object is compared as a whole, so the build text "0" and the absence of other
    // keys are checked too.
    EXPECT_EQ(context.at("app").serialize(), R"({"build":"0","version":"41.5.0.2300"})");
    // The locale record's first text only; the finer one stays out.
    EXPECT_EQ(context.at("locale").as_string(), "de-CH");
    EXPECT_EQ(context.at("location").at("country").as_string(), "CH");
    // The name is the platform's; the version is the client's, not the constructor's.
    EXPECT_EQ(context.at("os").at("name").as_string(), "Mac OS");
    EXPECT_EQ(context.at("os").at("version").as_string(), "12.4");

    // The client is asked afresh for every document.
    client->setClientVersion("41.6.0.1");
    telemetry->sendResult(result(0), 0, 200);
    ASSERT_EQ(requests().size(), 2u);
    // Only the client's version changed between the two sends, so a value remembered from the
    // first document would still read 41.5.0.2300.
    EXPECT_EQ(metric(1).at("context").at("app").at("version").as_string(), "41.6.0.1");
}

}  // namespace
