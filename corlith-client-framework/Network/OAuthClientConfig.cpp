/*
 * Holds a client's OAuth identity and makes its PKCE pair, a random code verifier and the
 * challenge hashed from it. calculateCodeChallenge runs generatePKCEParameters, which draws,
 * encodes and hashes, then stores both halves under mPkceMutex; getCodeVerifier reads the stored
 * verifier afterwards. The challenge is therefore asked for before the verifier, and each new
 * calculation replaces the pair.
 */
#include "Network/OAuthClientConfig.h"

#include <array>
#include <climits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "Core/LogMacros.h"
#include "Utilities/Base64.h"
#include "Utilities/HashUtils.h"

namespace network {
namespace {

// No random data: the pair cannot be made.
class InsufficientEntropy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// RAND_bytes takes its length as an int, so a larger size is refused before the cast could change
// it. Only a return of 1 counts as success.
bool drawFromOpenSsl(unsigned char* out, std::size_t size) {
    return size <= static_cast<std::size_t>(INT_MAX) && RAND_bytes(out, static_cast<int>(size)) == 1;
}

// Overwrites a plain copy of a secret before its storage is released.
template <typename Container>
void wipe(Container& bytes) {
    // OPENSSL_cleanse is used because a plain memset on a buffer about to die may be optimised
    // away. The empty test keeps &bytes[0] valid.
    if (!bytes.empty()) OPENSSL_cleanse(&bytes[0], bytes.size());
}

}  // namespace

OAuthClientConfig::OAuthClientConfig(std::string userAgent, corlith::encrypted_std_string clientSecret,
                                     corlith::encrypted_std_string clientId,
                                     corlith::encrypted_std_string redirectUri)
    : OAuthClientConfig(std::move(userAgent), std::move(clientSecret), std::move(clientId), std::move(redirectUri),
                        drawFromOpenSsl) {}

// A null source is replaced by the OpenSSL one, so generatePKCEParameters can call mRandomBytes
// without testing it.
OAuthClientConfig::OAuthClientConfig(std::string userAgent, corlith::encrypted_std_string clientSecret,
                                     corlith::encrypted_std_string clientId, corlith::encrypted_std_string redirectUri,
                                     RandomBytesSource randomBytes)
    : mUserAgent(std::move(userAgent)),
      mClientSecret(std::move(clientSecret)),
      mClientId(std::move(clientId)),
      mRedirectUri(std::move(redirectUri)),
      mRandomBytes(randomBytes ? std::move(randomBytes) : RandomBytesSource(drawFromOpenSsl)) {}

std::string OAuthClientConfig::getUserAgent() const { return mUserAgent; }

corlith::encrypted_std_string OAuthClientConfig::getClientSecret() const { return mClientSecret; }

corlith::encrypted_std_string OAuthClientConfig::getClientId() const { return mClientId; }

corlith::encrypted_std_string OAuthClientConfig::getOauthRedirectUri() const { return mRedirectUri; }

// An empty verifier stands for "no pair", as before the first calculation and after a failed one.
std::optional<corlith::encrypted_std_string> OAuthClientConfig::getCodeVerifier() const {
    std::lock_guard<std::mutex> lock(mPkceMutex);
    if (mCodeVerifier.empty()) return std::nullopt;
    return mCodeVerifier;
}

// generatePKCEParameters locks mPkceMutex itself, and a std::mutex is not recursive, so the lock
// here may be taken only after it has returned.
std::optional<corlith::encrypted_std_string> OAuthClientConfig::calculateCodeChallenge() {
    if (!generatePKCEParameters()) return std::nullopt;
    std::lock_guard<std::mutex> lock(mPkceMutex);
    return mCodeChallenge;
}

corlith::encrypted_std_string OAuthClientConfig::getCodeChallengeMethod() const { return kCodeChallengeMethod; }

bool OAuthClientConfig::generatePKCEParameters() {
    // The plain copies are declared outside the try block so that the wipes below reach them on
    // success and after an exception alike.
    std::array<unsigned char, kVerifierEntropyBytes> random{};
    std::string verifierText;
    std::string challengeText;
    std::optional<HashUtils::Bytes> digest;
    bool made = false;
    try {
        if (!mRandomBytes(random.data(), random.size())) {
            throw InsufficientEntropy("no random data could be drawn for the code verifier");
        }
        verifierText = Base64::URLEncode(random.data(), static_cast<int>(random.size()));
        if (verifierText.empty()) throw std::invalid_argument("the code verifier could not be encoded");
        // The hash covers the encoded text, not the raw bytes, because the server repeats it over
        // the verifier text it is sent.
        digest = HashUtils::binarySha256Strings({verifierText});
        if (digest) {
            challengeText = Base64::URLEncode(*digest);
            if (challengeText.empty()) throw std::invalid_argument("the code challenge could not be encoded");
            // Both encrypted strings are built before the lock; under it there are only two moves,
            // so no reader finds one half replaced without the other.
            corlith::encrypted_std_string challenge(challengeText);
            corlith::encrypted_std_string verifier(verifierText);
            std::lock_guard<std::mutex> lock(mPkceMutex);
            mCodeChallenge = std::move(challenge);
            mCodeVerifier = std::move(verifier);
            made = true;
        } else {
            CORLITH_LOG_ERROR("Failed to calculate code_challenge");
        }
    } catch (const InsufficientEntropy& e) {
        CORLITH_LOG_ERROR("Insufficient entropy exception: " << e.what());
    } catch (const std::invalid_argument& e) {
        CORLITH_LOG_ERROR("Invalid argument exception: " << e.what());
    } catch (const std::exception& e) {
        // The general handler must stay last, since both types above derive from std::exception.
        CORLITH_LOG_ERROR("Exception: " << e.what());
    }
    wipe(random);
    wipe(verifierText);
    wipe(challengeText);
    if (digest) wipe(*digest);
    // A failed attempt also drops an earlier pair, so getCodeVerifier cannot return a verifier
    // from a previous calculation.
    if (!made) {
        std::lock_guard<std::mutex> lock(mPkceMutex);
        mCodeChallenge.clear();
        mCodeVerifier.clear();
    }
    return made;
}

}  // namespace network
