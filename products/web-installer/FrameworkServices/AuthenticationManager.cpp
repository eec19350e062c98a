/*
 * Answers authentication questions with fixed values and holds no credentials. Tokens and
 * configurations come from two small helpers that make a fresh empty object on each call.
 * Refreshes all end in complete, either directly with success or by way of refuseRefresh with a
 * failure, so the check for an empty completion and the exception barrier live in one place. The
 * methods share no state, so they may be called in any order.
 */
#include "products/web-installer/FrameworkServices/AuthenticationManager.h"

#include <string>

#include <pplx/pplxtasks.h>

#include "Core/LogMacros.h"
#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "HttpTransport/OAuth2Config.h"

namespace webinstaller {
namespace {

using OAuth2Config = network::IAuthenticationManager::OAuth2Config;
using OAuth2Token = network::IAuthenticationManager::OAuth2Token;
using RefreshCompletion = network::IAuthenticationManager::RefreshCompletion;

OAuth2Token emptyToken() { return OAuth2Token(); }

// Each call makes its own object with its own cancellation source, so cancelling or changing one
// configuration cannot affect another caller's.
OAuth2Config emptyConfig() {
    return std::make_shared<corlith::oauth2::oauth2_config>(std::string(), corlith::encrypted_std_string(),
                                                            std::string(), std::string(), std::string(), std::string(),
                                                            std::string(), pplx::cancellation_token_source());
}

// A completion that throws must not reach the refresher's caller through us.
void complete(const RefreshCompletion& completion, const corlith::Result& result) {
    // Calling an empty std::function would throw std::bad_function_call and log a misleading
    // warning, so a caller that passed no completion is skipped.
    if (!completion) return;
    try {
        completion(result);
    } catch (const std::exception& e) {
        // Caught before the catch-all, since only this branch has a message to log.
        CORLITH_LOG_WARN("Token refresh completion threw: " << e.what());
    } catch (...) {
        CORLITH_LOG_WARN("Token refresh completion threw an unknown exception");
    }
}

// Runs the completion before returning, on the caller's stack, so a caller must not hold a lock
// that its completion also takes. With kind "Box" the result carries the text "No Box token in the
// web installer".
void refuseRefresh(const RefreshCompletion& completion, const char* kind) {
    CORLITH_LOG_DEBUG("No " << kind << " token can be refreshed in the web installer");
    complete(completion, corlith::Result::FailedResult(network::toCode(network::RequestManagerError::NotAuthenticated),
                                                       std::string("No ") + kind + " token in the web installer",
                                                       std::string(), nullptr));
}

}  // namespace

bool AuthenticationManager::isAuthenticated() { return true; }

OAuth2Token AuthenticationManager::getAccessToken() { return emptyToken(); }

// Reports success without changing anything, so getAccessToken returns an empty token afterwards
// too.
void AuthenticationManager::refreshAccessToken(const RefreshCompletion& completion) {
    complete(completion, corlith::Result::SuccessfulResult(0));
}

OAuth2Config AuthenticationManager::getOAuth2Config(bool) { return emptyConfig(); }

// Callers must test for null before using the supervisor.
std::shared_ptr<network::IAuthTokenSupervisor> AuthenticationManager::getAuthTokenSupervisor() { return nullptr; }

OAuth2Token AuthenticationManager::getOneDriveToken() { return emptyToken(); }

OAuth2Token AuthenticationManager::getSharePointToken() { return emptyToken(); }

bool AuthenticationManager::hasMicrosoftToken() { return true; }

void AuthenticationManager::refreshMicrosoftToken(const RefreshCompletion& completion) {
    refuseRefresh(completion, "Microsoft");
}

OAuth2Config AuthenticationManager::getOneDriveOAuth2Config(bool) { return emptyConfig(); }

OAuth2Config AuthenticationManager::getSharePointOAuth2Config(bool) { return emptyConfig(); }

OAuth2Token AuthenticationManager::getBoxToken() { return emptyToken(); }

bool AuthenticationManager::hasBoxToken() { return true; }

void AuthenticationManager::refreshBoxToken(const RefreshCompletion& completion) { refuseRefresh(completion, "Box"); }

OAuth2Config AuthenticationManager::getBoxOAuth2Config(bool) { return emptyConfig(); }

OAuth2Token AuthenticationManager::getGoogleToken() { return emptyToken(); }

bool AuthenticationManager::hasGoogleToken() { return true; }

void AuthenticationManager::refreshGoogleToken(const RefreshCompletion& completion) {
    refuseRefresh(completion, "Google");
}

OAuth2Config AuthenticationManager::getGoogleOAuth2Config(bool) { return emptyConfig(); }

bool AuthenticationManager::hasBitmojiToken() { return true; }

OAuth2Token AuthenticationManager::getBitmojiToken() { return emptyToken(); }

void AuthenticationManager::refreshBitmojiToken(const RefreshCompletion& completion) {
    refuseRefresh(completion, "Bitmoji");
}

OAuth2Config AuthenticationManager::getBitmojiOAuth2Config(bool) { return emptyConfig(); }

}  // namespace webinstaller
