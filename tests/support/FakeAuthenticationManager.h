/*
 * Keeps the sign-in state of each token kind for a test and answers the manager interface from it.
 * The token, sign-in and refresh overrides hold no logic: each names a kind and passes it to the
 * private helper token, signedIn or refresh. One mutex guards the state, so a test may change it
 * while the code under test asks from other threads. A refresh writes the same map that the token
 * getters read, so a new token shows from the next getter call on.
 */
#pragma once

// An authentication manager for request-manager tests. By default it answers as the
// installer's does: every token kind counts as signed in and every token and OAuth 2
// configuration is empty. A test may give a kind a token (which then comes with a
// configuration) or sign a kind out. Refreshes answer at once with success, are counted per
// kind and may hand the kind a new token; a test may also install a token supervisor.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Core/Result.h"
#include "HttpTransport/OAuth2Config.h"
#include "Network/Interfaces/IAuthTokenSupervisor.h"
#include "Network/Interfaces/IAuthenticationManager.h"
#include "Network/Interfaces/NetworkTypes.h"

namespace testsupport {

class FakeAuthenticationManager : public network::IAuthenticationManager {
public:
    // Does not touch the sign-outs: a kind signed out earlier stays so even with a token, and a
    // signed-out kind still hands out the token it has.
    void setToken(network::RequestToken kind, const std::string& accessToken) {
        std::lock_guard<std::mutex> lock(mMutex);
        mTokens[kind] = accessToken;
    }
    // Lasts as long as this object, as nothing takes a kind out of the set again.
    void signOut(network::RequestToken kind) {
        std::lock_guard<std::mutex> lock(mMutex);
        mSignedOut.insert(kind);
    }
    // The token a refresh of the kind gives it.
    void setTokenAfterRefresh(network::RequestToken kind, const std::string& accessToken) {
        // Only stored here; the token getters keep giving the old value until a refresh of this
        // kind copies the new one over.
        std::lock_guard<std::mutex> lock(mMutex);
        mRefreshedTokens[kind] = accessToken;
    }
    int refreshCount(network::RequestToken kind) const {
        std::lock_guard<std::mutex> lock(mMutex);
        // A kind that was never refreshed has no entry and counts as 0; find keeps the lookup from
        // adding one, which operator[] would do.
        auto found = mRefreshes.find(kind);
        return found == mRefreshes.end() ? 0 : found->second;
    }
    void setSupervisor(std::shared_ptr<network::IAuthTokenSupervisor> supervisor) {
        std::lock_guard<std::mutex> lock(mMutex);
        mSupervisor = std::move(supervisor);
    }

    bool isAuthenticated() override { return signedIn(network::RequestToken::HalvoBrumo); }
    OAuth2Token getAccessToken() override { return token(network::RequestToken::HalvoBrumo); }
    void refreshAccessToken(const RefreshCompletion& completion) override {
        refresh(network::RequestToken::HalvoBrumo, completion);
    }
    OAuth2Config getOAuth2Config(bool) override { return config(); }
    std::shared_ptr<network::IAuthTokenSupervisor> getAuthTokenSupervisor() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSupervisor;
    }

    OAuth2Token getOneDriveToken() override { return token(network::RequestToken::OneDrive); }
    OAuth2Token getSharePointToken() override { return token(network::RequestToken::SharePoint); }
    bool hasMicrosoftToken() override { return signedIn(network::RequestToken::OneDrive); }
    // Counts and renews under OneDrive alone: SharePoint's token stays as setToken left it, and
    // refreshCount for SharePoint does not rise.
    void refreshMicrosoftToken(const RefreshCompletion& completion) override {
        refresh(network::RequestToken::OneDrive, completion);
    }
    OAuth2Config getOneDriveOAuth2Config(bool) override { return config(); }
    OAuth2Config getSharePointOAuth2Config(bool) override { return config(); }

    OAuth2Token getBoxToken() override { return token(network::RequestToken::Box); }
    bool hasBoxToken() override { return signedIn(network::RequestToken::Box); }
    void refreshBoxToken(const RefreshCompletion& completion) override {
        refresh(network::RequestToken::Box, completion);
    }
    OAuth2Config getBoxOAuth2Config(bool) override { return config(); }

    OAuth2Token getGoogleToken() override { return token(network::RequestToken::Google); }
    bool hasGoogleToken() override { return signedIn(network::RequestToken::Google); }
    void refreshGoogleToken(const RefreshCompletion& completion) override {
        refresh(network::RequestToken::Google, completion);
    }
    OAuth2Config getGoogleOAuth2Config(bool) override { return config(); }

    bool hasBitmojiToken() override { return signedIn(network::RequestToken::Bitmoji); }
    OAuth2Token getBitmojiToken() override { return token(network::RequestToken::Bitmoji); }
    void refreshBitmojiToken(const RefreshCompletion& completion) override {
        refresh(network::RequestToken::Bitmoji, completion);
    }
    OAuth2Config getBitmojiOAuth2Config(bool) override { return config(); }

    // Called inside every refresh, before it answers: where the manager asked it.
    void watchRefreshes(std::function<void()> watch) {
        std::lock_guard<std::mutex> lock(mMutex);
        mWatch = std::move(watch);
    }

private:
    bool signedIn(network::RequestToken kind) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSignedOut.count(kind) == 0;
    }
    // Builds the token anew on each call from the stored string, empty when the kind has none,
    // whether or not the kind is signed out.
    OAuth2Token token(network::RequestToken kind) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mTokens.find(kind);
        return OAuth2Token(corlith::encrypted_std_string(found == mTokens.end() ? std::string() : found->second));
    }
    // Each call makes an object with a cancellation source of its own, so the configurations
    // handed out share no cancellation. It reads no member and needs no lock.
    static OAuth2Config config() {
        return std::make_shared<corlith::oauth2::oauth2_config>("", "", "", "", "", "", "",
                                                                pplx::cancellation_token_source());
    }
    // Runs to its end on the caller's thread, so the completion has been called before the refresh
    // method returns. For example, after setTokenAfterRefresh(Box, "b"), the first refreshBoxToken
    // raises the count from 0 to 1 and makes "b" the Box token; a second raises it to 2 and sets
    // "b" again, as the entry stays.
    void refresh(network::RequestToken kind, const RefreshCompletion& completion) {
        std::function<void()> watch;
        {
            // The lock ends with this block, before the watch and the completion run: either may
            // call back into this object, for instance to read the new token or the count, and the
            // mutex is not recursive, so holding it would deadlock. The watch is copied so that a
            // watchRefreshes call at the same time cannot replace it while it runs.
            std::lock_guard<std::mutex> lock(mMutex);
            watch = mWatch;
            ++mRefreshes[kind];
            auto refreshed = mRefreshedTokens.find(kind);
            if (refreshed != mRefreshedTokens.end()) mTokens[kind] = refreshed->second;
        }
        if (watch) watch();
        if (completion) completion(corlith::Result::SuccessfulResult(0));
    }

    // Mutable so that the const refreshCount can lock it.
    mutable std::mutex mMutex;
    std::map<network::RequestToken, std::string> mRefreshedTokens;
    std::map<network::RequestToken, int> mRefreshes;
    std::function<void()> mWatch;
    std::shared_ptr<network::IAuthTokenSupervisor> mSupervisor;
    std::map<network::RequestToken, std::string> mTokens;
    std::set<network::RequestToken> mSignedOut;
};

}  // namespace testsupport
