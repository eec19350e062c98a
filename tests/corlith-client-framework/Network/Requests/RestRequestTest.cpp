/*
 * Checks the plain values that describe a request before it is sent: when an endpoint counts as
 * federated, which defaults the constructors leave, which body goes out and which extra statuses
 * are accepted. The last test does the same for HttpRequestConfig, whose long row of positional
 * arguments is easy to mix up. Most tests walk a table of named rows, and SCOPED_TRACE adds the
 * row's name to a failure inside the loop.
 */
#include "Network/Requests/RestRequest.h"

#include <gtest/gtest.h>

#include "Network/Interfaces/HttpRequestConfig.h"

namespace network {
namespace {

TEST(RestRequestEndpointTest, OnlyANamedServiceAtAnExplicitUrlIsFederated) {
    struct Case {
        const char* name;
        RestRequestEndpoint endpoint;
        bool federated;
    };
    // Federated needs both a service other than None and a URL that is not empty. Each of the
    // other rows leaves out one of the two, so a check that looked at only one would fail here.
    const Case cases[] = {
        {"service and url", RestRequestEndpoint(MicroService::Upgrade, "https://a.example", "/p"), true},
        {"service without url", RestRequestEndpoint(MicroService::Upgrade, "", "/p"), false},
        {"no service with url", RestRequestEndpoint(MicroService::None, "https://a.example", "/p"), false},
        {"url form", RestRequestEndpoint("https://a.example", "/p"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.federated, c.endpoint.isFederated);
        // A request built from it carries the same verdict and accepts no extra status.
        const RestRequest request(HttpMethod::Get, c.endpoint, RestRequestContent(web::json::value(), {}), "event");
        EXPECT_EQ(c.federated, request.isFederated);
        EXPECT_TRUE(request.acceptableStatusCodes.empty());
        EXPECT_EQ(c.endpoint.baseUrl, request.baseUrl);
        EXPECT_EQ(c.endpoint.service, request.service);
        EXPECT_EQ("event", request.telemetryEventName);
    }
}

TEST(RestRequestTest, EveryConstructorGivesTheSamePolicyDefaults) {
    const web::json::value body = web::json::value::string("b");
    const std::map<std::string, std::string> headers{{"X-A", "1"}};
    struct Case {
        const char* name;
        RestRequest request;
        std::string baseUrl;
        MicroService service;
        std::string eventName;
        size_t acceptable;
    };
    // The rows differ in where the address, the event name and the statuses come from. What a
    // constructor takes no argument for stays empty: the service form has no base URL, and the
    // form with a base URL has no event name. The last number is how many extra statuses were
    // passed, such as 2 for {404, 409}.
    const Case cases[] = {
        {"endpoint",
         RestRequest(HttpMethod::Post, RestRequestEndpoint("https://a.example", "/p"),
                     RestRequestContent(body, headers), "ev"),
         "https://a.example", MicroService::None, "ev", 0},
        {"base url", RestRequest(HttpMethod::Post, "https://a.example", "/p", body, headers, {404}),
         "https://a.example", MicroService::None, "", 1},
        {"service", RestRequest(HttpMethod::Post, MicroService::Upgrade, "/p", body, headers, {404, 409}), "",
         MicroService::Upgrade, "", 2},
        {"service with event", RestRequest(HttpMethod::Post, MicroService::Upgrade, "/p", body, "ev", headers, {}), "",
         MicroService::Upgrade, "ev", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RestRequest& r = c.request;
        EXPECT_EQ(c.baseUrl, r.baseUrl);
        EXPECT_EQ(c.service, r.service);
        EXPECT_EQ("/p", r.path);
        EXPECT_EQ(body, r.jsonPayload);
        EXPECT_EQ(headers, r.customHeaders);
        EXPECT_EQ(c.eventName, r.telemetryEventName);
        EXPECT_EQ(c.acceptable, r.acceptableStatusCodes.size());
        // Holds for the service rows too, because they name a service but give no explicit URL.
        EXPECT_FALSE(r.isFederated);

        // From here on the expected values are the same for all rows, so a constructor that sets a
        // policy of its own fails under its own name.
        EXPECT_EQ(std::chrono::seconds(30), r.timeout);
        EXPECT_TRUE(r.verifySSLCertificatePinning);
        EXPECT_TRUE(r.automaticRetryAfterBearerRefresh);
        EXPECT_TRUE(r.isEligibleForProxyPrompt);
        EXPECT_TRUE(r.validateCertificates);
        // Retrying is something the caller has to switch on; without this flag even a GET gets no
        // ordinary retry.
        EXPECT_FALSE(r.isEligibleForRetry);
        EXPECT_FALSE(r.isEligibleForDelayedRetryOnClientError);
        EXPECT_FALSE(r.wasDelayedRetryOnClientError);
        EXPECT_FALSE(r.requestCompressedResponse);
        EXPECT_FALSE(r.compressRequest);
        // This is the kind of token asked for, not a promise that one is sent: an HttpRequest to a
        // URL nobody vouches for still reports None.
        EXPECT_EQ(RequestToken::HalvoBrumo, r.requestToken);
        EXPECT_EQ(UriLogLevel::Full, r.uriLogLevel);
        EXPECT_TRUE(r.trackingId.empty());
        EXPECT_TRUE(r.genericPayload.body.empty());
        EXPECT_TRUE(r.genericPayload.contentType.empty());
        // These callables are empty by default and test as false. Calling an empty std::function
        // throws, so check before use.
        EXPECT_FALSE(r.allowRedirectToTrustedDomain);
        EXPECT_FALSE(r.cipherSuiteHandler);
    }
}

TEST(RestRequestTest, WhichBodyGoesOut) {
    struct Case {
        const char* name;
        HttpMethod method;
        web::json::value json;
        std::string body;
        std::string contentType;
        bool sendsJson;
        bool sendsGeneric;
    };
    const web::json::value object = web::json::value::parse("{\"a\":1}");
    // Only POST, PUT and PATCH rows send a body. JSON that is not null comes first, so the PUT row
    // sends it and ignores the generic payload. The generic one needs both a body and a content
    // type: "x" without a type sends nothing, and neither does "text/plain" without a body.
    const Case cases[] = {
        {"post json", HttpMethod::Post, object, "", "", true, false},
        {"put json wins over generic", HttpMethod::Put, object, "x", "text/plain", true, false},
        {"patch generic", HttpMethod::Patch, web::json::value(), "x", "text/plain", false, true},
        {"generic without content type", HttpMethod::Post, web::json::value(), "x", "", false, false},
        {"generic without body", HttpMethod::Post, web::json::value(), "", "text/plain", false, false},
        {"get never", HttpMethod::Get, object, "x", "text/plain", false, false},
        {"delete never", HttpMethod::Delete, object, "x", "text/plain", false, false},
        {"options never", HttpMethod::Options, object, "", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A default-constructed JSON value is null and stands for "no JSON"; the generic payload
        // is not a constructor argument here and is assigned afterwards.
        RestRequest request(c.method, "https://a.example", "/p", c.json, {}, {});
        request.genericPayload = {c.body, c.contentType};
        EXPECT_EQ(c.sendsJson, request.sendsJsonPayload());
        EXPECT_EQ(c.sendsGeneric, request.sendsGenericPayload());
    }
}

TEST(RestRequestTest, AcceptableStatuses) {
    RestRequest request(HttpMethod::Get, "https://a.example", "/p", web::json::value(), {}, {204, 404});
    EXPECT_TRUE(request.isAcceptableStatusCode(404));
    // The method answers only for the extra list, so an ordinary success such as 200 is not in it
    // and gives false.
    EXPECT_FALSE(request.isAcceptableStatusCode(200));
    // The list is read at the time of the call: 204 was accepted until it was cleared, and an
    // empty list accepts nothing.
    request.acceptableStatusCodes.clear();
    EXPECT_FALSE(request.isAcceptableStatusCode(204));
}

TEST(HttpRequestConfigTest, KeepsEveryArgumentInItsField) {
    // The callbacks write to these locals by reference, so they must outlive the config and its
    // copy. The assignment inside the return both records the call and yields true.
    bool certificateAsked = false;
    std::string cipher;
    // The flags are mixed so that swapping two neighbours with different values fails a check
    // below. The 45 seconds and the token None also differ from the defaults of a RestRequest.
    const HttpRequestConfig config(
        "https://a.example", false, true, true, std::chrono::seconds(45), RequestToken::None, true, false, true,
        [&](const std::shared_ptr<network::certificate_info>&) { return certificateAsked = true; },
        [&](const std::string& name) { cipher = name; });
    // Reading from a copy checks the constructor and the copying in one go, callbacks included.
    const HttpRequestConfig copy = config;
    EXPECT_EQ("https://a.example", copy.baseUrl);
    EXPECT_FALSE(copy.validateCertificates);
    EXPECT_TRUE(copy.verifySSLCertificatePinning);
    EXPECT_TRUE(copy.useClientCertificate);
    EXPECT_EQ(std::chrono::seconds(45), copy.timeout);
    EXPECT_EQ(RequestToken::None, copy.requestToken);
    EXPECT_TRUE(copy.isTrustedDomain);
    EXPECT_FALSE(copy.requestCompressedResponse);
    EXPECT_TRUE(copy.http2Enabled);
    // A null certificate is fine here because the lambda ignores its argument.
    EXPECT_TRUE(copy.certificateCallback(nullptr));
    EXPECT_TRUE(certificateAsked);
    copy.cipherSuiteHandler("ECDHE");
    EXPECT_EQ("ECDHE", cipher);
}

}  // namespace
}  // namespace network
