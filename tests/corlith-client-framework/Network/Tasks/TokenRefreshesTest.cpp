#include "Network/Tasks/TokenRefreshes.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Network/Interfaces/IAuthTokenRequester.h"
#include "Network/Interfaces/IAuthTokenSupervisor.h"
#include "tests/support/FakeAuthenticationManager.h"

namespace {

using network::RequestToken;

class Credential : public network::ICredential {
public:
    explicit Credential(bool available) : mAvailable(available) {}
    bool hasToken() override { return mAvailable; }
    void refreshToken(const std::function<void(const corlith::Result&)>&) override {}

private:
    bool mAvailable;
};

// Google's credential cannot authorise, Box's can; no other kind has one.
class Broker : public network::ICredentialBroker {
public:
    explicit Broker(bool active) : mActive(active) {}
    bool isActive() override { return mActive; }
    std::shared_ptr<network::IAuthTokenRequester> getTokenRequester(RequestToken kind) override {
        auto found = credentials.find(kind);
        return found == credentials.end() ? nullptr : found->second;
    }
    std::map<RequestToken, std::shared_ptr<Credential>> credentials = {
        {RequestToken::Google, std::make_shared<Credential>(false)},
        {RequestToken::Box, std::make_shared<Credential>(true)},
    };

private:
    bool mActive;
};

// An active broker decides for every kind but the product's own token: a kind it has no
// credential for counts as authenticated, one whose credential is not available does not.
// Without a broker, or with an inactive one, the authentication manager's sign-in decides.
TEST(TokenRefreshesTest, TheBrokerDecidesWhileActiveElseTheSignIn) {
    enum class BrokerState { None, Inactive, Active };
    struct Case {
        const char* name;
        BrokerState broker;
        RequestToken token;
        bool authenticated;
    };
    // Signed out: the product's token, OneDrive (with SharePoint) and Box; Google is signed in.
    const Case cases[] = {
        {"no broker, signed in", BrokerState::None, RequestToken::Google, true},
        {"no broker, signed out", BrokerState::None, RequestToken::Box, false},
        {"no broker, no token", BrokerState::None, RequestToken::None, true},
        {"inactive broker, signed in", BrokerState::Inactive, RequestToken::Google, true},
        {"inactive broker, signed out", BrokerState::Inactive, RequestToken::SharePoint, false},
        {"credential not available", BrokerState::Active, RequestToken::Google, false},
        {"credential available", BrokerState::Active, RequestToken::Box, true},
        {"no credential for the kind", BrokerState::Active, RequestToken::OneDrive, true},
        {"no token at all", BrokerState::Active, RequestToken::None, true},
        {"the product's own token", BrokerState::Active, RequestToken::HalvoBrumo, false},
    };
    for (const Case& c : cases) {
        auto authentication = std::make_shared<testsupport::FakeAuthenticationManager>();
        for (RequestToken out : {RequestToken::HalvoBrumo, RequestToken::OneDrive, RequestToken::Box}) {
            authentication->signOut(out);
        }
        if (c.broker != BrokerState::None) {
            authentication->setSupervisor(std::make_shared<Broker>(c.broker == BrokerState::Active));
        }
        network::TokenRefreshes refreshes("", authentication, nullptr, nullptr);
        EXPECT_EQ(refreshes.isCredentialed(c.token), c.authenticated) << c.name;
    }
}

}  // namespace
