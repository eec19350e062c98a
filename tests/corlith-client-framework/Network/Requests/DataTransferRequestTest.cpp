/*
 * Checks the value semantics of DataTransferRequest with GoogleTest: what its constructors fill
 * in, how redirect() derives a follow-up request, which URL text reaches the log, and when an
 * upload counts as split. A redirect hands back a new request and leaves its source alone, so the
 * tests chain calls or assign the result back, then compare both ends. Most tests are tables of
 * inputs and expected results, with SCOPED_TRACE naming the failing row.
 */
#include "Network/Requests/DataTransferRequest.h"

#include <gtest/gtest.h>

#include <cpprest/base_uri.h>

#include "Network/Interfaces/NetworkExceptions.h"

namespace network {
namespace {

// Supplies the arguments the later tests don't care about, so each varies only the URL. The filter
// is an empty std::function, and the string is stored without being parsed: the log test passes
// one that is no valid URI and still gets a request back.
DataTransferRequest transferTo(const std::string& url) {
    return DataTransferRequest(url, "/tmp/target", DataTransferRequest::DataFilter(),
                               DataTransferTelemetry("UpgradeService", "DownloadUpgrade"), std::chrono::seconds(30));
}

TEST(DataTransferRequestTest, ConstructorsFillTheirFieldsAndTheDefaults) {
    // Three bytes of value 7. The content doesn't matter, because the loop below compares the
    // shared_ptr itself and so checks that the request holds this very buffer.
    const auto data = std::make_shared<std::vector<uint8_t>>(3, 7);
    const DataTransferRequest::DataFilter filter = [](const std::vector<uint8_t>& in, bool) { return in; };
    struct Case {
        const char* name;
        DataTransferRequest request;
        std::string localPath;
        bool hasData;
        bool hasFilter;
        // Stays empty for the headers constructor, which takes no telemetry argument.
        std::string service;
    };
    const DataTransferTelemetry telemetry("svc", "act");
    const Case cases[] = {
        {"url only", DataTransferRequest("https://a.example/x", filter, telemetry, std::chrono::seconds(5)), "", false,
         true, "svc"},
        {"file", DataTransferRequest("https://a.example/x", "/tmp/f", filter, telemetry, std::chrono::seconds(5)),
         "/tmp/f", false, true, "svc"},
        {"memory", DataTransferRequest("https://a.example/x", data, filter, telemetry, std::chrono::seconds(5)), "",
         true, true, "svc"},
        {"headers", DataTransferRequest("https://a.example/x", {{"X-A", "1"}}, std::chrono::seconds(5)), "", false,
         false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DataTransferRequest& r = c.request;
        EXPECT_EQ("https://a.example/x", r.remoteUri);
        EXPECT_EQ(c.localPath, r.localPath);
        // For rows without data this only proves that memoryData isn't this buffer; it doesn't
        // prove the pointer is null.
        EXPECT_EQ(c.hasData, r.memoryData == data);
        EXPECT_EQ(c.hasFilter, static_cast<bool>(r.dataFilter));
        EXPECT_EQ(c.service, r.telemetry.service);
        EXPECT_TRUE(r.telemetry.storageTrackingId.isNull());
        EXPECT_EQ(std::chrono::seconds(5), r.timeout);
        EXPECT_EQ(RequestToken::HalvoBrumo, r.requestToken());
        EXPECT_TRUE(r.validateCertificates);
        EXPECT_TRUE(r.checkCertificateChain);
        EXPECT_TRUE(r.eligibleForProxyPrompt);
        EXPECT_TRUE(r.logRemoteUri);
        EXPECT_FALSE(r.requestCompressedResponse);
        EXPECT_EQ(0, r.redirectCount);
        EXPECT_FALSE(r.isSplitOverMultipleRequests());
        EXPECT_NE(nullptr, r.getNetworkPerformanceTimers());
        EXPECT_FALSE(r.cancellationId().isNull());
        EXPECT_TRUE(r.getTrackingId().empty());
        EXPECT_EQ(0u, r.getRetryCount());
        EXPECT_FALSE(r.wasDelayedRetryOnClientError());
        EXPECT_EQ("text", r.toString("text"));
    }
    // Index 3 is the "headers" row, so inserting or reordering rows above must be matched here.
    const DataTransferRequest& headersOnly = cases[3].request;
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // map type.
    EXPECT_EQ((std::map<std::string, std::string>{{"X-A", "1"}}), headersOnly.headers);
    EXPECT_TRUE(headersOnly.telemetry.action.empty());
}

TEST(DataTransferRequestTest, CopiesAndRedirectsKeepTheIdentityAndTheTimers) {
    const DataTransferRequest first = transferTo("https://a.example/x");
    const DataTransferRequest second = transferTo("https://a.example/x");
    // Equal URLs don't make equal requests: each construction gets its own id and timers, while
    // copies and redirects share those of their source.
    EXPECT_NE(first.cancellationId(), second.cancellationId());
    EXPECT_NE(first.getNetworkPerformanceTimers(), second.getNetworkPerformanceTimers());

    const DataTransferRequest copy = first;
    const DataTransferRequest redirected = first.redirect("https://b.example/y").redirect("/z");
    for (const DataTransferRequest* r : {&copy, &redirected}) {
        EXPECT_EQ(first.cancellationId(), r->cancellationId());
        EXPECT_EQ(first.getNetworkPerformanceTimers(), r->getNetworkPerformanceTimers());
    }
    EXPECT_EQ("https://b.example/z", redirected.remoteUri);
    EXPECT_EQ(2, redirected.redirectCount);
    EXPECT_EQ("https://a.example/x", first.remoteUri);
    EXPECT_EQ(0, first.redirectCount);
}

TEST(DataTransferRequestTest, FiveRedirectsAreFollowedAndTheSixthThrows) {
    DataTransferRequest request = transferTo("https://a.example/0");
    for (int i = 1; i <= 5; ++i) {
        // Assigning the result back carries redirectCount along, so the limit covers the whole
        // chain: the count runs from 1 to 5 and the next call throws.
        request = request.redirect("/" + std::to_string(i));
        EXPECT_EQ(i, request.redirectCount);
    }
    EXPECT_EQ("https://a.example/5", request.remoteUri);
    // A try block instead of EXPECT_THROW, since the message text is checked too.
    try {
        request.redirect("/6");
        FAIL() << "the sixth redirect was followed";
    } catch (const too_many_redirects_exception& e) {
        EXPECT_STREQ("Too many redirects in data transfer request", e.what());
    }
    // The throwing call must leave the request at its last good target.
    EXPECT_EQ("https://a.example/5", request.remoteUri);
}

TEST(DataTransferRequestTest, LocationsResolveAgainstTheRedirectedUrl) {
    struct Case {
        const char* from;
        const char* location;
        const char* to;
    };
    // In row order: an absolute path keeps the port but drops the old query; a relative path
    // replaces just the last segment, "file"; a fragment is cut while the query stays; "//host"
    // takes the scheme of the current URL; a full URL replaces everything.
    const Case cases[] = {
        {"https://h.example:8443/a/x?q=1", "/b", "https://h.example:8443/b"},
        {"https://h.example/deep/path/file", "files/a.7z", "https://h.example/deep/path/files/a.7z"},
        {"https://h.example/a", "/b?sig=1#part", "https://h.example/b?sig=1"},
        {"https://h.example/a", "//cdn.example/c", "https://cdn.example/c"},
        {"http://h.example/a", "//cdn.example/c", "http://cdn.example/c"},
        {"https://h.example/a", "https://cdn.example/c?d=1", "https://cdn.example/c?d=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(c.to, transferTo(c.from).redirect(c.location).remoteUri);
    }
    // The raw space makes the location unparsable, and the URI library's own exception reaches the
    // caller.
    EXPECT_THROW(transferTo("https://h.example/a").redirect("/b c"), web::uri_exception);
}

TEST(DataTransferRequestTest, RedirectsKeepCredentialsOnTheirOriginOnly) {
    DataTransferRequest request = transferTo("https://h.example/a");
    request.token = RequestToken::Box;
    request.headers = {{"Authorization", "Bearer secret"}, {"X-Trace", "1"}};
    // rfind with position 0 is a prefix test. The slash ending the prefix matters: without it, a
    // longer host name beginning with the same text would match as well.
    const auto trusted = [](const std::string& url) { return url.rfind("https://trusted.example/", 0) == 0; };

    // The predicate is false for h.example, so matching the original origin is enough to keep
    // token and headers.
    const DataTransferRequest same = request.redirect("/b", trusted);
    EXPECT_EQ(RequestToken::Box, same.token);
    EXPECT_EQ(request.headers, same.headers);
    const DataTransferRequest vouched = request.redirect("https://trusted.example/b", trusted);
    EXPECT_EQ(RequestToken::Box, vouched.token);
    EXPECT_EQ(request.headers, vouched.headers);
    // The second URL differs from the request only in its port, 8443 instead of the https default,
    // and that already makes it a foreign origin. All headers go then, even the harmless X-Trace.
    for (const char* foreign : {"https://cdn.example/b", "https://h.example:8443/b"}) {
        SCOPED_TRACE(foreign);
        const DataTransferRequest moved = request.redirect(foreign, trusted);
        EXPECT_EQ(RequestToken::None, moved.token);
        EXPECT_TRUE(moved.headers.empty());
    }

    // Refused even on the same host when https would drop to http. Plain http as such isn't
    // barred, as an http to http redirect passes in the location table.
    for (const char* refused : {"http://h.example/b", "ftp://h.example/b", "file:///etc/passwd"}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW(request.redirect(refused, trusted), redirect_refused_exception);
    }
}

TEST(DataTransferRequestTest, LoggedUrlLeavesOutQueryAndUserInformation) {
    struct Case {
        const char* uri;
        bool log;
        const char* shown;
    };
    // Besides query, fragment and user information, a ";" parameter on the path is cut, while a
    // non-default port stays. Clearing the flag swaps the whole line for a fixed text, and an
    // unparsable URI yields a placeholder instead of an exception.
    const Case cases[] = {
        {"https://cdn.example/pkg/a.7z?Signature=secret&Expires=1", true, "remoteUri: https://cdn.example/pkg/a.7z"},
        {"https://user:pw@cdn.example:8443/a.7z#frag", true, "remoteUri: https://cdn.example:8443/a.7z"},
        {"https://cdn.example/a.7z;jsessionid=secret?x=1", true, "remoteUri: https://cdn.example/a.7z"},
        {"https://cdn.example/a.7z?Signature=secret", false, "Not logging uri for data transfer request"},
        {"not a uri ^", true, "remoteUri: <unparsable uri>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        DataTransferRequest request = transferTo(c.uri);
        request.logRemoteUri = c.log;
        EXPECT_EQ(c.shown, request.uriToLog());
    }
}

TEST(DataTransferRequestTest, OnlyAPositiveSegmentSizeSplitsAnUpload) {
    DataTransferRequest request = transferTo("https://a.example/x");
    // Values on both sides of the boundary: -1 and 0 mean one request, 1 is the smallest size that
    // splits. The same object is reused, so the answer must follow the field's current value.
    for (const auto& [size, split] : std::vector<std::pair<int64_t, bool>>{{-1, false}, {0, false}, {1, true}}) {
        request.bytesPerRequest = size;
        EXPECT_EQ(split, request.isSplitOverMultipleRequests()) << size;
    }
}

}  // namespace
}  // namespace network
