#include "Network/Proxies/ProxyManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <cpprest/json.h>

#include "HttpTransport/CompletionLanes.h"
#include "Network/Interfaces/TaskContinuations.h"
#include "Network/Tasks/TaskManager.h"
#include "tests/support/FakeCoreFramework.h"
#include "tests/support/FakeSettingsProvider.h"
#include "tests/support/LogCapture.h"

using network::ProxyManager;

namespace {

std::string text(const corlith::encrypted_corlith_string& secret) { return *secret.str(); }

class ProxyCredentialsTest : public ::testing::Test {
protected:
    std::shared_ptr<testsupport::FakeCoreFramework> mCore = std::make_shared<testsupport::FakeCoreFramework>();
    std::shared_ptr<ProxyManager> mManager = std::make_shared<ProxyManager>(
        corlith::handle<ICoreFramework>(mCore), nullptr, std::make_shared<network::TaskManager>("CredentialTests"));

    std::string stored() { return mCore->getStringSetting(ProxyManager::kCredentialStoreKey); }
};

TEST(ProxyKeyTest, NormalisesProxyAddresses) {
    struct Case {
        const char* address;
        const char* key;
    };
    const Case cases[] = {
        {"", ""},
        {"/", ""},
        {"proxy.corp", "http://proxy.corp:80"},
        {"http://proxy.corp:80", "http://proxy.corp:80"},
        {"proxy.corp:80/", "http://proxy.corp:80"},
        {"proxy.corp:3128", "http://proxy.corp:3128"},
        // The port is added whatever the scheme.
        {"https://proxy.corp", "https://proxy.corp:80"},
        {"http://[::1]:8080", "http://[::1]:8080"},
    };
    for (const Case& c : cases) EXPECT_EQ(network::normalizeProxyAddress(c.address), c.key) << c.address;
}

TEST_F(ProxyCredentialsTest, KeepsCredentialsPerProxyKeyAndForgetsThemOnAnEmptyPair) {
    mManager->setProxyCredentials("proxy.corp", {"alice", "s3cret"}, false, CORLITH_LOCATION);
    // One key for the bare host, the prefixed host with port 80 and the same with a slash.
    for (const char* address : {"proxy.corp", "http://proxy.corp:80", "proxy.corp:80/"}) {
        const auto credentials = mManager->getProxyCredentials(address);
        EXPECT_EQ(credentials.first, "alice") << address;
        EXPECT_EQ(text(credentials.second), "s3cret") << address;
    }
    EXPECT_EQ(mManager->getProxyCredentials("https://proxy.corp").first, "");
    EXPECT_FALSE(mManager->isProxyAuthenticationBeingPrompted("proxy.corp"));
    EXPECT_TRUE(mManager->getProxiesBeingPrompted().empty());

    mManager->setProxyCredentials("proxy.corp", {"", ""}, false, CORLITH_LOCATION);
    EXPECT_EQ(mManager->getProxyCredentials("proxy.corp").first, "");
    // Nothing was to be saved, so nothing was written.
    EXPECT_EQ(stored(), "");
}

TEST_F(ProxyCredentialsTest, SavesOnlyOnceTheConfigurationIsReady) {
    mManager->init();
    mManager->setProxyCredentials("proxy.corp:3128", {"alice", "s3cret"}, true, CORLITH_LOCATION);
    mManager->setProxyCredentials("other.corp", {"bob", "hunter2"}, false, CORLITH_LOCATION);
    EXPECT_EQ(stored(), "");

    mCore->notifyConfigReady(true);
    mManager->onLoginComplete();
    const auto saved = web::json::value::parse(stored());
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.at("http://proxy.corp:3128").at("username").as_string(), "alice");
    EXPECT_EQ(saved.at("http://proxy.corp:3128").at("password").as_string(), "s3cret");

    // A second login writes nothing more; later saves go straight to the store.
    mCore->setStringSetting(ProxyManager::kCredentialStoreKey, "untouched");
    mManager->onLoginComplete();
    EXPECT_EQ(stored(), "untouched");
    mManager->setProxyCredentials("other.corp", {"bob", "hunter2"}, true, CORLITH_LOCATION);
    EXPECT_EQ(web::json::value::parse(stored()).size(), 2u);
}

TEST_F(ProxyCredentialsTest, LoadsTheStoreOnceAfterTheConfigurationIsReady) {
    mCore->setStringSetting(ProxyManager::kCredentialStoreKey,
                            R"({"proxy.corp:8080/":{"username":"alice","password":"s3cret"}})");
    mManager->init();
    // Not ready: the store is not read.
    EXPECT_EQ(mManager->getProxyCredentials("http://proxy.corp:8080").first, "");
    mCore->notifyConfigReady(true);
    EXPECT_EQ(mManager->getProxyCredentials("http://proxy.corp:8080").first, "alice");

    mCore->setStringSetting(ProxyManager::kCredentialStoreKey, R"({"late.corp":{"username":"carol","password":"pw"}})");
    EXPECT_EQ(mManager->getProxyCredentials("late.corp").first, "");
}

TEST_F(ProxyCredentialsTest, TheStoreHoldsExactlyWhatWasSavedAndNotClearedAcrossRestarts) {
    // Each step runs in a manager of its own over the same settings, as after a restart.
    auto restarted = [this] {
        auto manager = std::make_shared<ProxyManager>(corlith::handle<ICoreFramework>(mCore), nullptr,
                                                      std::make_shared<network::TaskManager>("CredentialTests"));
        manager->init();
        mCore->notifyConfigReady(true);
        return manager;
    };
    restarted()->setProxyCredentials("first.corp:3128", {"alice", "s3cret"}, true, CORLITH_LOCATION);
    restarted()->setProxyCredentials("second.corp:8080", {"bob", "hunter2"}, true, CORLITH_LOCATION);

    std::shared_ptr<ProxyManager> manager = restarted();
    EXPECT_EQ(manager->getProxyCredentials("first.corp:3128").first, "alice");
    EXPECT_EQ(manager->getProxyCredentials("second.corp:8080").first, "bob");
    manager->setProxyCredentials("first.corp:3128", {"", ""}, false, CORLITH_LOCATION);

    manager = restarted();
    EXPECT_EQ(manager->getProxyCredentials("first.corp:3128").first, "");
    EXPECT_EQ(text(manager->getProxyCredentials("second.corp:8080").second), "hunter2");
    // The last saved credentials cleared: nothing comes back.
    manager->setProxyCredentials("second.corp:8080", {"", ""}, false, CORLITH_LOCATION);

    manager = restarted();
    EXPECT_EQ(manager->getProxyCredentials("first.corp:3128").first, "");
    EXPECT_EQ(manager->getProxyCredentials("second.corp:8080").first, "");
    EXPECT_TRUE(ProxyManager::deserialiseCredentials(stored()).empty());
}

TEST_F(ProxyCredentialsTest, A407IsAnsweredWithHeldCredentialsOnlyWhenTheAttemptCarriedNone) {
    mCore->setSettingsProvider(std::make_shared<testsupport::FakeSettingsProvider>());
    mManager->setProxyCredentials("held.corp:3128", {"alice", "s3cret"}, false, CORLITH_LOCATION);
    struct Case {
        const char* name;
        const char* proxy;
        const char* challenge;
        bool hadCredentials;
        bool handled;
        // Empty: the answer must not come.
        std::vector<bool> answers;
    };
    const Case cases[] = {
        {"no proxy", "", "Basic realm=\"x\"", false, false, {}},
        {"held, not sent", "http://held.corp:3128", "Basic realm=\"x\"", false, true, {true}},
        {"held, sent and refused", "http://held.corp:3128", "Basic realm=\"x\"", true, true, {false}},
        // Nobody can be asked: no new credentials, and the proxy is not left marked.
        {"none held", "http://other.corp:3128", "Basic realm=\"x\"", false, true, {false}},
        {"a scheme nobody may be asked for", "http://held.corp:3128", "Digest realm=\"x\"", false, true, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bool> answers;
        const bool handled = mManager->proxyAuthenticationRequired(
            c.proxy, c.challenge, c.hadCredentials, [&](bool available) { answers.push_back(available); },
            CORLITH_LOCATION);
        EXPECT_EQ(handled, c.handled);
        EXPECT_EQ(answers, c.answers);
        EXPECT_TRUE(mManager->getProxiesBeingPrompted().empty());
    }
    // Refused credentials stay until someone replaces them.
    EXPECT_EQ(mManager->getProxyCredentials("held.corp:3128").first, "alice");

    // Without the core framework the scheme cannot be judged: not handled, no answer.
    mCore.reset();
    bool answered = false;
    EXPECT_FALSE(mManager->proxyAuthenticationRequired(
        "held.corp:3128", "Basic", false, [&](bool) { answered = true; }, CORLITH_LOCATION));
    EXPECT_FALSE(answered);
}

TEST(ProxyCredentialStoreTest, ReadsOnlyCompleteMembers) {
    testsupport::LogCapture log;
    const auto contexts = ProxyManager::deserialiseCredentials(R"({
        "proxy.corp:8080/": {"username": "alice", "password": "s3cret"},
        "empty.corp": {"username": "bob", "password": ""},
        "missing.corp": {"username": "bob"},
        "number.corp": {"username": "bob", "password": 7},
        "flat.corp": "text"})");
    ASSERT_EQ(contexts.size(), 1u);
    const auto& context = contexts.at("http://proxy.corp:8080");
    EXPECT_EQ(context.credentials.first, "alice");
    EXPECT_EQ(text(context.credentials.second), "s3cret");
    EXPECT_FALSE(context.isBeingPrompted);

    EXPECT_TRUE(ProxyManager::deserialiseCredentials("").empty());
    EXPECT_TRUE(ProxyManager::deserialiseCredentials("[1,2]").empty());
    EXPECT_TRUE(ProxyManager::deserialiseCredentials("null").empty());
    EXPECT_TRUE(log.messagesWith("Encountered exception while parsing credentials").empty());
    EXPECT_TRUE(ProxyManager::deserialiseCredentials("{\"broken").empty());
    EXPECT_EQ(log.messagesWith("Encountered exception while parsing credentials: ").size(), 1u);
}

TEST(ProxyCredentialStoreTest, WritesOnlyContextsMarkedForSaving) {
    EXPECT_EQ(ProxyManager::serialiseCredentials({}), "{}");
    ProxyManager::ContextMap contexts;
    contexts["http://kept:80"].credentials = {"alice", "s3cret"};
    contexts["http://kept:80"].saveCredentials = true;
    contexts["http://transient:80"].credentials = {"bob", "pw"};
    const std::string stored = ProxyManager::serialiseCredentials(contexts);
    EXPECT_EQ(stored, R"({"http://kept:80":{"password":"s3cret","username":"alice"}})");
    // Read back to the same credentials.
    EXPECT_EQ(text(ProxyManager::deserialiseCredentials(stored).at("http://kept:80").credentials.second), "s3cret");

    contexts["http://kept:80"].saveCredentials = false;
    EXPECT_EQ(ProxyManager::serialiseCredentials(contexts), "{}");
    EXPECT_TRUE(ProxyManager::deserialiseCredentials("null").empty());
}

}  // namespace

namespace {

// A 407 through the manager with a prompt that records the keys it was asked for.
class ProxyPromptTest : public ::testing::Test {
protected:
    ProxyPromptTest() { mCore->setSettingsProvider(std::make_shared<testsupport::FakeSettingsProvider>()); }

    struct Answers {
        std::vector<bool> values;
        std::function<void(bool)> callback() {
            return [this](bool value) { values.push_back(value); };
        }
    };

    bool required(const std::string& proxy, bool hadCredentials, Answers& answers,
                  const std::string& offer = "Basic realm=\"corp\"") {
        return mManager->proxyAuthenticationRequired(proxy, offer, hadCredentials, answers.callback(),
                                                     CORLITH_LOCATION);
    }

    std::shared_ptr<testsupport::FakeCoreFramework> mCore = std::make_shared<testsupport::FakeCoreFramework>();
    std::vector<std::string> mPrompts;
    bool mPromptThrows = false;
    std::shared_ptr<ProxyManager> mManager = std::make_shared<ProxyManager>(
        corlith::handle<ICoreFramework>(mCore),
        [this](const std::string& key) {
            mPrompts.push_back(key);
            if (mPromptThrows) throw std::runtime_error("no window");
        },
        std::make_shared<network::TaskManager>("PromptTests"));
};

TEST_F(ProxyPromptTest, APromptIsOpenedOnceAndAnsweredBySetProxyCredentials) {
    Answers first;
    Answers second;
    ASSERT_TRUE(required("proxy.corp:3128", false, first));
    EXPECT_EQ(mPrompts, std::vector<std::string>{"http://proxy.corp:3128"});
    EXPECT_TRUE(mManager->isProxyAuthenticationBeingPrompted("http://proxy.corp:3128/"));
    EXPECT_EQ(mManager->getProxiesBeingPrompted(), std::vector<std::string>{"http://proxy.corp:3128"});
    // A second 407 while the prompt is open: not handled, never answered.
    EXPECT_FALSE(required("http://proxy.corp:3128", false, second));
    EXPECT_EQ(mPrompts.size(), 1u);
    EXPECT_EQ(mManager->getProxyCredentials("proxy.corp:3128").first, "") << "nothing while prompting";

    mManager->setProxyCredentials("proxy.corp:3128", {"alice", "s3cret"}, false, CORLITH_LOCATION);
    EXPECT_EQ(first.values, std::vector<bool>{true});
    EXPECT_TRUE(second.values.empty());
    EXPECT_FALSE(mManager->isProxyAuthenticationBeingPrompted("proxy.corp:3128"));

    // Held credentials the attempt did not carry are used at once; refused ones open a new prompt.
    Answers reuse;
    ASSERT_TRUE(required("proxy.corp:3128", false, reuse));
    EXPECT_EQ(reuse.values, std::vector<bool>{true});
    EXPECT_EQ(mPrompts.size(), 1u);
    Answers refused;
    ASSERT_TRUE(required("proxy.corp:3128", true, refused));
    EXPECT_EQ(mPrompts.size(), 2u);
    EXPECT_TRUE(refused.values.empty());
    EXPECT_EQ(mManager->getProxyCredentials("proxy.corp:3128").first, "");

    // Clearing answers the waiting request too (try again), and forgets the proxy.
    mManager->setProxyCredentials("proxy.corp:3128", {"", ""}, false, CORLITH_LOCATION);
    EXPECT_EQ(refused.values, std::vector<bool>{true});
    EXPECT_FALSE(mManager->isProxyAuthenticationBeingPrompted("proxy.corp:3128"));
}

// The prompt is caller code that may wait for its user: met where the request manager handles an
// answer (the completion pool's lane served first), it runs on the ordinary lane instead, and the
// step that met it does not wait for it.
TEST_F(ProxyPromptTest, APromptMetOnTheLaneServedFirstRunsOnTheOrdinaryLane) {
    auto lanes = std::make_shared<std::promise<network::transport::lane>>();
    auto release = std::make_shared<std::promise<void>>();
    auto manager = std::make_shared<ProxyManager>(
        corlith::handle<ICoreFramework>(mCore),
        [lanes, held = release->get_future().share()](const std::string&) {
            lanes->set_value(network::transport::current_lane());
            held.wait();
        },
        std::make_shared<network::TaskManager>("PromptLanes"));
    auto asked = std::make_shared<std::promise<bool>>();
    network::onFirstServedThread([manager, asked] {
        asked->set_value(manager->proxyAuthenticationRequired(
            "proxy.corp:3128", "Basic realm=\"corp\"", false, [](bool) {}, CORLITH_LOCATION));
    });
    std::future<bool> stepEnded = asked->get_future();
    ASSERT_EQ(stepEnded.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the step waited for the prompt";
    EXPECT_TRUE(stepEnded.get());
    std::future<network::transport::lane> lane = lanes->get_future();
    ASSERT_EQ(lane.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the prompt never ran";
    EXPECT_EQ(lane.get(), network::transport::lane::ordinary);
    release->set_value();
}

TEST_F(ProxyPromptTest, WhatIsAnsweredAtOnce) {
    Answers none;
    EXPECT_FALSE(required("", false, none)) << "no proxy";
    Answers digest;
    EXPECT_TRUE(required("proxy.corp", false, digest, "Digest realm=\"x\""));
    EXPECT_EQ(digest.values, std::vector<bool>{false}) << "a scheme nobody may be asked for";
    EXPECT_TRUE(mPrompts.empty());

    // Nobody to ask: no answer could ever come, so the request gives up now and nothing is marked.
    auto silent = std::make_shared<ProxyManager>(corlith::handle<ICoreFramework>(mCore), nullptr,
                                                 std::make_shared<network::TaskManager>("Silent"));
    Answers unanswerable;
    EXPECT_TRUE(
        silent->proxyAuthenticationRequired("proxy.corp", "Basic", false, unanswerable.callback(), CORLITH_LOCATION));
    EXPECT_EQ(unanswerable.values, std::vector<bool>{false});
    EXPECT_TRUE(silent->getProxiesBeingPrompted().empty());

    // Without the core framework the scheme cannot be judged: not handled.
    mCore.reset();
    Answers gone;
    EXPECT_FALSE(required("proxy.corp", false, gone));
    EXPECT_TRUE(gone.values.empty());
}

// A prompt that cannot be opened, asked where caller code may run, refuses its request (whose
// caller then fails it) and stays marked as open until credentials are set.
TEST_F(ProxyPromptTest, APromptFunctionThatThrowsRefusesItsRequestAndStaysOpen) {
    testsupport::LogCapture log;
    mPromptThrows = true;
    Answers refused;
    EXPECT_FALSE(required("proxy.corp", false, refused));
    EXPECT_EQ(log.messagesWith("Encountered exception while prompting for proxy credentials: no window").size(), 1u);
    EXPECT_TRUE(mManager->isProxyAuthenticationBeingPrompted("proxy.corp"));
    mManager->setProxyCredentials("proxy.corp", {"alice", "s3cret"}, false, CORLITH_LOCATION);
    EXPECT_FALSE(mManager->isProxyAuthenticationBeingPrompted("proxy.corp"));
}

}  // namespace
