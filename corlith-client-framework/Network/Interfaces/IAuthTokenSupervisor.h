#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Network/Interfaces/NetworkTypes.h"

namespace network {

// The kinds of credential a credential broker hands out. A request names a token kind
// (RequestToken), never one of these: credentialKindFor() maps it, so a broker is never asked
// for a request's kind under a number that means another credential.
enum class CredentialKind : int32_t {
    // OneDrive's and SharePoint's.
    Microsoft = 3,
    Google = 6,
    Box = 7,
    Bitmoji = 9,
    // Every other token kind, "no token" and numbers no kind has among them.
    Other = 12,
};

// The credential a request of `token`'s kind is authorised by; none for the product's own
// token, which a broker never decides.
inline std::optional<CredentialKind> credentialKindFor(RequestToken token) {
    switch (token) {
        case RequestToken::HalvoBrumo: return std::nullopt;
        case RequestToken::OneDrive:
        case RequestToken::SharePoint: return CredentialKind::Microsoft;
        case RequestToken::Google: return CredentialKind::Google;
        case RequestToken::Box: return CredentialKind::Box;
        case RequestToken::Bitmoji: return CredentialKind::Bitmoji;
        case RequestToken::None: break;
    }
    return CredentialKind::Other;
}

class IAuthTokenRequester;
using ICredential = IAuthTokenRequester;

// Hands out the token sources that replace the authentication manager's own refreshes
// while it is active. The request manager knows it as the credential broker
// (ICredentialBroker) and asks it through getCredential; an implementation overrides only
// the two operations below.
class IAuthTokenSupervisor {
public:
    virtual ~IAuthTokenSupervisor() = default;

    virtual bool isActive() = 0;
    // Null when it has no source for that kind.
    virtual std::shared_ptr<IAuthTokenRequester> getTokenRequester(CredentialKind kind) = 0;

    // Null when the broker has none of that kind, and a request that needs it then goes without.
    std::shared_ptr<ICredential> getCredential(CredentialKind kind) { return getTokenRequester(kind); }
};

using ICredentialBroker = IAuthTokenSupervisor;

}  // namespace network
