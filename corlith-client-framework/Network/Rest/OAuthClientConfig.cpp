/*
 * Holds the settings of an OAuth client and makes its PKCE pair, a random code verifier and the
 * challenge hashed from it. The user agent, secret, id and redirect URI are set at construction
 * and handed out as copies. The pair is made anew by each generation, under a mutex that its
 * readers take too. Asking for the challenge triggers that generation, so it has to come before
 * the verifier is read for the token exchange.
 */
#include "Network/Rest/OAuthClientConfig.h"

#include <stdexcept>
#include <utility>

#include <openssl/crypto.h>

#include "Core/LogMacros.h"
#include "Encryption/EncryptionUtils.h"
#include "Utilities/Base64.h"
#include "Utilities/HashUtils.h"

namespace network {
namespace {

// Overwrites a plain copy of a secret before its storage is released.
template <typename Container>
void wipe(Container& bytes) {
    // OPENSSL_cleanse is used because a plain memset before release may be optimized away. The
    // empty check keeps &bytes[0] from indexing a vector without elements.
    if (!bytes.empty()) OPENSSL_cleanse(&bytes[0], bytes.size());
}

}  // namespace

OAuthClientConfig::OAuthClientConfig(std::string userAgent, corlith::encrypted_std_string clientSecret,
                                     corlith::encrypted_std_string clientId, corlith::encrypted_std_string redirectUri)
    : mUserAgent(std::move(userAgent)),
      mClientSecret(std::move(clientSecret)),
      mClientId(std::move(clientId)),
      mRedirectUri(std::move(redirectUri)) {}

std::string OAuthClientConfig::getUserAgent() const { return mUserAgent; }

corlith::encrypted_std_string OAuthClientConfig::getClientSecret() const { return mClientSecret; }

corlith::encrypted_std_string OAuthClientConfig::getClientId() const { return mClientId; }

corlith::encrypted_std_string OAuthClientConfig::getOauthRedirectUri() const { return mRedirectUri; }

std::optional<corlith::encrypted_std_string> OAuthClientConfig::getCodeVerifier() const {
    std::lock_guard<std::mutex> lock(mPkceMutex);
    // Empty means no pair was made yet, or the last generation failed.
    if (mCodeVerifier.empty()) return std::nullopt;
    return mCodeVerifier;
}

// Each call replaces the stored verifier, so a challenge from an earlier call no longer matches
// it.
std::optional<corlith::encrypted_std_string> OAuthClientConfig::calculateCodeChallenge() {
    if (!generatePKCEParameters()) return std::nullopt;
    std::lock_guard<std::mutex> lock(mPkceMutex);
    return mCodeChallenge;
}

corlith::encrypted_std_string OAuthClientConfig::getCodeChallengeMethod() const { return kCodeChallengeMethod; }

bool OAuthClientConfig::generatePKCEParameters() {
    // Declared outside the try block so that the wipes below reach them after a failure too.
    encryption::RandomData random;
    std::string challengeText;
    std::optional<HashUtils::Bytes> digest;
    bool made = false;
    try {
        random = encryption::generateRandomData(kVerifierEntropyBytes, true);
        // The hash covers the encoded text, not the raw bytes, because that text is the verifier
        // the server will hash to compare.
        digest = HashUtils::binarySha256Strings({random.encoded});
        if (digest) {
            challengeText = Base64::URLEncode(*digest);
            if (challengeText.empty()) throw std::invalid_argument("the code challenge could not be encoded");
            // Both encrypted copies are built before the lock, so a throw here leaves neither
            // member half updated.
            corlith::encrypted_std_string challenge(challengeText);
            corlith::encrypted_std_string verifier(random.encoded);
            std::lock_guard<std::mutex> lock(mPkceMutex);
            mCodeChallenge = std::move(challenge);
            mCodeVerifier = std::move(verifier);
            made = true;
        } else {
            CORLITH_LOG_ERROR("Failed to calculate code_challenge");
        }
    } catch (const encryption::insufficient_entropy_exception& e) {
        CORLITH_LOG_ERROR("Insufficient entropy exception: " << e.what());
    } catch (const std::invalid_argument& e) {
        CORLITH_LOG_ERROR("Invalid argument exception: " << e.what());
    } catch (const std::exception& e) {
        CORLITH_LOG_ERROR("Exception: " << e.what());
    }
    wipe(random.bytes);
    wipe(random.encoded);
    wipe(challengeText);
    if (digest) wipe(*digest);
    // A failure also drops the earlier pair, so getCodeVerifier() returns nullopt instead of a
    // stale verifier.
    if (!made) {
        std::lock_guard<std::mutex> lock(mPkceMutex);
        mCodeChallenge.clear();
        mCodeVerifier.clear();
    }
    return made;
}

}  // namespace network
