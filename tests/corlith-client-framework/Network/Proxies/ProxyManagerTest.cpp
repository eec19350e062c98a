#include "Network/Proxies/ProxyManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cpprest/http_client.h>

#include "Core/TimeUtils.h"
#include "HttpTransport/CompletionLanes.h"
#include "Network/Tasks/TaskManager.h"
#include "tests/support/FakeCoreFramework.h"
#include "tests/support/FakeCorlithClient.h"
#include "tests/support/FakeSettingsProvider.h"
#include "tests/support/HeldTasks.h"
#include "tests/support/Inbox.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ShiftableClock.h"
#include "tests/support/WaitUntil.h"

using network::ProxyManager;
using network::ProxyPriority;
using testsupport::FakeCorlithClient;

namespace {

const std::string kSite = "https://api.example.com/v1/items?id=1";
const std::string kSiteKey = "https://api.example.com/";

class ProxyManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mCore->setClient(mClient);
        // Each lookup address answers the list the test gives it; others answer no proxy.
        mClient->setSystemProxyLookup([this](const std::string& address) {
            std::lock_guard<std::mutex> lock(mAnswersMutex);
            auto found = mAnswers.find(address);
            return FakeCorlithClient::proxyAnswer(found == mAnswers.end() ? std::vector<std::string>{} : found->second);
        });
    }

    // A task that runs holds the manager; the fixture's answers must outlive every such task.
    void TearDown() override {
        std::weak_ptr<ProxyManager> manager = mManager;
        mManager.reset();
        EXPECT_TRUE(testsupport::waitUntil([&] { return manager.expired(); }));
    }

    void answer(const std::string& address, std::vector<std::string> proxies) {
        std::lock_guard<std::mutex> lock(mAnswersMutex);
        mAnswers[address] = std::move(proxies);
    }

    // The address the manager hands out for the URL, waiting for an asynchronous answer.
    std::string lookUp(const std::string& url, ProxyPriority priority = ProxyPriority::Normal) {
        testsupport::Inbox<std::string> answers;
        mManager->getWebProxyAddress(
            url, [&answers](const std::string& address) { answers.put(address); }, priority, CORLITH_LOCATION);
        EXPECT_TRUE(answers.waitFor(1));
        return answers.values().empty() ? "<none>" : answers.values()[0];
    }

    size_t lookups() { return mClient->systemProxyLookups().size(); }

    std::shared_ptr<testsupport::FakeCoreFramework> mCore = std::make_shared<testsupport::FakeCoreFramework>();
    std::shared_ptr<FakeCorlithClient> mClient = std::make_shared<FakeCorlithClient>();
    std::shared_ptr<network::TaskManager> mTasks = std::make_shared<network::TaskManager>("ProxyTests");
    std::shared_ptr<ProxyManager> mManager =
        std::make_shared<ProxyManager>(corlith::handle<ICoreFramework>(mCore), nullptr, mTasks);
    std::mutex mAnswersMutex;
    std::map<std::string, std::vector<std::string>> mAnswers;
};

TEST(ProxyLookupKeyTest, NormalisesToSchemeAndHost) {
    struct Case {
        const char* address;
        const char* key;
    };
    const Case cases[] = {
        {"https://api.example.com/v1/items?id=1#top", "https://api.example.com/"},
        {"HTTPS://User:Secret@API.Example.COM:8443/a", "https://api.example.com/"},
        {"http://example.com", "http://example.com/"},
        // Not a URL: kept as it is.
        {"http://exa mple.com/", "http://exa mple.com/"},
    };
    for (const Case& c : cases) EXPECT_EQ(network::normalizeLookupAddress(c.address), c.key) << c.address;
}

TEST(ProxyLookupKeyTest, ProbesOrderByPriorityThenAddress) {
    using network::ProbeId;
    EXPECT_LT((ProbeId{"https://z.example/", ProxyPriority::Urgent}),
              (ProbeId{"https://a.example/", ProxyPriority::Normal}));
    EXPECT_LT((ProbeId{"https://a.example/", ProxyPriority::Normal}),
              (ProbeId{"https://b.example/", ProxyPriority::Normal}));
}

TEST_F(ProxyManagerTest, MissAsksTheClientOnceThenAnswersFromTheCache) {
    answer(kSiteKey, {"http://proxy-a:3128"});
    EXPECT_EQ(lookUp(kSite), "http://proxy-a:3128");
    EXPECT_EQ(mClient->systemProxyLookups(), std::vector<std::string>{kSiteKey});

    // A cached answer comes at once, on the calling thread, for any URL of the same host.
    std::string immediate = "<none>";
    mManager->getWebProxyAddress(
        "HTTPS://API.EXAMPLE.COM:443/other/path", [&](const std::string& address) { immediate = address; },
        ProxyPriority::Normal, CORLITH_LOCATION);
    EXPECT_EQ(immediate, "http://proxy-a:3128");
    EXPECT_EQ(mManager->getWebProxyAddressSync(kSite), "http://proxy-a:3128");
    EXPECT_EQ(lookups(), 1u);
    // Another priority is another cache entry.
    EXPECT_FALSE(mManager->getCached(kSite, ProxyPriority::Urgent));
}

TEST_F(ProxyManagerTest, EmptyUrlAndEmptyCallback) {
    std::string immediate = "<none>";
    mManager->getWebProxyAddress(
        "", [&](const std::string& address) { immediate = address; }, ProxyPriority::Normal, CORLITH_LOCATION);
    EXPECT_EQ(immediate, "");
    mManager->getWebProxyAddress(kSite, nullptr, ProxyPriority::Normal, CORLITH_LOCATION);
    EXPECT_EQ(mManager->getWebProxyAddressSync(""), "");
    EXPECT_EQ(lookups(), 0u);
}

TEST_F(ProxyManagerTest, InstallerClientMeansNoProxyForEveryAddress) {
    mClient->setSystemProxyLookup(nullptr);
    EXPECT_EQ(lookUp("https://one.example/"), "");
    EXPECT_EQ(lookUp("https://two.example/"), "");
    auto entry = mManager->getCached("https://one.example/x", ProxyPriority::Normal);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->address, "");
    EXPECT_FALSE(mManager->_hasProxyChanged());
    EXPECT_EQ(mManager->getSystemProxyInfo().proxyAddresses, std::vector<std::string>{""});
}

TEST_F(ProxyManagerTest, FailsOverThroughTheProxiesOfAnAnswer) {
    answer(kSiteKey, {"proxy-a", "proxy-b", "proxy-c"});
    const std::string failedThrough = "http://other-proxy:8080";
    EXPECT_EQ(lookUp(kSite), "proxy-a");

    mManager->resetProxyIfNeeded(kSite, failedThrough, ETIMEDOUT);
    // Reported again before proxy-b was handed out: the same failure, no second move.
    mManager->resetProxyIfNeeded(kSite, failedThrough, ETIMEDOUT);
    EXPECT_EQ(mManager->getWebProxyAddressSync(kSite), "proxy-b");
    mManager->resetProxyIfNeeded(kSite, failedThrough, ETIMEDOUT);
    EXPECT_EQ(mManager->getWebProxyAddressSync(kSite), "proxy-c");
    EXPECT_EQ(lookups(), 1u);

    // Past the last proxy the record goes and the next lookup asks the client again.
    mManager->resetProxyIfNeeded(kSite, failedThrough, ETIMEDOUT);
    EXPECT_FALSE(mManager->getCached(kSite, ProxyPriority::Normal));
    EXPECT_EQ(lookUp(kSite), "proxy-a");
    EXPECT_EQ(lookups(), 2u);
}

TEST_F(ProxyManagerTest, FailsOverOnlyInTheSixConditions) {
    struct Case {
        const char* name;
        int code;
        bool moves;
    };
    const Case cases[] = {
        {"EPERM", EPERM, true},
        {"ESRCH", ESRCH, true},
        {"EBADF", EBADF, true},
        {"ENETUNREACH", ENETUNREACH, true},
        {"ETIMEDOUT", ETIMEDOUT, true},
        {"unnamed", 65534, true},
        {"404", 404, false},
        {"407", 407, false},
        {"ECONNREFUSED", ECONNREFUSED, false},
        {"EACCES", EACCES, false},
        {"ECONNRESET", ECONNRESET, false},
        // The number a time-out had on the framework's first platform means nothing here.
        {"BSD ETIMEDOUT", 60, false},
        {"0", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mManager->clearCache("");
        answer(kSiteKey, {"proxy-a", "proxy-b"});
        EXPECT_EQ(mManager->getWebProxyAddressSync(kSite), "proxy-a");
        EXPECT_EQ(ProxyManager::isProxyResetErrorCode(c.code), c.moves);
        mManager->resetProxyIfNeeded(kSite, "http://proxy-a/", c.code);
        EXPECT_EQ(mManager->getWebProxyAddressSync(kSite), c.moves ? "proxy-b" : "proxy-a");
    }
}

// A kept client is handed out while the generation says what it said when the client was
// made: every change of what a request would be answered moves it on, and what every request's
// look-up does (a cached answer, the credentials read, a scheme met) leaves it, or no client
// would ever be kept.
TEST_F(ProxyManagerTest, TheGenerationMovesWithEveryChangeOfAnAnswerAndOnlyThen) {
    answer(kSiteKey, {"proxy-a", "proxy-b"});
    struct Step {
        const char* name;
        std::function<void()> act;
        bool moves;
    };
    const auto hold = [this](const std::string& user) {
        mManager->setProxyCredentials("proxy-b", {user, corlith::encrypted_corlith_string(user.empty() ? "" : "pw")},
                                      false, CORLITH_LOCATION);
    };
    const Step steps[] = {
        {"a look-up that asks the client", [&] { lookUp(kSite); }, true},
        {"a cached answer", [&] { lookUp(kSite); }, false},
        {"a cached answer at once", [&] { mManager->getWebProxyAddressSync(kSite); }, false},
        {"the credentials read", [&] { mManager->getProxyCredentials("proxy-b"); }, false},
        {"a prompt's state read", [&] { mManager->isProxyAuthenticationBeingPrompted("proxy-b"); }, false},
        {"a scheme met", [&] { mManager->addWebProxyAuthScheme("basic", web::http::client::http_client_config()); },
         false},
        {"a failure that is no proxy's", [&] { mManager->resetProxyIfNeeded(kSite, "proxy-a", 404); }, false},
        {"a failure that moves to the next proxy", [&] { mManager->resetProxyIfNeeded(kSite, "proxy-a", ETIMEDOUT); },
         true},
        {"credentials given", [&] { hold("alice"); }, true},
        {"credentials replaced", [&] { hold("bob"); }, true},
        {"credentials forgotten", [&] { hold(""); }, true},
        {"the configuration ready, which lets the stored credentials count", [&] { mManager->onConfigReady(true); },
         true},
        {"the cache cleared", [&] { mManager->clearCache(""); }, true},
    };
    for (const Step& step : steps) {
        const uint64_t before = mManager->generation();
        step.act();
        EXPECT_EQ(mManager->generation() != before, step.moves) << step.name;
    }
}

TEST_F(ProxyManagerTest, SharedAnswersShareOneRecord) {
    answer("https://one.example/", {"proxy-a", "proxy-b"});
    answer("https://two.example/", {"proxy-a", "proxy-b"});
    EXPECT_EQ(mManager->getWebProxyAddressSync("https://one.example/x"), "proxy-a");
    EXPECT_EQ(mManager->getWebProxyAddressSync("https://two.example/y"), "proxy-a");
    mManager->resetProxyIfNeeded("https://one.example/x", "", ETIMEDOUT);
    EXPECT_EQ(mManager->getWebProxyAddressSync("https://two.example/y"), "proxy-b");
}

TEST_F(ProxyManagerTest, ResetDropsTheRecordInsteadOfMovingToTheProxyThatFailed) {
    answer(kSiteKey, {"proxy-a", "proxy-b"});
    EXPECT_EQ(mManager->getWebProxyAddressSync(kSite), "proxy-a");
    // The request went through proxy-b (the host of that address), so moving there is useless.
    mManager->resetProxyIfNeeded(kSite, "http://proxy-b:3128", ETIMEDOUT);
    EXPECT_FALSE(mManager->getCached(kSite, ProxyPriority::Normal));

    // A record with one proxy is dropped at once, and so is one without a cache entry.
    answer("https://single.example/", {"proxy-s"});
    EXPECT_EQ(mManager->getWebProxyAddressSync("https://single.example/"), "proxy-s");
    mManager->resetProxyIfNeeded("https://single.example/", "", EPERM);
    EXPECT_FALSE(mManager->getCached("https://single.example/", ProxyPriority::Normal));
    mManager->resetProxyIfNeeded("https://never.example/", "", EPERM);
    mManager->resetProxyIfNeeded("", "", EPERM);
}

TEST_F(ProxyManagerTest, FailOverActsOnTheLowestPriorityValue) {
    answer(kSiteKey, {"proxy-a", "proxy-b"});
    EXPECT_EQ(lookUp(kSite, ProxyPriority::Background), "proxy-a");
    answer(kSiteKey, {"proxy-x", "proxy-y"});
    EXPECT_EQ(lookUp(kSite, ProxyPriority::Urgent), "proxy-x");
    mManager->resetProxyIfNeeded(kSite, "", ETIMEDOUT);
    EXPECT_EQ(mManager->getCached(kSite, ProxyPriority::Urgent)->address, "proxy-y");
    EXPECT_EQ(mManager->getCached(kSite, ProxyPriority::Background)->address, "proxy-a");
}

TEST_F(ProxyManagerTest, ClearKeepsOnlyRecordsOnTheGivenProxy) {
    answer("https://one.example/", {"http://keep.example/"});
    answer("https://two.example/", {"http://drop.example/"});
    mManager->getWebProxyAddressSync("https://one.example/");
    mManager->getWebProxyAddressSync("https://two.example/");

    // The proxy to keep is compared in its normalised form.
    mManager->clearCache("HTTP://KEEP.example:8080/path");
    EXPECT_TRUE(mManager->getCached("https://one.example/", ProxyPriority::Normal));
    EXPECT_FALSE(mManager->getCached("https://two.example/", ProxyPriority::Normal));
    mManager->clearCache("");
    EXPECT_FALSE(mManager->getCached("https://one.example/", ProxyPriority::Normal));
}

TEST_F(ProxyManagerTest, RefreshKeepsUnchangedAnswersAndClearsChangedOnes) {
    answer("https://one.example/", {"http://proxy-a/"});
    answer("https://two.example/", {"http://proxy-b/"});
    mManager->getWebProxyAddressSync("https://one.example/");
    mManager->getWebProxyAddressSync("https://two.example/");

    mManager->refresh();
    ASSERT_TRUE(testsupport::waitUntil([&] { return lookups() == 4; }));
    EXPECT_TRUE(mManager->getCached("https://one.example/", ProxyPriority::Normal));
    EXPECT_TRUE(mManager->getCached("https://two.example/", ProxyPriority::Normal));

    // two.example now answers proxy-a: its step clears everything not on proxy-a.
    answer("https://two.example/", {"http://proxy-a/"});
    mManager->refresh();
    ASSERT_TRUE(testsupport::waitUntil([&] { return lookups() == 6; }));
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return !mManager->getCached("https://two.example/", ProxyPriority::Normal) ||
               mManager->getCached("https://two.example/", ProxyPriority::Normal)->address == "http://proxy-a/";
    }));
    EXPECT_TRUE(mManager->getCached("https://one.example/", ProxyPriority::Normal));
}

TEST_F(ProxyManagerTest, NewerRefreshStopsTheStepsOfAnOlderOne) {
    answer("https://one.example/", {"http://proxy-a/"});
    mManager->getWebProxyAddressSync("https://one.example/");
    const size_t before = lookups();
    {
        testsupport::HeldTasks held;
        mManager->refresh();
        // Refreshes started within one millisecond would share their stamp.
        testsupport::ShiftableClock::shift(1000);
        mManager->refresh();
        ASSERT_EQ(held.heldCount(), 2u);
        held.release();
    }
    // Only the newer refresh asked the client.
    ASSERT_TRUE(testsupport::waitUntil([&] { return lookups() == before + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(lookups(), before + 1);
}

TEST_F(ProxyManagerTest, ChangeTestComparesWithTheClientsPresentAnswer) {
    answer(kSiteKey, {"proxy-a"});
    mManager->getWebProxyAddressSync(kSite);
    testsupport::Inbox<bool> unchanged;
    mManager->hasProxyChanged([&](bool changed) { unchanged.put(changed); });
    ASSERT_TRUE(unchanged.waitFor(1));
    EXPECT_FALSE(unchanged.values()[0]);

    answer(kSiteKey, {"proxy-b"});
    testsupport::Inbox<bool> changed;
    std::atomic<network::transport::lane> lane{network::transport::lane::other};
    mManager->hasProxyChanged([&](bool value) {
        lane = network::transport::current_lane();
        changed.put(value);
    });
    ASSERT_TRUE(changed.waitFor(1));
    EXPECT_TRUE(changed.values()[0]);
    // The caller's callback, never on the lane where the manager's own test ran.
    EXPECT_EQ(lane.load(), network::transport::lane::ordinary);
}

TEST_F(ProxyManagerTest, ClientThatCallsBackIntoTheManagerDoesNotDeadlock) {
    mClient->setSystemProxyLookup([this](const std::string&) {
        mManager->getCached(kSite, ProxyPriority::Normal);
        mManager->getWebProxyAuthSchemes();
        return FakeCorlithClient::proxyAnswer({"proxy-a"});
    });
    testsupport::Inbox<std::string> answered;
    // The callback too may call back in: it runs without the lock.
    mManager->getWebProxyAddress(
        kSite,
        [&](const std::string& address) {
            mManager->clearCache("");
            answered.put(address);
        },
        ProxyPriority::Normal, CORLITH_LOCATION);
    ASSERT_TRUE(answered.waitFor(1));
    EXPECT_EQ(answered.values()[0], "proxy-a");
    EXPECT_EQ(lookUp("https://other.example/"), "proxy-a");
}

TEST_F(ProxyManagerTest, LookupThatCannotRunAnswersNoProxyOnce) {
    answer(kSiteKey, {"proxy-a"});
    testsupport::Inbox<std::string> cancelled;
    {
        testsupport::HeldTasks held;
        mManager->getWebProxyAddress(
            kSite, [&](const std::string& address) { cancelled.put(address); }, ProxyPriority::Normal,
            CORLITH_LOCATION);
        mTasks->cancelAll();
    }
    ASSERT_TRUE(cancelled.waitFor(1));
    EXPECT_EQ(cancelled.values(), std::vector<std::string>{""});

    mTasks->stop();
    std::vector<std::string> refused;
    mManager->getWebProxyAddress(
        kSite, [&](const std::string& address) { refused.push_back(address); }, ProxyPriority::Normal,
        CORLITH_LOCATION);
    EXPECT_EQ(refused, std::vector<std::string>{""});
    EXPECT_EQ(lookups(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(cancelled.values().size(), 1u);
}

TEST_F(ProxyManagerTest, PendingLookupOfAGoneManagerCallsNothing) {
    std::atomic<int> calls{0};
    {
        testsupport::HeldTasks held;
        mManager->getWebProxyAddress(
            kSite, [&](const std::string&) { ++calls; }, ProxyPriority::Normal, CORLITH_LOCATION);
        mManager.reset();
    }
    // The task has run (or been cancelled) by now; give it a moment either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(lookups(), 0u);
}

TEST_F(ProxyManagerTest, FailingLookupAnswersNoProxyAndLeavesTheCache) {
    testsupport::LogCapture log;
    mClient->setSystemProxyLookup(
        [](const std::string&) -> Proxy::SystemProxyInfo { throw std::runtime_error("lookup failed"); });
    EXPECT_EQ(lookUp(kSite), "");
    EXPECT_FALSE(mManager->getCached(kSite, ProxyPriority::Normal));
    mCore->setClient(nullptr);
    EXPECT_EQ(mManager->getWebProxyAddressSync(kSite), "");
    EXPECT_EQ(log.messagesWith("An exception was thrown while getting a proxy for probe address").size(), 2u);

    // A core framework that is gone answers the same way.
    auto orphan = std::make_shared<ProxyManager>(corlith::handle<ICoreFramework>(), nullptr, mTasks);
    EXPECT_EQ(orphan->getWebProxyAddressSync(kSite), "");
    EXPECT_THROW(orphan->init(), corlith::expired_reference_exception);
}

TEST_F(ProxyManagerTest, ThrowingCallbackNamesBothLocations) {
    try {
        mManager->getWebProxyAddress(
            "", [](const std::string&) { throw std::logic_error("callback failed"); }, ProxyPriority::Normal,
            corlith::source::location::current("caller.cpp", 7, "caller"));
        FAIL() << "the exception did not reach the caller";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("callback failed at source location: function=caller", 0), 0u) << text;
        EXPECT_NE(text.find(" invoked at source location: function=getWebProxyAddress"), std::string::npos) << text;
    }
    try {
        network::tryCallFunc([] { throw 42; }, corlith::source::location::current("caller.cpp", 7, "caller"),
                             corlith::source::location::current("manager.cpp", 9, "manager"));
        FAIL() << "the exception did not reach the caller";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Unknown Exception at source location: function=caller", 0), 0u);
    }
}

TEST_F(ProxyManagerTest, SystemProxyCacheIsClearedUnlessTheFlagSaysNo) {
    answer(kSiteKey, {"proxy-a"});
    mManager->getWebProxyAddressSync(kSite);
    // Like the installer's framework: no feature flags. The cache is emptied all the same.
    EXPECT_THROW(mManager->clearSystemProxyCache(), std::logic_error);
    EXPECT_FALSE(mManager->getCached(kSite, ProxyPriority::Normal));
    EXPECT_EQ(mClient->systemProxyCacheClears(), 0);

    auto flags = std::make_shared<testsupport::FakeSettingsProvider>();
    mCore->setSettingsProvider(flags);
    mManager->clearSystemProxyCache();
    EXPECT_EQ(mClient->systemProxyCacheClears(), 1);
    flags->set("disable-clear-system-proxy-cache", "TRUE");
    mManager->clearSystemProxyCache();
    EXPECT_EQ(mClient->systemProxyCacheClears(), 1);
}

TEST_F(ProxyManagerTest, AuthenticationSchemesMet) {
    web::http::client::http_client_config direct;
    web::http::client::http_client_config proxied;
    proxied.set_proxy(web::web_proxy(web::uri("http://proxy-a:3128")));
    mManager->addWebProxyAuthScheme("", direct);
    mManager->addWebProxyAuthScheme("", proxied);
    mManager->addWebProxyAuthScheme("NTLM", proxied);
    mManager->addWebProxyAuthScheme("NTLM", direct);
    EXPECT_EQ(mManager->getWebProxyAuthSchemes(), (std::set<std::string>{"NTLM", "noauth", "none"}));
}

TEST_F(ProxyManagerTest, RegistersForConfigurationEvents) {
    mManager->init();
    ASSERT_EQ(mCore->callbacks().size(), 1u);
    EXPECT_FALSE(mManager->isConfigReady());
    mCore->notifyConfigReady(false);
    EXPECT_FALSE(mManager->isConfigReady());
    mCore->notifyConfigReady(true);
    mCore->notifyConfigReady(false);
    EXPECT_TRUE(mManager->isConfigReady());
}

}  // namespace
