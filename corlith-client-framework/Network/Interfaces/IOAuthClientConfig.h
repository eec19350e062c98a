#pragma once

#include <optional>
#include <string>

#include "Utilities/EncryptedString.h"

namespace network {

// The client application's OAuth client: user agent, client secret, client id and redirect
// URI, and the PKCE pair (RFC 7636, method "S256") an authorization-code request with a
// proof key sends. Handed out by ICorlithClient::getOAuthClientConfig. The secrets stay
// enciphered in memory and are never logged.
//
// The four client values never change and may be read from any thread. The PKCE pair is
// replaced as a whole by calculateCodeChallenge and read consistently from any thread.
class IOAuthClientConfig {
public:
    virtual ~IOAuthClientConfig() = default;

    virtual std::string getUserAgent() const = 0;
    virtual corlith::encrypted_std_string getClientSecret() const = 0;
    virtual corlith::encrypted_std_string getClientId() const = 0;
    virtual corlith::encrypted_std_string getOauthRedirectUri() const = 0;
    // The verifier of the last successful calculateCodeChallenge; empty while there is none
    // (before the first one, and after a failed one).
    virtual std::optional<corlith::encrypted_std_string> getCodeVerifier() const = 0;
    // Makes a new verifier and answers its challenge; empty on failure, which also drops the
    // earlier pair. Never throws.
    virtual std::optional<corlith::encrypted_std_string> calculateCodeChallenge() = 0;
    // Always "S256".
    virtual corlith::encrypted_std_string getCodeChallengeMethod() const = 0;
};

}  // namespace network
