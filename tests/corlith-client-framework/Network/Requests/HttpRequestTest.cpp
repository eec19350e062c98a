/*
 * Checks how an HttpRequest, built from a RestRequest and a service catalogue, resolves its URLs,
 * ids and token kind, and how it behaves when retried, redirected or logged. The tests start from
 * a request and then either derive a new one with buildRetry or change it in place with redirect.
 * A refused retry comes back as a request with an empty base URI, and the retry loops stop on
 * that. The clock and the random numbers are global hooks: a test that replaces one must put it
 * back, or later tests in the same process would run on the fake.
 */
#include "Network/Requests/HttpRequest.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Base/Random.h"
#include "Core/NetworkPerformanceTimers.h"
#include "Core/TimeUtils.h"
#include "Network/Interfaces/NetworkExceptions.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Interfaces/TaskContinuations.h"
#include "tests/support/FakeMicroServices.h"

namespace {

using network::HttpMethod;
using network::HttpRequest;
using network::RestRequest;
using std::chrono::seconds;

// Fixes the clock for the life of the object.
class FixedClock {
public:
    // mSaved is initialised before the body calls set, so it holds the clock that was in force
    // earlier and not the fixed one.
    explicit FixedClock(int64_t now) : mSaved(TimeUtils::overrideable::g_getNowFunc) { set(now); }
    ~FixedClock() { TimeUtils::overrideable::g_getNowFunc = mSaved; }
    void set(int64_t now) {
        // The lambda keeps its own copy of now, so the hook stays valid after set returns. A
        // second set replaces only the hook and leaves mSaved alone, so a test can move the clock
        // and still get the original back.
        TimeUtils::overrideable::g_getNowFunc = [now] { return now; };
    }

private:
    std::function<int64_t()> mSaved;
};

class HttpRequestTest : public ::testing::Test {
protected:
    // The last argument decides the prefix of a generated tracking id: true gives "ITCLIENT_",
    // false gives "CLIENT_". The RestRequest is taken by value, so a test can go on changing its
    // own and call make again without touching requests made earlier.
    HttpRequest make(RestRequest restRequest) const { return HttpRequest(restRequest, mCatalogue, true); }
    // A RestRequest is not eligible for retry by default, so the flag has to be set before the
    // HttpRequest is made from it. Pass false to get a GET that refuses ordinary retries.
    HttpRequest makeGet(const std::string& baseUrl, const std::string& path, bool eligible = true) const {
        RestRequest rest(HttpMethod::Get, baseUrl, path, web::json::value(), {}, {});
        rest.isEligibleForRetry = eligible;
        return make(rest);
    }

    // GoogleTest builds a new fixture for each test, so a service URL added in one test is not
    // seen by the next.
    std::shared_ptr<testsupport::FakeMicroServices> mCatalogue = std::make_shared<testsupport::FakeMicroServices>();
};

TEST_F(HttpRequestTest, ResolvesItsUrlsFromTheRestRequest) {
    struct Case {
        const char* baseUrl;
        const char* path;
        const char* defaultUrl;
        const char* action;
    };
    // The path of the base URL moves into the action and is joined to the request path with one
    // slash: "/api/base" and "items" give "/api/base/items", while "/" and "/items" give "/items".
    // An empty path gives "/". In the last row the query parameters also come out sorted,
    // "b=2&a=1" as "a=1&b=2".
    const Case cases[] = {
        {"https://api.test/api/base", "items", "https://api.test", "/api/base/items"},
        {"https://api.test/", "/items", "https://api.test", "/items"},
        {"https://api.test:8443", "/items?x=1", "https://api.test:8443", "/items?x=1"},
        {"https://api.test", "", "https://api.test", "/"},
        // A base URL with a query keeps it on its path; the action follows.
        {"https://api.test/p?b=2&a=1", "more", "https://api.test", "/p?a=1&b=2/more"},
    };
    for (const Case& c : cases) {
        const HttpRequest request = makeGet(c.baseUrl, c.path);
        // Before any redirect the default, current and base addresses agree. The Redirects test
        // shows the current one moving away while the default stays.
        EXPECT_EQ(request.getDefaultUrl(), c.defaultUrl) << c.baseUrl;
        EXPECT_EQ(request.getCurrentUrl(), c.defaultUrl) << c.baseUrl;
        EXPECT_EQ(request.getBaseUri(), c.defaultUrl) << c.baseUrl;
        EXPECT_EQ(request.getActionUri(), c.action) << c.baseUrl;
    }

    // A request by service has no URL of its own and depends on the catalogue. Nothing was added
    // to the catalogue here, so the base URI is empty instead of an exception being thrown, and no
    // token goes with it.
    RestRequest byService(HttpMethod::Get, network::MicroService::Upgrade, "/x", web::json::value(), {}, {});
    const HttpRequest unknownService = make(byService);
    EXPECT_EQ(unknownService.getBaseUri(), "") << "the installer's catalogue knows no service";
    EXPECT_EQ(unknownService.requestToken(), network::RequestToken::None);
}

TEST_F(HttpRequestTest, KeepsItsIdsAcrossCopiesAndRetries) {
    const HttpRequest request = makeGet("https://api.test", "/a");
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins with
    // this prefix".
    EXPECT_EQ(request.getTrackingId().rfind("ITCLIENT_", 0), 0u);
    EXPECT_FALSE(request.cancellationId().isNull());
    const HttpRequest copy = request;
    EXPECT_EQ(copy.getNetworkPerformanceTimers(), request.getNetworkPerformanceTimers());
    const HttpRequest retry = request.buildRetry(false, false, seconds(0));
    EXPECT_EQ(retry.cancellationId(), request.cancellationId());
    EXPECT_EQ(retry.getTrackingId(), request.getTrackingId());
    // The creation time is carried over because the one-hour limit on retries counts from it; a
    // fresh time on each retry would keep pushing that limit back.
    EXPECT_EQ(retry.getCreationTime(), request.getCreationTime());
    EXPECT_NE(retry.getNetworkPerformanceTimers(), request.getNetworkPerformanceTimers()) << "each attempt timed apart";
    // The cancellation id belongs to one request and its retries, not to the URL: a second request
    // to the same address gets another.
    EXPECT_NE(makeGet("https://api.test", "/a").cancellationId(), request.cancellationId());

    RestRequest named(HttpMethod::Get, "https://api.test", "/a", web::json::value(), {}, {});
    named.trackingId = "mine";
    EXPECT_EQ(HttpRequest(named, mCatalogue, false).getTrackingId(), "mine");
    // An empty tracking id counts as none given, so one is generated, here with the prefix that
    // goes with false.
    named.trackingId.clear();
    EXPECT_EQ(HttpRequest(named, mCatalogue, false).getTrackingId().rfind("CLIENT_", 0), 0u);
}

TEST_F(HttpRequestTest, TokenKindFollowsTheUrl) {
    RestRequest rest(HttpMethod::Get, "https://api.test", "/a", web::json::value(), {}, {});
    // The RestRequest asks for HalvoBrumo by default, yet the result is None, because neither a
    // predicate nor the catalogue vouches for the URL.
    EXPECT_EQ(make(rest).requestToken(), network::RequestToken::None);
    rest.allowRedirectToTrustedDomain = [](const std::string& url) { return url == "https://api.test"; };
    EXPECT_EQ(make(rest).requestToken(), network::RequestToken::HalvoBrumo);
    rest.requestToken = network::RequestToken::Google;
    EXPECT_EQ(make(rest).requestToken(), network::RequestToken::Google);
    rest.requestToken = network::RequestToken::HalvoBrumo;
    rest.allowRedirectToTrustedDomain = nullptr;
    // With the predicate gone, a URL known to the catalogue is enough to keep the token.
    mCatalogue->addServiceUrl("https://api.test");
    EXPECT_EQ(make(rest).requestToken(), network::RequestToken::HalvoBrumo);
}

// The predicate is caller code: asked where the record is made (the caller's thread), or where
// caller code may run, each URL once, and never on the lane served first, where the record only
// tells what it was told. What it throws answers false.
TEST_F(HttpRequestTest, TheTrustedDomainPredicateIsAskedOnlyWhereCallerCodeRuns) {
    // The predicate runs on this thread and on the completion thread, and copies of the request
    // carry it too, so its record is shared by pointer and guarded by a mutex.
    struct Asked {
        std::mutex mutex;
        std::vector<std::string> urls;
        std::vector<network::transport::lane> lanes;
    };
    auto asked = std::make_shared<Asked>();
    RestRequest rest(HttpMethod::Get, "https://api.test", "/a", web::json::value(), {}, {});
    rest.allowRedirectToTrustedDomain = [asked](const std::string& url) {
        std::lock_guard<std::mutex> lock(asked->mutex);
        asked->urls.push_back(url);
        asked->lanes.push_back(network::transport::current_lane());
        // The URL is recorded before the throw, so a question that ends in an exception still
        // shows up in the expected list.
        if (url == "https://throws.test") throw std::runtime_error("no answer");
        return url != "https://other.test";
    };
    HttpRequest request = make(rest);
    EXPECT_EQ(request.requestToken(), network::RequestToken::HalvoBrumo);
    EXPECT_TRUE(request.allowRedirectToTrustedDomain("https://api.test"));
    // An empty URL needs no answer, so it does not hold the result back, although the next check
    // shows that it is not trusted either.
    EXPECT_TRUE(request.trustedDomainsAnswered("https://api.test", ""));
    EXPECT_FALSE(request.allowRedirectToTrustedDomain("")) << "an empty URL";

    // Served first: nothing asked, an unanswered URL is untrusted until asked where it may be.
    HttpRequest first = request;
    // Waiting on the future keeps the threads apart: the task uses first by reference, and this
    // thread touches it again only after the value has been set. The promise is shared so that it
    // lives as long as the task holding it.
    auto done = std::make_shared<std::promise<bool>>();
    network::onFirstServedThread([&first, done] { done->set_value(first.answerTrustedDomains("https://b.test")); });
    EXPECT_FALSE(done->get_future().get());
    EXPECT_FALSE(first.trustedDomainsAnswered("https://b.test"));
    EXPECT_FALSE(first.allowRedirectToTrustedDomain("https://b.test"));

    // The ordinary lane: asked, and kept by the copies made afterwards.
    auto ordinary = std::make_shared<std::promise<bool>>();
    network::onCompletionThread([&first, ordinary] {
        ordinary->set_value(first.answerTrustedDomains("https://b.test", "https://other.test"));
    });
    EXPECT_TRUE(ordinary->get_future().get());
    const HttpRequest copy = first;
    EXPECT_TRUE(copy.allowRedirectToTrustedDomain("https://b.test"));
    EXPECT_FALSE(copy.allowRedirectToTrustedDomain("https://other.test"));
    // Called on the test's own thread, where caller code may run. The throw counts as an answer,
    // so the call returns true and the stored verdict is false.
    EXPECT_TRUE(first.answerTrustedDomains("https://throws.test"));
    EXPECT_FALSE(first.allowRedirectToTrustedDomain("https://throws.test")) << "a throw answers false";
    // Both URLs were answered earlier, so this must succeed without asking again; a repeated
    // question would add an entry to the list below.
    EXPECT_TRUE(first.answerTrustedDomains("https://b.test", "https://api.test"));

    std::lock_guard<std::mutex> lock(asked->mutex);
    // The order follows the steps above: the first URL when the request was made, the next two on
    // the completion thread, the last on this thread.
    const std::vector<std::string> expected = {"https://api.test", "https://b.test", "https://other.test",
                                               "https://throws.test"};
    EXPECT_EQ(asked->urls, expected) << "each URL asked once, where caller code runs";
    for (const network::transport::lane lane : asked->lanes) EXPECT_NE(lane, network::transport::lane::first);
}

TEST_F(HttpRequestTest, RetryLimitsByKind) {
    // GET eligible for retry: retries to the same URL until ten in all.
    HttpRequest get = makeGet("https://api.test", "/a");
    // Counts only the retries that were granted. The first request is not among them, so ten
    // retries follow the first attempt.
    int builtWithoutClientError = 0;
    while (true) {
        HttpRequest next = get.buildRetry(false, false, seconds(0));
        if (next.getBaseUri().empty()) break;
        EXPECT_EQ(next.getBaseUri(), "https://api.test");
        get = next;
        ++builtWithoutClientError;
    }
    EXPECT_EQ(builtWithoutClientError, 10);

    const HttpRequest post = make(RestRequest(HttpMethod::Post, "https://api.test", "/a", web::json::value(), {}, {}));
    EXPECT_FALSE(post.shouldRetry(false, seconds(0)));
    EXPECT_TRUE(post.shouldRetry(true, seconds(0))) << "a client error fails over whatever the method";
    EXPECT_FALSE(makeGet("https://api.test", "/a", false).shouldRetry(false, seconds(0)));

    struct Limit {
        const char* name;
        bool is401;
        bool clientError;
        int allowed;
    };
    // Both rows start from the POST, which gets no ordinary retry, so each count comes from its
    // own kind of failure alone.
    const Limit limits[] = {{"client errors", false, true, 5}, {"401 repeats", true, false, 2}};
    for (const Limit& limit : limits) {
        HttpRequest request = post;
        int built = 0;
        // The cap of 20 turns a lost limit into a failed comparison instead of an endless loop.
        // The break comes before the increment, so the refused attempt is not counted.
        for (; built < 20; ++built) {
            HttpRequest next = request.buildRetry(limit.is401, limit.clientError, seconds(0));
            if (next.getBaseUri().empty()) break;
            request = next;
        }
        EXPECT_EQ(built, limit.allowed) << limit.name;
    }
    EXPECT_TRUE(post.buildRetry(true, false, seconds(0)).is401Retry());
    EXPECT_EQ(post.buildRetry(true, false, seconds(0)).getRetryCount(), 0u) << "401 repeats are not counted";
}

TEST_F(HttpRequestTest, NoRetryIsPlannedBeyondAnHourAfterCreation) {
    // The clock must be fixed before the request is made, since the request takes its creation
    // time from it.
    FixedClock clock(1000000);
    const HttpRequest request = makeGet("https://api.test", "/a");
    EXPECT_TRUE(request.shouldRetry(false, seconds(3600)));
    // The limit is inclusive and covers the time passed plus the planned wait. At 0 s a wait of
    // 3600 s ends exactly on the hour and is allowed; one second later 1 + 3600 = 3601 is refused,
    // while 1 + 3599 = 3600 still fits.
    clock.set(1000001);
    EXPECT_FALSE(request.shouldRetry(false, seconds(3600)));
    EXPECT_TRUE(request.shouldRetry(false, seconds(3599)));
}

TEST_F(HttpRequestTest, WaitBeforeARetry) {
    // The hook is put back by the last line of the test, so the checks in between use EXPECT,
    // which carries on after a failure; an ASSERT would return early and leave behind a lambda
    // that refers to the dead local asked.
    auto saved = corlith::overrideable::g_randFunc;
    std::vector<std::pair<int, int>> asked;
    corlith::overrideable::g_randFunc = [&](int low, int high, bool) {
        asked.emplace_back(low, high);
        // A real range answers with minus its upper bound, a value outside the range, so the
        // random share can be told apart in the sum: a wait of 5 s with range 1 to 2 gives 5 - 2 =
        // 3.
        return low == high ? low : -high;
    };
    const HttpRequest request = makeGet("https://api.test", "/a");
    const HttpRequest first = request.buildRetry(false, false, seconds(0));
    EXPECT_EQ(first.getRetrySleepTimeSeconds(), 3) << "2 s and exactly 1 more";
    const HttpRequest second = first.buildRetry(false, false, seconds(0));
    EXPECT_EQ(second.getRetrySleepTimeSeconds(), 5 - 2);
    const HttpRequest unauthorized = request.buildRetry(true, false, seconds(0));
    EXPECT_EQ(unauthorized.getRetrySleepTimeSeconds(), 20 - 10) << "no counted retry: the longest wait";
    EXPECT_EQ(request.buildRetry(false, false, seconds(7)).getRetrySleepTimeSeconds(), 7) << "the server's wait wins";
    // Four retries were built but only three draws made: a wait given by the server is used as it
    // is, with no random share.
    EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {1, 10}}));
    corlith::overrideable::g_randFunc = saved;
}

TEST_F(HttpRequestTest, Redirects) {
    HttpRequest request = makeGet("https://api.test", "/start?keep=1");
    request.redirect("/next?x=1");
    EXPECT_EQ(request.getCurrentUrl(), "https://api.test");
    EXPECT_EQ(request.getActionUri(), "/next?x=1");
    // The query carried over is that of the current action, "x=1" from the first redirect, and not
    // "keep=1" from the original path.
    request.redirect("https://other.test:8443/plain");
    EXPECT_EQ(request.getCurrentUrl(), "https://other.test:8443");
    EXPECT_EQ(request.getActionUri(), "/plain?x=1") << "a location without a query keeps the old one";
    EXPECT_EQ(request.getDefaultUrl(), "https://api.test");
    // The redirect URL is the location as it was received, without the query that was carried over
    // into the action.
    EXPECT_EQ(request.getRedirectUrl(), "https://other.test:8443/plain");

    HttpRequest chain = makeGet("https://api.test", "/a");
    // Five redirects are allowed. Both calls after them must throw, so a refused redirect does not
    // free a place in the chain.
    for (int i = 0; i < 5; ++i) chain.redirect("/hop");
    EXPECT_THROW(chain.redirectEx("/hop"), network::too_many_redirects_exception);
    // EXPECT_THROW checks the type only; catching by hand lets the test look at the message as
    // well.
    try {
        chain.redirect("/hop");
        FAIL() << "the sixth redirect must throw";
    } catch (const network::too_many_redirects_exception& e) {
        EXPECT_NE(std::string(e.what()).find("Too many redirects in request"), std::string::npos);
    }
}

TEST_F(HttpRequestTest, LogTextHidesUrlsByLevel) {
    RestRequest rest(HttpMethod::Delete, "https://secret.test", "/account/42", web::json::value(), {}, {});
    rest.uriLogLevel = network::UriLogLevel::Full;
    HttpRequest full = make(rest);
    // Redirecting before logging puts a second address into the request, so each level is checked
    // against the original path and the new one.
    full.redirect("/moved");
    const std::string fullText = full.toString("Sending", {{"extra", 5}}, true);
    EXPECT_NE(fullText.find("https://secret.test"), std::string::npos);
    EXPECT_NE(fullText.find("/moved"), std::string::npos);
    EXPECT_NE(fullText.find("\"DEL\""), std::string::npos);
    EXPECT_NE(fullText.find("networkTimings"), std::string::npos);
    EXPECT_NE(fullText.find("\"extra\""), std::string::npos);

    rest.uriLogLevel = network::UriLogLevel::BaseOnly;
    HttpRequest baseOnly = make(rest);
    baseOnly.redirect("/moved");
    const std::string baseText = baseOnly.toString("Sending");
    EXPECT_NE(baseText.find("https://secret.test"), std::string::npos);
    // Here the host may appear, but neither the original path nor the redirect target.
    EXPECT_EQ(baseText.find("/account"), std::string::npos);
    EXPECT_EQ(baseText.find("/moved"), std::string::npos);

    rest.uriLogLevel = network::UriLogLevel::None;
    const std::string noneText = make(rest).toString("Sending");
    EXPECT_EQ(noneText.find("secret.test"), std::string::npos);
    EXPECT_NE(noneText.find("Not logging uri for request"), std::string::npos);
}

TEST_F(HttpRequestTest, EndpointInfoOfAResponse) {
    // The response is made without a request, so the method and URL checked below come from
    // setEndpointInfo, with the URL put together from base and action.
    network::RestResponse response = network::RestResponse::httpError(404);
    response.setEndpointInfo(makeGet("https://api.test", "/a/b"));
    EXPECT_EQ(response.endpointUrl(), "https://api.test/a/b");
    EXPECT_EQ(response.method(), "GET");
    EXPECT_EQ(response.endpoint(), "");
}

}  // namespace
