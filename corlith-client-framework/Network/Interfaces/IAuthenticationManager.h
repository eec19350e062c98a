#pragma once

#include <functional>
#include <memory>

#include "HttpTransport/OAuth2Token.h"
#include "Network/Interfaces/IAuthTokenRequesterCallbacks.h"
#include "Network/Interfaces/IAuthTokenSupervisorCallbacks.h"

namespace corlith {
class Result;
namespace oauth2 {
class oauth2_config;
}  // namespace oauth2
}  // namespace corlith

namespace network {

class IAuthTokenSupervisor;
using ICredentialBroker = IAuthTokenSupervisor;

// The framework's access tokens, one kind per RequestToken value 0 to 5. Queries answer
// at once from any thread. A refresh calls its completion exactly once with the outcome,
// possibly at once on the calling thread (the installer's product token), possibly later
// on another; a manager that cannot refresh a kind may never call it, so callers must not
// wait for it unbounded. The installer never signs in: every check answers yes, every token
// and configuration is empty, and every refresh answers at once (the product token with
// success, the others with a failure).
class IAuthenticationManager : public IAuthTokenSupervisorCallbacks, public IAuthTokenRequesterCallbacks {
public:
    using RefreshCompletion = std::function<void(const corlith::Result&)>;
    using OAuth2Config = std::shared_ptr<corlith::oauth2::oauth2_config>;
    using OAuth2Token = corlith::oauth2::oauth2_token;

    // The product's own token.
    virtual bool isAuthenticated() = 0;
    virtual OAuth2Token getAccessToken() = 0;
    virtual void refreshAccessToken(const RefreshCompletion& completion) = 0;
    virtual OAuth2Config getOAuth2Config(bool forRefresh) = 0;
    // Null when the manager works without a supervisor.
    virtual std::shared_ptr<IAuthTokenSupervisor> getAuthTokenSupervisor() = 0;
    // The supervisor, as the credential broker the request manager asks before the checks and
    // refreshes of the kinds below; an implementation overrides getAuthTokenSupervisor only.
    std::shared_ptr<ICredentialBroker> getCredentialBroker() { return getAuthTokenSupervisor(); }

    // OneDrive and SharePoint share one sign-in.
    virtual OAuth2Token getOneDriveToken() = 0;
    virtual OAuth2Token getSharePointToken() = 0;
    virtual bool hasMicrosoftToken() = 0;
    virtual void refreshMicrosoftToken(const RefreshCompletion& completion) = 0;
    virtual OAuth2Config getOneDriveOAuth2Config(bool forRefresh) = 0;
    virtual OAuth2Config getSharePointOAuth2Config(bool forRefresh) = 0;

    virtual OAuth2Token getBoxToken() = 0;
    virtual bool hasBoxToken() = 0;
    virtual void refreshBoxToken(const RefreshCompletion& completion) = 0;
    virtual OAuth2Config getBoxOAuth2Config(bool forRefresh) = 0;

    virtual OAuth2Token getGoogleToken() = 0;
    virtual bool hasGoogleToken() = 0;
    virtual void refreshGoogleToken(const RefreshCompletion& completion) = 0;
    virtual OAuth2Config getGoogleOAuth2Config(bool forRefresh) = 0;

    virtual bool hasBitmojiToken() = 0;
    virtual OAuth2Token getBitmojiToken() = 0;
    virtual void refreshBitmojiToken(const RefreshCompletion& completion) = 0;
    virtual OAuth2Config getBitmojiOAuth2Config(bool forRefresh) = 0;
};

}  // namespace network
