#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <cpprest/http_msg.h>

#include "HttpTransport/HttpClientConfig.h"
#include "Utilities/EncryptedString.h"

namespace platform {
class GssClientContext;
}

// How a CONNECT tunnel answers a proxy's 407: the scheme chosen from the proxy's offers, and one
// provider per tunnel that produces the "Proxy-Authorization" value of each CONNECT request from
// the proxy credentials of the client's configuration. A provider never asks for credentials and
// never changes them; it is used from its tunnel's handlers, one at a time, and has no lock.
namespace network {
namespace transport {

namespace http_proxy_auth {
enum class scheme : int32_t {
    unknown = 0,
    basic = 1,
    ntlm = 2,
    negotiate = 3,
};
}  // namespace http_proxy_auth

// The scheme to answer a 407 with, from its "Proxy-Authenticate" value (several headers arrive
// joined by ", "): NTLM when any offer is NTLM, else Basic when any offer is Basic, else
// unknown. Only the first word of each comma-separated piece counts, letter case ignored;
// Negotiate, Digest and every other scheme are never chosen.
http_proxy_auth::scheme choose_auth_scheme(const web::http::http_headers& headers);
// "unknown", "basic", "ntlm", "negotiate"; the empty text for any other value.
std::string auth_scheme_name(http_proxy_auth::scheme scheme);

// The proxy scheme a tunnel answered its proxy's first 407 with, kept beside the response the
// caller receives (the library's response has no room for it); empty when none was asked for.
void set_proxy_auth_scheme(const web::http::http_response& response, const std::string& scheme);
std::string proxy_auth_scheme(const web::http::http_response& response);

// A proxy's challenge token that is malformed for its scheme: it is never handed to the
// mechanism, which trusts the token's own offsets and lengths.
class malformed_challenge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class proxy_auth_provider_base {
public:
    virtual ~proxy_auth_provider_base() = default;
    // Whether the provider can produce a header now.
    virtual bool can_authenticate() = 0;
    // The next "Proxy-Authorization" value, given the proxy's challenge token (empty for none);
    // empty when the provider has none to give. Each call moves the provider on. Throws
    // std::runtime_error for a challenge that is not base64, malformed_challenge for one whose
    // content the scheme refuses.
    virtual std::string authorization_header(const std::string& challenge) = 0;
};

// Basic: one header in its life, from a user name that is not empty (an empty password is
// allowed); a second 407 finds it spent.
class basic_auth_provider final : public proxy_auth_provider_base {
public:
    explicit basic_auth_provider(const http_client_config& config);

    bool can_authenticate() override;
    std::string authorization_header(const std::string& challenge) override;

private:
    const std::string m_user_name;
    const corlith::encrypted_corlith_string m_password;
    bool m_header_pending = true;
};

// NTLM (or SPNEGO) over the system's GSSAPI. The target is the proxy as a host-based service
// ("HTTP@" and the proxy's host); the user name goes to GSSAPI whole ("DOMAIN\user" or
// "user@DOMAIN"). Construction never fails: a GSSAPI failure stays in the major status, and
// from then on the provider gives no header and cannot authenticate.
//
// With a proxy that keeps the connection: the first header (no challenge) carries the
// negotiate token, the second (the proxy's challenge) the authenticate token; any later call
// asks GSSAPI again, which ends the exchange with an error. An NTLM challenge (type 2) is checked
// before GSSAPI sees it: a signature, its type, every field within the token, a target name,
// and a target-info list that ends; anything else throws malformed_challenge and ends the
// provider.
class ntlm_auth_provider final : public proxy_auth_provider_base {
public:
    ntlm_auth_provider(const http_client_config& config, http_proxy_auth::scheme scheme, const std::string& proxy_host);
    ~ntlm_auth_provider() override;

    bool can_authenticate() override;
    std::string authorization_header(const std::string& challenge) override;

    uint32_t major_status() const { return m_major_status; }
    uint32_t minor_status() const { return m_minor_status; }

private:
    const std::string m_user_name;
    const http_proxy_auth::scheme m_scheme;
    std::unique_ptr<platform::GssClientContext> m_context;
    uint32_t m_major_status = 0;
    uint32_t m_minor_status = 0;
};

}  // namespace transport
}  // namespace network
