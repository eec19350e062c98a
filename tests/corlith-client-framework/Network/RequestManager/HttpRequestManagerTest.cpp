// The request manager's frame without a network: client configuration, headers, shared
// clients, the outstanding-request table, suspension and connectivity.

#include "Network/RequestManager/HttpRequestManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <cpprest/http_client.h>
#include <pplx/pplxtasks.h>

#include "Certificates/CertificateInfo.h"
#include "Core/Result.h"
#include "Core/TimeUtils.h"
#include "Core/TimerManager.h"
#include "Network/Clients/CommonHeaders.h"
#include "Network/Clients/SharedClients.h"
#include "Network/Interfaces/HttpClientConfig.h"
#include "Network/Interfaces/HttpRequestConfig.h"
#include "Network/Interfaces/RequestContext.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/RestRequest.h"
#include "Network/Services/HttpTransportHooks.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "tests/support/FakeAuthenticationManager.h"
#include "tests/support/FakeCoreFramework.h"
#include "tests/support/FakeMicroServices.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/WaitUntil.h"

namespace {

using network::HttpRequestConfig;
using network::RequestToken;

// Settings with pinning on, a 30 second time-out and no callbacks. Tests change single fields
// afterwards, so a differing result comes from the field they touched.
HttpRequestConfig settingsFor(const std::string& baseUrl, RequestToken token = RequestToken::None,
                              bool trustedDomain = false) {
    return HttpRequestConfig(baseUrl, true, true, false, std::chrono::seconds(30), token, trustedDomain, false, false,
                             nullptr, nullptr);
}

class HttpRequestManagerTest : public ::testing::Test {
protected:
    HttpRequestManagerTest() {
        // The members below have initializers and are built before this body runs, so the fakes
        // already exist here. Agent/1 is the user agent the header test expects back.
        mManager = std::make_shared<network::HttpRequestManager>(
            mCatalogue, nullptr, mAuthentication, nullptr, std::make_shared<corlith::TimerManager>(),
            corlith::handle<ICoreFramework>(mCore), true, "Agent/1");
    }

    // The configuration the manager builds for the settings (the proxy answer comes at once).
    network::HttpClientConfig configFor(const HttpRequestConfig& settings) {
        // Filled by reference from the callback, which must therefore run before this function
        // returns. If it did not, the check fails and value_or gives a default configuration
        // instead of reading an empty optional.
        std::optional<network::HttpClientConfig> built;
        mManager->services().clients->createHttpConfig(
            settings, network::WaitingRequest(), [&](const network::HttpClientConfig& config) { built = config; },
            corlith::source::location::current(__FILE__, __LINE__, __func__));
        EXPECT_TRUE(built.has_value());
        return built.value_or(network::HttpClientConfig());
    }
    // The client sharedHttpClient hands over for the settings (the proxy answer comes at once).
    std::shared_ptr<web::http::client::http_client> sharedClient(const HttpRequestConfig& settings) {
        // Stays null if no client is handed over in time, which the check below reports. As in
        // configFor, the callback writes to a local and must not run later.
        std::shared_ptr<web::http::client::http_client> handed;
        mManager->services().clients->sharedHttpClient(
            settings, network::WaitingRequest(),
            [&](std::shared_ptr<web::http::client::http_client> client) { handed = client; },
            corlith::source::location::current(__FILE__, __LINE__, __func__));
        EXPECT_NE(handed, nullptr);
        return handed;
    }

    std::shared_ptr<testsupport::FakeCoreFramework> mCore = std::make_shared<testsupport::FakeCoreFramework>();
    std::shared_ptr<testsupport::FakeMicroServices> mCatalogue = std::make_shared<testsupport::FakeMicroServices>();
    std::shared_ptr<testsupport::FakeAuthenticationManager> mAuthentication =
        std::make_shared<testsupport::FakeAuthenticationManager>();
    // Declared last and so destroyed first, while the fakes it was given are still held by the
    // fixture. Some tests reset it early to see what outlives it.
    std::shared_ptr<network::HttpRequestManager> mManager;
};

TEST_F(HttpRequestManagerTest, ConstructionNeedsTheCoreFramework) {
    EXPECT_THROW(network::HttpRequestManager(mCatalogue, nullptr, mAuthentication, nullptr, nullptr,
                                             corlith::handle<ICoreFramework>(), false, ""),
                 corlith::expired_reference_exception);
}

TEST_F(HttpRequestManagerTest, AccessTokensGoOnlyWhereTheyBelong) {
    mCatalogue->addServiceUrl("https://service.test");
    // Numbers the tokens by kind, so the text found on a client tells which kind was taken: t0 for
    // the product, t1 for OneDrive, t3 for Google, t4 for Box.
    for (int kind = 0; kind <= 5; ++kind)
        mAuthentication->setToken(static_cast<RequestToken>(kind), "t" + std::to_string(kind));
    struct Case {
        const char* name;
        std::string baseUrl;
        RequestToken token;
        bool trusted;
        std::string tokenOrigin;
        std::string attached;  // the access token on the client, "" for none
        bool compressed;
        const char* logLine;  // "" for none
    };
    // Product tokens go to known services and trusted domains only, the storage providers' tokens
    // to other hosts but not to trusted domains. A token bound to an origin follows that origin:
    // files.test to moved.test loses it, while FILES.test:443/x still equals files.test, since
    // case, the default https port and the path do not count.
    const Case cases[] = {
        {"product token to a service", "https://service.test", RequestToken::HalvoBrumo, false, "", "t0", true, ""},
        {"product token to a trusted domain", "https://trusted.test", RequestToken::HalvoBrumo, true, "", "t0", true,
         ""},
        {"product token elsewhere", "https://other.test", RequestToken::HalvoBrumo, false, "", "", false,
         "Withholding access token"},
        {"OneDrive token to a trusted domain", "https://trusted.test", RequestToken::OneDrive, true, "", "", true, ""},
        {"OneDrive token elsewhere", "https://files.test", RequestToken::OneDrive, false, "", "t1", true,
         "Using OneDrive access token"},
        {"Google token elsewhere", "https://files.test", RequestToken::Google, false, "", "t3", true,
         "Using Google access token"},
        {"no token", "https://files.test", RequestToken::None, false, "", "", false, "Withholding access token"},
        {"Box token after a move to another origin", "https://moved.test", RequestToken::Box, false,
         "https://files.test", "", true, "Using Box access token"},
        {"Box token at its own origin", "https://files.test", RequestToken::Box, false, "https://FILES.test:443/x",
         "t4", true, "Using Box access token"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so the lines counted below belong to this configuration
        // alone.
        testsupport::LogCapture log;
        HttpRequestConfig settings = settingsFor(c.baseUrl, c.token, c.trusted);
        settings.tokenOrigin = c.tokenOrigin;
        const network::HttpClientConfig config = configFor(settings);
        // A configuration without a token has no oauth2 object at all, so it is checked before use
        // and read as an empty string.
        const std::string attached = config.oauth2() ? config.oauth2()->token().access_token() : std::string();
        EXPECT_EQ(attached, c.attached) << c.name;
        EXPECT_EQ(config.request_compressed_response(), c.compressed) << c.name;
        const auto lines = log.messagesWith("access token");
        // Tests the first character: a case with an expected line demands exactly that one, the
        // others demand that nothing about access tokens was logged.
        if (*c.logLine) {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0], c.logLine) << c.name;
        } else {
            EXPECT_TRUE(lines.empty()) << c.name;
        }
    }
}

TEST_F(HttpRequestManagerTest, AnEmptyTokenAddsNoAuthorization) {
    // The settings ask for the OneDrive token, but this test's fake was never given one, so what
    // it has to offer is empty.
    const network::HttpClientConfig config = configFor(settingsFor("https://files.test", RequestToken::OneDrive));
    EXPECT_EQ(config.oauth2(), nullptr) << "the library would send \"Bearer \" with nothing after it";
}

TEST_F(HttpRequestManagerTest, ClientSwitchesFromTheSettings) {
    HttpRequestConfig settings = settingsFor("https://a.test");
    settings.timeout = std::chrono::seconds(45);
    settings.validateCertificates = false;
    settings.http2Enabled = true;
    settings.useClientCertificate = true;
    settings.requestCompressedResponse = true;
    settings.cipherSuiteHandler = [](const std::string&) {};
    network::HttpClientConfig config = configFor(settings);
    // The library keeps the time-out in microseconds: 45 s must come out as 45,000,000.
    EXPECT_EQ(config.timeout<std::chrono::microseconds>().count(), 45000000);
    EXPECT_FALSE(config.peerVerification());
    EXPECT_TRUE(config.http2Enabled());
    EXPECT_TRUE(config.useClientCertificate());
    EXPECT_TRUE(config.request_compressed_response());
    EXPECT_TRUE(static_cast<bool>(config.cipherNameCallback()));
    EXPECT_EQ(config.max_redirects(), 0u) << "the manager's own redirect rules decide";
    EXPECT_FALSE(config.proxy().is_specified());
    EXPECT_FALSE(static_cast<bool>(config.get_ssl_context_callback())) << "clients share the transport's TLS context";

    struct Timeout {
        int64_t seconds;
        int64_t microseconds;
    };
    // Zero and negative time-outs become the default of 30 s. The huge one is held to
    // 86,400,000,000 microseconds, one day; 2^62 seconds times a million would not fit into 64
    // bits, so the bound has to apply before the conversion.
    for (const Timeout& t : {Timeout{0, 30000000}, Timeout{-5, 30000000}, Timeout{int64_t(1) << 62, 86400000000}}) {
        settings.timeout = std::chrono::seconds(t.seconds);
        EXPECT_EQ(configFor(settings).timeout<std::chrono::microseconds>().count(), t.microseconds) << t.seconds;
    }
}

TEST_F(HttpRequestManagerTest, CertificateCheckFollowsPinningAndTheCallback) {
    auto chain = std::make_shared<network::certificate_info>("a.test", std::vector<std::vector<unsigned char>>{});
    // Marks the chain as one OpenSSL accepted, so the verdicts below come from pinning and the
    // request's callback alone.
    chain->verified = true;
    struct Case {
        const char* name;
        bool pinning;
        std::function<bool(const std::shared_ptr<network::certificate_info>&)> callback;
        bool accepted;
    };
    // Where a callback is given, its answer is the verdict, even with pinning on: the last case
    // accepts a chain that the first one refuses. certificateCallbackDecides must tell the
    // transport which of the two applies.
    const Case cases[] = {
        // An empty chain is neither valid for pinning nor complete.
        {"pinning, no callback", true, nullptr, false},
        {"pinning off, callback accepts", false, [](const auto&) { return true; }, true},
        {"pinning off, callback refuses", false, [](const auto&) { return false; }, false},
        {"pinning refuses, callback accepts", true, [](const auto&) { return true; }, true},
    };
    for (const Case& c : cases) {
        HttpRequestConfig settings = settingsFor("https://a.test");
        settings.verifySSLCertificatePinning = c.pinning;
        settings.certificateCallback = c.callback;
        const network::HttpClientConfig config = configFor(settings);
        EXPECT_EQ(config.certificateChainCallback()(chain), c.accepted) << c.name;
        EXPECT_EQ(config.certificateCallbackDecides(), static_cast<bool>(c.callback)) << c.name;
    }
    HttpRequestConfig plain = settingsFor("https://a.test");
    plain.verifySSLCertificatePinning = false;
    EXPECT_TRUE(configFor(plain).certificateChainCallback()(chain)) << "nothing beyond OpenSSL's own verification";

    HttpRequestConfig pinned = settingsFor("https://a.test");
    const network::HttpClientConfig config = configFor(pinned);
    // The configuration keeps its callback after the manager is destroyed, as a client in a
    // running handshake does. The callback must then answer by itself, and the answer has to be
    // no.
    mManager.reset();
    EXPECT_FALSE(config.certificateChainCallback()(chain)) << "a gone manager accepts nothing";
}

// Makes a client through createNewSharedHttpClient, then asks sharedHttpClient for the same
// settings. Getting the same object back means the first call put its client into the shared
// store; a different one means it did not.
TEST_F(HttpRequestManagerTest, OnlyClientsThatCheckEverythingAreShared) {
    struct Case {
        const char* name;
        bool validate;
        bool pinning;
        bool shared;
    };
    const Case cases[] = {
        {"both checks", true, true, true}, {"no pinning", true, false, false}, {"no validation", false, true, false}};
    for (const Case& c : cases) {
        // Gives each case a host of its own (vp.test, vn.test, np.test), so no client made for an
        // earlier case can be found under it.
        HttpRequestConfig settings =
            settingsFor(std::string("https://") + (c.validate ? "v" : "n") + (c.pinning ? "p" : "n") + ".test");
        settings.validateCertificates = c.validate;
        settings.verifySSLCertificatePinning = c.pinning;
        std::shared_ptr<web::http::client::http_client> made;
        mManager->services().clients->createNewSharedHttpClient(
            settings, network::WaitingRequest(),
            [&](std::shared_ptr<web::http::client::http_client> client) { made = client; },
            corlith::source::location::current(__FILE__, __LINE__, __func__));
        ASSERT_NE(made, nullptr) << c.name;
        EXPECT_EQ(sharedClient(settings) == made, c.shared) << c.name;
    }

    bool called = false;
    mManager->services().clients->createNewSharedHttpClient(
        settingsFor(""), network::WaitingRequest(),
        [&](std::shared_ptr<web::http::client::http_client> client) { called = !client; },
        corlith::source::location::current(__FILE__, __LINE__, __func__));
    EXPECT_TRUE(called) << "an empty base URL gets no client, at once";

    mManager->shutdown();
    // Cleared first, as the true left by the empty URL would otherwise pass the check below
    // without any call.
    called = false;
    mManager->services().clients->createNewSharedHttpClient(
        settingsFor("https://late.test"), network::WaitingRequest(),
        [&](std::shared_ptr<web::http::client::http_client> client) { called = !client; },
        corlith::source::location::current(__FILE__, __LINE__, __func__));
    EXPECT_TRUE(called) << "after shutdown no client is made, and the caller hears of it";
}

TEST_F(HttpRequestManagerTest, SharedClientsAreKeptPerUrlTokenAndChecks) {
    // The clients are held in these variables for the whole test. While they live no new client
    // can get their address, so comparing pointers really tells old from new.
    const auto a0 = sharedClient(settingsFor("https://a.test", RequestToken::HalvoBrumo));
    const auto a1 = sharedClient(settingsFor("https://a.test", RequestToken::OneDrive));
    const auto slash = sharedClient(settingsFor("https://a.test/", RequestToken::HalvoBrumo));
    EXPECT_NE(a0, a1);
    // The URL is compared as it was written: with and without the closing slash are two clients,
    // though both name the same origin.
    EXPECT_NE(a0, slash);
    EXPECT_EQ(sharedClient(settingsFor("https://a.test", RequestToken::HalvoBrumo)), a0);
    EXPECT_EQ(sharedClient(settingsFor("https://a.test", RequestToken::OneDrive)), a1);
    EXPECT_EQ(sharedClient(settingsFor("https://a.test/", RequestToken::HalvoBrumo)), slash);
    HttpRequestConfig weaker = settingsFor("https://a.test", RequestToken::HalvoBrumo);
    // The domain flag is part of what a client is found by. Otherwise a client built under one
    // trust decision would serve a request made under the other.
    weaker.isTrustedDomain = true;
    EXPECT_NE(sharedClient(weaker), a0) << "made with other settings";
    HttpRequestConfig ownCheck = settingsFor("https://a.test", RequestToken::HalvoBrumo);
    ownCheck.certificateCallback = [](const std::shared_ptr<network::certificate_info>&) { return true; };
    const auto checked = sharedClient(ownCheck);
    EXPECT_NE(checked, a0);
    // Even the very same settings get a new client each time once they carry a callback, because
    // the client runs that caller's code during its handshake.
    EXPECT_NE(sharedClient(ownCheck), checked) << "a request's own check is never handed to another request";

    // Removes by URL and token together: the client for the product token is made anew, the one
    // for OneDrive at the same URL stays.
    mManager->services().clients->removeSharedClient("https://a.test", RequestToken::HalvoBrumo);
    EXPECT_NE(sharedClient(settingsFor("https://a.test", RequestToken::HalvoBrumo)), a0);
    EXPECT_EQ(sharedClient(settingsFor("https://a.test", RequestToken::OneDrive)), a1);
    // Drops the clients of every token, so even the OneDrive client that survived the removal
    // above is replaced.
    mManager->clearSharedHTTPClients();
    EXPECT_NE(sharedClient(settingsFor("https://a.test", RequestToken::OneDrive)), a1);
}

// The kept client's key holds the time-out the client runs with: time-outs that run as one (none
// set is the default) share one kept client, pinned or not.
TEST_F(HttpRequestManagerTest, TimeOutsThatRunAsOneShareAKeptClient) {
    // Here sharedHttpClient both makes and keeps the clients. It reuses them with pinning off as
    // well, unlike those that createNewSharedHttpClient makes in the test above.
    for (const bool pinning : {true, false}) {
        HttpRequestConfig settings = settingsFor(pinning ? "https://pinned.test" : "https://unpinned.test");
        settings.verifySSLCertificatePinning = pinning;
        settings.timeout = std::chrono::seconds(30);
        const auto kept = sharedClient(settings);
        // Both values run as the default of 30 s, so they must find the client made for 30 s and
        // not add one that behaves the same.
        for (const int64_t seconds : {0, -1}) {
            settings.timeout = std::chrono::seconds(seconds);
            EXPECT_EQ(sharedClient(settings), kept) << seconds << (pinning ? " s, pinned" : " s");
        }
        settings.timeout = std::chrono::seconds(45);
        EXPECT_NE(sharedClient(settings), kept) << "another time-out";
    }
    // Two clients for each round, one for 30 s with its equals and one for 45 s, makes four over
    // both rounds. More would mean that an equal time-out had built a client of its own.
    EXPECT_EQ(mManager->services().clients->clientCreationCount(), 4u);
}

// Returns a marker for a missing header, so that a header which is absent and one sent with an
// empty value do not look alike.
std::string header(const web::http::http_request& request, const std::string& name) {
    auto found = request.headers().find(name);
    return found == request.headers().end() ? std::string("<none>") : found->second;
}

TEST_F(HttpRequestManagerTest, CommonHeaders) {
    mManager->addCustomHeaders({{"X-A", "1"}, {"X-B", "b"}});
    // Removal goes by name only: X-B disappears although the value given differs from the stored
    // one, and a name that was never set is passed over.
    mManager->removeCustomHeaders({{"X-B", "ignored"}, {"X-Unset", ""}});
    mCatalogue->setDeviceUrl("https://device.test/me");

    web::http::http_request rest;
    mManager->services().headers->addCommonHeaders(rest, "T-1", true, {{"X-A", "2"}}, true);
    // A header set both by the request and by the manager is not overwritten. The values are
    // joined with a comma, the request's own first, so 2 and 1 become "2, 1".
    EXPECT_EQ(header(rest, "X-A"), "2, 1") << "request headers first";
    EXPECT_EQ(header(rest, "X-B"), "<none>");
    EXPECT_EQ(header(rest, "Orvan-Device-URL"), "https://device.test/me");
    EXPECT_EQ(header(rest, "User-Agent"), "Agent/1");
    EXPECT_EQ(header(rest, "TrackingID"), "T-1");
    // The time changes from run to run, so only the length of the text is checked.
    EXPECT_EQ(header(rest, "Date").size(), 24u);

    web::http::http_request raw;
    // Other switches on the same manager: the fixed agent name replaces Agent/1, and neither a
    // date nor the device URL is sent.
    mManager->services().headers->addCommonHeaders(raw, "", false, {}, false);
    EXPECT_EQ(header(raw, "User-Agent"), "HalvoBrumo");
    EXPECT_EQ(header(raw, "TrackingID"), "<none>");
    EXPECT_EQ(header(raw, "Date"), "<none>");
    EXPECT_EQ(header(raw, "Orvan-Device-URL"), "<none>");

    web::http::http_request own;
    // Given in lower case on purpose. Header names compare without regard to case, so this one
    // counts as the User-Agent, and the manager's must not be joined to it as X-A was above.
    mManager->services().headers->addCommonHeaders(own, "", true, {{"user-agent", "Caller/2"}}, false);
    EXPECT_EQ(header(own, "User-Agent"), "Caller/2") << "a User-Agent already given wins";
}

TEST_F(HttpRequestManagerTest, ResponseHeaderReaders) {
    web::http::http_headers headers;
    headers.add("x-amz-cf-id", "abc");
    testsupport::LogCapture log;
    // The result is the X-Trans-Id alone, N/A if there is none. The other identifiers go only into
    // the log line, where each missing one also shows as N/A.
    EXPECT_EQ(network::CommonHeaders::logCdnTrackingHeader(headers), "N/A");
    EXPECT_EQ(
        log.messagesWith("X-Trans-Id"),
        (std::vector<std::string>{"X-Trans-Id: N/A , x-amz-cf-id: abc , x-amz-id-2: N/A , x-amz-request-id: N/A"}));
    headers.add("X-Trans-Id", "tx9");
    EXPECT_EQ(network::CommonHeaders::logCdnTrackingHeader(headers), "tx9");

    EXPECT_EQ(network::CommonHeaders::extractETag(headers), "");
    // The tag is found under a lower-case name and comes back with its quotes, which are part of
    // an ETag's value.
    headers.add("etag", "\"v2\"");
    EXPECT_EQ(network::CommonHeaders::extractETag(headers), "\"v2\"");
}

TEST_F(HttpRequestManagerTest, DnsCachePolicyIsLogged) {
    testsupport::LogCapture log;
    mManager->setDNSCachePolicy(true, std::chrono::seconds(300), false, false);
    // The line is compared as a whole, so the order of the switches and the unit behind the number
    // are fixed as well.
    EXPECT_EQ(log.messagesWith("ttl:"),
              (std::vector<std::string>{
                  "enabled: true, persistency enabled: false, detailed logging enabled: false, ttl: 300s"}));
}

// --- Outstanding requests ---

TEST_F(HttpRequestManagerTest, RegistrationLastsAsLongAsItsContext) {
    testsupport::LogCapture log;
    const corlith::guid first = corlith::guid::generateGuid();
    // The returned context is the registration: it holds its place in the table while someone owns
    // it, and letting go of the last reference takes it out.
    auto context = mManager->services().outstanding->createOutstandingRequest(first);
    auto oldSource = context->cancellationSource();
    auto again = mManager->services().outstanding->createOutstandingRequest(first);
    EXPECT_EQ(again, context) << "a re-send renews its registration";
    // The re-send needs a source of its own. The old one is replaced without being cancelled, as a
    // cancel would reach whoever still holds its token.
    EXPECT_NE(again->cancellationSource(), oldSource);
    EXPECT_FALSE(oldSource->get_token().is_canceled()) << "the old source is let go, not cancelled";
    auto second = mManager->services().outstanding->createOutstandingRequest();
    EXPECT_EQ(mManager->services().outstanding->outstandingRequestCount(), 2u);
    // again and context are the same object, so this first reset changes nothing and only the
    // second ends the registration.
    again.reset();
    context.reset();
    second.reset();
    EXPECT_EQ(mManager->services().outstanding->outstandingRequestCount(), 0u);

    std::vector<std::string> counts;
    for (const std::string& line : log.messagesWith("Outstanding HTTP requests: ")) {
        // Takes the number after the last space of each line.
        counts.push_back(line.substr(line.rfind(' ') + 1));
    }
    // First registration 1, second 2, then 1 and 0 as the contexts go. The renewal and the reset
    // of again leave no line, because neither changes the count.
    EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "1", "0"}));
}

TEST_F(HttpRequestManagerTest, CancellationReachesOnlyRequestsStillWaiting) {
    std::vector<corlith::guid> hooked;
    // The hook is a global, so it is put back at the end of the test. The checks in between are
    // all of the kind that lets the test run on, which keeps that last line reachable.
    auto saved = network::overrideable::g_casablancaCancelFunc;
    // The hook receives the id and the actual cancelling as a function, and decides when to run
    // it. This one runs it at once, so the source is already cancelled when the call returns.
    network::overrideable::g_casablancaCancelFunc = [&](const corlith::guid& id, const std::function<void()>& cancel) {
        hooked.push_back(id);
        cancel();
    };
    const corlith::guid waiting = corlith::guid::generateGuid();
    const corlith::guid answered = corlith::guid::generateGuid();
    auto waitingContext = mManager->services().outstanding->createOutstandingRequest(waiting);
    auto answeredContext = mManager->services().outstanding->createOutstandingRequest(answered);
    // An answered request leaves the table here, though its context is still held. It can then no
    // longer be cancelled, and the hook never hears its id.
    mManager->services().outstanding->setNetworkIOComplete(answered);

    EXPECT_TRUE(mManager->services().outstanding->cancelOutstandingHttpRequest(waiting));
    EXPECT_TRUE(waitingContext->cancellationSource()->get_token().is_canceled()) << "cancelled before it returned";
    EXPECT_FALSE(mManager->services().outstanding->cancelOutstandingHttpRequest(waiting)) << "already gone";
    EXPECT_FALSE(mManager->services().outstanding->cancelOutstandingHttpRequest(answered));
    EXPECT_FALSE(answeredContext->cancellationSource()->get_token().is_canceled());
    EXPECT_EQ(hooked, std::vector<corlith::guid>{waiting});
    EXPECT_EQ(mManager->services().outstanding->outstandingRequestCount(), 0u);
    // Both registrations left the table before their contexts go. Releasing them now must not take
    // anything out a second time.
    waitingContext.reset();
    answeredContext.reset();
    EXPECT_EQ(mManager->services().outstanding->outstandingRequestCount(), 0u);

    EXPECT_FALSE(mManager->attemptToCancelRequest(corlith::guid::generateGuid()));
    network::overrideable::g_casablancaCancelFunc = saved;
}

TEST_F(HttpRequestManagerTest, SuspensionWaitsForTheLastRequest) {
    // With nothing outstanding the answer is given by the return value alone, and the callback
    // must not be called in addition.
    EXPECT_TRUE(mManager->prepareForSuspension([](bool) { ADD_FAILURE() << "nothing was outstanding"; }));

    auto first = mManager->services().outstanding->createOutstandingRequest();
    auto second = mManager->services().outstanding->createOutstandingRequest();
    std::vector<std::string> calls;
    EXPECT_FALSE(mManager->prepareForSuspension([&](bool ready) { calls.push_back(ready ? "a" : "a-false"); }));
    // A second call does not displace the first: both callbacks are kept and run in the order they
    // came, once the last request has ended.
    EXPECT_FALSE(mManager->prepareForSuspension([&](bool ready) { calls.push_back(ready ? "b" : "b-false"); }));
    testsupport::LogCapture log;
    first.reset();
    EXPECT_TRUE(calls.empty());
    // The callbacks run within this release, so calls can be read on the next line without
    // waiting.
    second.reset();
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(log.messagesWith("Finished HTTP requests, continuing suspension processing.").size(), 1u);
}

TEST_F(HttpRequestManagerTest, ADyingContextNeverTakesItsSuccessorsRegistration) {
    // The last holder of one attempt's context lets go while the next attempt registers under
    // the same id: whichever context is registered afterwards can still be cancelled.
    constexpr int kRounds = 2000;
    // Counts rounds in which the dying context removed the entry of its successor. Threads meet
    // differently each time, hence many rounds.
    int lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        const corlith::guid id = corlith::guid::generateGuid();
        auto dying = mManager->services().outstanding->createOutstandingRequest(id);
        std::shared_ptr<network::RequestContext> next;
        // A starting line for the two threads: each adds one and spins until both have arrived, so
        // the release and the new registration begin as close together as possible.
        std::atomic<int> ready{0};
        std::thread releasing([&] {
            ++ready;
            while (ready.load() < 2) {
            }
            dying.reset();
        });
        std::thread registering([&] {
            ++ready;
            while (ready.load() < 2) {
            }
            next = mManager->services().outstanding->createOutstandingRequest(id);
        });
        releasing.join();
        registering.join();
        // Both threads are joined, so next is written and the old context is gone. Cancelling by
        // id succeeds only if a registration is left, whichever thread came first.
        if (!mManager->services().outstanding->cancelOutstandingHttpRequest(id)) ++lost;
        // Also ends this round's registration and its cancelled context, so that none adds up over
        // the rounds.
        next.reset();
    }
    EXPECT_EQ(lost, 0) << "of " << kRounds << " rounds";
    EXPECT_EQ(mManager->services().outstanding->outstandingRequestCount(), 0u);

    // A request that took over an id keeps it when the earlier one ends or lets go.
    const corlith::guid id = corlith::guid::generateGuid();
    // Unlike createOutstandingRequest, which renews the context it finds, registerNewRequest makes
    // a second context that takes the id over from the first.
    auto earlier = mManager->services().outstanding->registerNewRequest(id);
    auto later = mManager->services().outstanding->registerNewRequest(id);
    // Both ways out are tried on the displaced context, the explicit release and the last
    // reference going. Neither may remove the entry, which by now belongs to later.
    mManager->services().outstanding->releaseOutstandingRequest(earlier);
    earlier.reset();
    EXPECT_EQ(mManager->services().outstanding->outstandingRequestCount(), 1u);
    EXPECT_TRUE(mManager->services().outstanding->cancelOutstandingHttpRequest(id));
    EXPECT_TRUE(later->isCancelled());
    later.reset();
    EXPECT_EQ(mManager->services().outstanding->outstandingRequestCount(), 0u);
}

TEST_F(HttpRequestManagerTest, ACancelledRequestStaysCancelledUntilItsFinalAnswer) {
    const corlith::guid id = corlith::guid::generateGuid();
    auto context = mManager->services().outstanding->registerNewRequest(id);
    // Takes the request out of the table, but the id still leads to its context until that is
    // released. This is how the next step below learns of the cancellation.
    EXPECT_TRUE(mManager->attemptToCancelRequest(id));
    EXPECT_FALSE(mManager->attemptToCancelRequest(id)) << "cancelled once";
    // Its next step (a redirect hop, a retry, a repeat) finds it cancelled, with a cancelled
    // source, and does not register it again.
    auto resent = mManager->services().outstanding->createOutstandingRequest(id);
    EXPECT_EQ(resent, context);
    EXPECT_TRUE(resent->cancellationSource()->get_token().is_canceled());
    EXPECT_EQ(mManager->services().outstanding->outstandingRequestCount(), 0u);
    // After its final answer the id is free for a new request.
    mManager->services().outstanding->releaseOutstandingRequest(context);
    // The old context is still held by the test, so it is the release, not its destruction, that
    // lets the id start afresh.
    auto fresh = mManager->services().outstanding->createOutstandingRequest(id);
    EXPECT_NE(fresh, context);
    EXPECT_FALSE(fresh->isCancelled());
    EXPECT_FALSE(fresh->cancellationSource()->get_token().is_canceled());
}

TEST_F(HttpRequestManagerTest, AContextOutlivingItsManagerEndsQuietly) {
    testsupport::LogCapture log;
    // A request in flight and a bare registration, both outliving their manager.
    std::optional<testsupport::ScriptedServer> server;
    // Accepts the connection and does not answer, which keeps the request in flight while the
    // manager goes.
    server.emplace([](auto& connection) { connection.hold(); });
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto callbackAlive = std::make_shared<int>(0);
    // Each copy of the callback holds the integer. Once the test's own reference is dropped, this
    // weak pointer expires exactly when the last copy is gone.
    std::weak_ptr<int> callbackCopies = callbackAlive;
    mManager->httpRestRequest(
        network::RestRequest(network::HttpMethod::Get, server->origin(), "/", web::json::value(), {}, {}),
        [answers, callbackAlive](const network::RestResponse&) { ++*answers; },
        corlith::source::location::current(__FILE__, __LINE__, __func__));
    callbackAlive.reset();
    // The manager may go only once the request has reached the server; otherwise the test could
    // end it before anything was in flight.
    ASSERT_TRUE(testsupport::waitUntil([&] { return server->connections() == 1; }));
    auto context = mManager->services().outstanding->createOutstandingRequest();

    std::weak_ptr<network::HttpRequestManager> weakManager = mManager;
    mManager.reset();
    // Shows that the running request keeps no strong reference. If it did, the reset would not
    // have destroyed the manager and the rest would test nothing.
    EXPECT_TRUE(weakManager.expired()) << "nothing else holds the manager";
    // The context's removal runs here with no manager left, and has to do so without harm and
    // without a warning.
    context.reset();
    // The transport ends the request once its server goes; by then no copy of the callback
    // is left to answer.
    server.reset();
    EXPECT_TRUE(testsupport::waitUntil([&] { return callbackCopies.expired(); }));
    // The callback is dropped, not called with an error: after its manager has ended, the caller
    // gets no answer at all.
    EXPECT_EQ(answers->load(), 0);
    for (const corlith::LogComponents& record : log.records()) {
        EXPECT_TRUE(record.level != "Error" && record.level != "Warn") << record.level << ": " << record.message;
    }
}

TEST(RequestContextTest, AThrowingRemovalCallbackDoesNotStopItsDestruction) {
    testsupport::LogCapture log;
    auto context = std::make_shared<network::RequestContext>(
        corlith::guid::generateGuid(), [](const corlith::guid&) { throw std::runtime_error("boom"); },
        std::make_shared<pplx::cancellation_token_source>());
    context.reset();
    EXPECT_EQ(log.messagesWith("Exception thrown in RequestContext removal callback: boom").size(), 1u);
}

TEST_F(HttpRequestManagerTest, ConnectivityTime) {
    const int64_t now = TimeUtils::getNowUTC();
    EXPECT_FALSE(mManager->wasDisconnectedSince(now)) << "connected from the start";

    auto saved = TimeUtils::overrideable::g_getNowFunc;
    // Stops the clock at now + 1000, so the moment recorded for the event is known exactly.
    TimeUtils::overrideable::g_getNowFunc = [now] { return now + 1000; };
    mManager->onNetworkEventHappened(NetworkEvent::Connected);
    // Connected records the time of the new connection, and a question about an earlier time is
    // answered with yes: 999 lies before 1000, while 1000 itself does not.
    EXPECT_TRUE(mManager->wasDisconnectedSince(now + 999));
    EXPECT_FALSE(mManager->wasDisconnectedSince(now + 1000));
    mManager->onNetworkEventHappened(NetworkEvent::Ready);
    EXPECT_FALSE(mManager->wasDisconnectedSince(now + 1000)) << "other events change nothing";
    mManager->onNetworkEventHappened(NetworkEvent::Disconnected);
    // While disconnected the answer is yes even for a time ahead of the stopped clock, so it
    // cannot come from comparing with the recorded time.
    EXPECT_TRUE(mManager->wasDisconnectedSince(now + 5000));
    // The clock is global too, and a stopped one would follow into later tests.
    TimeUtils::overrideable::g_getNowFunc = saved;
}

// A client carries caller code a handshake runs (a raw request's certificate callback, a REST
// request's cipher name handler) and may outlive its manager in a request that is ending: once
// the manager's destructor began, neither is called, and a chain is refused unasked.
TEST_F(HttpRequestManagerTest, AClientsCallerCallbacksEndWithTheManager) {
    std::atomic<int> asked{0};
    std::atomic<int> told{0};
    HttpRequestConfig settings = settingsFor("https://late.test");
    // With pinning off and a callback set, the callback alone decides. That is why a null chain
    // will do below: the callback does not look at it.
    settings.verifySSLCertificatePinning = false;
    settings.certificateCallback = [&asked](const std::shared_ptr<network::certificate_info>&) {
        ++asked;
        return true;
    };
    settings.cipherSuiteHandler = [&told](const std::string&) { ++told; };
    const network::HttpClientConfig config = configFor(settings);
    ASSERT_TRUE(config.certificateChainCallback());
    ASSERT_TRUE(config.cipherNameCallback());
    EXPECT_TRUE(config.certificateChainCallback()(nullptr));
    config.cipherNameCallback()("TLS_AES_128_GCM_SHA256");
    // Shows that both callbacks are wired up while the manager lives. Without this, counts that
    // stay the same later would prove nothing.
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(told.load(), 1);

    // What a request in flight holds of the manager outlives it.
    const std::shared_ptr<network::SharedClients> clients = mManager->services().clients;
    mManager.reset();
    // The callback would still say yes, so a no together with an unchanged count shows that it was
    // not asked. The cipher handler has no result to give, and its counter alone tells.
    EXPECT_FALSE(config.certificateChainCallback()(nullptr)) << "a chain is trusted after the manager ended";
    config.cipherNameCallback()("TLS_AES_128_GCM_SHA256");
    EXPECT_EQ(asked.load(), 1) << "the certificate callback ran after the manager ended";
    EXPECT_EQ(told.load(), 1) << "the cipher name handler ran after the manager ended";
}

}  // namespace
