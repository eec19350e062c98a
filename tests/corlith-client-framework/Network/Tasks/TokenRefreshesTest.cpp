#include "Network/Tasks/TokenRefreshes.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Network/Interfaces/IAuthTokenRequester.h"
#include "Network/Interfaces/IAuthTokenSupervisor.h"
#include "tests/support/FakeAuthenticationManager.h"

namespace {

using network::CredentialKind;
using network::RequestToken;

class Credential : public network::ICredential {
public:
    explicit Credential(bool available) : mAvailable(available) {}
    bool hasToken() override { return mAvailable; }
    void refreshToken(const std::function<void(const corlith::Result&)>&) override {}

private:
    bool mAvailable;
};

// Keyed by the kinds of credential a broker hands out, never by a request's token kind:
// Microsoft's and Box's credentials can authorise, Google's cannot; Bitmoji has none. It
// keeps every kind it was asked for.
class Broker : public network::ICredentialBroker {
public:
    explicit Broker(bool active) : mActive(active) {}
    bool isActive() override { return mActive; }
    std::shared_ptr<network::IAuthTokenRequester> getTokenRequester(CredentialKind kind) override {
        asked.push_back(kind);
        auto found = credentials.find(kind);
        return found == credentials.end() ? nullptr : found->second;
    }
    std::map<CredentialKind, std::shared_ptr<Credential>> credentials = {
        {CredentialKind::Microsoft, std::make_shared<Credential>(true)},
        {CredentialKind::Google, std::make_shared<Credential>(false)},
        {CredentialKind::Box, std::make_shared<Credential>(true)},
        {CredentialKind::Other, std::make_shared<Credential>(false)},
    };
    std::vector<CredentialKind> asked;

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
        {"no credential for the kind", BrokerState::Active, RequestToken::Bitmoji, true},
        {"no token at all, its credential not available", BrokerState::Active, RequestToken::None, false},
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

// The broker is asked for the credential a request's kind maps to, never for the request's
// kind itself, whose number names another credential: a Google request (3) is judged by
// Google's credential (6), not by Microsoft's (3). A number no kind has, above the last or
// below the first, maps as "no token" does.
TEST(TokenRefreshesTest, TheBrokerIsAskedForTheCredentialTheRequestsKindMapsTo) {
    struct Case {
        const char* name;
        RequestToken token;
        std::vector<CredentialKind> asked;
        bool authenticated;
    };
    const Case cases[] = {
        {"the product's own token", RequestToken::HalvoBrumo, {}, true},
        {"OneDrive", RequestToken::OneDrive, {CredentialKind::Microsoft}, true},
        {"SharePoint", RequestToken::SharePoint, {CredentialKind::Microsoft}, true},
        {"Google", RequestToken::Google, {CredentialKind::Google}, false},
        {"Box", RequestToken::Box, {CredentialKind::Box}, true},
        {"Bitmoji", RequestToken::Bitmoji, {CredentialKind::Bitmoji}, true},
        {"no token", RequestToken::None, {CredentialKind::Other}, false},
        {"a kind above the last", static_cast<RequestToken>(40), {CredentialKind::Other}, false},
        {"a negative kind", static_cast<RequestToken>(-1), {CredentialKind::Other}, false},
    };
    for (const Case& c : cases) {
        auto authentication = std::make_shared<testsupport::FakeAuthenticationManager>();
        auto broker = std::make_shared<Broker>(true);
        authentication->setSupervisor(broker);
        network::TokenRefreshes refreshes("", authentication, nullptr, nullptr);
        EXPECT_EQ(refreshes.isCredentialed(c.token), c.authenticated) << c.name;
        EXPECT_EQ(broker->asked, c.asked) << c.name;
    }
}

}  // namespace
