// The stand-ins for the data store, authentication and the service catalogue: their answers
// and exception texts.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "HttpTransport/OAuth2Config.h"
#include "products/web-installer/FrameworkServices/AuthenticationManager.h"
#include "products/web-installer/FrameworkServices/DataWarehouse.h"
#include "products/web-installer/FrameworkServices/MicroServices.h"

namespace {

using webinstaller::AuthenticationManager;
using webinstaller::DataWarehouse;
using webinstaller::MicroServices;

// outcomeOf() hands back the bare what() text and the table compares it as a whole string, so a
// change of one character in a stub's message fails every row that expects a refusal.
constexpr const char* kNotImplemented = "The method or operation is not implemented.";

// What an operation must do: throw std::logic_error with this text, or return normally.
std::string outcomeOf(const std::function<void()>& operation) {
    // Turns three endings of a call into one string, so that a table row can state what it expects
    // in a single column. "returns" shares that column with the exception texts, so it must never
    // become the text of an exception itself.
    try {
        operation();
        return "returns";
    } catch (const std::logic_error& e) {
        // Classes derived from std::logic_error, such as std::invalid_argument, land here too; the
        // text alone tells them from the expected refusal.
        return e.what();
    } catch (...) {
        // Swallowing everything else keeps the loop over the table running: the row fails on a
        // text mismatch, under its own name, and the rows after it are still tried.
        return "another exception";
    }
}

// Runs the rows in order against one shared store. The initialize and start rows have already
// thrown when isInitialized is asked, and it must still answer true: the answer does not depend on
// a successful start.
TEST(DataWarehouseStub, EveryOperationAnswersFromOneTable) {
    auto store = std::make_shared<DataWarehouse>();
    std::vector<IDataWarehouse::PersistOperation> operations;
    // Shared by the completions of loadTelemetryRecords and executeBatch. Either one sets it if it
    // is ever called, so it can be judged only after the whole table has run.
    bool completed = false;
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string outcome;
    };
    // The lambdas capture the locals above by reference, so the table must not outlive them. A
    // failing EXPECT_TRUE inside a row does not change its outcome: the lambda still ends normally
    // and counts as "returns".
    const std::vector<Case> cases = {
        {"initialize", [&] { store->initialize(); }, kNotImplemented},
        {"start", [&] { store->start(); }, kNotImplemented},
        {"shutdown", [&] { EXPECT_TRUE(store->shutdown(nullptr)); }, "returns"},
        {"isInitialized", [&] { EXPECT_TRUE(store->isInitialized()); }, "returns"},
        {"suspend", [&] { store->suspend(); }, "returns"},
        {"resume", [&] { store->resume(); }, kNotImplemented},
        {"storeTelemetryRecord", [&] { store->storeTelemetryRecord("record", "id", nullptr, nullptr); },
         kNotImplemented},
        {"removeTelemetryRecords",
         [&] {
             store->removeTelemetryRecords({{"record", "id"}}, nullptr);
         },
         kNotImplemented},
        {"loadTelemetryRecords", [&] { store->loadTelemetryRecords([&](const auto&) { completed = true; }, ""); },
         kNotImplemented},
        {"executeBatch", [&] { store->executeBatch("batch", operations, [&](bool) { completed = true; }); },
         kNotImplemented},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcomeOf(c.call), c.outcome) << c.name;
    }
    EXPECT_FALSE(completed) << "a refused operation calls nothing back";
    EXPECT_EQ(store->getComponentName(), "DataWarehouse");
}

TEST(AuthenticationManagerStub, EveryKindHasAnEmptyTokenAndAnEmptyConfiguration) {
    auto auth = std::make_shared<AuthenticationManager>();
    using Token = network::IAuthenticationManager::OAuth2Token;
    using Config = network::IAuthenticationManager::OAuth2Config;
    // One row for each sort of account. OneDrive and SharePoint have token and configuration calls
    // of their own but share hasMicrosoftToken().
    struct Kind {
        const char* name;
        std::function<bool()> has;
        std::function<Token()> token;
        std::function<Config()> config;
    };
    // The flag passed for the configuration is true for OneDrive and false for the other rows, so
    // each accessor is tried with one of its two values.
    const std::vector<Kind> kinds = {
        {"product", [&] { return auth->isAuthenticated(); }, [&] { return auth->getAccessToken(); },
         [&] { return auth->getOAuth2Config(false); }},
        {"OneDrive", [&] { return auth->hasMicrosoftToken(); }, [&] { return auth->getOneDriveToken(); },
         [&] { return auth->getOneDriveOAuth2Config(true); }},
        {"SharePoint", [&] { return auth->hasMicrosoftToken(); }, [&] { return auth->getSharePointToken(); },
         [&] { return auth->getSharePointOAuth2Config(false); }},
        {"Box", [&] { return auth->hasBoxToken(); }, [&] { return auth->getBoxToken(); },
         [&] { return auth->getBoxOAuth2Config(false); }},
        {"Google", [&] { return auth->hasGoogleToken(); }, [&] { return auth->getGoogleToken(); },
         [&] { return auth->getGoogleOAuth2Config(false); }},
        {"Bitmoji", [&] { return auth->hasBitmojiToken(); }, [&] { return auth->getBitmojiToken(); },
         [&] { return auth->getBitmojiOAuth2Config(false); }},
    };
    for (const Kind& kind : kinds) {
        EXPECT_TRUE(kind.has()) << kind.name << ": no request may be refused for want of a token";
        const Token token = kind.token();
        EXPECT_EQ(token.access_token(), "") << kind.name;
        EXPECT_EQ(token.refresh_token(), "") << kind.name;
        EXPECT_EQ(token.token_type(), "") << kind.name;
        EXPECT_EQ(token.scope(), "") << kind.name;
        // The lifetime must be the token class's own marker for "not set", not merely some small
        // number.
        EXPECT_EQ(token.expires_in(), Token::undefined_expiration) << kind.name;
        // Both configurations are held at the same time. If the first were released before the
        // second was made, the second could reuse its address and look like the same object.
        const Config first = kind.config();
        const Config second = kind.config();
        // An ASSERT, since the lines below dereference the first configuration; a null one ends
        // the test here.
        ASSERT_TRUE(first && second) << kind.name;
        EXPECT_NE(first, second) << kind.name << ": each caller gets a configuration of its own";
        EXPECT_EQ(first->client_key(), "") << kind.name;
        EXPECT_EQ(first->client_secret(), "") << kind.name;
        EXPECT_EQ(first->auth_endpoint(), "") << kind.name;
        EXPECT_EQ(first->token_endpoint(), "") << kind.name;
        EXPECT_EQ(first->redirect_uri(), "") << kind.name;
        EXPECT_EQ(first->scope(), "") << kind.name;
        EXPECT_EQ(first->user_agent(), "") << kind.name;
        // The other half of the first check in this loop: the manager claims to have a token, yet
        // the configuration it gives out holds no valid one.
        EXPECT_FALSE(first->token().is_valid_access_token()) << kind.name << ": no token to put on requests";
    }
    EXPECT_EQ(auth->getAuthTokenSupervisor(), nullptr);
}

TEST(AuthenticationManagerStub, EveryRefreshAnswersOnceBeforeItReturns) {
    auto auth = std::make_shared<AuthenticationManager>();
    using Refresh = std::function<void(const network::IAuthenticationManager::RefreshCompletion&)>;
    // The refresh calls share one signature, so the loop can treat them alike; the last member
    // says whether the single answer must be a success.
    struct Case {
        const char* name;
        Refresh refresh;
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {"product", [&](const auto& done) { auth->refreshAccessToken(done); }, true},
        {"Microsoft", [&](const auto& done) { auth->refreshMicrosoftToken(done); }, false},
        {"Box", [&](const auto& done) { auth->refreshBoxToken(done); }, false},
        {"Google", [&](const auto& done) { auth->refreshGoogleToken(done); }, false},
        {"Bitmoji", [&](const auto& done) { auth->refreshBitmojiToken(done); }, false},
    };
    for (const Case& c : cases) {
        // A new list for each case, so that answers cannot add up across cases. The completion
        // writes to it by reference, which is sound only because the answer is expected before
        // refresh returns.
        std::vector<corlith::Result> results;
        c.refresh([&](const corlith::Result& result) { results.push_back(result); });
        // Counted right after the call, without waiting: an answer given later would be seen as 0
        // and a doubled one as 2, and both fail. It must be an ASSERT, because front() on an empty
        // vector is undefined.
        ASSERT_EQ(results.size(), 1u) << c.name << ": a refresh that never answers leaves its request hanging";
        EXPECT_EQ(results.front().errorHappened(), !c.succeeds) << c.name;
        if (!c.succeeds) {
            // Only the refused kinds have a code to compare; a success is fully described by
            // errorHappened() being false.
            EXPECT_EQ(results.front().errorCode(), network::toCode(network::RequestManagerError::NotAuthenticated))
                << c.name;
        }

        // Neither an empty completion nor one that throws escapes to the caller.
        EXPECT_NO_THROW(c.refresh(nullptr)) << c.name;
        // The exception is thrown from inside the completion, so the manager has to catch it
        // around its own call. This holds for the product's successful answer as well as for the
        // refusals.
        EXPECT_NO_THROW(c.refresh([](const corlith::Result&) { throw std::runtime_error("caller broke"); })) << c.name;
    }
}

TEST(MicroServicesStub, KnowsNoServiceAndLeavesUrlsAlone) {
    MicroServices catalogue;
    const std::string url = "https://upgrade.example.com/path";
    EXPECT_EQ(catalogue.getCurrentServiceUrl(url, {}), url);
    // The address is itself in the list, next to another one, and still comes back: the list
    // neither excludes it nor offers a replacement.
    EXPECT_EQ(catalogue.getCurrentServiceUrl(url, {url, "https://other.example.com"}), url);
    EXPECT_EQ(catalogue.resolveUrl(url), url);
    EXPECT_FALSE(catalogue.isServiceUrl(url));
    // The address passed as second argument is not used as a fallback: the answer is empty, unlike
    // getCurrentServiceUrl() and resolveUrl(), which return their input.
    EXPECT_EQ(catalogue.getServiceUrl(network::MicroService::None, url), "");
    EXPECT_EQ(catalogue.getServiceName(network::MicroService::None), "");
    EXPECT_EQ(catalogue.getTelemetryName(network::MicroService::None), "");
    EXPECT_EQ(catalogue.getDeviceUrl(), "");
    EXPECT_NO_THROW(catalogue.reportEndpointFailure(network::MicroService::None, url));
}

}  // namespace
