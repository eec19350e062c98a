#pragma once

#include <memory>

#include "Network/Interfaces/IAuthenticationManager.h"

namespace webinstaller {

// The installer's authentication manager: the installer never signs in. Every "has a token"
// check answers true, so the request manager refuses no request for want of a token; every
// token is empty (no access token, no expiry) and every OAuth 2 configuration is built from
// empty texts, new on each call; there is no token supervisor.
//
// Refreshes call their completion exactly once, at once, on the calling thread: the product's
// own token "succeeds" (nothing to refresh), every other kind fails with NotAuthenticated (the
// token kind holds no credentials), so a request that ever needed one gets an answer instead of
// waiting forever.
// Holds no state; any thread.
class AuthenticationManager : public network::IAuthenticationManager,
                              public std::enable_shared_from_this<AuthenticationManager> {
public:
    bool isAuthenticated() override;
    OAuth2Token getAccessToken() override;
    void refreshAccessToken(const RefreshCompletion& completion) override;
    OAuth2Config getOAuth2Config(bool forRefresh) override;
    std::shared_ptr<network::IAuthTokenSupervisor> getAuthTokenSupervisor() override;

    OAuth2Token getOneDriveToken() override;
    OAuth2Token getSharePointToken() override;
    bool hasMicrosoftToken() override;
    void refreshMicrosoftToken(const RefreshCompletion& completion) override;
    OAuth2Config getOneDriveOAuth2Config(bool forRefresh) override;
    OAuth2Config getSharePointOAuth2Config(bool forRefresh) override;

    OAuth2Token getBoxToken() override;
    bool hasBoxToken() override;
    void refreshBoxToken(const RefreshCompletion& completion) override;
    OAuth2Config getBoxOAuth2Config(bool forRefresh) override;

    OAuth2Token getGoogleToken() override;
    bool hasGoogleToken() override;
    void refreshGoogleToken(const RefreshCompletion& completion) override;
    OAuth2Config getGoogleOAuth2Config(bool forRefresh) override;

    bool hasBitmojiToken() override;
    OAuth2Token getBitmojiToken() override;
    void refreshBitmojiToken(const RefreshCompletion& completion) override;
    OAuth2Config getBitmojiOAuth2Config(bool forRefresh) override;
};

}  // namespace webinstaller
