#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "Network/Interfaces/IOAuthClientConfig.h"
#include "Utilities/EncryptedString.h"

namespace network {

// The framework's OAuth client description (see IOAuthClientConfig). The PKCE verifier is
// 32 random bytes from the framework's random data (encryption::generateRandomData, OpenSSL's
// generator) as base64url text without padding (43 characters); the challenge is the base64url text, without padding, of the SHA-256 digest
// of the verifier's characters. Each calculateCodeChallenge replaces the pair; a failure
// leaves none. One mutex keeps the pair whole for readers on other threads.
class OAuthClientConfig : public IOAuthClientConfig {
public:
    static constexpr const char* kCodeChallengeMethod = "S256";
    // The verifier's random bytes, before encoding.
    static constexpr std::size_t kVerifierEntropyBytes = 32;

    OAuthClientConfig(std::string userAgent, corlith::encrypted_std_string clientSecret,
                      corlith::encrypted_std_string clientId, corlith::encrypted_std_string redirectUri);

    std::string getUserAgent() const override;
    corlith::encrypted_std_string getClientSecret() const override;
    corlith::encrypted_std_string getClientId() const override;
    corlith::encrypted_std_string getOauthRedirectUri() const override;
    std::optional<corlith::encrypted_std_string> getCodeVerifier() const override;
    std::optional<corlith::encrypted_std_string> calculateCodeChallenge() override;
    corlith::encrypted_std_string getCodeChallengeMethod() const override;

    // Makes a new pair and stores it; false (with an Error line and no pair kept) when that
    // fails.
    bool generatePKCEParameters();

private:
    const std::string mUserAgent;
    const corlith::encrypted_std_string mClientSecret;
    const corlith::encrypted_std_string mClientId;
    const corlith::encrypted_std_string mRedirectUri;

    mutable std::mutex mPkceMutex;
    corlith::encrypted_std_string mCodeVerifier;
    corlith::encrypted_std_string mCodeChallenge;
};

}  // namespace network
